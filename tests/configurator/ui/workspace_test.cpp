// The main window as a user meets it across commands and starts: menu mnemonics, Make Active,
// File Open's retry, recent files, file dialogs of the XML commands, row images, toolbar state and
// the placement a start-exit cycle keeps.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/ui/CommandIds.h"
#include "configurator/ui/Language.h"
#include "configurator/ui/RowImages.h"

#include "platform/registry/regkey.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QToolBar>

#include <fstream>
#include <map>

namespace {

using namespace cfguitest;
using cfgtest::QueryText;

// The mnemonic of a menu text ("E&xit" -> 'x'); 0 for none ("&&" is a literal '&').
QChar Mnemonic(const QString& text)
{
    // The bound keeps text[i + 1] in range, so a lone '&' at the end counts as no mnemonic.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            // Steps over the second '&' so that it is not taken for a marker. In "R&&D &x" the
            // pair at 1 and 2 is passed and the '&' at 5 gives 'x'.
            ++i;
            continue;
        }
        // Lower case makes "&Edit" and "&export" clash.
        return text[i + 1].toLower();
    }
    return QChar();
}

// Every clash of one menu and of its submenus: "menu: text / text".
void CollectClashes(QMenu* menu, const QString& where, QStringList& clashes)
{
    // The map belongs to one menu, so the same letter in a submenu is no clash.
    std::map<QChar, QString> seen;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isVisible())
            continue;
        const QChar key = Mnemonic(action->text());
        if (!key.isNull()) {
            // The first holder of a key stays in the map; three items on one letter give two
            // lines, both naming the first.
            auto [it, added] = seen.try_emplace(key, action->text());
            if (!added)
                clashes << where + ": " + it->second + " / " + action->text();
        }
        if (action->menu() != nullptr) {
            // Emitted by hand so that handlers which fill or adjust the submenu on opening run
            // without it being shown.
            emit action->menu()->aboutToShow();
            CollectClashes(action->menu(), where + " > " + action->text(), clashes);
        }
    }
}

// Adds the CSV commands to the fixture's window, so that menus and command states are tested with
// them in place.
class WorkspaceTest : public FrameTest
{
protected:
    void SetUp() override
    {
        // Has to run first, as it creates the frame that the next line dereferences.
        FrameTest::SetUp();
        InstallCsvCommands(*frame);
    }

    QMenu* FileMenu() { return frame->menuBar()->actions().front()->menu(); }

    // Asks the window for the command's state as a menu would. A command that nothing handles
    // counts as disabled.
    static bool Enabled(cfgui::COPCMainFrame& window, UINT id)
    {
        cfgui::CCmdUI ui;
        ui.id = id;
        window.UpdateCommand(ui);
        return ui.handled && ui.enabled;
    }
};

TEST_F(WorkspaceTest, NoMenuHasTwoItemsOnOneMnemonic)
{
    SelectInTree({"Address Space", "Dev1"});
    QStringList clashes;
    std::map<QChar, QString> bar;
    for (QAction* popup : frame->menuBar()->actions()) {
        // The bar's own titles are checked here, since CollectClashes looks only inside the menus.
        // Titles without a mnemonic share the null key, so two of them are reported as a clash,
        // while inside a menu they are passed over.
        auto [it, added] = bar.try_emplace(Mnemonic(popup->text()), popup->text());
        if (!added)
            clashes << "menu bar: " + it->second + " / " + popup->text();
        emit popup->menu()->aboutToShow();
        CollectClashes(popup->menu(), popup->text(), clashes);
    }
    // These popups are loaded by resource and not reached through the menu bar. Each is owned by
    // the round's unique_ptr and deleted before the next one is loaded.
    for (UINT resource : {cfgui::kMenuMainEdit, cfgui::kMenuMainEdt, cfgui::kMenuTreeEdit, cfgui::kMenuOnRightDrop,
                          cfgui::kMenuDialogPopup, cfgui::kMenuMonitoring, cfgui::kMenuListViewColumns}) {
        std::unique_ptr<QMenu> menu(cfgui::LoadPopupMenu(resource, frame.get(), frame->Sink()));
        ASSERT_NE(menu, nullptr) << resource;
        CollectClashes(menu.get(), QString::number(resource), clashes);
    }
    EXPECT_TRUE(clashes.isEmpty()) << clashes.join("\n").toStdString();
    // Alt+F, X is Exit.
    QAction* exit = cfgui::FindMenuAction(FileMenu(), cfgui::kCmdAppExit);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(Mnemonic(exit->text()), QChar('x'));
}

