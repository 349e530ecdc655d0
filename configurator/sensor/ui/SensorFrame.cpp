/*
 * Builds the sensor configurator's main window on the generic OPC frame, with its own tree and
 * list views, item images, a data toolbar and an options dialog. Protected rows are guarded on
 * three paths that all end in the document's IsProtectedRow: command states, popups about to open,
 * and the Delete key. Each path first works out which row the user means, from the list when it is
 * active and otherwise from the tree. Menus and commands also protect the inspection-statistics
 * rows, while the key handlers stop only NoConfig rows.
 */
#include "configurator/sensor/ui/SensorFrame.h"

#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/ui/CommandIds.h"

#include <QAction>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QSpinBox>
#include <QToolBar>
#include <algorithm>
#include <iterator>

namespace cfgsensor {
namespace {

using namespace cfgui;

// Record types and list captions of the sensor schema.
const CMessageEntry kSensorUiMessages[] = {
    {201, "&Device\tCtrl+D"},
    {203, "Data &Item\tCtrl+I"},
    {204, "OPC Data Access Server"},
    {207, "Device &Parameter\tCtrl+P"},
    {157, "Inspection Statistics Data Item"},
    {158, "Inspection Statistics Folder"},
    {40500, "Di&gital Alarm Definition"},
    {40501, "Li&mit Alarm Definition"},
    {40502, "&Folder\tCtrl+F"},
    {40503, "Conv&ersion\tCtrl+E"},
    {40504, "Simu&lation Signal\tCtrl+L"},
    // List column captions.
    {8, "DeadBand"},
    {202, "Delay"},
    {205, "TCP Port"},
    {206, "Sensor TCP Port"},
    {208, "Generate ZRL Alarms"},
    {300, "Name"},
    {306, "Unit Identifier"},
    {307, "Type"},
    {310, "Low EU"},
    {311, "High EU"},
    {312, "Low IR"},
    {313, "High IR"},
    {314, "Low Clamp"},
    {315, "High Clamp"},
    {316, "Write 0xxxx Max"},
    {317, "Write 4xxxx Max"},
    {318, "Read 0xxxx Max"},
    {319, "Read 4xxxx Max"},
    {320, "Read 3xxxx Max"},
    {321, "Read 2xxxx Max"},
    {322, "Amplitude"},
    {323, "Number of steps"},
    {324, "Phase"},
    {325, "Ratio"},
    {326, "Position"},
    {332, "Max. merge bits"},
    {333, "Max. merge words"},
    {334, "Parameters"},
    {335, "Read timeout"},
    {336, "Write timeout"},
    {338, "Manual value"},
    {339, "Simulation signal"},
    {340, "Conversion"},
    {341, "Location type"},
    {342, "Starting address"},
    {343, "Bit field"},
    {344, "Bit number"},
    {345, "Bit count"},
    {346, "Modbus type"},
    {347, "Data length"},
    {348, "EU Units"},
    {349, "Description"},
    {350, "Close label"},
    {351, "Open label"},
    {352, "Default display"},
    {353, "Foreground color"},
    {354, "Background color"},
    {355, "Blink"},
    {356, "BMP File"},
    {357, "Sound File"},
    {358, "HTML File"},
    {359, "AVI File"},
    {360, "Period"},
    {361, "Word Swap"},
    {362, "Swap Bits"},
    {363, "IP Address"},
    {435, "Enable"},
    {436, "Dig. Value"},
    {437, "Text"},
    {438, "Severity"},
    {439, "Deadband"},
    {440, "HiHi Val."},
    {441, "Hi Val."},
    {442, "LoLo Val."},
    {443, "Lo Val."},
    {444, "HiHi Enable"},
    {445, "Hi Enable"},
    {446, "Lo Enable"},
    {447, "LoLo Enable"},
    {448, "HiHi message body"},
    {449, "Hi message body"},
    {450, "Lo message body"},
    {451, "LoLo message body"},
    {452, "HiHi Severity"},
    {453, "Hi Severity"},
    {454, "Lo Severity"},
    {455, "LoLo Severity"},
    {456, "Limit Alarm Def."},
    {457, "Digital Alarm Def."},
    {458, "Generate Alarms"},
    {459, "Message Prefix"},
    {460, "Update rate (ms)"},
    {461, "HiHi Req. Ack."},
    {462, "Hi Req. Ack."},
    {463, "Lo Req. Ack."},
    {464, "LoLo Req. Ack."},
    {465, "RTN Enable"},
    {466, "RTN Message body"},
    {467, "Req. Ack."},
    {481, "Timeout to suspend"},
    {482, "Suspend period"},
    {483, "Vector"},
    {484, "Number of elements"},
    {2000, "Clamping"},
    {2001, "Simulate"},
    {2002, "Use conversion"},
    {2008, "Loop type"},
    {2009, "Loop number"},
    {2004, "Options"},
    {32815, "Show or hide the data manipulation bar\nData Manipulation Buttons"},
    {32820, "Change the options\nOptions"},
    {57344, "ZRL Tarnwick Configurator"},
};
// Two formats are used in these texts. In a record type's text a tab separates the label from its
// shortcut; in a command's text a line break separates the long description from the short title.
// Create cuts the texts at these characters.
const CMessageTable kSensorUiMessageTable(kSensorUiMessages);

// The toolbar's buttons in order, with 0 for a separator. A record type serves both as the command
// that the button runs and as the number of its label.
const UINT kDataBar[] = {201, 40502, 203, 0, kCmdMultiply, 0, kCmdDelete};

} // namespace

bool CMainFrame::IsProtected(CTarnwickDoc& document, CTagItem* row, bool forMenus)
{
    // A null row counts as not protected, so callers may pass the result of a failed lookup.
    return document.IsProtectedRow(row, forMenus) != FALSE;
}

CLeftView::CLeftView(CTarnwickDoc& document, cfgui::COPCMainFrame& frame, QWidget* parent)
    : COPCTreeView(document, frame, parent), m_doc(document)
{}

void CLeftView::keyPressEvent(QKeyEvent* event)
{
    // Returning without a call to the base leaves the key event accepted, so Qt does not pass it
    // on to the parent widgets. With forMenus false, a statistics row is not stopped here and its
    // key goes on to the base class.
    if (event->key() == Qt::Key_Delete &&
        CMainFrame::IsProtected(m_doc, m_doc.FindObject(GetItemObject(currentIndex())), false))
        return;
    COPCTreeView::keyPressEvent(event);
}

CMainFrame::CMainFrame(CTarnwickDoc& document, QWidget* parent) : COPCMainFrame(document, parent), m_doc(document) {}

cfgui::COPCTreeView* CMainFrame::CreateTreeView(QWidget* parent)
{
    return new CLeftView(m_doc, *this, parent);
}

cfgui::COPCListView* CMainFrame::CreateListView(QWidget* parent)
{
    return new CTarnwickView(m_doc, *this, parent);
}

void CMainFrame::GetItemImage(CTagItem* row, int& image, int& selectedImage)
{
    // The base picks an image for every row first. Only data items with a known Modbus type
    // replace it, so each early return below keeps the base's choice.
    COPCMainFrame::GetItemImage(row, image, selectedImage);
    if (row == nullptr || row->GetTable() == nullptr || row->GetTable()->m_recordType != 203)
        return;
    const COleVariant* stored = m_doc.GetItemValueByName(row, "ModbusType");
    COleVariant type;
    // Converts into a separate variant, so the stored value stays as it is. A missing or
    // unconvertible type keeps the base image.
    if (stored == nullptr || FAILED(VariantChangeType(&type, stored, 0, VT_I4)))
        return;
    // The cases are the stored values listed in the document's RegisterConversions: 1 is BOOL, 16
    // is STRING, and the five between them are the numeric types, which share one image. A type
    // added there keeps the base image until it gets a case here.
    switch (type.lVal) {
    case 1:
        image = selectedImage = 15;
        break;
    case 3:
    case 4:
    case 7:
    case 8:
    case 10:
        image = selectedImage = 2;
        break;
    case 16:
        image = selectedImage = 14;
        break;
    default:
        break;
    }
}

std::vector<UINT> CMainFrame::GetStatusIndicators() const
{
    return {0, kStatusSelectionCount};
}

bool CMainFrame::Create()
{
    AddCommand(kCmdOptions, [this] { RunOptions(); });
    // The command is registered before the toolbar exists, so both handlers must test m_dataBar
    // for null.
    AddCommand(
        kCmdDataBar,
        [this] {
            if (m_dataBar != nullptr)
                m_dataBar->setVisible(!m_dataBar->isVisible());
        },
        [this](CCmdUI& ui) {
            ui.Enable(m_dataBar != nullptr);
            ui.SetCheck(m_dataBar != nullptr && m_dataBar->isVisible());
        });
    if (!COPCMainFrame::Create())
        return false;
    // Takes the part after the line break as the title: "Show or hide the data manipulation
    // bar\nData Manipulation Buttons" gives "Data Manipulation Buttons". Without a line break,
    // find returns npos, adding 1 gives 0, and the whole text is used.
    m_dataBar =
        addToolBar(QString::fromStdString(LoadMessage(kCmdDataBar).substr(LoadMessage(kCmdDataBar).find('\n') + 1)));
    // QMainWindow recognizes toolbars by object name when it saves and restores its state, so a
    // new name would lose the bar's saved position.
    m_dataBar->setObjectName("ToolBar148");
    for (UINT id : kDataBar) {
        if (id == 0) {
            m_dataBar->addSeparator();
            continue;
        }
        // Multiply and Delete take their text from the menu; the other buttons use the record
        // type's message.
        std::string text = id == kCmdMultiply || id == kCmdDelete ? MenuText(id) : LoadMessage(id);
        // A button shows neither the access-key mark nor the shortcut: "&Folder\tCtrl+F" becomes
        // "Folder". A text without a tab is kept whole, because substr then runs to the end.
        text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
        QAction* action = m_dataBar->addAction(QString::fromStdString(text.substr(0, text.find('\t'))));
        action->setData(id);
        // The ID is captured by value, because the loop variable is gone by the time the button is
        // clicked.
        connect(action, &QAction::triggered, this, [this, id] { ExecuteCommand(id); });
    }
    // Shown after every start, whatever the last run left.
    m_dataBar->show();
    return true;
}

// Can only take a command away. One that is not in the guarded list or is already disabled is left
// as it is, so this never turns on what the base class has turned off.
void CMainFrame::AdjustCommandState(cfgui::CCmdUI& ui)
{
    static const UINT kGuarded[] = {kCmdTreeDelete, kCmdTreeCut, kCmdTreeRename, kCmdTreeMultiply, kCmdTreeCopy,
                                    kCmdTreePaste,  kCmdDelete,  kCmdRename,     kCmdMultiply,     kCmdCut,
                                    kCmdCopy,       kCmdPaste,   kCmdCopyHere,   kCmdMoveHere};
    if (std::find(std::begin(kGuarded), std::end(kGuarded), ui.id) == std::end(kGuarded) || !ui.enabled)
        return;
    // The row the command would act on: the list's selection while the list is active, else the
    // tree's context row for its own commands, else its caret row.
    CTagItem* row = nullptr;
    // An active list with no selected row does not end the search; the tree's row is used instead.
    if (GetListView() != nullptr && ActiveView() == GetListView() && GetListView()->GetSelectedRow() != nullptr)
        row = GetListView()->GetSelectedRow();
    else if (ui.id >= kCmdTreeDelete && ui.id <= kCmdTreePaste)
        row = m_doc.FindObject(m_doc.GetContextObject());
    else if (GetTreeView() != nullptr)
        row = m_doc.FindObject(GetTreeView()->GetItemObject(GetTreeView()->currentIndex()));
    // Uses the menu form of the test, so the guarded commands are also off for rows of the
    // inspection-statistics tables.
    if (IsProtected(m_doc, row, true))
        ui.Enable(false);
}

// Works out the row that the popup is about and lets the document's UpdateMenuForItem gray the
// entries before the popup is shown.
void CMainFrame::OnInitMenuPopup(QMenu* popup)
{
    // The tree's target: the row its open context menu concerns, else its caret row.
    CTagItem* target = nullptr;
    if (PopupResourceId(popup) == kMenuTreeEdit)
        target = m_doc.FindObject(m_doc.GetContextObject());
    else if (GetTreeView() != nullptr)
        target = m_doc.FindObject(GetTreeView()->GetItemObject(GetTreeView()->currentIndex()));
    COPCListView* list = GetListView();
    CMenuPopupAdapter menu(popup);
    if (list == nullptr || ActiveView() != list) {
        // The target may be null here. UpdateMenuForItem then grays nothing but still enables the
        // first entry of the popups that do not depend on a row.
        m_doc.UpdateMenuForItem(menu, target);
    } else if (CTagItem* selected = list->GetSelectedRow()) {
        m_doc.UpdateMenuForItem(menu, selected);
    } else if (target != nullptr && menu.GetCommandAt(0) != kCmdEnableMonitoring && IsProtected(m_doc, target, true)) {
        // Reached when the list is active but has no selection. The tree's row then decides, and
        // only if it is protected; otherwise the popup stays as it was.
        m_doc.UpdateMenuForItem(menu, target);
    }
    // The Help menu starts with About, which no row can forbid.
    if (menu.GetCommandAt(0) == kCmdAppAbout)
        menu.EnableEntryAt(0, true);
}

// Catches Delete at the level of the frame, in addition to the check in CLeftView, so the key is
// also stopped for a protected row selected in the list.
void CMainFrame::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete) {
        CTagItem* row = nullptr;
        // Unlike AdjustCommandState, an active list without a selection does not fall back to the
        // tree: the row stays null, counts as not protected, and the key goes to the base class.
        if (GetListView() != nullptr && ActiveView() == GetListView())
            row = GetListView()->GetSelectedRow();
        else if (GetTreeView() != nullptr)
            row = m_doc.FindObject(GetTreeView()->GetItemObject(GetTreeView()->currentIndex()));
        if (IsProtected(m_doc, row, false))
            return;
    }
    COPCMainFrame::keyPressEvent(event);
}

