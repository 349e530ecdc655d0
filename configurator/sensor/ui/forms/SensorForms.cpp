/*
 * Builds the sensor's record forms and the data item Multiply dialog. A form's constructor binds
 * numbered controls to columns, calls FinishLayout and then connects clicks to small rule methods
 * that enable, gray or clear dependent controls. ApplyRules brings the controls in line with the
 * loaded values, largely through those same methods, so a click and a load end in the same state.
 * The rules read the current state of other controls, which makes their order matter: a
 * controlling box or button is settled before the controls that depend on it. SensorFormFactories
 * hands the forms out by class name.
 */
#include "configurator/sensor/ui/forms/SensorForms.h"

#include "configurator/data/Messages.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Utilities.h"
#include "platform/net/address.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

constexpr int kRecordTypeDataItem = 203;

constexpr const char* kEnterAddress =
    "'%1' is not an IP address. Please enter four numbers from 0 to 255 separated by dots, for example 192.168.1.10.";

// Modbus types as stored.
constexpr int kBool = 1, kInt = 3, kDint = 4, kUint = 7, kUdint = 8, kReal = 10, kString = 16;
// Location types as stored.
constexpr int kCoil = 0, kInput = 1, kInputRegister = 3, kHoldingRegister = 4;

// The eight display texts the additional-properties dialog edits.
const char* const kAPColumns[] = {"EUUnits", "CloseLabel", "OpenLabel", "DefDisplay",
                                  "BMPFile", "SoundFile",  "HTMLFile",  "AVIFile"};

// Gives one creator per form class with a common signature, so that forms with different types fit
// in one map.
template <class View>
TagViewFactory Factory()
{
    return [](COPCDocument& document, QWidget* parent) -> CTagView* { return new View(document, parent); };
}

// BOOL and STRING are left out, and so is -1, the id when no type is checked. The result decides
// whether Use Conversion and Vector are available.
bool IsNumericType(int type)
{
    return type == kInt || type == kDint || type == kUint || type == kUdint || type == kReal;
}

} // namespace

// The dialog on the kept columns of a form; OK copies the texts back and marks the form modified.
template <class Form>
static void RunAdditionalProperties(Form& form, const DialogRunner& run,
                                    const std::function<CTagView::Field*(const char*)>& field)
{
    CDataItemAP dialog(&form);
    // Paired with kAPColumns by index, so both lists must keep the same order: index 3 is
    // DefDisplay in each.
    std::string* members[] = {&dialog.EUUnits, &dialog.CloseLabel, &dialog.OpenLabel, &dialog.DefDisplay,
                              &dialog.BMPFile, &dialog.SoundFile,  &dialog.HTMLFile,  &dialog.AVIFile};
    // A kept value that is not text, such as null, leaves the dialog's text empty.
    for (std::size_t i = 0; i < std::size(kAPColumns); ++i)
        if (CTagView::Field* f = field(kAPColumns[i]); f != nullptr && f->kept.vt == VT_BSTR)
            *members[i] = f->kept.GetText();
    if (run(dialog) != QDialog::Accepted)
        return;
    // OK writes all the texts back, changed or not, so a column that was null then holds an empty
    // text. Cancel has returned before this and leaves the form untouched.
    for (std::size_t i = 0; i < std::size(kAPColumns); ++i)
        if (CTagView::Field* f = field(kAPColumns[i]))
            f->kept = COleVariant(std::string_view(*members[i]));
    form.MarkModified();
}

// --- Data items ---------------------------------------------------------------------------------