TEST_F(WorkspaceTest, TheHelpMenuOffersNoHelpTopicsWithoutAHelpFile)
{
    // Help is taken to be the last menu of the bar.
    QMenu* help = frame->menuBar()->actions().back()->menu();
    EXPECT_EQ(cfgui::FindMenuAction(help, cfgui::kCmdHelpFinder), nullptr);
    // About stays available on a protected row, though it is now the menu's first entry.
    SelectInTree({"Address Space", "Dev1", "ReservedRegistersBits"});
    frame->SetActiveView(frame->GetTreeView());
    // Brings the enabled states up to date without opening the menu.
    cfgui::UpdateMenuActions(help, frame->Sink());
    EXPECT_TRUE(help->actions().front()->isEnabled());
}

TEST_F(WorkspaceTest, MakeActiveIsACommandAndIsAskedOnClose)
{
    QAction* makeActive = cfgui::FindMenuAction(FileMenu(), cfgui::kCmdMakeActive);
    ASSERT_NE(makeActive, nullptr);
    EXPECT_EQ(makeActive->text(), "Ma&ke Active...");
    // The fixture opened the database without making it active, so the command has something to
    // do.
    EXPECT_TRUE(Enabled(*frame, cfgui::kCmdMakeActive));

    // No: nothing stored.
    prompts.answers = {IDNO};
    frame->ExecuteCommand(cfgui::kCmdMakeActive);
    // Exactly one message also shows that opening the database in the set-up asked nothing.
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_NE(prompts.messages.back().find("No active database has been set"), std::string::npos);
    EXPECT_TRUE(GetActiveDatabaseOptions().FileName.empty());

    // Yes: the database is the active one, the command is gray and closing asks nothing more.
    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdMakeActive);
    EXPECT_EQ(GetActiveDatabaseOptions().FileName, std::filesystem::canonical(db.Path()).string());
    EXPECT_FALSE(Enabled(*frame, cfgui::kCmdMakeActive));
    // Messages add up over the test, so closing is judged by whether the count grows.
    const std::size_t asked = prompts.messages.size();
    EXPECT_TRUE(frame->close());
    EXPECT_EQ(prompts.messages.size(), asked) << prompts.All();
}

TEST_F(WorkspaceTest, ClosingAnInactiveDatabaseAsksToMakeItActive)
{
    // The answer has to be queued before close asks for it.
    prompts.answers = {IDYES};
    EXPECT_TRUE(frame->close());
    ASSERT_FALSE(prompts.messages.empty());
    EXPECT_NE(prompts.messages.back().find("Do you want to set edited database as active database"), std::string::npos);
    // Reads the registry rather than the options in memory, which shows that the answer was really
    // written.
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\ZRL OPC Server\\Configuration", KEY_READ), ERROR_SUCCESS);
    std::u16string stored;
    ASSERT_EQ(key.QueryStringValue(u"FileName", stored), ERROR_SUCCESS);
    EXPECT_EQ(ToUtf8(stored), std::filesystem::canonical(db.Path()).string());
}

