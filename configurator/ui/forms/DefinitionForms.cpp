/*
 * Builds four record forms on CTagView. Each constructor adds its fields as control number, label,
 * column and limits, calls FinishLayout, and then connects the clicks that change which controls
 * can be used. The base class runs ApplyRules after it has loaded a row, so the enable rules hold
 * both for fresh data and for clicks. They also affect saving: a disabled control is not
 * validated, and an unreadable value in it is passed over instead of stopping Apply.
 */
#include "configurator/ui/forms/DefinitionForms.h"

#include "configurator/data/DataHooks.h"

#include <QButtonGroup>
#include <QLineEdit>

#include <cmath>

namespace {

// The lambda captures nothing and returns the form as its base class, so forms of different types
// fit one map. The Qt parent owns the created widget.
template <class View>
TagViewFactory Factory()
{
    return [](COPCDocument& document, QWidget* parent) -> CTagView* { return new View(document, parent); };
}

} // namespace

// --- Digital alarm definitions ------------------------------------------------------------------

CDigitalAlarmView::CDigitalAlarmView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CDigitalAlarmView", parent)
{
    AddText(kNameControl, "&Name:", "Name", 50);
    // The limits are inclusive: 50 is accepted, 49 refused. The final false clears the field's raw
    // flag, which is passed on to the document's GetItemValue and SetItemValue.
    AddNumber(Kind::Unsigned, 1116, "&Update rate (ms):", "UpdateRate", 50, 100000000, false);
    AddCheck(1128, "&Enable", "Enable");
    // Loading picks the first entry that starts with the row's text, so "True" selects "True (1)";
    // saving hands over the entry's whole text.
    AddChoice(1125, "&Value:", "AlarmValue", {"False (0)", "True (1)"}, false);
    AddText(1126, "&Message Body:", "MessageBody", 50);
    AddNumber(Kind::Long, 1127, "&Severity:", "Severity", 1, 1000);
    AddCheck(1111, "Req. Ack.:", "AckRequired");
    AddText(1130, "Return to normal message:", "ReturnToNormalMessageBody", 50);
    AddCheck(1129, "&Return to normal", "ReturnToNormalEnable");
    FinishLayout();
    // RulesOnClick finds the buttons by number, so it must follow the calls that add them. Setting
    // a check box from code emits no click; after a load the base class calls ApplyRules itself.
    RulesOnClick({1128, 1129}, [this] { ApplyRules(); });
}

// The return message needs both 1128 and 1129. Clearing 1128 disables 1129 but leaves its tick, so
// setting 1128 again brings back the earlier choice.
void CDigitalAlarmView::ApplyRules()
{
    const bool enabled = IsChecked(1128);
    EnableControls({1125, 1126, 1127, 1111, 1129}, enabled);
    EnableControls({1130}, enabled && IsChecked(1129));
}

// --- Limit alarm definitions --------------------------------------------------------------------

