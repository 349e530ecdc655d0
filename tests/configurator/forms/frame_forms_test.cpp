// The record forms in the main window: the program's start registers them, the right pane shows
// the selected row in its form, and leaving a row with unapplied edits asks to apply them.
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/sensor/ui/forms/SensorForms.h"

#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/CommandIds.h"
#include "configurator/ui/TreeView.h"

#include <QLineEdit>
#include <QMenu>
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
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}).isValid());
    CTagView* form = Form(*frame);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->ClassName(), "CDataItemView");
    auto* name = qobject_cast<QLineEdit*>(form->Control(CTagView::kNameControl));
    EXPECT_EQ(name->text(), "I1");

    // The same form serves the next data item.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "I2"}).isValid());
    EXPECT_EQ(Form(*frame), form);
    EXPECT_EQ(name->text(), "I2");

    // Edits left unapplied are applied when the user agrees on leaving the row.
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "Renamed");
    EXPECT_TRUE(doc->IsModified());
    GetSettingsOptions().AutoApplyChanges = 1;
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}).isValid());
    EXPECT_EQ(cfgtest::QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name = 'Renamed'"), "1")
        << prompts.All();
    EXPECT_EQ(name->text(), "I1");
    EXPECT_FALSE(form->IsModified());

    // The device's form is another class of the same pane.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    CTagView* device = Form(*frame);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ClassName(), "CDeviceView");
    EXPECT_EQ(qobject_cast<QLineEdit*>(device->Control(CTagView::kNameControl))->text(), "Dev1");
}

TEST_F(FrameTest, WhileTheFocusIsInAFormItsKeysComeBeforeTheMenuBars)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    CTagView* form = Form(*frame);
    ASSERT_NE(form, nullptr);
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    form->Control(CTagView::kNameControl)->setFocus();
    // "D&elay:" and the menu bar's "&Edit" share the key; Alt+F is the form's by no field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), form->Control(1070));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::AltModifier);
    QWidget* menu = QApplication::activePopupWidget();
    ASSERT_NE(menu, nullptr);
    menu->close();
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

std::vector<UINT> Ids(QMenu* menu)
{
    std::vector<UINT> ids;
    for (QAction* action : menu->actions())
        ids.push_back(cfgui::ActionCommandId(action));
    return ids;
}

QAction* ByText(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

TEST_F(FrameTest, TheFormsContextMenuHasItsItemsAndInsertsByRecordTypeUnderTheShownRow)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    CTagView* form = Form(*frame);
    ASSERT_NE(form, nullptr);
    frame->SetActiveView(form);
    std::unique_ptr<QMenu> menu(form->ShowContextMenu(QPoint(), false));
    ASSERT_NE(menu, nullptr);
    using namespace cfgui;
    const std::vector<UINT> expected = {kCmdInsertNew,
                                        kCmdRename,
                                        kCmdMultiply,
                                        kCmdDelete,
                                        0,
                                        kCmdCut,
                                        kCmdCopy,
                                        kCmdPaste,
                                        0,
                                        kCmdViewLargeIcons,
                                        kCmdViewSmallIcons,
                                        kCmdViewList,
                                        kCmdViewDetails,
                                        0,
                                        kCmdDialogView,
                                        kCmdMonitorView};
    EXPECT_EQ(Ids(menu.get()), expected);
    EXPECT_EQ(menu->objectName(), "DialogPopupMenu");

    // "New" lists the device's child record types; choosing Folder inserts one under the device.
    QMenu* insert = menu->actions().front()->menu();
    ASSERT_NE(insert, nullptr);
    QAction* folder = ByText(insert, "&Folder");
    ASSERT_NE(folder, nullptr) << insert->actions().size();
    EXPECT_TRUE(folder->isEnabled());
    EXPECT_NE(ByText(insert, "Data &Item"), nullptr);
    auto* device = dynamic_cast<CTagLevel*>(doc->GetSelectedRow());
    ASSERT_NE(device, nullptr);
    const std::size_t before = device->m_levels.size();
    folder->trigger();
    Settle();
    EXPECT_EQ(device->m_levels.size(), before + 1) << prompts.All();
    EXPECT_EQ(doc->GetSelectedRow()->GetTable()->m_recordType, cfguitest::kFolder);
}