TEST_F(WorkspaceTest, AFailedMakeActiveNamesTheRegistryAndWhatToDo)
{
    // The machine hive cannot be written: its folder is a file.
    const std::filesystem::path blocked = environment.dir.Path() / "blocked";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // registry root points at it.
    std::ofstream(blocked) << "not a folder";
    ::setenv("ZRL_REGISTRY_ROOT", blocked.c_str(), 1);
    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdMakeActive);
    ::setenv("ZRL_REGISTRY_ROOT", (environment.dir.Path() / "registry").c_str(), 1);
    // Two messages are expected, the question and the report of the failure. The check comes after
    // the registry root is restored, so a failure here does not leave the rest of the run on the
    // blocked path.
    ASSERT_EQ(prompts.messages.size(), 2u) << prompts.All();
    const std::string& text = prompts.messages.back();
    EXPECT_NE(text.find("Failed to update registry database"), std::string::npos) << text;
    EXPECT_NE(text.find((blocked / "machine" / "machine.reg").string()), std::string::npos) << text;
    EXPECT_NE(text.find("vessora -RegServer"), std::string::npos) << text;
    EXPECT_NE(text.find("ZRL_REGISTRY_ROOT"), std::string::npos) << text;
    // A failed write must not leave the database marked as active in memory.
    EXPECT_TRUE(GetActiveDatabaseOptions().FileName.empty());
}

TEST_F(WorkspaceTest, FileOpenOffersAnotherChoiceAfterAFileItCannotUse)
{
    const std::filesystem::path bad = environment.dir.Path() / "notes.txt";
    std::ofstream(bad) << "not a database";
    zrl::test::ConfigurationDatabase other;
    // A wrong file, Yes to "select a different one", then the good one.
    prompts.files = {bad.string(), other.Path().string()};
    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdFileOpen);
    // One request for the unusable file and a second one after Yes.
    ASSERT_EQ(prompts.requests.size(), 2u);
    EXPECT_TRUE(prompts.requests.front().open);
    // The dialog is the connection's own (its filters) and starts in the database's folder.
    EXPECT_FALSE(prompts.requests.front().filters.empty());
    // The trailing slash makes this a folder without a proposed file name.
    EXPECT_EQ(prompts.requests.front().initialPath, db.Path().parent_path().string() + "/");
    // All messages are searched, as the unusable file may bring up others besides the question.
    bool asked = false;
    for (const std::string& m : prompts.messages)
        asked = asked || m.find("Do you want to select different one") != std::string::npos;
    EXPECT_TRUE(asked) << prompts.All();
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ(std::filesystem::path(doc->GetPathName()).filename(), other.Path().filename());

    // No ends the trying; Cancel in the dialog changes nothing.
    prompts.requests.clear();
    prompts.files = {bad.string()};
    prompts.answers = {IDNO};
    frame->ExecuteCommand(cfgui::kCmdFileOpen);
    // The count was cleared above, so a single request shows that No did not bring the dialog up
    // again.
    EXPECT_EQ(prompts.requests.size(), 1u);
    // Opens a good database again, so that the cancelled dialog below has a connection it could
    // lose.
    frame->OpenDatabase(other.Path().string());
    prompts.requests.clear();
    frame->ExecuteCommand(cfgui::kCmdFileOpen);
    EXPECT_EQ(prompts.requests.size(), 1u);
    EXPECT_TRUE(doc->IsConnected());
}