CLimitAlarmView::CLimitAlarmView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CLimitAlarmView", parent)
{
    AddText(kNameControl, "&Name:", "Name", 50);
    AddNumber(Kind::Unsigned, 1116, "&Update rate (ms):", "UpdateRate", 50, 100000000, false);
    AddCheck(1099, "H&i", "HiEnable");
    AddCheck(1095, "&HiHi", "HiHiEnable");
    AddCheck(1103, "L&o", "LoEnable");
    AddCheck(1107, "&LoLo", "LoLoEnable");
    AddDouble(1115, "Dead&band:", "DeadBand");
    AddText(1101, "Hi message body:", "HiMessageBody", 50);
    AddText(1097, "HiHi message body:", "HiHiMessageBody", 50);
    AddText(1105, "Lo message body:", "LoMessageBody", 50);
    AddText(1109, "LoLo message body:", "LoLoMessageBody", 50);
    AddNumber(Kind::Long, 1102, "Hi severity:", "HiSeverity", 1, 1000);
    AddNumber(Kind::Long, 1098, "HiHi severity:", "HiHiSeverity", 1, 1000);
    AddNumber(Kind::Long, 1106, "Lo severity:", "LoSeverity", 1, 1000);
    AddNumber(Kind::Long, 1110, "LoLo severity:", "LoLoSeverity", 1, 1000);
    AddDouble(1100, "Hi value:", "HiValue");
    AddDouble(1096, "HiHi value:", "HiHiValue");
    AddDouble(1104, "Lo value:", "LoValue");
    AddDouble(1108, "LoLo value:", "LoLoValue");
    // Number 1111 also occurs in the digital alarm form. Control numbers are looked up in one
    // form's own map and need to be unique only there.
    AddCheck(1111, "HiHi req. ack.", "HiHiAckRequired");
    AddCheck(1112, "Hi req. ack.", "HiAckRequired");
    AddCheck(1113, "Lo req. ack.", "LoAckRequired");
    AddCheck(1114, "LoLo req. ack.", "LoLoAckRequired");
    AddCheck(1129, "&Return to normal", "ReturnToNormalEnable");
    AddText(1130, "Return to normal message:", "ReturnToNormalMessageBody", 50);
    FinishLayout();
    RulesOnClick({1095, 1099, 1103, 1107, 1129}, [this] { ApplyRules(); });
}

void CLimitAlarmView::ApplyRules()
{
    struct LimitRow
    {
        int enable, value, message, severity, ack;
    };
    // One row per limit: its check box, then the four controls that depend on it. Ticking 1103,
    // for example, enables 1104, 1105, 1106 and 1113 and leaves the other limits alone.
    const LimitRow rows[] = {{1095, 1096, 1097, 1098, 1111},
                             {1099, 1100, 1101, 1102, 1112},
                             {1103, 1104, 1105, 1106, 1113},
                             {1107, 1108, 1109, 1110, 1114}};
    // Return to normal can be used as soon as one limit is on; its message also needs 1129 ticked.
    bool any = false;
    for (const LimitRow& r : rows) {
        const bool on = IsChecked(r.enable);
        any = any || on;
        EnableControls({r.value, r.message, r.severity, r.ack}, on);
    }
    EnableControls({1129}, any);
    EnableControls({1130}, any && IsChecked(1129));
}

// --- Simulation signals -------------------------------------------------------------------------

CSignalView::CSignalView(COPCDocument& document, QWidget* parent) : CTagView(document, "CSignalView", parent)
{
    // atan(1) is a quarter of pi.
    const double pi = 4.0 * std::atan(1.0);
    AddText(kNameControl, "&Name:", "Name", 50);
    AddDouble(1063, "A&mplitude:", "Amplitude");
    // The upper limit is the largest 32-bit integer, so a count that passes the check is written
    // as a LONG, not as a double.
    AddNumber(Kind::Long, 1068, "# of &steps:", "NumSteps", 2, 2147483647);
    // Stored in seconds and radians, shown in milliseconds and degrees.
    AddDouble(1065, "P&eriod (ms):", "Period", 1000.0);
    // The last argument is the factor from stored to shown value, and reading divides by it. A
    // stored pi/2 shows as 90; a stored period of 0.25 shows as 250.
    AddDouble(1066, "P&hase (deg):", "Phase", 180.0 / pi);
    AddDouble(1064, "&Position:", "Position");
    AddDouble(1067, "&Ratio:", "Ratio");
    // The third member of each choice is the stored value and the button's id in the group. It
    // follows neither the control number nor the order on the screen.
    QButtonGroup* type = AddRadio("&Type", "Type",
                                  {{1061, "Read count", 0},
                                   {1055, "Write count", 1},
                                   {1056, "Random", 2},
                                   {1057, "Ramp", 3},
                                   {1058, "Sine", 4},
                                   {1059, "Square", 5},
                                   {1060, "Triangle", 6},
                                   {1062, "Step", 7}});
    FinishLayout();
    // idClicked comes from user clicks only. Loading checks the buttons from code, so there the
    // update comes through ApplyRules.
    connect(type, &QButtonGroup::idClicked, this, [this] { UpdateParameterControls(); });
}