CDataItemView::CDataItemView(COPCDocument& document, QWidget* parent) : CTagView(document, "CDataItemView", parent)
{
    // The numbers given here are how the rule methods, the enable lists and ApplyNoConfig find a
    // control again. Renumbering one means changing those lists as well.
    AddText(kNameControl, "&Name:", "Name");
    AddNumber(Kind::Long, 1063, "Count:", "BitCount", 1, 16);
    AddCheck(1064, "&Bit field", "BitField");
    AddNumber(Kind::Long, 1062, "Bit #:", "BitNumber", 0, 15);
    AddNumber(Kind::Long, 1040, "Da&ta Length (bytes):", "DataLength", 1, 254);
    AddMultiLineText(1042, "Description:", "Description");
    AddRadio("Simulation", "SimulationType", {{1088, "Simulation Signal:", 0}, {1089, "Manual Value:", 1}});
    AddText(1060, "Manual value:", "ManualValue");
    AddNumber(Kind::Long, 1061, "Starting Modbus Address:", "StartingAddress", 0, 65535);
    // The button ids are the stored column values, so the checked id is the Modbus type itself and
    // needs no translation. The empty texts are filled by UpdateChoiceTexts.
    m_types = AddRadio("M&odbus Type", "ModbusType",
                       {{1033, "", kBool},
                        {1034, "", kInt},
                        {1035, "", kDint},
                        {1038, "", kReal},
                        {1036, "", kUint},
                        {1037, "", kUdint},
                        {1039, "", kString}});
    // The texts come from the document's table of the column's values, the list's texts.
    m_locations =
        AddRadio("Modbus &Location Type", "LocationType",
                 {{1014, "", kCoil}, {1029, "", kInput}, {1030, "", kInputRegister}, {1031, "", kHoldingRegister}});
    AddCheck(1083, "&Simulate", "Simulate");
    AddReference(1028, "Simulation signal:", "SimulationSignal");
    AddCheck(1043, "&Use Conversion", "UseConversion");
    AddReference(1044, "Conversion name:", "Conversion");
    // Kept columns have no control; their values stay in the field's kept member, where the
    // additional-properties dialog and ApplyNoConfig read them.
    for (const char* column : kAPColumns)
        AddKept(column);
    AddCheck(1065, "&Vector", "Vector");
    AddNumber(Kind::Long, 1050, "Number of &Elements:", "VectorNumElements", 1, 2147483647);
    AddCheck(1041, "&Generate Alarms", "GenerateAlarms");
    AddText(1048, "Mess. &Prefix:", "MessagePrefix");
    AddReference(1049, "Digital Alarm:", "DigitalAlarmDefinition");
    AddReference(1046, "Limit Alarm:", "LimitAlarmDefinition");
    AddKept("NoConfig");
    auto* more = new QPushButton(QStringLiteral("Additional properties..."), this);
    more->setObjectName(QStringLiteral("c1045"));
    Grid()->addWidget(more, Grid()->rowCount(), 1);
    FinishLayout();
    UpdateChoiceTexts();

    connect(more, &QPushButton::clicked, this, [this] { EditAdditionalProperties(); });
    // idClicked comes from user clicks and not from a button checked by code, so code that changes
    // a choice has to call the matching rule method itself.
    connect(m_locations, &QButtonGroup::idClicked, this, [this] { OnLocationTypeChanged(); });
    // The length text is switched first, while m_lastType still tells which type was left; the
    // second call then settles what may be edited.
    connect(m_types, &QButtonGroup::idClicked, this, [this](int type) {
        OnTypeClicked(type);
        OnModbusTypeChanged();
    });
    RulesOnClick({1064}, [this] {
        // Bit field and Vector exclude each other.
        if (IsChecked(1064) && IsChecked(1065)) {
            SetChecked(1065, false);
            UpdateNumberOfElements();
        }
        UpdateBitControls();
    });
    RulesOnClick({1065}, [this] {
        if (IsChecked(1065) && IsChecked(1064)) {
            SetChecked(1064, false);
            UpdateBitControls();
        }
        UpdateNumberOfElements();
    });
    RulesOnClick({1043}, [this] { UpdateConversionControls(); });
    RulesOnClick({1088, 1089}, [this] { UpdateSimulationControls(); });
    // The two radio buttons follow the Simulate box first; then the signal or the manual value is
    // opened according to the one chosen.
    RulesOnClick({1083}, [this] {
        EnableControls({1088, 1089}, IsChecked(1083));
        UpdateSimulationControls();
    });
    RulesOnClick({1041}, [this] { UpdateAlarmControls(); });
}