TEST_F(WorkspaceTest, TheFourLastFilesAreInTheFileMenuAndOutliveTheWindow)
{
    // Held by pointer so that a single database can be deleted later while the others stay.
    std::vector<std::unique_ptr<zrl::test::ConfigurationDatabase>> files;
    // Five files for a list of four: the oldest, files[0], has to drop out, leaving files[4], [3],
    // [2] and [1].
    for (int i = 0; i < 5; ++i) {
        files.push_back(std::make_unique<zrl::test::ConfigurationDatabase>());
        ASSERT_TRUE(frame->OpenDatabase(files.back()->Path().string()));
    }
    // Recent entries are told from the fixed ones by their "recentFile" property; a separator can
    // carry it too and is left out.
    auto recentTexts = [](QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions())
            if (action->property("recentFile").toBool() && !action->isSeparator())
                texts << action->text();
        return texts;
    };
    // Newest first, four of them; the same name in other folders shows the whole path.
    const QStringList texts = recentTexts(FileMenu());
    ASSERT_EQ(texts.size(), 4);
    // The entries are numbered from 1, and the number is the mnemonic.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(texts[i].startsWith(QString("&%1 ").arg(i + 1))) << texts[i].toStdString();
    EXPECT_TRUE(texts[0].endsWith(QString::fromStdString(files[4]->Path().string()))) << texts[0].toStdString();
    // Above Exit.
    const QList<QAction*> actions = FileMenu()->actions();
    EXPECT_EQ(cfgui::ActionCommandId(actions.back()), cfgui::kCmdAppExit);

    // A new window of the next start lists them too, and its entry opens the file.
    frame.reset();
    auto second = std::make_unique<cfgsensor::CMainFrame>(*doc);
    ASSERT_TRUE(second->Create());
    QMenu* file = second->menuBar()->actions().front()->menu();
    // The second window was never told of these files, so the list must have been stored outside
    // the first.
    EXPECT_EQ(recentTexts(file), texts);
    // The fourth entry is files[1], as the list runs from files[4] down. Opening it moves it to
    // the front, which is checked below.
    second->ExecuteCommand(cfgui::kCmdMruFirst + 3);
    EXPECT_EQ(std::filesystem::path(doc->GetPathName()).filename(), files[1]->Path().filename());
    EXPECT_TRUE(recentTexts(file).front().endsWith(QString::fromStdString(files[1]->Path().string())));

    // A file that is gone leaves the list when chosen.
    const std::string gone = files[2]->Path().string();
    files[2].reset();
    const int before = static_cast<int>(second->RecentFiles().Files().size());
    for (int i = 0; i < before; ++i)
        if (second->RecentFiles().Files()[static_cast<std::size_t>(i)] == gone) {
            second->ExecuteCommand(cfgui::kCmdMruFirst + static_cast<UINT>(i));
            // Leaves the loop once the command has run, because the list has become shorter than
            // the count taken before.
            break;
        }
    for (const std::string& f : second->RecentFiles().Files())
        EXPECT_NE(f, gone);
    second.reset();
}

