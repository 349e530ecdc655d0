// Menus of the main window: the CSV submenus of the File menu through a language reload, and the
// graying of popups for the row they concern (protected rows, several record types, tree or list
// active).
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/data/Messages.h"
#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/ui/CommandIds.h"
#include "configurator/ui/Language.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/TreeView.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <fstream>
#include <map>
#include <memory>

namespace {

using namespace cfguitest;

constexpr DWORD kGerman = 1031;

QMenu* Popup(QMainWindow& frame, int index)
{
    QAction* top = frame.menuBar()->actions().value(index);
    return top != nullptr ? top->menu() : nullptr;
}

QMenu* Submenu(QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->menu() != nullptr && action->text() == title)
            return action->menu();
    return nullptr;
}

std::vector<UINT> Ids(QMenu* menu)
{
    std::vector<UINT> ids;
    for (QAction* action : menu->actions())
        ids.push_back(cfgui::ActionCommandId(action));
    return ids;
}

class CsvMenuTest : public FrameTest
{
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        InstallCsvCommands(*frame);
        program = environment.dir / "tarnwick";
        cfgui::SetLanguagePackProgram(program);
    }
    void TearDown() override
    {
        DWORD current = cfgui::GetLanguageInForce();
        cfgui::SwitchResourceLanguage(1033, current);
        frame->SetLanguageID(1033);
        cfgui::SetLanguagePackProgram({});
        FrameTest::TearDown();
    }

    // The submenus as the File menu shows them now; the items carry the commands' ids and texts.
    void ExpectCsvMenus(const QString& exportTitle, const QString& importTitle, const QString& dataItems)
    {
        QMenu* file = Popup(*frame, 0);
        ASSERT_NE(file, nullptr);
        QMenu* exports = Submenu(file, exportTitle);
        QMenu* imports = Submenu(file, importTitle);
        ASSERT_NE(exports, nullptr);
        ASSERT_NE(imports, nullptr);
        std::vector<UINT> exportIds, importIds;
        for (const CsvCommand& c : CsvCommands()) {
            exportIds.push_back(c.exportId);
            importIds.push_back(c.importId);
        }
        EXPECT_EQ(Ids(exports), exportIds);
        EXPECT_EQ(Ids(imports), importIds);
        // Neither offers the ports ids of the ranges.
        EXPECT_EQ(cfgui::FindMenuAction(file, 32797), nullptr);
        EXPECT_EQ(cfgui::FindMenuAction(file, 32806), nullptr);
        EXPECT_EQ(cfgui::FindMenuAction(exports, 32800)->text(), dataItems);
        EXPECT_EQ(cfgui::FindMenuAction(imports, 32809)->text(), dataItems);
        EXPECT_EQ(cfgui::FindMenuAction(exports, 32794)->text(), "&Conversions...");
        // Exit stays the last item of the menu, after them.
        EXPECT_EQ(cfgui::ActionCommandId(file->actions().back()), cfgui::kCmdAppExit);
    }

    // Triggers the export of data items from its menu item; its file dialog is answered by Cancel.
    bool TriggerDataItemsExport()
    {
        QAction* item = cfgui::FindMenuAction(Popup(*frame, 0), 32800);
        if (item == nullptr)
            return false;
        bool shown = false;
        QTimer answer;
        answer.setSingleShot(true);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* dialog = dynamic_cast<COPCCsvFileDialog*>(QApplication::activeModalWidget())) {
                shown = true;
                dialog->reject();
            }
        });
        answer.start(0);
        item->trigger();
        return shown;
    }

    std::filesystem::path program;
};

TEST_F(CsvMenuTest, TheFileMenuOffersEveryCsvCommandAlsoAfterALanguageReload)
{
    ExpectCsvMenus("Export to &CSV", "I&mport from CSV", "D&ata Items...");
    EXPECT_TRUE(TriggerDataItemsExport());

    // A pack that translates one submenu and one item; the rest keep the built-in texts.
    {
        std::ofstream pack(program.parent_path() / "tarnwick_DEU.lng", std::ios::binary);
        pack << "TARNWICK-LANGUAGE 1\n"
             << "ResourceVersion=" << cfgui::kResourceVersion << "\n"
             << cfgui::SubmenuTextId(cfgui::kMenuMain, 0) << "=Nach &CSV exportieren\n"
             << cfgui::kMenuTextBase + 32800 << "=D&atenpunkte...\n"
             << cfgui::kMenuTextBase + 32809 << "=D&atenpunkte...\n";
    }
    DWORD current = frame->GetLanguageID();
    ASSERT_TRUE(cfgui::SwitchResourceLanguage(kGerman, current));
    frame->SetLanguageID(current);
    frame->ReloadLanguage();
    Settle();
    ExpectCsvMenus("Nach &CSV exportieren", "I&mport from CSV", "D&atenpunkte...");
    EXPECT_TRUE(TriggerDataItemsExport());

    current = frame->GetLanguageID();
    ASSERT_TRUE(cfgui::SwitchResourceLanguage(1033, current));
    frame->SetLanguageID(current);
    frame->ReloadLanguage();
    ExpectCsvMenus("Export to &CSV", "I&mport from CSV", "D&ata Items...");
}