// Gives -1 when no button is checked, which matches none of the stored types.
int CDataItemView::ModbusType()
{
    return m_types->checkedId();
}

int CDataItemView::LocationType()
{
    return m_locations->checkedId();
}

void CDataItemView::UpdateBitControls()
{
    EnableControls({1062, 1063}, IsChecked(1064));
}

// A bit field needs a register location and the type BOOL, UINT or UDINT: a holding register with
// UINT qualifies, the same register with DINT does not. When it is unavailable the box is cleared
// before it is grayed, so that the bit number and count are grayed with it.
void CDataItemView::UpdateBitField()
{
    const int location = LocationType();
    const int type = ModbusType();
    const bool available = (location == kInputRegister || location == kHoldingRegister) &&
                           (type == kBool || type == kUint || type == kUdint);
    if (!available) {
        SetChecked(1064, false);
        UpdateBitControls();
    }
    EnableControls({1064}, available);
}

// Coils and inputs hold single bits, so the type is forced to BOOL and the other six types are
// grayed. Going back to a register location opens them again but leaves BOOL chosen.
void CDataItemView::OnLocationTypeChanged()
{
    const int location = LocationType();
    const bool bits = location == kCoil || location == kInput;
    if (bits) {
        if (Field* f = FindField("ModbusType"))
            SetRadioValue(*f, kBool);
        // The type was set by code, so its dependent controls are updated here by hand.
        OnModbusTypeChanged();
    }
    EnableControls({1034, 1035, 1036, 1037, 1038, 1039}, !bits);
    // Needed for a switch between locations that leaves the type alone, since the bit field also
    // depends on the location.
    UpdateBitField();
}

// Fills in the fixed byte length of the clicked type and remembers the length typed for STRING.
// With STRING and 40, a click on INT shows 2, and a click back on STRING shows 40 again.
void CDataItemView::OnTypeClicked(int type)
{
    auto* length = qobject_cast<QLineEdit*>(Control(1040));
    // Saved only when STRING is the type being left; otherwise a fixed length such as 2 would
    // replace the remembered one.
    if (m_lastType == kString)
        m_stringLength = length->text();
    m_lastType = type;
    const std::pair<int, const char*> fixed[] = {{kBool, "1"}, {kInt, "2"},  {kDint, "4"},
                                                 {kReal, "8"}, {kUint, "2"}, {kUdint, "4"}};
    for (const auto& [t, text] : fixed)
        if (t == type)
            length->setText(QString::fromUtf8(text));
    if (type == kString)
        length->setText(m_stringLength);
}

void CDataItemView::OnModbusTypeChanged()
{
    const int type = ModbusType();
    // Only a STRING has a length of its own choosing; for the other types the field just shows it.
    EnableControls({1040}, type == kString);
    // The boxes are cleared before they are grayed, and each clearing is followed by its update,
    // so a grayed box cannot leave a conversion name or element count open behind it.
    if (!IsNumericType(type)) {
        SetChecked(1043, false);
        UpdateConversionControls();
        SetChecked(1065, false);
        UpdateNumberOfElements();
    }
    EnableControls({1043, 1065}, IsNumericType(type));
    UpdateBitField();
    // A STRING cannot raise alarms.
    if (type == kString)
        SetChecked(1041, false);
    EnableControls({1041}, type != kString);
    // Comes after the enabling of Generate Alarms because it reads that box's enabled state as
    // well as its check.
    UpdateAlarmControls();
}

void CDataItemView::UpdateConversionControls()
{
    EnableControls({1044}, IsChecked(1043));
}

void CDataItemView::UpdateNumberOfElements()
{
    EnableControls({1050}, IsChecked(1065));
}

// At most one of the two inputs is open: the signal for kind 0, the manual value for kind 1.
// Without Simulate, or with no kind chosen, both are grayed.
void CDataItemView::UpdateSimulationControls()
{
    Field* f = FindField("SimulationType");
    const int kind = f != nullptr ? RadioValue(*f) : -1;
    const bool simulate = IsChecked(1083);
    EnableControls({1028}, simulate && kind == 0);
    EnableControls({1060}, simulate && kind == 1);
}