TEST_F(WorkspaceTest, XmlFileDialogsSayWhatForAndProposeTheDatabasesName)
{
    struct Case
    {
        UINT command;
        const char* title;
        bool open;
        std::string initial;
    };
    const std::string folder = db.Path().parent_path().string();
    // The name is cut at its first dot, as the program does it; std::filesystem's stem would cut
    // at the last.
    const std::string stem = db.Path().filename().string().substr(0, db.Path().filename().string().find('.'));
    // The exports propose a file name, while validating and importing start in the folder alone.
    const Case cases[] = {
        {cfgui::kCmdXmlExportData, "Export XML File", false, folder + "/" + stem + ".xml"},
        {cfgui::kCmdXmlExportSchema, "Export XML Schema", false, folder + "/" + stem + "Schema.xml"},
        {cfgui::kCmdXmlValidate, "Validate XML File", true, folder + "/"},
        {cfgui::kCmdXmlImport, "Import XML File", true, folder + "/"},
    };
    // The import's own dialog asks for its file through "..." and is then cancelled.
    frame->SetDialogRunner([](QDialog& dialog) {
        // The cast to a reference throws if the command runs some other dialog, so a wrong dialog
        // fails the test.
        auto& xml = dynamic_cast<CXmlOpenFileDlg&>(dialog);
        xml.chooseFile(xml.FileEdit()->text().toStdString());
        return static_cast<int>(QDialog::Rejected);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        prompts.requests.clear();
        frame->ExecuteCommand(c.command); // the dialog is cancelled
        ASSERT_EQ(prompts.requests.size(), 1u);
        EXPECT_EQ(prompts.requests[0].title, c.title);
        EXPECT_EQ(prompts.requests[0].open != FALSE, c.open);
        EXPECT_EQ(prompts.requests[0].initialPath, c.initial);
        ASSERT_FALSE(prompts.requests[0].filters.empty());
        EXPECT_EQ(prompts.requests[0].filters.front().first, "xml");
    }
    // A name without an extension gets ".xml".
    const std::filesystem::path out = environment.dir.Path() / "out";
    prompts.files = {out.string()};
    frame->ExecuteCommand(cfgui::kCmdXmlExportSchema);
    EXPECT_TRUE(std::filesystem::exists(out.string() + ".xml")) << prompts.All();
    // The extension must be added to the name chosen, not written as a second file beside it.
    EXPECT_FALSE(std::filesystem::exists(out));

    struct NameCase
    {
        const char* path;
        bool schema;
        const char* name;
    };
    // "Plant.main.db" is cut at the first dot to "Plant", and a schema gets "Schema" before the
    // extension. Without a path, fixed names take over.
    for (const NameCase& n :
         {NameCase{"/cfg/Plant.main.db", false, "Plant.xml"}, NameCase{"/cfg/Plant.main.db", true, "PlantSchema.xml"},
          NameCase{"", false, "XmlData.xml"}, NameCase{"", true, "Schema.xml"}})
        EXPECT_EQ(cfgui::DefaultXmlFileName(n.path, n.schema), n.name) << n.path;
}

TEST_F(WorkspaceTest, RowsShowTheImageOfTheirKind)
{
    const QModelIndex device = SelectInTree({"Address Space", "Dev1"});
    ASSERT_TRUE(device.isValid());
    const QModelIndex folder = TreeItem("F1");
    ASSERT_TRUE(folder.isValid());
    const auto icon = [](const QModelIndex& index) { return index.data(Qt::DecorationRole).value<QIcon>(); };
    // QIcon has no comparison of its own, so icons are compared by the pixels they give at 16 by
    // 16.
    const auto key = [](const QIcon& image) { return image.pixmap(16, 16).toImage(); };
    EXPECT_FALSE(icon(device).isNull());
    EXPECT_EQ(key(icon(device)), key(cfgui::RowIcon(0)));
    EXPECT_EQ(key(icon(folder)), key(cfgui::RowIcon(1)));
    // A selected folder shows the open one.
    EXPECT_EQ(icon(folder).pixmap(16, 16, QIcon::Selected).toImage(), key(cfgui::RowIcon(cfgui::kOpenFolderImage)));
    EXPECT_EQ(key(icon(TreeItem("Address Space"))), key(cfgui::RowIcon(3)));

    // Data items by their Modbus type: Boolean, text, number.
    struct TypeCase
    {
        int modbusType;
        int image;
    };
    CTagItem* item = doc->FindObject(frame->GetTreeView()->GetItemObject(TreeItem("F1")));
    auto* f1 = dynamic_cast<CTagLevel*>(item);
    ASSERT_NE(f1, nullptr);
    // The folder's children are loaded first, as m_items can be empty until then.
    doc->SafeLoadChildren(f1);
    ASSERT_FALSE(f1->m_items.empty());
    CTagItem* i1 = f1->m_items.front();
    // Type 2 has no image of its own here and falls back to the default one.
    for (const TypeCase& t :
         {TypeCase{1, 15}, TypeCase{16, 14}, TypeCase{10, 2}, TypeCase{2, cfgui::kDefaultRowImage}}) {
        SCOPED_TRACE(t.modbusType);
        COleVariant value;
        // vt says which member of the variant holds the value, so the two are set together.
        value.vt = VT_I4;
        value.lVal = t.modbusType;
        doc->SetItemValueByName(i1, "ModbusType", value);
        // Starts at -1 so that a call which sets nothing is not taken for a match with 15, 14 or
        // 2.
        int image = -1;
        int selected = -1;
        frame->GetItemImage(i1, image, selected);
        EXPECT_EQ(image, t.image);
    }
    // The type was changed without saving; discarding gives the row its stored state back before
    // the list is looked at.
    doc->DiscardItemChanges(i1, nullptr);

    // The list shows them too, large in the large-icon mode.
    SelectInTree({"Address Space", "Dev1"});
    // Fetched after the selection has settled, because posted messages rearrange the right pane.
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->RowCount(), 0);
    EXPECT_FALSE(list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    frame->ExecuteCommand(cfgui::kCmdViewLargeIcons);
    Settle();
    EXPECT_EQ(list->iconSize(), QSize(32, 32));
    frame->ExecuteCommand(cfgui::kCmdViewSmallIcons);
    Settle();
    EXPECT_EQ(list->iconSize(), QSize(16, 16));
}

TEST_F(WorkspaceTest, ToolbarButtonsAreGrayWhereTheirMenuItemsAre)
{
    SelectInTree({"Address Space", "Dev1", "ReservedRegistersBits"});
    frame->SetActiveView(frame->GetTreeView());
    // The states are refreshed by hand, so the check does not wait for the window to do it.
    frame->UpdateToolBars();
    QToolBar* data = frame->DataBar();
    ASSERT_NE(data, nullptr);
    QAction* remove = nullptr;
    for (QAction* action : data->actions())
        if (cfgui::ActionCommandId(action) == cfgui::kCmdDelete)
            remove = action;
    ASSERT_NE(remove, nullptr);
    EXPECT_FALSE(remove->isEnabled());
    SelectInTree({"Address Space", "Dev1", "F1"});
    frame->UpdateToolBars();
    // The same action is looked at again, so the update has to change the button in place.
    EXPECT_TRUE(remove->isEnabled());
}

TEST_F(WorkspaceTest, TheNewItemHasNoPlaceholderStatusText)
{
    // The second menu of the bar is taken to be Edit.
    QMenu* edit = frame->menuBar()->actions()[1]->menu();
    QAction* insert = cfgui::FindMenuAction(edit, cfgui::kCmdInsertNew);
    ASSERT_NE(insert, nullptr);
    EXPECT_FALSE(insert->statusTip().contains("%1")) << insert->statusTip().toStdString();
}

// A start and an exit of a maximised window leave its stored placement as it was.
TEST(WindowPlacement, AStartExitCycleChangesNothing)
{
    App();
    ScratchEnvironment environment;
    cfgsensor::RegisterTarnwickHooks();
    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    // A reference to the shared options, so whatever closing a window stores is visible here
    // without reading the registry.
    CPositionOpt& position = GetPositionOptions();
    position.XSize = 640;
    position.YSize = 480;
    position.SpltXSize = 149;
    position.Maximized = 1;
    // Three rounds over the same options make a small drift show, such as a splitter that grows a
    // little with every start.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        // The document is declared before the frame, so the frame, which refers to it, is
        // destroyed first.
        CTarnwickDoc doc;
        cfgsensor::CMainFrame frame(doc);
        ASSERT_TRUE(frame.Create());
        frame.show();
        ASSERT_TRUE(frame.OpenDatabase(db.Path().string()));
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_TRUE(frame.close());
        EXPECT_EQ(position.SpltXSize, 149);
        EXPECT_EQ(position.XSize, 640);
        EXPECT_EQ(position.YSize, 480);
        EXPECT_EQ(position.Maximized, 1);
    }
}

} // namespace