// Shows the options in a modal dialog and writes them back only after OK, so Cancel leaves the
// settings untouched.
void CMainFrame::RunOptions()
{
    CSettingsOpt& settings = GetSettingsOptions();
    // The dialog lives on the stack and is the parent of the controls created below, so they are
    // destroyed with it on every return.
    QDialog sheet(this);
    sheet.setObjectName("Options");
    sheet.setWindowTitle(QString::fromStdString(LoadMessage(2004)));
    auto* form = new QFormLayout(&sheet);
    auto* autoApply = new QCheckBox("&Automatically apply changes when selection is changed", &sheet);
    auto* hover = new QCheckBox("&Enable hover selection.", &sheet);
    auto* saveRegional = new QCheckBox("&Save regional settings in registry", &sheet);
    auto* hoverTime = new QSpinBox(&sheet);
    auto* updateRate = new QSpinBox(&sheet);
    autoApply->setObjectName("1058");
    hover->setObjectName("1056");
    saveRegional->setObjectName("1062");
    hoverTime->setObjectName("1057");
    updateRate->setObjectName("1059");
    // The ranges must be set before the values. A new QSpinBox allows only 0 to 99, so a stored
    // hover time of 500 would first be cut to 99 and then raised to 100. A stored value outside
    // the range is shown as the nearest limit, and OK saves that limit.
    hoverTime->setRange(100, 10000);
    updateRate->setRange(100, 1000000);
    autoApply->setChecked(settings.AutoApplyChanges != 0);
    hover->setChecked(settings.EnableHoverSelection != 0);
    saveRegional->setChecked(settings.SaveRegSettings != 0);
    hoverTime->setValue(settings.HoverTime);
    updateRate->setValue(settings.UpdateRate);
    // toggled is sent only when the check box changes, so the first state of the hover time field
    // must be set by hand.
    hoverTime->setEnabled(hover->isChecked());
    connect(hover, &QCheckBox::toggled, hoverTime, &QWidget::setEnabled);
    form->addRow(autoApply);
    form->addRow(hover);
    form->addRow(saveRegional);
    form->addRow("&Hover Time: [ms]", hoverTime);
    form->addRow("&Update Rate: [ms]", updateRate);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &sheet, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);
    if (sheet.exec() != QDialog::Accepted)
        return;
    settings.AutoApplyChanges = autoApply->isChecked() ? 1 : 0;
    settings.EnableHoverSelection = hover->isChecked() ? 1 : 0;
    settings.SaveRegSettings = saveRegional->isChecked() ? 1 : 0;
    settings.HoverTime = hoverTime->value();
    settings.UpdateRate = updateRate->value();
    // Sent after all five settings are stored, so a view that reads them in response finds the new
    // values together.
    m_doc.UpdateAllViews(nullptr, UpdateHint::OptionsApplied);
}

} // namespace cfgsensor