TEST_F(FrameTest, TheFormsContextMenuIsGrayForAProtectedRow)
{
    struct Case
    {
        const char* row;
        bool editable;
    };
    for (const Case& c : {Case{"ReservedRegistersBits", false}, Case{"F1", true}}) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", c.row}).isValid());
        CTagView* form = Form(*frame);
        ASSERT_NE(form, nullptr);
        frame->SetActiveView(form);
        std::unique_ptr<QMenu> menu(form->ShowContextMenu(QPoint(), false));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->actions().front()->isEnabled(), c.editable);
        for (UINT id : {cfgui::kCmdDelete, cfgui::kCmdRename, cfgui::kCmdMultiply, cfgui::kCmdCut})
            EXPECT_EQ(cfgui::FindMenuAction(menu.get(), id)->isEnabled(), c.editable) << id;
        // The view commands have nothing to do with the row.
        EXPECT_TRUE(cfgui::FindMenuAction(menu.get(), cfgui::kCmdDialogView)->isEnabled());
    }
}

class KeyboardTableTest : public FrameTest
{
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        frame->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    }
};

TEST_F(KeyboardTableTest, AnActiveFormPutsItsKeysInForceAndTheMainKeysComeBackAfterIt)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}).isValid());
    CTagView* form = Form(*frame);
    ASSERT_NE(form, nullptr);
    auto* name = qobject_cast<QLineEdit*>(form->Control(CTagView::kNameControl));
    EXPECT_EQ(frame->KeyboardTable(), cfgui::kMenuMain);
    name->setFocus();
    Settle();
    EXPECT_EQ(frame->ActiveView(), form);
    EXPECT_EQ(frame->KeyboardTable(), cfgui::kAccelFormView);

    // Ctrl+R is Rename: the name field with all its text selected.
    name->deselect();
    QTest::keyClick(name, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(name->selectedText(), "I1");
    // Del is the field's own: one character goes, nothing is deleted and nothing asked.
    prompts.messages.clear();
    name->setCursorPosition(0);
    QTest::keyClick(name, Qt::Key_Delete);
    Settle();
    EXPECT_EQ(name->text(), "1");
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
    form->Reset();
    EXPECT_EQ(name->text(), "I1");
    // Ctrl+Del is the Delete command, which asks first (No keeps the row).
    prompts.answers = {IDNO};
    QTest::keyClick(name, Qt::Key_Delete, Qt::ControlModifier);
    Settle();
    EXPECT_FALSE(prompts.messages.empty());
    EXPECT_TRUE(TreeItem("I1").isValid()) << prompts.All();

    // Another view takes the place: the main keys are back, and Del in the tree deletes there.
    frame->GetTreeView()->setFocus();
    Settle();
    EXPECT_EQ(frame->ActiveView(), frame->GetTreeView());
    EXPECT_EQ(frame->KeyboardTable(), cfgui::kMenuMain);
    prompts.messages.clear();
    prompts.answers = {IDNO};
    QTest::keyClick(frame->GetTreeView(), Qt::Key_Delete);
    Settle();
    EXPECT_FALSE(prompts.messages.empty());
}

// A form whose keyboard table is not there.
class FormWithoutTable : public CDataItemView
{
public:
    using CDataItemView::CDataItemView;

protected:
    UINT KeyboardTableId() const override { return 1; }
};

TEST_F(KeyboardTableTest, AFormWhoseTableCannotBeLoadedLeavesTheMainKeysInForce)
{
    cfgui::RegisterFormViewFactory("CDataItemView", [](COPCDocument& document, QWidget* parent) -> QWidget* {
        return new FormWithoutTable(document, parent);
    });
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1", "I1"}).isValid());
    CTagView* form = Form(*frame);
    ASSERT_NE(dynamic_cast<FormWithoutTable*>(form), nullptr);
    frame->SetActiveView(form);
    EXPECT_EQ(frame->KeyboardTable(), cfgui::kMenuMain);
    frame->SetActiveView(frame->GetTreeView());
    EXPECT_EQ(frame->KeyboardTable(), cfgui::kMenuMain);
    EXPECT_FALSE(frame->LoadKeyboardTable(1));
}

} // namespace