TEST_F(CsvMenuTest, TheCsvItemsAreGrayWithoutADatabase)
{
    ASSERT_TRUE(frame->OpenDatabase(std::string()));
    QMenu* file = Popup(*frame, 0);
    QMenu* exports = Submenu(file, "Export to &CSV");
    ASSERT_NE(exports, nullptr);
    cfgui::UpdateMenuActions(exports, frame->Sink());
    for (QAction* action : exports->actions())
        EXPECT_FALSE(action->isEnabled()) << cfgui::ActionCommandId(action);
}

// A popup as the document sees it, recording what it grays and enables.
class RecordingPopup : public IMenuPopup
{
public:
    explicit RecordingPopup(std::vector<UINT> entries) : m_entries(std::move(entries)) {}
    UINT GetCommandAt(int position) const override
    {
        return position >= 0 && position < static_cast<int>(m_entries.size()) ? m_entries[position] : 0;
    }
    void EnableEntryAt(int position, bool enable) override { first = position == 0 ? std::optional(enable) : first; }
    void EnableCommand(UINT id, bool enable) override { commands[id] = enable; }

    std::optional<bool> first;
    std::map<UINT, bool> commands;

private:
    std::vector<UINT> m_entries;
};

class MenuGrayingTest : public FrameTest
{
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        InstallCsvCommands(*frame);
    }

    CTagItem* Row(const QStringList& path)
    {
        const QModelIndex item = SelectInTree(path);
        return item.isValid() ? doc->FindObject(frame->GetTreeView()->GetItemObject(item)) : nullptr;
    }
    // The first child item of a level of the tree (the level is opened first).
    CTagItem* FirstItemOf(const QStringList& path)
    {
        auto* level = dynamic_cast<CTagLevel*>(Row(path));
        if (level == nullptr)
            return nullptr;
        doc->SafeLoadChildren(level);
        return level->m_items.empty() ? nullptr : level->m_items.front();
    }
};

TEST_F(MenuGrayingTest, TheDocumentGraysEditCommandsAndTheFirstEntryForProtectedRowsOnly)
{
    struct RowCase
    {
        const char* what;
        CTagItem* row;
        bool grayed;
    };
    const std::vector<RowCase> rows = {
        {"device", Row({"Address Space", "Dev1"}), false},
        {"plain folder", Row({"Address Space", "Dev1", "F1"}), false},
        {"data item", FirstItemOf({"Address Space", "Dev1", "F1"}), false},
        {"NoConfig folder", Row({"Address Space", "Dev1", "ReservedRegistersBits"}), true},
        {"NoConfig data item", FirstItemOf({"Address Space", "Dev1", "ReservedRegistersBits", "Inputs"}), true},
        {"inspection-statistics folder", Row({"Address Space", "Dev1", "InspectionStatistics"}), true},
        {"inspection-statistics item", FirstItemOf({"Address Space", "Dev1", "InspectionStatistics"}), true},
        {"no row", nullptr, false},
    };
    struct PopupCase
    {
        const char* what;
        std::vector<UINT> entries;
        bool rowFree; // its first entry is enabled whatever the row
    };
    const PopupCase popups[] = {
        {"Edit", {0, 0, cfgui::kCmdCut, cfgui::kCmdCopy, cfgui::kCmdPaste, 0, cfgui::kCmdDelete}, false},
        {"TreeEdit", {0, 0, cfgui::kCmdTreeDelete, cfgui::kCmdTreeRename}, false},
        {"MainEdt", {cfgui::kCmdDelete, cfgui::kCmdRenameContext}, false},
        {"File", {cfgui::kCmdFileNew, cfgui::kCmdFileOpen}, true},
        {"View", {cfgui::kCmdViewToolbar, cfgui::kCmdViewStatusBar}, true},
        {"Go", {cfgui::kCmdUpOneLevel, cfgui::kCmdDownOneLevel}, true},
        {"Tools", {cfgui::kCmdOptions, cfgui::kCmdSelectLanguage}, true},
        {"Help", {cfgui::kCmdHelpFinder, cfgui::kCmdAppAbout}, true},
    };
    for (const RowCase& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.what != std::string("no row")) {
            ASSERT_NE(r.row, nullptr);
        }
        for (const PopupCase& p : popups) {
            SCOPED_TRACE(p.what);
            RecordingPopup popup(p.entries);
            doc->UpdateMenuForItem(popup, r.row);
            const bool grayed = r.grayed && !p.rowFree;
            EXPECT_EQ(popup.first, grayed ? std::optional(false) : (p.rowFree ? std::optional(true) : std::nullopt));
            EXPECT_EQ(popup.commands.size(), r.grayed ? 14u : 0u);
            for (const auto& [id, enabled] : popup.commands)
                EXPECT_FALSE(enabled) << id;
        }
        // The Monitoring menu is left as it is, also for a protected row.
        RecordingPopup monitoring({cfgui::kCmdEnableMonitoring, cfgui::kCmdDisableMonitoring});
        doc->UpdateMenuForItem(monitoring, r.row);
        EXPECT_EQ(monitoring.first, std::optional(true));
        EXPECT_TRUE(monitoring.commands.empty());
    }
}

