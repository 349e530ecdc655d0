// Row buffers of the address-space tables and of DeletedObjects, bound by column position under
// "SELECT *". The column order of each table is part of the contract with the configurator's
// schema. Every column is bound with a status (see COPCRowReader): a NULL reads as 0 or the empty
// text; `nullable` marks the columns where NULL is normal (references, optional texts).
#pragma once

#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"

#include <cstddef>

struct ZRLDeviceRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    VARIANT_BOOL Simulate;
    COPCTextColumn<16> IPAddress;
    LONG TCPPort;
    LONG Address;
    LONG Type;
    LONG Parameters;
    LONG ReadTimeout;
    LONG WriteTimeout;
    LONG TimeoutsToSuspend;
    LONG SuspendPeriodBeforeRead;
    LONG SuspendPeriod;
    LONG MaxMergeBits;
    LONG MaxMergeWords;
    LONG EventLoggingPort;
    VARIANT_BOOL EventLoggingEnabled;
    DBSTATUS status[19];

    static const COPCRowLayout& Layout();
};

// Folders1, Folders2, Folders3.
struct ZRLFolderRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    VARIANT_BOOL Simulate;
    DBSTATUS status[5];

    static const COPCRowLayout& Layout();
};

struct ZRLInspectionStatisticsFolderRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    SHORT NoConfig;
    LONG Sequence;
    DBSTATUS status[5];

    static const COPCRowLayout& Layout();
};

// DataItems1 to DataItems4.
struct ZRLDataItemRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    VARIANT_BOOL Monitor;
    VARIANT_BOOL Simulate;
    LONG SimulationSignal;
    VARIANT_BOOL Vector;
    LONG VectorLowerBound;
    LONG VectorNumElements;
    LONG SimulationType;
    COPCTextColumn<255> ManualValue;
    VARIANT_BOOL UseConversion;
    LONG Conversion;
    COPCTextColumn<50> EUUnits;
    COPCTextColumn<255> Description;
    COPCTextColumn<50> CloseLabel;
    COPCTextColumn<50> OpenLabel;
    COPCTextColumn<50> DefDisplay;
    LONG FgColor;
    LONG BkColor;
    VARIANT_BOOL Blink;
    COPCTextColumn<50> BMPFile;
    COPCTextColumn<50> SoundFile;
    COPCTextColumn<50> HTMLFile;
    COPCTextColumn<50> AVIFile;
    LONG LocationType;
    LONG StartingAddress;
    VARIANT_BOOL BitField;
    LONG BitNumber;
    LONG BitCount;
    LONG ModbusType;
    LONG DataLength;
    VARIANT_BOOL GenerateAlarms;
    COPCTextColumn<50> MessagePrefix;
    LONG DigitalAlarmDefinition;
    LONG LimitAlarmDefinition;
    VARIANT_BOOL NoConfig;
    DBSTATUS status[38];

    static const COPCRowLayout& Layout();
};

struct ZRLInspectionStatisticsItemRow
{
    LONG ID;
    LONG ParentID;
    COPCTextColumn<50> Name;
    LONG Sequence;
    VARIANT_BOOL Monitor;
    COPCTextColumn<50> EUUnits;
    COPCTextColumn<255> Description;
    COPCTextColumn<50> CloseLabel;
    COPCTextColumn<50> OpenLabel;
    COPCTextColumn<50> DefDisplay;
    LONG FgColor;
    LONG BkColor;
    VARIANT_BOOL Blink;
    COPCTextColumn<50> BMPFile;
    COPCTextColumn<50> SoundFile;
    COPCTextColumn<50> HTMLFile;
    COPCTextColumn<50> AVIFile;
    VARIANT_BOOL GenerateAlarms;
    COPCTextColumn<50> MessagePrefix;
    LONG DigitalAlarmDefinition;
    LONG LimitAlarmDefinition;
    VARIANT_BOOL NoConfig;
    COPCTextColumn<50> InspectFlag;
    DBSTATUS status[23];

    static const COPCRowLayout& Layout();
};

// DeletedObjects: 1 Sequence, 2 DeletedAt, 3 TableID, 4 ObjectID (the deleted row's ID).
struct ZRLDeletedObjectRow
{
    LONG Sequence;
    double DeletedAt;
    LONG TableID;
    LONG ObjectID;
    DBSTATUS status[4];

    static const COPCRowLayout& Layout();
};
