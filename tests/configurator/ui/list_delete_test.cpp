// Deleting many list rows goes through the document's progress, and a cancel stops it.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/CommandIds.h"

#include <memory>

namespace {

using namespace cfguitest;
using cfgtest::QueryText;

// What the progress of the delete was told, kept after the document dropped it.
struct ProgressSeen
{
    // Starts at a value the test does not expect, so a SetParams that never came shows as a
    // failure.
    int kind = -1;
    int range = 0;
    std::vector<std::string> texts;
    bool closed = false;
};

// Copies each call into the shared record before passing it to the base. The document holds the
// progress by unique_ptr and may destroy it before the test reads the results, so these must live
// outside it.
class WatchedProgress : public CRecordingProgress
{
public:
    // cancelAtStep is inherited, so it is set in the body and not in the initialiser list. With 4
    // rows a cancel at step 3 leaves two deleted and two kept.
    explicit WatchedProgress(std::shared_ptr<ProgressSeen> seen) : m_seen(std::move(seen)) { cancelAtStep = 3; }
    void SetParams(const ProgressDlgParams& params) override
    {
        CRecordingProgress::SetParams(params);
        m_seen->kind = params.kind;
        m_seen->range = params.range;
    }
    void Step(int delta, const std::string& text) override
    {
        // Recorded before the base handles the step, so the step that cancels counts too: 3 texts
        // for two deleted rows.
        m_seen->texts.push_back(text);
        CRecordingProgress::Step(delta, text);
    }
    void Close() override
    {
        m_seen->closed = true;
        CRecordingProgress::Close();
    }

private:
    std::shared_ptr<ProgressSeen> m_seen;
};

TEST_F(FrameTest, DeletingManyListRowsShowsProgressAndACancelKeepsTheRest)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    CTagLevel* folder = dynamic_cast<CTagLevel*>(doc->GetSelectedRow());
    ASSERT_NE(folder, nullptr);
    for (const char* name : {"I3", "I4", "I5"})
        Add(folder, kDataItem, name);
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    // I1 was in the folder already; the three added make 4.
    ASSERT_EQ(list->RowCount(), 4);
    for (int i = 0; i < list->RowCount(); ++i)
        SelectListRow(list, list->model()->index(i, 0));
    frame->SetActiveView(list);
    auto seen = std::make_shared<ProgressSeen>();
    doc->SetProgressFactory([seen]() -> std::unique_ptr<IProgress> { return std::make_unique<WatchedProgress>(seen); });

    // The answer must be waiting before the command runs, since the delete asks first.
    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdDelete);
    Settle();
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"Are you sure you want to delete these 4 items ?"});
    EXPECT_EQ(seen->kind, 1);
    EXPECT_EQ(seen->range, 4);
    ASSERT_EQ(seen->texts.size(), 3u);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test; the
    // name of the row after the folder path is left open.
    EXPECT_EQ(seen->texts.front().rfind("Deleting '\\\\Address Space\\Dev1\\F1\\", 0), 0u) << seen->texts.front();
    EXPECT_TRUE(seen->closed);
    // Two rows went before the cancel; the list shows the two that stay.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "2");
    EXPECT_EQ(list->RowCount(), 2);
}

} // namespace