bool IsEnabled(QMenu* menu, UINT id)
{
    QAction* action = cfgui::FindMenuAction(menu, id);
    return action != nullptr && action->isEnabled();
}

TEST_F(MenuGrayingTest, PopupsAreGrayedForTheTreeTargetOrTheListSelectionAsTheActiveViewDecides)
{
    QMenu* edit = Popup(*frame, 1);
    ASSERT_NE(edit, nullptr);
    QAction* insert = edit->actions().front();
    ASSERT_EQ(cfgui::ActionCommandId(insert), cfgui::kCmdInsertNew);

    // The tree active on a protected folder: the Edit menu's "New" and Cut are gray; the File
    // menu keeps New.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "ReservedRegistersBits"}).isValid());
    frame->SetActiveView(frame->GetTreeView());
    cfgui::UpdateMenuActions(edit, frame->Sink());
    EXPECT_FALSE(insert->isEnabled());
    EXPECT_FALSE(IsEnabled(edit, cfgui::kCmdCut));
    cfgui::UpdateMenuActions(Popup(*frame, 0), frame->Sink());
    EXPECT_TRUE(IsEnabled(Popup(*frame, 0), cfgui::kCmdFileNew));
    // Nor does a submenu lose its first item: the CSV export of conversions is not about the row.
    QMenu* exports = Submenu(Popup(*frame, 0), "Export to &CSV");
    ASSERT_NE(exports, nullptr);
    emit exports->aboutToShow();
    EXPECT_TRUE(exports->actions().front()->isEnabled());
    // The View menu's first entry stays enabled.
    QMenu* view = Popup(*frame, 2);
    cfgui::UpdateMenuActions(view, frame->Sink());
    EXPECT_TRUE(view->actions().front()->isEnabled());

    // The tree's context menu concerns the row it opened on, not the caret.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    frame->SetActiveView(frame->GetTreeView());
    const QModelIndex folder = TreeItem("ReservedRegistersBits");
    const QModelIndex plain = TreeItem("F1");
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(plain.isValid());
    {
        std::unique_ptr<QMenu> menu(frame->GetTreeView()->ShowContextMenu(folder, QPoint(), false));
        ASSERT_NE(menu, nullptr);
        EXPECT_FALSE(menu->actions().front()->isEnabled());
        EXPECT_FALSE(IsEnabled(menu.get(), cfgui::kCmdTreeDelete));
    }
    {
        std::unique_ptr<QMenu> menu(frame->GetTreeView()->ShowContextMenu(plain, QPoint(), false));
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->actions().front()->isEnabled());
        EXPECT_TRUE(IsEnabled(menu.get(), cfgui::kCmdTreeDelete));
    }

    // The list active: its selected row decides, whatever the tree's caret.
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    frame->SetActiveView(list);
    const QModelIndex listFolder = cfguitest::ListRow(list, "ReservedRegistersBits");
    ASSERT_TRUE(listFolder.isValid());
    list->setCurrentIndex(listFolder);
    cfguitest::SelectListRow(list, listFolder);
    cfgui::UpdateMenuActions(edit, frame->Sink());
    EXPECT_FALSE(insert->isEnabled());
    {
        std::unique_ptr<QMenu> menu(list->ShowContextMenu(list->visualRect(listFolder).center(), false, false));
        ASSERT_NE(menu, nullptr);
        EXPECT_FALSE(IsEnabled(menu.get(), cfgui::kCmdDelete));
        EXPECT_FALSE(IsEnabled(menu.get(), cfgui::kCmdCut));
    }
    // No list selection: the tree's caret (the device) decides, and it is not protected.
    list->clearSelection();
    cfgui::UpdateMenuActions(edit, frame->Sink());
    EXPECT_TRUE(insert->isEnabled());
}

} // namespace
