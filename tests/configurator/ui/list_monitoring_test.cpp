// While a monitoring change is open, rows written by it keep their name and place in the list; the
// list takes them in when the change closes. Other edit transactions show their rows at once.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <QSignalSpy>

namespace {

using namespace cfguitest;

constexpr int kMonitoringChange = 60;
constexpr int kDeletion = 30;

// Renames the same row twice, first in a monitoring change and then in another kind of
// transaction, and reads the list before and after each closes.
TEST_F(FrameTest, RowsWrittenInAMonitoringChangeKeepTheirListTextUntilItCloses)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    auto* folder = dynamic_cast<CTagLevel*>(doc->FindObject(frame->RowModel()->ObjectOf(TreeItem("F1"))));
    ASSERT_NE(folder, nullptr);
    Add(folder, kDataItem, "I3");
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(ListNames(list), (QStringList{"I1", "I3"}));

    struct Case
    {
        int kind;
        const char* row;
        const char* name;
        QStringList whileOpen;
        QStringList closed;
    };
    // The second case finds the row under the name the first gave it. Z1 sorts behind I3 only
    // after the close; A1 moves to the front while the transaction is still open.
    const Case cases[] = {
        {kMonitoringChange, "I1", "Z1", {"I1", "I3"}, {"I3", "Z1"}},
        {kDeletion, "Z1", "A1", {"A1", "I3"}, {"A1", "I3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        CTagItem* row = doc->FindObject(list->GetItemObject(ListRow(list, c.row)));
        ASSERT_NE(row, nullptr);
        // Made anew for each case and before the write, so it counts no signals of the case
        // before.
        QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
        CTransactionOb transaction(doc->Transactions(), c.kind, TRUE);
        ASSERT_TRUE(doc->BeginEditItem(row, nullptr));
        doc->SetItemValueByName(row, "Name", COleVariant(std::string_view(c.name)));
        ASSERT_TRUE(doc->SaveItem(row, nullptr, TRUE)) << doc->GetLastErrorText();
        Settle();
        EXPECT_EQ(ListNames(list), c.whileOpen);
        // Checks both ways: no dataChanged at all in a monitoring change, at least one otherwise.
        // It must stand before Close, after which the list catches up.
        EXPECT_EQ(changed.isEmpty(), c.kind == kMonitoringChange);
        transaction.Close();
        Settle();
        EXPECT_EQ(ListNames(list), c.closed);
        // The new name must lead to the same object, not to a replacement.
        EXPECT_EQ(list->GetItemObject(ListRow(list, c.name)), row->GetObjectId());
    }
}

} // namespace
