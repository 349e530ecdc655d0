-- Configuration database: the definition of every table, in the column order that readers rely on.
--
-- Built into the template database by the build (sqlite3 command-line tool) and into test fixtures by
-- tests/support/database_builder; a new configuration database is a copy of the template.
--
-- Conventions:
-- * Column order is part of the format: the server reads "SELECT * FROM [table]" and binds the columns
--   by position. Never reorder columns; a new column goes at the end.
-- * Types are declared with the names the data layer reports (INTEGER = 32-bit LONG, SMALLINT, BIT,
--   DOUBLE, TEXT(n), DATETIME). A TEXT(n) column holds at most n characters (CHECK below).
-- * Booleans (BIT) are stored as -1 (true) and 0 (false). Dates (DATETIME) are OLE Automation dates:
--   days since 1899-12-30 as REAL, local time.
-- * A NOT NULL text is required: the configurator refuses an empty one, so alarm message bodies
--   default to a text of their own.
-- * Every NOT NULL column has a DEFAULT: the configurator leaves columns it does not know (for example
--   VectorLowerBound and 27 DeviceParameters columns) to the database.
-- * Names compare without regard to case (COLLATE NOCASE), as they did in the original database; a
--   name is unique among the rows of its table that share a parent.
-- * ID columns are "INT PRIMARY KEY", deliberately not INTEGER: the key is then a real column that
--   rejects a missing value instead of silently taking the next row number. IDs come from IDSequences.
-- * ParentID references the parent table's ID with ON DELETE CASCADE: deleting a row deletes the rows
--   below it (the configurator issues one DELETE for the top row only). The index on (ParentID, Name)
--   serves the cascade and the sibling-name rule.
-- * A reference to an optional row (simulation signal, conversion, alarm definitions, device
--   parameters) stores NULL for "no reference". A row that others refer to cannot be deleted (no
--   ON DELETE action): a device or data item never loses its definition behind the user's back.
--   Readers that bind such a column without a status see 0, which the server takes as "none".
--   A 0 written into a reference column is stored as NULL by the *_NoReference triggers, so that
--   writers that use 0 for "none" do not trip the foreign key.

-- The script leaves the journal mode alone: the template stays in rollback-journal mode, so that
-- reading it leaves no files beside it. The data layer turns a database to write-ahead logging when it
-- first writes to it.
PRAGMA foreign_keys = ON;

BEGIN;