namespace {

TEST_F(WorkspaceTest, AnAnnouncedLanguageWithoutItsPackIsReported)
{
    // Another configurator stored French; no French pack stands beside this program.
    ASSERT_TRUE(cfgui::StoreLanguage(*frame, 1036));
    ASSERT_EQ(cfgui::ReadStoredLanguage(*frame), 1036u);
    // Called directly in place of the announcement another configurator would send.
    frame->OnLanguageSettingChange();
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.All();
    EXPECT_NE(prompts.messages[0].find("not available"), std::string::npos) << prompts.All();
    // With no pack to load, the window stays in the language it had.
    EXPECT_EQ(frame->GetLanguageID(), 1033u);
}

} // namespace

namespace {

TEST_F(WorkspaceTest, RefreshAndANewDeviceKeepOpenLevelsAndTheSelection)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    // Reads the caret by its text each time, as an index kept across the refresh might no longer
    // be valid.
    const auto caret = [this] { return frame->GetTreeView()->currentIndex().data().toString(); };
    ASSERT_EQ(caret(), "F1");
    frame->ExecuteCommand(cfgui::kCmdGlobalRefresh);
    Settle();
    EXPECT_EQ(caret(), "F1");
    ASSERT_TRUE(TreeItem("Dev1").isValid());
    EXPECT_TRUE(frame->GetTreeView()->isExpanded(TreeItem("Dev1")));
    EXPECT_TRUE(frame->GetTreeView()->isExpanded(TreeItem("F1")));
    // The document's selection is checked apart from the caret, since the two could differ after a
    // reload.
    CTagItem* selected = doc->GetSelectedRow();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(doc->GetItemName(selected), "F1");

