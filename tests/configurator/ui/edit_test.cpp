// Editing through the windows: rename in place, delete several list rows, copy and paste through
// the clipboard, and the stored list layout.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/CommandIds.h"
#include "configurator/ui/ListColumns.h"
#include "platform/registry/regkey.h"

#include <QLineEdit>

namespace {

using namespace cfguitest;
using cfgtest::QueryText;

// Both cases rename the same row in turn, Dev1 to Press and then to dev2_1. The second typed name
// differs from its sibling Dev2 only in case, which still counts as a duplicate, so the stored
// name gets the suffix _1.
TEST_F(FrameTest, RenameInTheTreeSavesTheRowAndKeepsSiblingNamesUnique)
{
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    Add(RootLevel("AddressSpaceRoot"), kDevice, "Dev2");
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    struct Case
    {
        const char* typed;
        const char* stored;
    };
    const Case cases[] = {{"Press", "Press"}, {"dev2", "dev2_1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The row moves to its sorted place when renamed: a persistent index follows it.
        const QPersistentModelIndex item = frame->GetTreeView()->currentIndex();
        ASSERT_TRUE(item.isValid());
        // The ID is read before the rename, because the name is what changes and could not find
        // the row afterwards.
        const LONG id = doc->GetItemID(doc->GetSelectedRow());
        frame->SetActiveView(frame->GetTreeView());
        frame->ExecuteCommand(cfgui::kCmdRename);
        // The in-place editor is a child of the view and exists only once the rename command has
        // run, so it is looked up anew in each case.
        auto* editor = frame->GetTreeView()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(c.typed);
        QTest::keyClick(editor, Qt::Key_Return);
        Settle();
        EXPECT_EQ(QueryText(db.Path(), "SELECT Name FROM Devices WHERE ID = " + std::to_string(id)), c.stored);
        EXPECT_EQ(item.data().toString().toStdString(), c.stored);
    }
}

// Tree and list rename through one operation: a good name is stored and shown by both, a refused
// one is reported, and both show the stored name again.
TEST_F(FrameTest, RenameInEitherViewStoresGoodNamesAndRestoresRefusedOnes)
{
    // The cases form a chain on one row: each stored name is the name the next case starts from.
    // 9Lives begins with a digit and is refused, so Count stays until the list case replaces it
    // with Total, which A-1 in turn fails to replace. Changing the order means changing the stored
    // column too.
    struct Case
    {
        bool inList;
        const char* typed;
        const char* stored;
        bool refused;
    };
    const Case cases[] = {
        {false, "Count", "Count", false},
        {false, "9Lives", "Count", true},
        {true, "Total", "Total", false},
        {true, "A-1", "Total", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inList ? "list " : "tree ") + c.typed);
        // Cleared for each case, so that the check on refusal sees only the messages of this
        // rename.
        prompts.messages.clear();
        QAbstractItemView* view = nullptr;
        // Set only for tree cases; list cases find the row again by its stored name after the
        // rename.
        QPersistentModelIndex item;
        if (c.inList) {
            ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
            Settle();
            cfgui::COPCListView* list = frame->GetListView();
            view = list;
            // The current name comes from the database rather than from the table of cases,
            // because earlier cases have already renamed the row.
            const QModelIndex row =
                ListRow(list, QString::fromStdString(QueryText(db.Path(), "SELECT Name FROM DataItems1")));
            ASSERT_TRUE(row.isValid());
            list->setCurrentIndex(row);
            SelectListRow(list, row);
        } else {
            const QString name = QString::fromStdString(QueryText(db.Path(), "SELECT Name FROM DataItems1"));
            ASSERT_TRUE((item = SelectInTree({"Address Space", "Dev1", name})).isValid());
            view = frame->GetTreeView();
        }
        frame->SetActiveView(view);
        frame->ExecuteCommand(cfgui::kCmdRename);
        auto* editor = view->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setText(c.typed);
        QTest::keyClick(editor, Qt::Key_Return);
        Settle();
        EXPECT_EQ(QueryText(db.Path(), "SELECT Name FROM DataItems1"), c.stored);
        // A refused name must produce a message and an accepted one must produce none; both
        // directions are checked in one comparison.
        EXPECT_EQ(prompts.messages.empty(), !c.refused) << prompts.All();
        if (c.inList) {
            EXPECT_EQ(ListRowsNamed(frame->GetListView(), QString::fromStdString(c.stored)).size(), 1);
        } else {
            EXPECT_EQ(item.data().toString().toStdString(), c.stored);
        }
    }
}

// With I3 and I4 added next to I1, the folder lists three rows. Selecting I1 and I3 and deleting
// them must leave I4 alone in both the table and the list.
TEST_F(FrameTest, DeletingSeveralListRowsAsksOnce)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    CTagLevel* folder = dynamic_cast<CTagLevel*>(doc->GetSelectedRow());
    ASSERT_NE(folder, nullptr);
    Add(folder, kDataItem, "I3");
    Add(folder, kDataItem, "I4");
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->RowCount(), 3);
    // The second call has to extend the selection rather than replace it, as the question below
    // speaks of 2 items.
    for (const char* name : {"I1", "I3"})
        SelectListRow(list, ListRow(list, name));
    frame->SetActiveView(list);

    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdDelete);
    Settle();
    // Compares the whole list of messages, so a second question, one per row for instance, would
    // fail here.
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"Are you sure you want to delete these 2 items ?"});
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, ',') FROM DataItems2"), "I4");
    ASSERT_EQ(list->RowCount(), 1);
    EXPECT_EQ(ListText(list, 0), "I4");
}