// The alarm kind follows the type: BOOL opens the digital alarm, other types the limit alarm. With
// REAL and alarms on, the prefix and the limit alarm are open and the digital alarm is gray.
void CDataItemView::UpdateAlarmControls()
{
    const bool alarms = IsChecked(1041) && Control(1041)->isEnabled();
    const bool isBool = ModbusType() == kBool;
    EnableControls({1048}, alarms);
    EnableControls({1046}, alarms && !isBool);
    EnableControls({1049}, alarms && isBool);
}

// ValueToDisplay replaces the number in place with its text. If the value is still a number
// afterwards, the button keeps the text it had.
void CDataItemView::UpdateChoiceTexts()
{
    for (auto [group, column] : {std::pair{m_locations, "LocationType"}, std::pair{m_types, "ModbusType"}})
        for (QAbstractButton* button : group->buttons()) {
            COleVariant value(LONG{group->id(button)});
            Document().ValueToDisplay(value, column, kRecordTypeDataItem);
            if (value.vt == VT_BSTR)
                button->setText(QString::fromStdString(value.GetText()));
        }
}

void CDataItemView::ApplyRules()
{
    // The language may have changed the texts.
    UpdateChoiceTexts();
    // The data length last loaded is what STRING shows again after another type was chosen.
    m_stringLength = qobject_cast<QLineEdit*>(Control(1040))->text();
    // Must match the loaded type before the next click, or OnTypeClicked would treat the previous
    // row's type as the one being left.
    m_lastType = ModbusType();
    // Undoes what ApplyNoConfig may have locked for an earlier row. The controls it locks that are
    // missing from this list get their state from the rule calls below.
    EnableControls({kNameControl, 1042, 1083, 1014, 1029, 1030, 1031, 1061, 1033}, true);
    qobject_cast<QLineEdit*>(Control(kNameControl))->setReadOnly(false);
    qobject_cast<QPlainTextEdit*>(Control(1042))->setReadOnly(false);
    UpdateBitControls();
    // Runs before the type rules because it may change the type to BOOL.
    OnLocationTypeChanged();
    OnModbusTypeChanged();
    UpdateConversionControls();
    UpdateNumberOfElements();
    EnableControls({1088, 1089}, IsChecked(1083));
    UpdateSimulationControls();
    // Last, since the rule calls above would open controls again that a protected row keeps
    // locked.
    ApplyNoConfig();
}

// Locks a row whose NoConfig is a nonzero number. The alarm controls are left out of the list, and
// a click on Generate Alarms runs only UpdateAlarmControls, so the locks hold while alarms are
// edited.
void CDataItemView::ApplyNoConfig()
{
    Field* noConfig = FindField("NoConfig");
    // A copy is converted, so the kept value is written back with the type it was loaded with.
    // Empty, null, nonnumeric and 0 all mean the row may be configured.
    COleVariant v = noConfig != nullptr ? noConfig->kept : COleVariant();
    if (v.vt == VT_EMPTY || v.vt == VT_NULL || !TryChangeVariantType(v, VT_I4) || v.lVal == 0)
        return;
    // The rows a new device gets keep their addressing; their alarms stay editable.
    qobject_cast<QLineEdit*>(Control(kNameControl))->setReadOnly(true);
    qobject_cast<QPlainTextEdit*>(Control(1042))->setReadOnly(true);
    EnableControls({1083, 1088, 1089, 1028, 1060, 1061, 1040, 1064, 1062, 1063, 1043, 1044, 1065,
                    1050, 1014, 1029, 1030, 1031, 1033, 1034, 1035, 1036, 1037, 1038, 1039},
                   false);
}

void CDataItemView::EditAdditionalProperties(const DialogRunner& run)
{
    RunAdditionalProperties(*this, run, [this](const char* column) { return FindField(column); });
}

// --- Devices ------------------------------------------------------------------------------------