    // A new device fills in its default rows: the tree stays open where it was.
    Add(RootLevel("AddressSpaceRoot"), kDevice, "Dev2");
    Settle();
    ASSERT_TRUE(TreeItem("Dev1").isValid());
    // Dev1 is checked again after Dev2 joins its level, as rebuilding the level would close it.
    EXPECT_TRUE(frame->GetTreeView()->isExpanded(TreeItem("Dev1")));
    EXPECT_TRUE(frame->GetTreeView()->isExpanded(TreeItem("Address Space")));
    EXPECT_TRUE(TreeItem("Dev2").isValid());
}

} // namespace

namespace {

TEST_F(WorkspaceTest, RightAlignedCaptionsFitTheirColumnsAndTheStoredWidthsStay)
{
    SelectInTree({"Address Space"});
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    const std::string set = "Devices";
    int right = 0;
    for (int i = 0; i < list->model()->columnCount(); ++i) {
        // Left-aligned columns and those of width 0, which are not visible, are passed over.
        if (!(list->model()->headerData(i, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
              Qt::AlignRight) ||
            list->columnWidth(i) == 0)
            continue;
        ++right;
        EXPECT_GE(list->columnWidth(i), list->header()->sectionSizeHint(i)) << ListHeader(list, i).toStdString();
    }
    // Makes sure the loop tested at least one column; without a right-aligned one it would pass
    // unnoticed.
    EXPECT_GT(right, 0);
    // Shown wider, stored as given: a layout left alone stores nothing new.
    const UINT unit = 306;
    // The stored width is read before and after saving the layout. If a column was widened for its
    // caption, that larger width must not replace the stored one.
    const int given = frame->Columns().GetColumnWidth(set, unit);
    list->SaveColumnLayout();
    EXPECT_EQ(frame->Columns().GetColumnWidth(set, unit), given);
}

} // namespace

namespace {

TEST_F(WorkspaceTest, ANewRowWithoutANameShowsItsKindInTheTree)
{
    SelectInTree({"Address Space", "Dev1"});
    auto* dev = dynamic_cast<CTagLevel*>(doc->GetSelectedRow());
    ASSERT_NE(dev, nullptr);
    // The row is left unsaved and unnamed, the state in which the tree has no name to show.
    CTagItem* folder = doc->InsertNewItem(dev, kFolder);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(doc->GetItemName(folder).empty());
    Settle();
    const QModelIndex devItem = TreeItem("Dev1");
    ASSERT_TRUE(devItem.isValid());
    // Found by object id, as there is no name to look for.
    const QModelIndex item = frame->GetTreeView()->FindItem(folder->GetObjectId());
    ASSERT_TRUE(item.isValid());
    EXPECT_EQ(item.parent(), devItem);
    const QString text = item.data().toString();
    EXPECT_FALSE(text.trimmed().isEmpty());
    // Only the type's name has to be contained, so the decoration around it is left open.
    EXPECT_TRUE(text.contains(QString::fromStdString(folder->GetTypeName()))) << text.toStdString();
    // Drops the unsaved row, so that no pending edit is left when the window is torn down.
    doc->DiscardItemChanges(folder, nullptr);
}

} // namespace
