// The record forms in the main window: the program's start registers them, the right pane shows
// the selected row in its form, and leaving a row with unapplied edits asks to apply them.
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/sensor/ui/forms/SensorForms.h"

#include "tests/configurator/ui/ui_fixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace {

using cfguitest::FrameTest;

CTagView* Form(cfgsensor::CMainFrame& frame)
{
    return dynamic_cast<CTagView*>(frame.GetFormView());
}

TEST_F(FrameTest, TheRightPaneShowsTheSelectedRowInItsFormAndAppliesItsEdits)
{
    ASSERT_NE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}), nullptr);
    CTagView* form = Form(*frame);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->ClassName(), "CDataItemView");
    auto* name = qobject_cast<QLineEdit*>(form->Control(CTagView::kNameControl));
    EXPECT_EQ(name->text(), "I1");

    // The same form serves the next data item.
    ASSERT_NE(SelectInTree({"Address Space", "Dev1", "I2"}), nullptr);
    EXPECT_EQ(Form(*frame), form);
    EXPECT_EQ(name->text(), "I2");

    // Edits left unapplied are applied when the user agrees on leaving the row.
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "Renamed");
    EXPECT_TRUE(doc->IsModified());
    GetSettingsOptions().AutoApplyChanges = 1;
    ASSERT_NE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}), nullptr);
    EXPECT_EQ(cfgtest::QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name = 'Renamed'"), "1")
        << prompts.All();
    EXPECT_EQ(name->text(), "I1");
    EXPECT_FALSE(form->IsModified());

    // The device's form is another class of the same pane.
    ASSERT_NE(SelectInTree({"Address Space", "Dev1"}), nullptr);
    CTagView* device = Form(*frame);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ClassName(), "CDeviceView");
    EXPECT_EQ(qobject_cast<QLineEdit*>(device->Control(CTagView::kNameControl))->text(), "Dev1");
}

TEST_F(FrameTest, TheMainWindowRunsTheCsvCommandsByTheirIds)
{
    InstallCsvCommands(*frame);
    cfgui::CCmdUI ui;
    ui.id = 32800; // export of data items
    frame->UpdateCommand(ui);
    EXPECT_TRUE(ui.handled && ui.enabled);
    // The dialog is modal; it is answered by Cancel as soon as it shows.
    bool shown = false;
    // A timer of the test's own, so nothing fires after the test when no dialog came.
    QTimer answer;
    answer.setSingleShot(true);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* dialog = dynamic_cast<COPCCsvFileDialog*>(QApplication::activeModalWidget())) {
            shown = true;
            dialog->reject();
        }
    });
    answer.start(0);
    frame->ExecuteCommand(32800);
    EXPECT_TRUE(shown);
}

} // namespace