CDeviceView::CDeviceView(COPCDocument& document, QWidget* parent) : CTagView(document, "CDeviceView", parent)
{
    AddText(kNameControl, "&Name:", "Name");
    QButtonGroup* type = AddRadio("De&vice Parameters", "Type", {{1005, "Custom", 0}, {1012, "Default", 1}});
    QLineEdit* address = AddText(1064, "&IP Address:", "IPAddress");
    AddNumber(Kind::Long, 1066, "&Unit Identifier:", "Address", 1, 247);
    AddNumber(Kind::Long, 1069, "T&CP Port:", "TCPPort", 1, 9999);
    AddNumber(Kind::Long, 1071, "Event &Logging Port:", "EventLoggingPort", 1, 65535);
    AddCheck(1084, "&ZRL Event Alarming", "EventLoggingEnabled");
    AddNumber(Kind::Long, 1053, "&Read timeout (ms):", "ReadTimeout", 1, 60000);
    AddNumber(Kind::Long, 1054, "&Write timeout (ms):", "WriteTimeout", 1, 60000);
    AddNumber(Kind::Long, 1055, "&Bits:", "MaxMergeBits", 0, 2040);
    AddNumber(Kind::Long, 1056, "B&ytes:", "MaxMergeWords", 0, 127);
    AddCheck(1083, "&Simulate", "Simulate");
    AddReference(1013, "&Parameters:", "Parameters");
    AddNumber(Kind::Long, 1070, "D&elay:", "SuspendPeriodBeforeRead", 0, 200);
    AddNumber(Kind::Unsigned, 1068, "Suspend peri&od:", "SuspendPeriod", 0, 3600000);
    AddNumber(Kind::Long, 1067, "&Timeouts to suspend:", "TimeoutsToSuspend", 0, 100);
    FinishLayout();
    // The address marks the form modified only when it differs from the one loaded.
    disconnect(address, &QLineEdit::textEdited, this, nullptr);
    connect(address, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text != m_loadedAddress)
            MarkModified();
    });
    connect(type, &QButtonGroup::idClicked, this, [this] { UpdateParametersControl(); });
    RulesOnClick({1084}, [this] { UpdateEventPortControl(); });
}

// Button 1005 is Custom: only then is a parameter record chosen; Default grays the reference.
void CDeviceView::UpdateParametersControl()
{
    EnableControls({1013}, IsChecked(1005));
}

void CDeviceView::UpdateEventPortControl()
{
    EnableControls({1071}, IsChecked(1084));
}

// Takes the address as loaded for the comparison in the textEdited handler; without this a new row
// would be compared with the previous row's address.
void CDeviceView::ApplyRules()
{
    m_loadedAddress = qobject_cast<QLineEdit*>(Control(1064))->text();
    UpdateParametersControl();
    UpdateEventPortControl();
}

bool CDeviceView::CheckBeforeSave()
{
    // The server takes the address exactly this way; a host name or an octet above 255 would
    // only show as a device that never connects.
    const QString address = qobject_cast<QLineEdit*>(Control(1064))->text();
    if (zrl::net::ParseIpv4(address.toStdString()))
        return true;
    RefuseControl(1064, FormatInserts(kEnterAddress, {address.toStdString()}));
    return false;
}

// --- Device parameters --------------------------------------------------------------------------

CDeviceParametersView::CDeviceParametersView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CDeviceParametersView", parent)
{
    // No control here depends on another, so the constructor connects no click rules; the limits
    // are the ranges given with each number.
    AddText(kNameControl, "&Name:", "Name");
    AddNumber(Kind::Long, 1005, "Write c&oils:", "ForceMultipleCoils_MaxCoils", 0, 2040);
    AddNumber(Kind::Long, 1017, "Write &holding registers:", "LoadMultipleRegisters_MaxRegisters", 0, 127);
    AddNumber(Kind::Long, 1057, "Read &coils:", "ReadCoilStatus_MaxCoils", 0, 2040);
    AddNumber(Kind::Long, 1059, "Read ho&lding registers:", "ReadHoldingRegisters_MaxRegisters", 0, 127);
    AddNumber(Kind::Long, 1032, "Read input &registers:", "ReadInputRegisters_MaxRegisters", 0, 127);
    AddNumber(Kind::Long, 1058, "Read &inputs:", "ReadInputStatus_MaxInputs", 0, 2040);
    AddCheck(1015, "&Word swap", "WordSwap");
    AddCheck(1050, "&Swap bits", "SwapBits");
    FinishLayout();
}

