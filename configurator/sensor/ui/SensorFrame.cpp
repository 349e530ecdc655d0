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
    {300, "Name"},
    {2001, "Simulate"},
    {363, "IP Address"},
    {205, "TCP Port"},
    {306, "Address"},
    {307, "Type"},
    {334, "Parameters"},
    {335, "Read Timeout"},
    {336, "Write Timeout"},
    {2004, "Options"},
    {32815, "Show or hide the data manipulation bar\nData Manipulation Buttons"},
    {32820, "Change the options\nOptions"},
    {57344, "ZRL Tarnwick Configurator"},
};
const CMessageTable kSensorUiMessageTable(kSensorUiMessages);

const UINT kDataBar[] = {201, 40502, 203, 0, kCmdMultiply, 0, kCmdDelete};

} // namespace

bool CMainFrame::IsProtected(CTarnwickDoc& document, CTagItem* row, bool forMenus)
{
    if (row == nullptr || row->GetTable() == nullptr)
        return false;
    const int type = row->GetTable()->m_recordType;
    if (forMenus && (type == kRecordTypeInspectionStatisticsItem || type == kRecordTypeInspectionStatisticsFolder))
        return true;
    return (type == 40502 || type == 203) && document.IsNoConfig(row);
}

CLeftView::CLeftView(CTarnwickDoc& document, cfgui::COPCMainFrame& frame, QWidget* parent)
    : COPCTreeView(document, frame, parent), m_doc(document)
{
}

void CLeftView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete &&
        CMainFrame::IsProtected(m_doc, m_doc.FindObject(GetItemObject(currentItem())), false))
        return;
    COPCTreeView::keyPressEvent(event);
}

CMainFrame::CMainFrame(CTarnwickDoc& document, QWidget* parent) : COPCMainFrame(document, parent), m_doc(document)
{
}

cfgui::COPCTreeView* CMainFrame::CreateTreeView(QWidget* parent)
{
    return new CLeftView(m_doc, *this, parent);
}

cfgui::COPCListView* CMainFrame::CreateListView(QWidget* parent)
{
    return new CTarnwickView(m_doc, *this, parent);
}

std::vector<UINT> CMainFrame::GetStatusIndicators() const
{
    return {0, kStatusSelectionCount};
}

bool CMainFrame::Create()
{
    AddCommand(kCmdOptions, [this] { RunOptions(); });
    AddCommand(kCmdDataBar, [this] {
        if (m_dataBar != nullptr)
            m_dataBar->setVisible(!m_dataBar->isVisible());
    }, [this](CCmdUI& ui) {
        ui.Enable(m_dataBar != nullptr);
        ui.SetCheck(m_dataBar != nullptr && m_dataBar->isVisible());
    });
    if (!COPCMainFrame::Create())
        return false;
    m_dataBar = addToolBar(QString::fromStdString(LoadMessage(kCmdDataBar).substr(LoadMessage(kCmdDataBar).find('\n') + 1)));
    m_dataBar->setObjectName("ToolBar148");
    for (UINT id : kDataBar) {
        if (id == 0) {
            m_dataBar->addSeparator();
            continue;
        }
        std::string text = id == kCmdMultiply || id == kCmdDelete ? MenuText(id) : LoadMessage(id);
        text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
        QAction* action = m_dataBar->addAction(QString::fromStdString(text.substr(0, text.find('\t'))));
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { ExecuteCommand(id); });
    }
    // Shown after every start, whatever the last run left.
    m_dataBar->show();
    return true;
}

void CMainFrame::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete) {
        CTagItem* row = nullptr;
        if (GetListView() != nullptr && ActiveView() == GetListView())
            row = GetListView()->GetSelectedRow();
        else if (GetTreeView() != nullptr)
            row = m_doc.FindObject(GetTreeView()->GetItemObject(GetTreeView()->currentItem()));
        if (IsProtected(m_doc, row, false))
            return;
    }
    COPCMainFrame::keyPressEvent(event);
}

void CMainFrame::RunOptions()
{
    CSettingsOpt& settings = GetSettingsOptions();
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
    hoverTime->setRange(100, 10000);
    updateRate->setRange(100, 1000000);
    autoApply->setChecked(settings.AutoApplyChanges != 0);
    hover->setChecked(settings.EnableHoverSelection != 0);
    saveRegional->setChecked(settings.SaveRegSettings != 0);
    hoverTime->setValue(settings.HoverTime);
    updateRate->setValue(settings.UpdateRate);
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
    m_doc.UpdateAllViews(nullptr, UpdateHint::OptionsApplied);
}

} // namespace cfgsensor