// The copied row lies directly under Dev1 and is pasted one level deeper, into F1, whose items are
// stored in DataItems2. I2 is not yet used there, so the pasted row keeps its name.
TEST_F(FrameTest, CopyAndPasteThroughTheClipboard)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "I2"}).isValid());
    frame->SetActiveView(frame->GetTreeView());
    frame->ExecuteCommand(cfgui::kCmdCopy);
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    cfgui::CCmdUI paste;
    paste.id = cfgui::kCmdPaste;
    frame->UpdateCommand(paste);
    EXPECT_TRUE(paste.enabled);
    frame->ExecuteCommand(cfgui::kCmdPaste);
    Settle();
    // The inner query sorts the names first, so the joined text does not depend on the order in
    // which the rows were stored.
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, ',') FROM (SELECT Name FROM DataItems2 ORDER BY Name)"),
              "I1,I2");
    // A data item takes no rows below it.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "I2"}).isValid());
    // Starts from a fresh command state, so that the enabled flag set by the earlier update cannot
    // carry over. The assignment yields paste itself, which the update then fills in.
    frame->UpdateCommand(paste = cfgui::CCmdUI{cfgui::kCmdPaste});
    EXPECT_FALSE(paste.enabled);
}

// Counts the registry values after each save: none while the widths equal their defaults, then
// exactly one once a single width differs.
TEST_F(FrameTest, AListLayoutLeftAtItsDefaultsStoresNothing)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    cfgui::CListViewColDefinition& columns = frame->Columns();
    cfgui::CListViewColumns* set = columns.GetColumnSet("Devices");
    ASSERT_NE(set, nullptr);
    // Name is in Folders1 (150) and DataItems1 (150): the wider width is the default.
    EXPECT_EQ(columns.GetColumnWidth("Devices", 300), 150);
    EXPECT_FALSE(columns.SetColumnVisible("Devices", 300, false)); // the name stays
    columns.SaveAll();
    CRegKey key;
    // Opens the key on every call and counts its values by index until the enumeration reports
    // anything but success. A key that cannot be opened, as when nothing was ever stored, counts
    // as 0.
    const auto values = [&] {
        int count = 0;
        if (key.Open(HKEY_CURRENT_USER, u"Software\\ZRL\\ZRL Tarnwick Configurator\\ListView_Columns", KEY_READ) ==
            ERROR_SUCCESS) {
            DWORD index = 0;
            char16_t name[256];
            DWORD length = 256;
            while (RegEnumValueW(key.m_hKey, index++, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                   ERROR_SUCCESS) {
                ++count;
                // RegEnumValueW overwrites length with the length of the name it returned, so the
                // full buffer size must be set again, or a longer name next would not fit and
                // would end the count early.
                length = 256;
            }
        }
        return count;
    };
    EXPECT_EQ(values(), 0);
    // 222 differs from the default of 150, so this one width is now worth storing.
    ASSERT_TRUE(columns.SetColumnWidth("Devices", 300, 222));
    columns.SaveAll();
    EXPECT_EQ(values(), 1);
    DWORD width = 0;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\ZRL\\ZRL Tarnwick Configurator\\ListView_Columns", KEY_READ),
              ERROR_SUCCESS);
    // The value name joins the column set, the column number 300 padded to five digits, and the
    // property.
    EXPECT_EQ(key.QueryDWORDValue(u"Devices.00300.Width", width), ERROR_SUCCESS);
    EXPECT_EQ(width, 222u);
}

} // namespace
