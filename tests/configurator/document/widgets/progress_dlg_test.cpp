// The delayed progress dialog and the Yes-to-all box, driven offscreen with a manual clock.
#include "configurator/document/widgets/ProgressDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <memory>

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

ProgressDlgParams DocumentParams(int range)
{
    ProgressDlgParams p;
    p.Set(range, 50030, 24630, 0, nullptr, 500, 1000, 24604);
    return p;
}

class ProgressDlgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        App();
        ownerWindow = std::make_unique<QWidget>();
        ownerWindow->show();
    }
    void TearDown() override { ownerWindow.reset(); }
    std::int64_t now = 0;
    int pumps = 0;
    std::unique_ptr<QWidget> ownerWindow;
    CProgressDlg::Clock clock = [this] { return now; };
    CProgressDlg::Pump pump = [this](int) { ++pumps; };
};

TEST_F(ProgressDlgTest, AShortOperationShowsNothingAndLeavesTheOwnerEnabled)
{
    CProgressDlg dlg(ownerWindow.get(), clock, pump);
    dlg.SetParams(DocumentParams(10));
    for (int i = 0; i < 6; ++i, now += 50)
        dlg.Step(1, "step");
    EXPECT_EQ(dlg.Dialog(), nullptr);
    dlg.Close();
    EXPECT_TRUE(ownerWindow->isEnabled());
    EXPECT_EQ(pumps, 0);
}

TEST_F(ProgressDlgTest, ALongOperationShowsAfterTheDelayPumpsEvery100msAndCancels)
{
    CProgressDlg dlg(ownerWindow.get(), clock, pump);
    dlg.SetParams(DocumentParams(100));
    int step = 0;
    for (; step < 14; ++step, now += 50)
        dlg.Step(1, "step " + std::to_string(step));
    ASSERT_NE(dlg.Dialog(), nullptr);
    EXPECT_FALSE(ownerWindow->isEnabled());
    EXPECT_EQ(dlg.Dialog()->findChild<QProgressBar*>()->value(), 14);
    EXPECT_EQ(dlg.Dialog()->findChild<QLabel*>()->text(), "step 13");
    // Steps every 50 ms pump every third step at most (more than 100 ms apart).
    EXPECT_LE(pumps, 2);
    dlg.Step(-100, "back");
    EXPECT_EQ(dlg.Position(), 0);

    dlg.OnCancel();
    now += 200;
    EXPECT_THROW(dlg.Step(1, "after cancel"), CUserException);
    EXPECT_THROW(dlg.Step(1, "still cancelled"), CUserException);
    now += 2000; // the minimum display time has passed
    dlg.Close();
    EXPECT_EQ(dlg.Dialog(), nullptr);
    EXPECT_TRUE(ownerWindow->isEnabled());
}

TEST_F(ProgressDlgTest, ARangeOfZeroHidesTheBar)
{
    CProgressDlg dlg(ownerWindow.get(), clock, pump);
    dlg.SetParams(DocumentParams(0));
    now = 600;
    dlg.Step(1, "text");
    ASSERT_NE(dlg.Dialog(), nullptr);
    EXPECT_FALSE(dlg.Dialog()->findChild<QProgressBar*>()->isVisibleTo(dlg.Dialog()));
    EXPECT_EQ(dlg.Dialog()->findChild<QLabel*>()->text(), "text");
    now = 5000;
}

TEST(YesToAllBoxTest, EachButtonAndEscape)
{
    App();
    struct Case
    {
        const char* button; // object name of the button to click; null: press Esc
        int expected;
    };
    for (const Case c : {Case{"6", IDYES}, Case{"4", IDYESTOALL}, Case{"7", IDNO}, Case{nullptr, IDCANCEL}}) {
        QTimer::singleShot(0, [c] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Import XML File");
            if (c.button != nullptr) {
                box->findChild<QPushButton*>(c.button)->click();
            } else {
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(box, &esc);
            }
        });
        EXPECT_EQ(YesToAllMessageBox("Import XML File", "An error occured. Do you want to proceed import ?"),
                  c.expected);
    }
}

} // namespace
