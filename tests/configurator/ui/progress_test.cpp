// The main window's progress dialog during a long operation, offscreen: events keep flowing with
// the window marked busy, Cancel reaches the operation, and the operation takes back its work.
#include "configurator/document/widgets/ProgressDlg.h"
#include "configurator/ui/CommandIds.h"
#include "ui_fixture.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace {

using cfgtest::QueryText;
using cfguitest::FrameTest;

// Counts the paint events the main window's widgets get while the window is marked busy.
class BusyPaintCounter : public QObject
{
public:
    explicit BusyPaintCounter(cfgui::COPCMainFrame& frame) : m_frame(frame) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && m_frame.IsBusy() && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == &m_frame)
            ++paints;
        return false;
    }
    int paints = 0;

private:
    cfgui::COPCMainFrame& m_frame;
};

std::string RowCounts(const std::filesystem::path& db)
{
    return QueryText(db, "SELECT (SELECT count(*) FROM Devices) || '|' || (SELECT count(*) FROM Folders1) || '|' || "
                         "(SELECT count(*) FROM DataItems1) || '|' || (SELECT group_concat(Name) FROM Devices)");
}

TEST_F(FrameTest, CancelInTheProgressDialogStopsALongOperationAndTakesItBack)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    CTagItem* dev = doc->GetSelectedRow();
    ASSERT_NE(dev, nullptr);
    const std::string before = RowCounts(db.Path());

    std::unique_ptr<IProgress> progress = doc->CreateProgress();
    auto* dialog = dynamic_cast<CProgressDlg*>(progress.get());
    ASSERT_NE(dialog, nullptr);
    BusyPaintCounter counter(*frame);
    QApplication::instance()->installEventFilter(&counter);

    // Runs at the progress dialog's dispatches, in the middle of the operation, until the dialog
    // is there; then presses its Cancel button as the user would.
    bool busyInside = false;
    bool refreshDisabledInside = false;
    bool cancelUsable = false;
    std::function<void()> whenShown = [&] {
        if (dialog->Dialog() == nullptr || !dialog->Dialog()->isVisible()) {
            QTimer::singleShot(0, frame.get(), whenShown);
            return;
        }
        busyInside = frame->IsBusy();
        cfgui::CCmdUI state;
        state.id = cfgui::kCmdGlobalRefresh;
        frame->UpdateCommand(state);
        refreshDisabledInside = !state.enabled;
        // A command posted now must not run inside the operation.
        frame->PostCommand(cfgui::kCmdGlobalRefresh);
        frame->update();
        QPushButton* cancel = dialog->Dialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
        cancelUsable = cancel->isVisible() && cancel->isEnabled();
        QTest::mouseClick(cancel, Qt::LeftButton);
    };
    QTimer::singleShot(0, frame.get(), whenShown);

    COPCDocument::MultiplyParams params;
    params.numberOfItems = 100000;
    params.includeSubtree = true;
    EXPECT_FALSE(doc->MultiplyItem(dev, params, progress.get()));
    progress.reset();
    QApplication::instance()->removeEventFilter(&counter);

    EXPECT_TRUE(busyInside);
    EXPECT_TRUE(refreshDisabledInside);
    EXPECT_TRUE(cancelUsable);
    EXPECT_GT(counter.paints, 0);
    EXPECT_FALSE(frame->IsBusy());
    EXPECT_TRUE(frame->isEnabled());
    // Nothing of the Multiply stays, and nothing that was there is lost.
    EXPECT_EQ(RowCounts(db.Path()), before);
    ASSERT_NE(doc->GetRootLevel(), nullptr);
    EXPECT_TRUE(doc->IsConnected());
    Settle();
}

TEST_F(FrameTest, TheUpkeepCommandsAreOnTheFileMenuWithTheirStates)
{
    QAction* export_ = nullptr;
    QAction* properties = nullptr;
    QAction* compact = nullptr;
    for (QAction* top : frame->menuBar()->actions()) {
        if (top->menu() == nullptr || top->text() != "&File")
            continue;
        for (QAction* item : top->menu()->actions()) {
            const uint id = item->data().toUInt();
            if (id == cfgui::kCmdWindowsCEExport)
                export_ = item;
            else if (id == cfgui::kCmdConnectionProperties)
                properties = item;
            else if (id == cfgui::kCmdCompactRepair)
                compact = item;
        }
    }
    ASSERT_NE(export_, nullptr);
    ASSERT_NE(properties, nullptr);
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(export_->text(), "&Windows CE Export...");
    EXPECT_EQ(export_->statusTip(), "Export all data into extended CSV file.");
    EXPECT_EQ(properties->text(), "Connection &Properties...");

    auto enabled = [&](UINT id) {
        cfgui::CCmdUI state;
        state.id = id;
        frame->UpdateCommand(state);
        return state.enabled;
    };
    EXPECT_TRUE(enabled(cfgui::kCmdWindowsCEExport));
    EXPECT_TRUE(enabled(cfgui::kCmdConnectionProperties));
    EXPECT_TRUE(enabled(cfgui::kCmdCompactRepair));
    frame->ExecuteCommand(cfgui::kCmdConnectionProperties);
    ASSERT_EQ(prompts.shownProperties.size(), 1u);
    EXPECT_EQ(prompts.shownProperties[0].fileName, db.Path().string());

    // The open database compacted through the menu: the window shows it again.
    prompts.compactAnswers.push_back({});
    prompts.compactAnswers.back().useOpenDatabase = TRUE;
    prompts.compactAnswers.back().backup = FALSE;
    frame->ExecuteCommand(cfgui::kCmdCompactRepair);
    Settle();
    EXPECT_NE(prompts.All().find("has been successfuly compacted"), std::string::npos) << prompts.All();
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());

    frame->OpenDatabase({});
    EXPECT_FALSE(enabled(cfgui::kCmdWindowsCEExport));
    EXPECT_FALSE(enabled(cfgui::kCmdConnectionProperties));
    EXPECT_TRUE(enabled(cfgui::kCmdCompactRepair));
}

} // namespace