// --- Folders ------------------------------------------------------------------------------------

CFolder1View::CFolder1View(COPCDocument& document, QWidget* parent) : CTagView(document, "CFolder1View", parent)
{
    AddText(kNameControl, "&Name:", "Name", 50);
    AddCheck(1083, "&Simulate", "Simulate");
    QButtonGroup* loop = AddRadio("Loop &type:", "LoopType",
                                  {{1071, "None", 0},
                                   {1072, "Controller", 1},
                                   {1073, "Sequencer", 2},
                                   {1074, "Analog Indicator", 3},
                                   {1075, "Discrete Indicator", 4},
                                   {1076, "Pushbutton", 5}});
    AddNumber(Kind::Long, 1077, "Loop &number:", "LoopNumber", 0, 25);
    AddKept("NoConfig");
    FinishLayout();
    // The loop controls are never shown; their values are written back as loaded.
    loop->buttons().front()->parentWidget()->hide();
    Control(1077)->hide();
    // The label has no control number, so it is found by position: the grid row with the edit in
    // column 1 has the label in column 0. Cells can be empty, hence the null checks.
    for (int row = 0; row < Grid()->rowCount(); ++row)
        if (QLayoutItem* item = Grid()->itemAtPosition(row, 1); item != nullptr && item->widget() == Control(1077))
            if (QLayoutItem* label = Grid()->itemAtPosition(row, 0); label != nullptr && label->widget() != nullptr)
                label->widget()->hide();
    // The field of a radio group is addressed by the number of its first button, 1071.
    SetFieldHidden(1071, true);
    SetFieldHidden(1077, true);
}

// Sets the state in both directions, so a configurable folder shown after a protected one is
// opened again. NoConfig null or 0 leaves the controls open; 1 grays them.
void CFolder1View::ApplyRules()
{
    Field* noConfig = FindField("NoConfig");
    COleVariant v = noConfig != nullptr ? noConfig->kept : COleVariant();
    const bool fixed = v.vt != VT_EMPTY && v.vt != VT_NULL && TryChangeVariantType(v, VT_I4) && v.lVal != 0;
    EnableControls({kNameControl, 1083, 1077, 1071, 1072, 1073, 1074, 1075, 1076}, !fixed);
}

// --- Inspection statistics ----------------------------------------------------------------------

CInspectionStatisticsDataItemView::CInspectionStatisticsDataItemView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CInspectionStatisticsDataItemView", parent)
{
    // Set once here and not touched by ApplyRules, so name and description stay read-only for each
    // row shown.
    AddText(kNameControl, "&Name:", "Name")->setReadOnly(true);
    AddMultiLineText(1042, "Description:", "Description")->setReadOnly(true);
    for (const char* column : kAPColumns)
        AddKept(column);
    AddCheck(1041, "&Generate Alarms", "GenerateAlarms");
    AddText(1048, "Mess. &prefix:", "MessagePrefix");
    AddReference(1049, "Digital Alarm:", "DigitalAlarmDefinition");
    AddReference(1046, "Limit Alarm:", "LimitAlarmDefinition");
    AddKept("NoConfig");
    AddKept("InspectFlag");
    auto* more = new QPushButton(QStringLiteral("Additional properties..."), this);
    more->setObjectName(QStringLiteral("c1045"));
    Grid()->addWidget(more, Grid()->rowCount(), 1);
    FinishLayout();
    // Rows of this kind are not to be added from the form, so the button for it is hidden.
    Button(kAddNewButton)->hide();
    connect(more, &QPushButton::clicked, this, [this] { EditAdditionalProperties(); });
    RulesOnClick({1041}, [this] { ApplyRules(); });
}