// Higher types use more parameters. Type 1 enables none, 2 amplitude and position, 4 also period
// and phase, 5 the ratio on top of those, and 7 the number of steps instead of the ratio.
void CSignalView::UpdateParameterControls()
{
    Field* f = FindField("Type");
    // -1 means that no button is checked; it fails all the tests below, so every parameter is
    // disabled.
    const int type = f != nullptr ? RadioValue(*f) : -1;
    const bool position = type >= 2;
    const bool period = type >= 3;
    EnableControls({1064, 1063}, position);
    EnableControls({1065, 1066}, period);
    EnableControls({1067}, type == 5 || type == 6);
    EnableControls({1068}, type == 7);
}

// --- Conversions --------------------------------------------------------------------------------

CConversionView::CConversionView(COPCDocument& document, QWidget* parent)
    : CTagView(document, "CConversionView", parent)
{
    AddText(kNameControl, "&Name:", "Name", 50);
    QButtonGroup* type = AddRadio("&Type of conversion", "Type",
                                  {{1081, "No (make float)", 0}, {1079, "Linear", 1}, {1077, "Square root", 2}});
    AddDouble(1084, "&Low EU:", "LowEU");
    AddDouble(1085, "&High EU:", "HighEU");
    AddDouble(1086, "L&ow IR:", "LowIR");
    AddDouble(1087, "H&igh IR:", "HighIR");
    AddDouble(1088, "Lo&w clamp:", "LowClamp");
    AddDouble(1075, "Hi&gh clamp:", "HighClamp");
    QButtonGroup* clamping =
        AddRadio("&Clamping", "Clamping", {{1082, "None", 0}, {1076, "Clamp on EU", 1}, {1078, "As specified", 2}});
    FinishLayout();
    connect(type, &QButtonGroup::idClicked, this, [this] { UpdateParameterControls(); });
    connect(clamping, &QButtonGroup::idClicked, this, [this] { UpdateParameterControls(); });
}

// The IR limits follow the conversion type and the clamp values follow the clamping choice,
// independently of each other. The EU limits stay enabled for all types, so they are validated
// even for type 0.
void CConversionView::UpdateParameterControls()
{
    Field* type = FindField("Type");
    Field* clamping = FindField("Clamping");
    const int t = type != nullptr ? RadioValue(*type) : -1;
    EnableControls({1086, 1087}, t == 1 || t == 2);
    EnableControls({1088, 1075}, clamping != nullptr && RadioValue(*clamping) == 2);
}

// ApplyChanges calls this once the single fields have passed and before anything is written to the
// row; false stops the save.
bool CConversionView::CheckBeforeSave()
{
    bool lowOk = false, highOk = false;
    const double low = qobject_cast<QLineEdit*>(Control(1084))->text().trimmed().toDouble(&lowOk);
    const double high = qobject_cast<QLineEdit*>(Control(1085))->text().trimmed().toDouble(&highOk);
    // Equal limits are refused as well: 0 and 100 pass, 100 and 100 do not. Text that is no number
    // skips this comparison, because the field's own check deals with it.
    if (lowOk && highOk && !(low < high)) {
        ShowMessage("Low EU >= High EU");
        return false;
    }
    return true;
}

// Each key must equal the class name the form passes to CTagView, which compares that name with
// the table's m_viewClass to decide whether a row belongs to the form.
std::map<std::string, TagViewFactory> DefinitionFormFactories()
{
    return {{"CDigitalAlarmView", Factory<CDigitalAlarmView>()},
            {"CLimitAlarmView", Factory<CLimitAlarmView>()},
            {"CSignalView", Factory<CSignalView>()},
            {"CConversionView", Factory<CConversionView>()}};
}