-- Head of a branch of the configuration tree; its rows come with the template. ParentID is 0.
CREATE TABLE AddressSpaceRoot (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX AddressSpaceRoot_ParentID_Name ON AddressSpaceRoot (ParentID, Name);

-- Head of a branch of the configuration tree; its rows come with the template. ParentID is 0.
CREATE TABLE ConversionsRoot (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX ConversionsRoot_ParentID_Name ON ConversionsRoot (ParentID, Name);

-- Head of a branch of the configuration tree; its rows come with the template. ParentID is 0.
CREATE TABLE DeviceParametersRoot (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DeviceParametersRoot_ParentID_Name ON DeviceParametersRoot (ParentID, Name);

-- Head of a branch of the configuration tree; its rows come with the template. ParentID is 0.
CREATE TABLE SimulationSignalsRoot (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX SimulationSignalsRoot_ParentID_Name ON SimulationSignalsRoot (ParentID, Name);

-- Head of a branch of the configuration tree; its rows come with the template. ParentID is 0.
CREATE TABLE AlarmDefinitionsRoot (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX AlarmDefinitionsRoot_ParentID_Name ON AlarmDefinitionsRoot (ParentID, Name);

-- Rows below ConversionsRoot.
CREATE TABLE Conversions (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES ConversionsRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Type INTEGER NOT NULL DEFAULT 1,
    LowEU DOUBLE NOT NULL DEFAULT 0,
    HighEU DOUBLE NOT NULL DEFAULT 100,
    LowIR DOUBLE NOT NULL DEFAULT 0,
    HighIR DOUBLE NOT NULL DEFAULT 100,
    Clamping INTEGER NOT NULL DEFAULT 0,
    LowClamp DOUBLE NOT NULL DEFAULT 0,
    HighClamp DOUBLE NOT NULL DEFAULT 100
);
CREATE UNIQUE INDEX Conversions_ParentID_Name ON Conversions (ParentID, Name);
CREATE INDEX Conversions_Sequence ON Conversions (Sequence);

-- Rows below DeviceParametersRoot.
CREATE TABLE DeviceParameters (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES DeviceParametersRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    ReadCoilStatus_MaxCoils INTEGER NOT NULL DEFAULT 2000,
    ReadInputStatus_MaxInputs INTEGER NOT NULL DEFAULT 2000,
    ReadHoldingRegisters_MaxRegisters INTEGER NOT NULL DEFAULT 125,
    ReadInputRegisters_MaxRegisters INTEGER NOT NULL DEFAULT 125,
    Program484_Supported BIT NOT NULL DEFAULT 0,
    Poll484_Supported BIT NOT NULL DEFAULT 0,
    ProgramGeneral_Supported BIT NOT NULL DEFAULT 0,
    PollGeneral_Supported BIT NOT NULL DEFAULT 0,
    ForceMultipleCoils_MaxCoils INTEGER NOT NULL DEFAULT 1968,
    LoadMultipleRegisters_MaxRegisters INTEGER NOT NULL DEFAULT 123,
    Program_BufferSize INTEGER NOT NULL DEFAULT 0,
    ExtendedMemorySize INTEGER NOT NULL DEFAULT 0,
    DiagnosticCode00 BIT NOT NULL DEFAULT 0,
    DiagnosticCode01 BIT NOT NULL DEFAULT 0,
    DiagnosticCode02 BIT NOT NULL DEFAULT 0,
    DiagnosticCode03 BIT NOT NULL DEFAULT 0,
    DiagnosticCode04 BIT NOT NULL DEFAULT 0,
    DiagnosticCode05 BIT NOT NULL DEFAULT 0,
    DiagnosticCode06 BIT NOT NULL DEFAULT 0,
    DiagnosticCode07 BIT NOT NULL DEFAULT 0,
    DiagnosticCode08 BIT NOT NULL DEFAULT 0,
    DiagnosticCode09 BIT NOT NULL DEFAULT 0,
    DiagnosticCode10 BIT NOT NULL DEFAULT 0,
    DiagnosticCode11 BIT NOT NULL DEFAULT 0,
    DiagnosticCode12 BIT NOT NULL DEFAULT 0,
    DiagnosticCode13 BIT NOT NULL DEFAULT 0,
    DiagnosticCode14 BIT NOT NULL DEFAULT 0,
    DiagnosticCode15 BIT NOT NULL DEFAULT 0,
    DiagnosticCode16 BIT NOT NULL DEFAULT 0,
    DiagnosticCode17 BIT NOT NULL DEFAULT 0,
    DiagnosticCode18 BIT NOT NULL DEFAULT 0,
    DiagnosticCode19 BIT NOT NULL DEFAULT 0,
    DiagnosticCode20 BIT NOT NULL DEFAULT 0,
    WordSwap BIT NOT NULL DEFAULT 0,
    SwapBits BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DeviceParameters_ParentID_Name ON DeviceParameters (ParentID, Name);
CREATE INDEX DeviceParameters_Sequence ON DeviceParameters (Sequence);

-- Rows below SimulationSignalsRoot.
CREATE TABLE SimulationSignals (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES SimulationSignalsRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Type INTEGER NOT NULL DEFAULT 3,
    Position DOUBLE NOT NULL DEFAULT 0,
    Amplitude DOUBLE NOT NULL DEFAULT 100,
    Period DOUBLE NOT NULL DEFAULT 60,
    Phase DOUBLE NOT NULL DEFAULT 0,
    Ratio DOUBLE NOT NULL DEFAULT 0.5,
    NumSteps INTEGER NOT NULL DEFAULT 10
);
CREATE UNIQUE INDEX SimulationSignals_ParentID_Name ON SimulationSignals (ParentID, Name);
CREATE INDEX SimulationSignals_Sequence ON SimulationSignals (Sequence);

-- Rows below AlarmDefinitionsRoot. UpdateRate is in seconds, as the server takes it.
CREATE TABLE LimitAlarmDefinitions (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES AlarmDefinitionsRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    UpdateRate DOUBLE NOT NULL DEFAULT 1,
    ReturnToNormalEnable BIT NOT NULL DEFAULT 0,
    ReturnToNormalMessageBody TEXT(50) NOT NULL DEFAULT 'Return to normal' CHECK (length(ReturnToNormalMessageBody) <= 50),
    DeadBand DOUBLE NOT NULL DEFAULT 0,
    LoLoEnable BIT NOT NULL DEFAULT 0,
    LoLoValue DOUBLE NOT NULL DEFAULT 10,
    LoLoMessageBody TEXT(50) NOT NULL DEFAULT 'LoLo alarm' CHECK (length(LoLoMessageBody) <= 50),
    LoLoSeverity INTEGER NOT NULL DEFAULT 500,
    LoLoAckRequired BIT NOT NULL DEFAULT 0,
    LoEnable BIT NOT NULL DEFAULT 0,
    LoValue DOUBLE NOT NULL DEFAULT 20,
    LoMessageBody TEXT(50) NOT NULL DEFAULT 'Lo alarm' CHECK (length(LoMessageBody) <= 50),
    LoSeverity INTEGER NOT NULL DEFAULT 500,
    LoAckRequired BIT NOT NULL DEFAULT 0,
    HiEnable BIT NOT NULL DEFAULT 0,
    HiValue DOUBLE NOT NULL DEFAULT 80,
    HiMessageBody TEXT(50) NOT NULL DEFAULT 'Hi alarm' CHECK (length(HiMessageBody) <= 50),
    HiSeverity INTEGER NOT NULL DEFAULT 500,
    HiAckRequired BIT NOT NULL DEFAULT 0,
    HiHiEnable BIT NOT NULL DEFAULT 0,
    HiHiValue DOUBLE NOT NULL DEFAULT 90,
    HiHiMessageBody TEXT(50) NOT NULL DEFAULT 'HiHi alarm' CHECK (length(HiHiMessageBody) <= 50),
    HiHiSeverity INTEGER NOT NULL DEFAULT 500,
    HiHiAckRequired BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX LimitAlarmDefinitions_ParentID_Name ON LimitAlarmDefinitions (ParentID, Name);
CREATE INDEX LimitAlarmDefinitions_Sequence ON LimitAlarmDefinitions (Sequence);

-- Rows below AlarmDefinitionsRoot. UpdateRate is in seconds, as the server takes it.
CREATE TABLE DigitalAlarmDefinitions (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES AlarmDefinitionsRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    UpdateRate DOUBLE NOT NULL DEFAULT 1,
    ReturnToNormalEnable BIT NOT NULL DEFAULT 0,
    ReturnToNormalMessageBody TEXT(50) NOT NULL DEFAULT 'Return to normal' CHECK (length(ReturnToNormalMessageBody) <= 50),
    Enable BIT NOT NULL DEFAULT 0,
    AlarmValue BIT NOT NULL DEFAULT -1,
    MessageBody TEXT(50) NOT NULL DEFAULT 'Alarm' CHECK (length(MessageBody) <= 50),
    Severity INTEGER NOT NULL DEFAULT 500,
    AckRequired BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DigitalAlarmDefinitions_ParentID_Name ON DigitalAlarmDefinitions (ParentID, Name);
CREATE INDEX DigitalAlarmDefinitions_Sequence ON DigitalAlarmDefinitions (Sequence);

-- Rows below AddressSpaceRoot.
CREATE TABLE Devices (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES AddressSpaceRoot (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    IPAddress TEXT(16) NOT NULL DEFAULT '0.0.0.0' CHECK (length(IPAddress) <= 16),
    TCPPort INTEGER NOT NULL DEFAULT 502,
    Address INTEGER NOT NULL DEFAULT 1,
    Type INTEGER NOT NULL DEFAULT 1,
    Parameters INTEGER REFERENCES DeviceParameters (ID),
    ReadTimeout INTEGER NOT NULL DEFAULT 1000,
    WriteTimeout INTEGER NOT NULL DEFAULT 1000,
    TimeoutsToSuspend INTEGER NOT NULL DEFAULT 3,
    SuspendPeriodBeforeRead INTEGER NOT NULL DEFAULT 0,
    SuspendPeriod INTEGER NOT NULL DEFAULT 10000,
    MaxMergeBits INTEGER NOT NULL DEFAULT 0,
    MaxMergeWords INTEGER NOT NULL DEFAULT 0,
    EventLoggingPort INTEGER NOT NULL DEFAULT 2000,
    EventLoggingEnabled BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX Devices_ParentID_Name ON Devices (ParentID, Name);
CREATE INDEX Devices_Sequence ON Devices (Sequence);
CREATE INDEX Devices_Parameters ON Devices (Parameters);
CREATE TRIGGER Devices_NoReferenceInsert AFTER INSERT ON Devices
WHEN NEW.Parameters = 0
BEGIN
    UPDATE Devices SET
        Parameters = NULLIF(Parameters, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER Devices_NoReferenceUpdate AFTER UPDATE OF Parameters ON Devices
WHEN NEW.Parameters = 0
BEGIN
    UPDATE Devices SET
        Parameters = NULLIF(Parameters, 0)
    WHERE ID = NEW.ID;
END;

-- Rows below Devices.
CREATE TABLE Folders1 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Devices (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    LoopType INTEGER NOT NULL DEFAULT 0,
    LoopNumber INTEGER NOT NULL DEFAULT 0,
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX Folders1_ParentID_Name ON Folders1 (ParentID, Name);
CREATE INDEX Folders1_Sequence ON Folders1 (Sequence);

-- Rows below Folders1.
CREATE TABLE Folders2 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Folders1 (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    LoopType INTEGER NOT NULL DEFAULT 0,
    LoopNumber INTEGER NOT NULL DEFAULT 0,
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX Folders2_ParentID_Name ON Folders2 (ParentID, Name);
CREATE INDEX Folders2_Sequence ON Folders2 (Sequence);

-- Rows below Folders2.
CREATE TABLE Folders3 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Folders2 (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    LoopType INTEGER NOT NULL DEFAULT 0,
    LoopNumber INTEGER NOT NULL DEFAULT 0,
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX Folders3_ParentID_Name ON Folders3 (ParentID, Name);
CREATE INDEX Folders3_Sequence ON Folders3 (Sequence);

-- Rows below Devices.
CREATE TABLE InspectionStatisticsFolders (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Devices (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    NoConfig SMALLINT NOT NULL DEFAULT 0,
    Sequence INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX InspectionStatisticsFolders_ParentID_Name ON InspectionStatisticsFolders (ParentID, Name);
CREATE INDEX InspectionStatisticsFolders_Sequence ON InspectionStatisticsFolders (Sequence);

-- Rows below Devices.
CREATE TABLE DataItems1 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Devices (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Monitor BIT NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    SimulationSignal INTEGER REFERENCES SimulationSignals (ID),
    Vector BIT NOT NULL DEFAULT 0,
    VectorLowerBound INTEGER NOT NULL DEFAULT 0,
    VectorNumElements INTEGER NOT NULL DEFAULT 1,
    SimulationType INTEGER NOT NULL DEFAULT 0,
    ManualValue TEXT(255) CHECK (length(ManualValue) <= 255),
    UseConversion BIT NOT NULL DEFAULT 0,
    Conversion INTEGER REFERENCES Conversions (ID),
    EUUnits TEXT(50) CHECK (length(EUUnits) <= 50),
    Description TEXT(255) CHECK (length(Description) <= 255),
    CloseLabel TEXT(50) CHECK (length(CloseLabel) <= 50),
    OpenLabel TEXT(50) CHECK (length(OpenLabel) <= 50),
    DefDisplay TEXT(50) CHECK (length(DefDisplay) <= 50),
    FgColor INTEGER NOT NULL DEFAULT 0,
    BkColor INTEGER NOT NULL DEFAULT 16777215,
    Blink BIT NOT NULL DEFAULT 0,
    BMPFile TEXT(50) CHECK (length(BMPFile) <= 50),
    SoundFile TEXT(50) CHECK (length(SoundFile) <= 50),
    HTMLFile TEXT(50) CHECK (length(HTMLFile) <= 50),
    AVIFile TEXT(50) CHECK (length(AVIFile) <= 50),
    LocationType INTEGER NOT NULL DEFAULT 4,
    StartingAddress INTEGER NOT NULL DEFAULT 0,
    BitField BIT NOT NULL DEFAULT 0,
    BitNumber INTEGER NOT NULL DEFAULT 0,
    BitCount INTEGER NOT NULL DEFAULT 1,
    ModbusType INTEGER NOT NULL DEFAULT 3,
    DataLength INTEGER NOT NULL DEFAULT 2,
    GenerateAlarms BIT NOT NULL DEFAULT 0,
    MessagePrefix TEXT(50) CHECK (length(MessagePrefix) <= 50),
    DigitalAlarmDefinition INTEGER REFERENCES DigitalAlarmDefinitions (ID),
    LimitAlarmDefinition INTEGER REFERENCES LimitAlarmDefinitions (ID),
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DataItems1_ParentID_Name ON DataItems1 (ParentID, Name);
CREATE INDEX DataItems1_Sequence ON DataItems1 (Sequence);
CREATE INDEX DataItems1_SimulationSignal ON DataItems1 (SimulationSignal);
CREATE INDEX DataItems1_Conversion ON DataItems1 (Conversion);
CREATE INDEX DataItems1_DigitalAlarmDefinition ON DataItems1 (DigitalAlarmDefinition);
CREATE INDEX DataItems1_LimitAlarmDefinition ON DataItems1 (LimitAlarmDefinition);
CREATE TRIGGER DataItems1_NoReferenceInsert AFTER INSERT ON DataItems1
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems1 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER DataItems1_NoReferenceUpdate AFTER UPDATE OF SimulationSignal, Conversion, DigitalAlarmDefinition, LimitAlarmDefinition ON DataItems1
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems1 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;

-- Rows below Folders1.
CREATE TABLE DataItems2 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Folders1 (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Monitor BIT NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    SimulationSignal INTEGER REFERENCES SimulationSignals (ID),
    Vector BIT NOT NULL DEFAULT 0,
    VectorLowerBound INTEGER NOT NULL DEFAULT 0,
    VectorNumElements INTEGER NOT NULL DEFAULT 1,
    SimulationType INTEGER NOT NULL DEFAULT 0,
    ManualValue TEXT(255) CHECK (length(ManualValue) <= 255),
    UseConversion BIT NOT NULL DEFAULT 0,
    Conversion INTEGER REFERENCES Conversions (ID),
    EUUnits TEXT(50) CHECK (length(EUUnits) <= 50),
    Description TEXT(255) CHECK (length(Description) <= 255),
    CloseLabel TEXT(50) CHECK (length(CloseLabel) <= 50),
    OpenLabel TEXT(50) CHECK (length(OpenLabel) <= 50),
    DefDisplay TEXT(50) CHECK (length(DefDisplay) <= 50),
    FgColor INTEGER NOT NULL DEFAULT 0,
    BkColor INTEGER NOT NULL DEFAULT 16777215,
    Blink BIT NOT NULL DEFAULT 0,
    BMPFile TEXT(50) CHECK (length(BMPFile) <= 50),
    SoundFile TEXT(50) CHECK (length(SoundFile) <= 50),
    HTMLFile TEXT(50) CHECK (length(HTMLFile) <= 50),
    AVIFile TEXT(50) CHECK (length(AVIFile) <= 50),
    LocationType INTEGER NOT NULL DEFAULT 4,
    StartingAddress INTEGER NOT NULL DEFAULT 0,
    BitField BIT NOT NULL DEFAULT 0,
    BitNumber INTEGER NOT NULL DEFAULT 0,
    BitCount INTEGER NOT NULL DEFAULT 1,
    ModbusType INTEGER NOT NULL DEFAULT 3,
    DataLength INTEGER NOT NULL DEFAULT 2,
    GenerateAlarms BIT NOT NULL DEFAULT 0,
    MessagePrefix TEXT(50) CHECK (length(MessagePrefix) <= 50),
    DigitalAlarmDefinition INTEGER REFERENCES DigitalAlarmDefinitions (ID),
    LimitAlarmDefinition INTEGER REFERENCES LimitAlarmDefinitions (ID),
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DataItems2_ParentID_Name ON DataItems2 (ParentID, Name);
CREATE INDEX DataItems2_Sequence ON DataItems2 (Sequence);
CREATE INDEX DataItems2_SimulationSignal ON DataItems2 (SimulationSignal);
CREATE INDEX DataItems2_Conversion ON DataItems2 (Conversion);
CREATE INDEX DataItems2_DigitalAlarmDefinition ON DataItems2 (DigitalAlarmDefinition);
CREATE INDEX DataItems2_LimitAlarmDefinition ON DataItems2 (LimitAlarmDefinition);
CREATE TRIGGER DataItems2_NoReferenceInsert AFTER INSERT ON DataItems2
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems2 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER DataItems2_NoReferenceUpdate AFTER UPDATE OF SimulationSignal, Conversion, DigitalAlarmDefinition, LimitAlarmDefinition ON DataItems2
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems2 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;

-- Rows below Folders2.
CREATE TABLE DataItems3 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Folders2 (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Monitor BIT NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    SimulationSignal INTEGER REFERENCES SimulationSignals (ID),
    Vector BIT NOT NULL DEFAULT 0,
    VectorLowerBound INTEGER NOT NULL DEFAULT 0,
    VectorNumElements INTEGER NOT NULL DEFAULT 1,
    SimulationType INTEGER NOT NULL DEFAULT 0,
    ManualValue TEXT(255) CHECK (length(ManualValue) <= 255),
    UseConversion BIT NOT NULL DEFAULT 0,
    Conversion INTEGER REFERENCES Conversions (ID),
    EUUnits TEXT(50) CHECK (length(EUUnits) <= 50),
    Description TEXT(255) CHECK (length(Description) <= 255),
    CloseLabel TEXT(50) CHECK (length(CloseLabel) <= 50),
    OpenLabel TEXT(50) CHECK (length(OpenLabel) <= 50),
    DefDisplay TEXT(50) CHECK (length(DefDisplay) <= 50),
    FgColor INTEGER NOT NULL DEFAULT 0,
    BkColor INTEGER NOT NULL DEFAULT 16777215,
    Blink BIT NOT NULL DEFAULT 0,
    BMPFile TEXT(50) CHECK (length(BMPFile) <= 50),
    SoundFile TEXT(50) CHECK (length(SoundFile) <= 50),
    HTMLFile TEXT(50) CHECK (length(HTMLFile) <= 50),
    AVIFile TEXT(50) CHECK (length(AVIFile) <= 50),
    LocationType INTEGER NOT NULL DEFAULT 4,
    StartingAddress INTEGER NOT NULL DEFAULT 0,
    BitField BIT NOT NULL DEFAULT 0,
    BitNumber INTEGER NOT NULL DEFAULT 0,
    BitCount INTEGER NOT NULL DEFAULT 1,
    ModbusType INTEGER NOT NULL DEFAULT 3,
    DataLength INTEGER NOT NULL DEFAULT 2,
    GenerateAlarms BIT NOT NULL DEFAULT 0,
    MessagePrefix TEXT(50) CHECK (length(MessagePrefix) <= 50),
    DigitalAlarmDefinition INTEGER REFERENCES DigitalAlarmDefinitions (ID),
    LimitAlarmDefinition INTEGER REFERENCES LimitAlarmDefinitions (ID),
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DataItems3_ParentID_Name ON DataItems3 (ParentID, Name);
CREATE INDEX DataItems3_Sequence ON DataItems3 (Sequence);
CREATE INDEX DataItems3_SimulationSignal ON DataItems3 (SimulationSignal);
CREATE INDEX DataItems3_Conversion ON DataItems3 (Conversion);
CREATE INDEX DataItems3_DigitalAlarmDefinition ON DataItems3 (DigitalAlarmDefinition);
CREATE INDEX DataItems3_LimitAlarmDefinition ON DataItems3 (LimitAlarmDefinition);
CREATE TRIGGER DataItems3_NoReferenceInsert AFTER INSERT ON DataItems3
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems3 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER DataItems3_NoReferenceUpdate AFTER UPDATE OF SimulationSignal, Conversion, DigitalAlarmDefinition, LimitAlarmDefinition ON DataItems3
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems3 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;

-- Rows below Folders3.
CREATE TABLE DataItems4 (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES Folders3 (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Monitor BIT NOT NULL DEFAULT 0,
    Simulate BIT NOT NULL DEFAULT 0,
    SimulationSignal INTEGER REFERENCES SimulationSignals (ID),
    Vector BIT NOT NULL DEFAULT 0,
    VectorLowerBound INTEGER NOT NULL DEFAULT 0,
    VectorNumElements INTEGER NOT NULL DEFAULT 1,
    SimulationType INTEGER NOT NULL DEFAULT 0,
    ManualValue TEXT(255) CHECK (length(ManualValue) <= 255),
    UseConversion BIT NOT NULL DEFAULT 0,
    Conversion INTEGER REFERENCES Conversions (ID),
    EUUnits TEXT(50) CHECK (length(EUUnits) <= 50),
    Description TEXT(255) CHECK (length(Description) <= 255),
    CloseLabel TEXT(50) CHECK (length(CloseLabel) <= 50),
    OpenLabel TEXT(50) CHECK (length(OpenLabel) <= 50),
    DefDisplay TEXT(50) CHECK (length(DefDisplay) <= 50),
    FgColor INTEGER NOT NULL DEFAULT 0,
    BkColor INTEGER NOT NULL DEFAULT 16777215,
    Blink BIT NOT NULL DEFAULT 0,
    BMPFile TEXT(50) CHECK (length(BMPFile) <= 50),
    SoundFile TEXT(50) CHECK (length(SoundFile) <= 50),
    HTMLFile TEXT(50) CHECK (length(HTMLFile) <= 50),
    AVIFile TEXT(50) CHECK (length(AVIFile) <= 50),
    LocationType INTEGER NOT NULL DEFAULT 4,
    StartingAddress INTEGER NOT NULL DEFAULT 0,
    BitField BIT NOT NULL DEFAULT 0,
    BitNumber INTEGER NOT NULL DEFAULT 0,
    BitCount INTEGER NOT NULL DEFAULT 1,
    ModbusType INTEGER NOT NULL DEFAULT 3,
    DataLength INTEGER NOT NULL DEFAULT 2,
    GenerateAlarms BIT NOT NULL DEFAULT 0,
    MessagePrefix TEXT(50) CHECK (length(MessagePrefix) <= 50),
    DigitalAlarmDefinition INTEGER REFERENCES DigitalAlarmDefinitions (ID),
    LimitAlarmDefinition INTEGER REFERENCES LimitAlarmDefinitions (ID),
    NoConfig BIT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX DataItems4_ParentID_Name ON DataItems4 (ParentID, Name);
CREATE INDEX DataItems4_Sequence ON DataItems4 (Sequence);
CREATE INDEX DataItems4_SimulationSignal ON DataItems4 (SimulationSignal);
CREATE INDEX DataItems4_Conversion ON DataItems4 (Conversion);
CREATE INDEX DataItems4_DigitalAlarmDefinition ON DataItems4 (DigitalAlarmDefinition);
CREATE INDEX DataItems4_LimitAlarmDefinition ON DataItems4 (LimitAlarmDefinition);
CREATE TRIGGER DataItems4_NoReferenceInsert AFTER INSERT ON DataItems4
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems4 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER DataItems4_NoReferenceUpdate AFTER UPDATE OF SimulationSignal, Conversion, DigitalAlarmDefinition, LimitAlarmDefinition ON DataItems4
WHEN NEW.SimulationSignal = 0 OR NEW.Conversion = 0 OR NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE DataItems4 SET
        SimulationSignal = NULLIF(SimulationSignal, 0),
        Conversion = NULLIF(Conversion, 0),
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;

-- Rows below InspectionStatisticsFolders.
CREATE TABLE InspectionStatisticsDataItems (
    ID INT NOT NULL PRIMARY KEY,
    ParentID INTEGER NOT NULL DEFAULT 0 REFERENCES InspectionStatisticsFolders (ID) ON DELETE CASCADE,
    Name TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 50),
    Sequence INTEGER NOT NULL DEFAULT 0,
    Monitor BIT NOT NULL DEFAULT 0,
    EUUnits TEXT(50) CHECK (length(EUUnits) <= 50),
    Description TEXT(255) CHECK (length(Description) <= 255),
    CloseLabel TEXT(50) CHECK (length(CloseLabel) <= 50),
    OpenLabel TEXT(50) CHECK (length(OpenLabel) <= 50),
    DefDisplay TEXT(50) CHECK (length(DefDisplay) <= 50),
    FgColor INTEGER NOT NULL DEFAULT 0,
    BkColor INTEGER NOT NULL DEFAULT 16777215,
    Blink BIT NOT NULL DEFAULT 0,
    BMPFile TEXT(50) CHECK (length(BMPFile) <= 50),
    SoundFile TEXT(50) CHECK (length(SoundFile) <= 50),
    HTMLFile TEXT(50) CHECK (length(HTMLFile) <= 50),
    AVIFile TEXT(50) CHECK (length(AVIFile) <= 50),
    GenerateAlarms BIT NOT NULL DEFAULT 0,
    MessagePrefix TEXT(50) CHECK (length(MessagePrefix) <= 50),
    DigitalAlarmDefinition INTEGER REFERENCES DigitalAlarmDefinitions (ID),
    LimitAlarmDefinition INTEGER REFERENCES LimitAlarmDefinitions (ID),
    NoConfig BIT NOT NULL DEFAULT 0,
    InspectFlag TEXT(50) NOT NULL DEFAULT '' CHECK (length(InspectFlag) <= 50)
);
CREATE UNIQUE INDEX InspectionStatisticsDataItems_ParentID_Name ON InspectionStatisticsDataItems (ParentID, Name);
CREATE INDEX InspectionStatisticsDataItems_Sequence ON InspectionStatisticsDataItems (Sequence);
CREATE INDEX InspectionStatisticsDataItems_DigitalAlarmDefinition ON InspectionStatisticsDataItems (DigitalAlarmDefinition);
CREATE INDEX InspectionStatisticsDataItems_LimitAlarmDefinition ON InspectionStatisticsDataItems (LimitAlarmDefinition);
CREATE TRIGGER InspectionStatisticsDataItems_NoReferenceInsert AFTER INSERT ON InspectionStatisticsDataItems
WHEN NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE InspectionStatisticsDataItems SET
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;
CREATE TRIGGER InspectionStatisticsDataItems_NoReferenceUpdate AFTER UPDATE OF DigitalAlarmDefinition, LimitAlarmDefinition ON InspectionStatisticsDataItems
WHEN NEW.DigitalAlarmDefinition = 0 OR NEW.LimitAlarmDefinition = 0
BEGIN
    UPDATE InspectionStatisticsDataItems SET
        DigitalAlarmDefinition = NULLIF(DigitalAlarmDefinition, 0),
        LimitAlarmDefinition = NULLIF(LimitAlarmDefinition, 0)
    WHERE ID = NEW.ID;
END;

-- ID sequences (next ID to hand out, named by table) and Sequence series ("$" + table name,
-- "$Del$" + table name). Rows are created on first use.
CREATE TABLE IDSequences (
    SeqName TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(SeqName) <= 50) PRIMARY KEY,
    ID INTEGER NOT NULL DEFAULT 0
);

-- One number per table, for DeletedObjects. Read by position: 1 the number, 2 the table name.
CREATE TABLE TableIDs (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    TableName TEXT(50) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(TableName) <= 50) UNIQUE
);

-- One row per deleted configuration row. Positions are fixed: 1 and 2 are filled by the database,
-- 3 is the table's number in TableIDs, 4 the ID of the deleted row. Sequence only ever grows (it
-- survives emptying the table), so a reader can take the deletions above the last one it has seen.
CREATE TABLE DeletedObjects (
    Sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    DeletedAt DATETIME NOT NULL DEFAULT (julianday('now', 'localtime') - 2415018.5),
    TableID INTEGER NOT NULL DEFAULT 0 REFERENCES TableIDs (ID) ON DELETE CASCADE,
    ObjectID INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX DeletedObjects_TableID ON DeletedObjects (TableID, Sequence);

-- Version rows; the text of this statement is the one the upgrade steps use.
CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber INT NOT NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, CONSTRAINT PrimaryKey PRIMARY KEY (DatabaseID, MajorVerNumber, MinorVerNumber));

-- Stored procedures. "EXECUTE name arguments" runs Body with the arguments bound as ?1, ?2, ...
-- (platform/db dialect). A row here is also what a structure check sees as the procedure.
CREATE TABLE ZrlProcedures (
    Name TEXT(64) NOT NULL DEFAULT '' COLLATE NOCASE CHECK (length(Name) <= 64) PRIMARY KEY,
    ParameterCount INTEGER NOT NULL DEFAULT 0,
    Body TEXT NOT NULL DEFAULT ''
);

-- procClearDeletedObjects n: forgets the deletions recorded more than n days ago, but always keeps
-- the newest record. A server that has not yet read a recent deletion still finds it, and
-- MAX(Sequence), from which the "$Del$" series are realigned at every connection, never goes back.
INSERT INTO ZrlProcedures (Name, ParameterCount, Body) VALUES ('procClearDeletedObjects', 1,
    'DELETE FROM DeletedObjects WHERE DeletedAt < julianday(''now'', ''localtime'') - 2415018.5 - ?1 AND Sequence < (SELECT MAX(Sequence) FROM DeletedObjects)');

-- Template rows.
INSERT INTO DBVersions (DatabaseID, MajorVerNumber, MinorVerNumber, Description, InfoOnly)
    VALUES ('ZAVARA', 1, 1, 'Template database', 0);

-- Root rows; their names are string-table references that the configurator shows in the user's language.
INSERT INTO AddressSpaceRoot (ID, ParentID, Name, Sequence) VALUES (1, 0, '%RESOURCE_ID%=40508', 0);
INSERT INTO ConversionsRoot (ID, ParentID, Name, Sequence) VALUES (2, 0, '%RESOURCE_ID%=40505', 0);
INSERT INTO DeviceParametersRoot (ID, ParentID, Name, Sequence) VALUES (3, 0, '%RESOURCE_ID%=480', 0);
INSERT INTO SimulationSignalsRoot (ID, ParentID, Name, Sequence) VALUES (4, 0, '%RESOURCE_ID%=40506', 0);
INSERT INTO AlarmDefinitionsRoot (ID, ParentID, Name, Sequence) VALUES (5, 0, '%RESOURCE_ID%=40507', 0);

-- Every table with a Sequence series has its number from the start, so that a server that read
-- TableIDs once still knows every table whose deletions it may be asked to read.
INSERT INTO TableIDs (TableName) VALUES ('Conversions');
INSERT INTO TableIDs (TableName) VALUES ('DeviceParameters');
INSERT INTO TableIDs (TableName) VALUES ('SimulationSignals');
INSERT INTO TableIDs (TableName) VALUES ('LimitAlarmDefinitions');
INSERT INTO TableIDs (TableName) VALUES ('DigitalAlarmDefinitions');
INSERT INTO TableIDs (TableName) VALUES ('Devices');
INSERT INTO TableIDs (TableName) VALUES ('Folders1');
INSERT INTO TableIDs (TableName) VALUES ('Folders2');
INSERT INTO TableIDs (TableName) VALUES ('Folders3');
INSERT INTO TableIDs (TableName) VALUES ('InspectionStatisticsFolders');
INSERT INTO TableIDs (TableName) VALUES ('DataItems1');
INSERT INTO TableIDs (TableName) VALUES ('DataItems2');
INSERT INTO TableIDs (TableName) VALUES ('DataItems3');
INSERT INTO TableIDs (TableName) VALUES ('DataItems4');
INSERT INTO TableIDs (TableName) VALUES ('InspectionStatisticsDataItems');

COMMIT;