// The prefix and the limit alarm follow the Generate Alarms box. The digital alarm stays gray
// whatever the box says and only shows its value.
void CInspectionStatisticsDataItemView::ApplyRules()
{
    EnableControls({1048, 1046}, IsChecked(1041));
    EnableControls({1049}, false);
}

void CInspectionStatisticsDataItemView::EditAdditionalProperties(const DialogRunner& run)
{
    RunAdditionalProperties(*this, run, [this](const char* column) { return FindField(column); });
}

CInspectionStatisticsFolderView::CInspectionStatisticsFolderView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CInspectionStatisticsFolderView", parent)
{
    AddText(kNameControl, "&Name:", "Name", 50);
    AddKept("NoConfig");
    FinishLayout();
    Button(kAddNewButton)->hide();
}

// --- Multiply of data items ---------------------------------------------------------------------

CDataItemMultiplyDlg::CDataItemMultiplyDlg(QWidget* parent) : CMultiplyDlg(parent)
{
    // The object names carry the numbers 1052 and 1053 by which InitChild and Exchange address the
    // two edits.
    auto* form = new QFormLayout;
    auto* first = new QLineEdit(this);
    first->setObjectName(QStringLiteral("c1052"));
    auto* step = new QLineEdit(this);
    step->setObjectName(QStringLiteral("c1053"));
    form->addRow(QStringLiteral("First addr&ess:"), first);
    form->addRow(QStringLiteral("Add&ress increment:"), step);
    ChildArea()->addLayout(form);
}

void CDataItemMultiplyDlg::InitChild()
{
    Edit(1052)->setText(QString::number(FirstAddress));
    Edit(1053)->setText(QString::number(AddressIncrement));
}

// The base dialog's fields are checked first. Both numbers are read into locals before either
// member is set, so a refused increment leaves the first address unchanged too. An increment of 0
// is accepted.
bool CDataItemMultiplyDlg::Exchange()
{
    if (!CMultiplyDlg::Exchange())
        return false;
    // Modbus addresses run from 0 to 65535; the document checks the last copy's before writing.
    long long first = 0, step = 0;
    if (!ReadInt(1052, 0, 65535, first) || !ReadInt(1053, 0, 10000, step))
        return false;
    FirstAddress = static_cast<long>(first);
    AddressIncrement = static_cast<long>(step);
    return true;
}

// Adds the two address values to what the base dialog collected; they are current only after a
// successful Exchange.
COPCDocument::MultiplyParams CDataItemMultiplyDlg::Params() const
{
    COPCDocument::MultiplyParams params = CMultiplyDlg::Params();
    params.firstAddress = FirstAddress;
    params.addressIncrement = AddressIncrement;
    return params;
}

// Sets only the first address. The increment comes from the caller, which puts in the step stored
// in the options.
void CDataItemMultiplyDlg::Prepare(COPCDocument& document, CTagItem* row)
{
    CMultiplyDlg::Prepare(document, row);
    // The source's own address would give every copy the same registers.
    FirstAddress = document.GetMultiplyFirstAddress(row);
}

// A null row or a row without a table gets the plain dialog, so callers must test for the data
// item dialog before using its address members.
std::unique_ptr<CMultiplyDlg> CreateMultiplyDialog(CTagItem* row, QWidget* parent)
{
    if (row != nullptr && row->GetTable() != nullptr && row->GetTable()->m_recordType == kRecordTypeDataItem)
        return std::make_unique<CDataItemMultiplyDlg>(parent);
    return std::make_unique<CMultiplyDlg>(parent);
}

// The keys are looked up as the form class names in the table definitions, so a renamed form needs
// the same change there.
std::map<std::string, TagViewFactory> SensorFormFactories()
{
    return {{"CDataItemView", Factory<CDataItemView>()},
            {"CDeviceView", Factory<CDeviceView>()},
            {"CDeviceParametersView", Factory<CDeviceParametersView>()},
            {"CFolder1View", Factory<CFolder1View>()},
            {"CInspectionStatisticsDataItemView", Factory<CInspectionStatisticsDataItemView>()},
            {"CInspectionStatisticsFolderView", Factory<CInspectionStatisticsFolderView>()}};
}
