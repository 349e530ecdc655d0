// The sensor project's windows: the main frame with its data-manipulation bar and Options, the
// tree and the list; rows the sensor marks as not configurable are guarded against the Delete key.
#pragma once

#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/TreeView.h"

class QToolBar;

namespace cfgsensor {

class CLeftView : public cfgui::COPCTreeView
{
public:
    CLeftView(CTarnwickDoc& document, cfgui::COPCMainFrame& frame, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CTarnwickDoc& m_doc;
};

class CTarnwickView : public cfgui::COPCListView
{
public:
    using COPCListView::COPCListView;
};

class CMainFrame : public cfgui::COPCMainFrame
{
public:
    explicit CMainFrame(CTarnwickDoc& document, QWidget* parent = nullptr);
    bool Create();

    cfgui::COPCTreeView* CreateTreeView(QWidget* parent) override;
    cfgui::COPCListView* CreateListView(QWidget* parent) override;
    std::vector<UINT> GetStatusIndicators() const override;
    // Data items show their Modbus type: Boolean, text or number.
    void GetItemImage(CTagItem* row, int& image, int& selectedImage) override;
    QToolBar* DataBar() const { return m_dataBar; }
    // Edit commands are grayed for a protected target row.
    void AdjustCommandState(cfgui::CCmdUI& ui) override;
    // The document grays a popup for the row it concerns: the list's selected row while the
    // list is active, else the tree's target row.
    void OnInitMenuPopup(QMenu* popup) override;

    // A Folder or Data Item whose NoConfig is set (forInMenus: inspection-statistics rows too).
    static bool IsProtected(CTarnwickDoc& document, CTagItem* row, bool forMenus);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void RunOptions();
    CTarnwickDoc& m_doc;
    QToolBar* m_dataBar = nullptr;
};

} // namespace cfgsensor
