// The record forms, the Multiply dialog and the CSV dialogs, driven offscreen with QTest on real
// configuration databases built from the schema script.
#include "configurator/data/Options.h"
#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/sensor/ui/forms/SensorForms.h"
#include "configurator/ui/forms/DefinitionForms.h"

#include "tests/configurator/data/data_fixture.h"
#include "tests/configurator/forms/forms_fixture.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    // The sanitizer runtime finds this function by its C name and reads a newline-separated list.
    // A leak whose stack passes through libfontconfig.so is dropped from the report; other leaks
    // still fail the run.
    return "leak:libfontconfig.so\n";
}

namespace {

using cfgtest::QueryText;

// Runs a shell command and returns what it wrote to standard output. The exit status is discarded,
// so a command that fails silently looks the same as one that succeeds with no output; the python3
// probe in the CSV test relies on that empty result.
std::string RunCommand(const std::string& command)
{
    // The deleter closes the stream and waits for the child on both ways out. A unique_ptr does
    // not call its deleter on null, so a failed popen reaches the early return without a pclose.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    // fgets stores at most 511 characters and a terminating zero per call, so a longer line
    // arrives in pieces that join up again in the result.
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    return out;
}

// The steps build on one another: the second device goes from Dev2 to dev1_1, back to Dev2, then
// to Dev3 and Dev4, and later checks expect the name the previous step left. Moving a step changes
// what the following ones must see.
TEST_F(FormsTest, TheFormShowsTheSelectedRowAndApplyWritesANameMadeUniqueAmongSiblings)
{
    CTagLevel* space = Root("AddressSpaceRoot");
    CTagItem* dev1 = Add(space, kDevice, "Dev1");
    CTagItem* dev2 = Add(space, kDevice, "Dev2", {{"IPAddress", COleVariant(std::string_view("127.0.0.9"))}});
    auto view = Form("CDeviceView", dev2);
    QLineEdit* name = Edit(*view, CTagView::kNameControl);
    QPushButton* apply = view->Button(CTagView::kApplyButton);
    QPushButton* reset = view->Button(CTagView::kResetButton);
    QPushButton* addNew = view->Button(CTagView::kAddNewButton);
    EXPECT_EQ(name->text(), "Dev2");
    EXPECT_EQ(Edit(*view, 1064)->text(), "127.0.0.9");
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(addNew->isEnabled());

    // Copy acts on the focused field's selection; from a button it is left to the rows.
    name->setFocus();
    name->selectAll();
    // The answer has three states: true or false when the form handles the command itself, and no
    // value when it passes the command on, as it does below once a button has the focus.
    EXPECT_EQ(view->IsEditCommandEnabled(57634), std::optional<bool>(true));
    EXPECT_TRUE(view->OnEditCommand(57634));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Dev2");
    addNew->setFocus();
    EXPECT_FALSE(view->OnEditCommand(57634));
    EXPECT_FALSE(view->IsEditCommandEnabled(57634).has_value());

    // Another row of the same table reuses the form; loading never marks it modified.
    doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, dev1->GetObjectId());
    EXPECT_EQ(name->text(), "Dev1");
    EXPECT_FALSE(view->IsModified());
    doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, dev2->GetObjectId());

    // Retyping the same address changes nothing; one keystroke in the name does.
    QLineEdit* address = Edit(*view, 1064);
    address->setFocus();
    // Removing the last character leaves "127.0.0.", which differs from the stored address, so the
    // form counts as modified until Reset puts the text back.
    address->end(false);
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_TRUE(view->IsModified());
    Click(reset);
    address->end(false);
    address->cursorBackward(true);
    QTest::keyClicks(address, "9");
    EXPECT_FALSE(view->IsModified());
    QTest::keyClicks(name, "x");
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_TRUE(reset->isEnabled());
    EXPECT_FALSE(addNew->isEnabled());
    Click(reset);
    EXPECT_EQ(name->text(), "Dev2");
    EXPECT_FALSE(apply->isEnabled());

    // The name of a sibling gets the suffix when it is written.
    Type(name, "dev1");
    Click(apply);
    // The comparison ignores case: "dev1" clashes with the sibling "Dev1" and is stored as
    // "dev1_1", keeping the typed lower case. The inner SELECT fixes the order by ID before the
    // names are joined.
    EXPECT_EQ(Query("SELECT group_concat(Name, ',') FROM (SELECT Name FROM Devices ORDER BY ID)"), "Dev1,dev1_1")
        << prompts.All();
    EXPECT_EQ(name->text(), "dev1_1");
    // "Dev2" is free again because its former holder is this very row, now named dev1_1.
    Type(name, "Dev2");
    Click(apply);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(addNew->isEnabled());

    // A write from elsewhere reloads an unedited form silently; with edits the user is asked, and
    // No keeps them.
    auto writeElsewhere = [&](const char* newName) {
        // The recorder is passed as the view that edits and saves, so the write does not come from
        // the form under test.
        CRecordingViews elsewhere;
        // The edit is begun only for a row nobody is editing yet. On the second call the form
        // already holds the unapplied text "Mine", and its edit may be open on the same row.
        if (dev2->GetEditState() == kEditStateUnchanged) {
            // A failed ASSERT returns from the lambda alone, not from the test, and it compiles
            // here because the lambda returns nothing.
            ASSERT_TRUE(doc.BeginEditItem(dev2, &elsewhere));
        }
        doc.SetItemValueByName(dev2, "Name", COleVariant(std::string_view(newName)));
        ASSERT_TRUE(doc.SaveItem(dev2, &elsewhere, FALSE)) << doc.GetLastErrorText();
    };
    writeElsewhere("Dev3");
    EXPECT_EQ(name->text(), "Dev3");
    Type(name, "Mine");
    prompts.messages.clear();
    // The scripted No answers the question the coming write raises. The messages are cleared first
    // so that the text found afterwards belongs to this write.
    prompts.answers = {IDNO};
    writeElsewhere("Dev4");
    EXPECT_NE(prompts.All().find("changed outside of dialog view"), std::string::npos) << prompts.All();
    EXPECT_EQ(name->text(), "Mine");
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(dev2->GetEditState(), kEditStateModified);
    // Escape discards the edits like Reset. The name falls back to what is stored now, Dev4 from
    // the outside write, and not to Dev3, which the form showed when typing began.
    QTest::keyClick(name, Qt::Key_Escape);
    EXPECT_EQ(name->text(), "Dev4");
    EXPECT_FALSE(apply->isEnabled());

    // Add New shows a new row of the same kind; Reset takes it away again.
    const std::string devices = Query("SELECT count(*) FROM Devices");
    Click(addNew);
    ASSERT_NE(view->ObjectId(), dev2->GetObjectId());
    EXPECT_EQ(doc.FindObject(view->ObjectId())->GetEditState(), kEditStateNew);
    EXPECT_TRUE(apply->isEnabled());
    // The id is kept rather than a pointer, because Reset removes the new row and a pointer to it
    // could no longer be used. Looking the id up afterwards must give null.
    const DWORD created = view->ObjectId();
    Click(reset);
    EXPECT_EQ(doc.FindObject(created), nullptr);
    EXPECT_EQ(Query("SELECT count(*) FROM Devices"), devices);
}

// A database opened read-only: the document says so.
class ReadOnlyDoc : public CTarnwickDoc
{
public:
    // A switch rather than a constant, so the test can first save its rows through a writable
    // document and then turn the same document read-only.
    BOOL IsReadOnly() override { return readOnly ? TRUE : CTarnwickDoc::IsReadOnly(); }
    bool readOnly = false;
};

// Uses plain TEST and repeats the set-up by hand, since the document member of FormsTest has a
// fixed class and this test needs ReadOnlyDoc.
TEST(ReadOnlyFormsTest, EveryChangeGoesBackAndTheMessageShowsOncePerRow)
{
    cfguitest::App();
    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    ReadOnlyDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
    CTagLevel* conversions = nullptr;
    for (CTagLevel* level : doc.GetRootLevel()->m_levels)
        if (level->GetTable()->m_tableName == "ConversionsRoot")
            conversions = level;
    ASSERT_NE(conversions, nullptr);
    std::vector<CTagItem*> rows;
    for (const char* name : {"A", "B"}) {
        CTagItem* row = doc.InsertNewItem(conversions, kConversion);
        ASSERT_NE(row, nullptr);
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        ASSERT_TRUE(doc.SaveItem(row, nullptr, FALSE));
        rows.push_back(row);
    }
    // The flag goes up after both rows are saved and before the form exists, so the form meets a
    // read-only document from its first load.
    doc.readOnly = true;
    // Declared after the document, the form is destroyed before it. The same order holds in the
    // fixture tests, where the form is a local and the document a member.
    CConversionView view(doc);
    view.show();
    doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, rows[0]->GetObjectId());
    auto* name = qobject_cast<QLineEdit*>(view.Control(CTagView::kNameControl));
    // Add New is checked too: on a writable document it is enabled while a form has no edits, so
    // here its state comes from the read-only mode.
    for (int id : {CTagView::kApplyButton, CTagView::kResetButton, CTagView::kAddNewButton})
        EXPECT_FALSE(view.Button(id)->isEnabled()) << id;
    const std::string readOnly = "Configuration database is connected in READ ONLY mode.\n";
    // Two separate keystrokes on one row: both are taken back to "A", but the message list must
    // still hold a single line after the second. Selecting row B then allows the message once
    // more, which gives the two lines at the end.
    for (const char* key : {"x", "y"}) {
        QTest::keyClicks(name, key);
        EXPECT_EQ(name->text(), "A");
        EXPECT_FALSE(view.IsModified());
    }
    EXPECT_EQ(prompts.All(), readOnly);
    doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, rows[1]->GetObjectId());
    QTest::keyClicks(name, "z");
    EXPECT_EQ(name->text(), "B");
    EXPECT_EQ(prompts.All(), readOnly + readOnly);
}

TEST_F(FormsTest, ARangeErrorBlocksApplyOnTheFieldWhileFieldsThatDoNotApplyKeepTheirValues)
{
    CTagLevel* space = Root("AddressSpaceRoot");
    // Add returns the row as a CTagItem, while children can be added only under a CTagLevel; the
    // cast gives the device in the form a parent needs.
    auto* dev = dynamic_cast<CTagLevel*>(Add(space, kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    // Joining the columns into one string lets a single comparison show that none of them was
    // written.
    const std::string sql = "SELECT Name || '|' || Address || '|' || TCPPort || '|' || SuspendPeriod FROM Devices";
    const std::string before = Query(sql);
    auto view = Form("CDeviceView", dev);
    struct Case
    {
        int control;
        const char* text;
        const char* message;
    };
    // 0 and 248 lie one step outside the two ends of 1 to 247. "x1" is not a number at all, and -1
    // is a number refused for its sign, with a message of its own.
    const Case cases[] = {
        {1066, "0", "Please enter an integer between 1 and 247."},
        {1066, "248", "Please enter an integer between 1 and 247."},
        {1069, "x1", "Please enter an integer."},
        {1068, "-1", "Please enter a positive integer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A valid new name goes in beside the bad value. The unchanged query result then proves
        // that one failing field holds back the whole row, not just its own column.
        Type(Edit(*view, CTagView::kNameControl), "Renamed");
        Type(Edit(*view, c.control), c.text);
        prompts.messages.clear();
        EXPECT_FALSE(view->ApplyChanges());
        EXPECT_EQ(prompts.All(), std::string(c.message) + "\n");
        EXPECT_EQ(view->FailedControl(), c.control);
        EXPECT_TRUE(view->IsModified());
        EXPECT_EQ(Query(sql), before);
        // Puts the stored values back so that the next case starts with one bad field; otherwise
        // the earlier error could be the one reported.
        view->Reset();
    }

    // A folder's loop number is never shown: a stored value out of its range does not block.
    CTagItem* folder =
        Add(dev, kFolder, "F1", {{"LoopNumber", COleVariant(LONG{99})}, {"LoopType", COleVariant(LONG{7})}});
    auto folders = Form("CFolder1View", folder);
    Type(Edit(*folders, CTagView::kNameControl), "F2");
    EXPECT_TRUE(folders->ApplyChanges()) << prompts.All();
    // The pattern keeps out other folders of the device, since saving a device can bring rows of
    // its own. 99 and 7 come back untouched although the name was rewritten.
    EXPECT_EQ(Query("SELECT Name || '|' || LoopNumber || '|' || LoopType FROM Folders1 WHERE Name LIKE 'F%'"),
              "F2|99|7");

    // Nor does a data length the chosen type disables.
    CTagItem* item = Add(dev, kDataItem, "Real",
                         {{"ModbusType", COleVariant(LONG{10})},
                          {"LocationType", COleVariant(LONG{4})},
                          {"DataLength", COleVariant(LONG{0})}});
    auto items = Form("CDataItemView", item);
    // The stored length 0 is outside the range 1 to 254 checked further down, yet Apply succeeds
    // here because a disabled field is skipped by the range check.
    EXPECT_FALSE(items->Control(1040)->isEnabled());
    Type(Edit(*items, CTagView::kNameControl), "Real2");
    EXPECT_TRUE(items->ApplyChanges()) << prompts.All();
    EXPECT_EQ(Query("SELECT count(*) FROM DataItems1 WHERE Name = 'Real2'"), "1");
    // The same field checks its range once it applies.
    Click(items->Control(1039)); // STRING
    EXPECT_TRUE(items->Control(1040)->isEnabled());
    // 255 is one above the upper limit, so the refusal shows that the check came into force
    // together with the field.
    Type(Edit(*items, 1040), "255");
    prompts.messages.clear();
    EXPECT_FALSE(items->ApplyChanges());
    EXPECT_EQ(prompts.All(), "Please enter an integer between 1 and 254.\n");
    EXPECT_EQ(items->FailedControl(), 1040);
}

TEST_F(FormsTest, DefinitionFormsShowDisplayValuesAndWriteStoredOnes)
{
    CTagItem* alarm = Add(
        Root("AlarmDefinitionsRoot"), kDigitalAlarm, "Door",
        {{"AlarmValue", COleVariant(LONG{1})}, {"UpdateRate", COleVariant(1.5)}, {"Enable", COleVariant::Bool(true)}});
    ASSERT_NE(alarm, nullptr);
    auto view = Form("CDigitalAlarmView", alarm);
    auto* value = qobject_cast<QComboBox*>(view->Control(1125));
    EXPECT_EQ(value->currentText(), "True (1)");
    // The stored rate is shown multiplied by 1000: 1.5 becomes 1500, and the 250 typed below is
    // written as 0.25. The limits 50 and 100000000 apply to the shown number, which is why 49 is
    // refused.
    EXPECT_EQ(Edit(*view, 1116)->text(), "1500");
    // The refused Apply that follows leaves this choice in the form, so the later successful one
    // writes both columns together and the query gives 0 and 0.25.
    Choose(value, "False (0)");
    Type(Edit(*view, 1116), "49");
    EXPECT_FALSE(view->ApplyChanges());
    EXPECT_EQ(view->LastMessage(), "Please enter an integer between 50 and 100000000.");
    Type(Edit(*view, 1116), "250");
    EXPECT_TRUE(view->ApplyChanges()) << prompts.All();
    EXPECT_EQ(Query("SELECT AlarmValue || '|' || UpdateRate FROM DigitalAlarmDefinitions"), "0|0.25");
    // Unchecking Enable disables the alarm's fields.
    Click(view->Control(1128));
    EXPECT_FALSE(view->Control(1126)->isEnabled());

    CTagItem* signal = Add(Root("SimulationSignalsRoot"), kSignal, "Wave",
                           {{"Period", COleVariant(2.5)}, {"Type", COleVariant(LONG{4})}});
    auto signalForm = Form("CSignalView", signal);
    // The same scaling holds for the period: 2.5 is shown as 2500, and 500 is stored as 0.5.
    EXPECT_EQ(Edit(*signalForm, 1065)->text(), "2500");
    EXPECT_TRUE(Edit(*signalForm, 1066)->isEnabled());
    Type(Edit(*signalForm, 1065), "500");
    EXPECT_TRUE(signalForm->ApplyChanges()) << prompts.All();
    EXPECT_EQ(Query("SELECT Period FROM SimulationSignals"), "0.5");
    Click(signalForm->Control(1056)); // Random
    // The choice of signal decides which fields apply. 1066 was enabled for the stored type a
    // moment ago and must be disabled now, while 1063 and 1064 stay in use.
    for (int id : {1065, 1066, 1067, 1068})
        EXPECT_FALSE(signalForm->Control(id)->isEnabled()) << id;
    for (int id : {1063, 1064})
        EXPECT_TRUE(signalForm->Control(id)->isEnabled()) << id;

    CTagItem* conv = Add(Root("ConversionsRoot"), kConversion, "Scale");
    auto conversions = Form("CConversionView", conv);
    Click(conversions->Control(1081));
    // Equal limits are enough to fail, as the >= in the message says; 0 and 100 pass. The query
    // shows "0.0|100.0" because SQLite prints real numbers with a decimal point.
    Type(Edit(*conversions, 1084), "5");
    Type(Edit(*conversions, 1085), "5");
    EXPECT_FALSE(conversions->ApplyChanges());
    EXPECT_EQ(conversions->LastMessage(), "Low EU >= High EU");
    Type(Edit(*conversions, 1084), "0");
    Type(Edit(*conversions, 1085), "100");
    EXPECT_TRUE(conversions->ApplyChanges()) << prompts.All();
    EXPECT_EQ(Query("SELECT LowEU || '|' || HighEU FROM Conversions"), "0.0|100.0");
    Click(conversions->Control(1076)); // Clamp on EU
    EXPECT_FALSE(conversions->Control(1088)->isEnabled());
    EXPECT_FALSE(conversions->Control(1075)->isEnabled());
}

TEST_F(FormsTest, DataItemRulesFollowLocationAndTypeAndReferencesAreChosenByItemPath)
{
    CTagItem* conv = Add(Root("ConversionsRoot"), kConversion, "Scale");
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    CTagItem* item =
        Add(dev, kDataItem, "Bit", {{"LocationType", COleVariant(LONG{0})}, {"ModbusType", COleVariant(LONG{1})}});
    auto view = Form("CDataItemView", item);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(view->Control(1033))->isChecked());
    // At location 0 the form leaves the checked type 1033 and disables the others listed here; the
    // click on another location below brings some of them back.
    for (int id : {1034, 1035, 1036, 1037, 1038, 1039, 1064})
        EXPECT_FALSE(view->Control(id)->isEnabled()) << id;

    Click(view->Control(1031)); // Holding register
    EXPECT_TRUE(view->Control(1039)->isEnabled());
    EXPECT_TRUE(view->Control(1064)->isEnabled()); // BOOL in a register can be a bit field
    Click(view->Control(1039));                    // STRING
    // The typed length outlives a change of type: 12 for STRING, then a fixed 2 in a disabled
    // field for INT, then 12 again on returning to STRING. Without that memory a passing click on
    // another type would lose the user's number.
    Type(Edit(*view, 1040), "12");
    Click(view->Control(1034)); // INT
    EXPECT_EQ(Edit(*view, 1040)->text(), "2");
    EXPECT_FALSE(view->Control(1040)->isEnabled());
    EXPECT_FALSE(view->Control(1064)->isEnabled());
    Click(view->Control(1039));
    EXPECT_EQ(Edit(*view, 1040)->text(), "12");
    EXPECT_FALSE(view->Control(1041)->isEnabled()); // a STRING raises no alarms
    Click(view->Control(1034));

    auto* conversion = qobject_cast<QComboBox*>(view->Control(1044));
    EXPECT_EQ(conversion->currentText(), "<Not Assigned>");
    Click(view->Control(1043)); // Use Conversion
    EXPECT_TRUE(conversion->isEnabled());
    Choose(conversion, "Scale");
    ASSERT_TRUE(view->ApplyChanges()) << prompts.All();
    // The four parts are location 4, type 3, length 2 and the id of the conversion row. The combo
    // box shows the name "Scale", but the reference is stored by id.
    EXPECT_EQ(
        Query("SELECT LocationType || '|' || ModbusType || '|' || DataLength || '|' || Conversion FROM DataItems1 "
              "WHERE Name = 'Bit'"),
        "4|3|2|" + std::to_string(doc.GetItemID(conv)));
    EXPECT_EQ(conversion->currentText(), "Scale");
    Choose(conversion, "<Not Assigned>");
    ASSERT_TRUE(view->ApplyChanges());
    // Choosing "<Not Assigned>" stores NULL, not 0 or an empty text; ifnull turns it into a word
    // the comparison can see.
    EXPECT_EQ(Query("SELECT ifnull(Conversion, 'null') FROM DataItems1 WHERE Name = 'Bit'"), "null");

    // The additional properties come back from their dialog and are written with Apply.
    static_cast<CDataItemView&>(*view).EditAdditionalProperties([](QDialog& d) {
        auto& ap = static_cast<CDataItemAP&>(d);
        ap.InitDialog();
        // 51 characters is one over the limit. The first accept therefore leaves a message and no
        // result, and the same dialog is corrected and accepted later.
        ap.Edit(1037)->setText(QString(51, 'x'));
        ap.accept();
        EXPECT_EQ(ap.LastMessage(), "Please enter no more than 50 characters.");
        ap.Edit(1037)->setText("degC");
        // A browse button puts the chosen file's full path into its field.
        ap.chooseFile = [](const std::string& filter) {
            return filter.find("*.avi") != std::string::npos ? std::string("/media/clips/door.avi") : std::string();
        };
        QTest::mouseClick(ap.findChild<QPushButton*>("c1046"), Qt::LeftButton);
        EXPECT_EQ(ap.Edit(1040)->text(), "/media/clips/door.avi");
        ap.accept();
        return ap.result();
    });
    // Accepting the dialog only marks the form as modified; the columns are written by the
    // ApplyChanges that follows.
    EXPECT_TRUE(view->IsModified());
    ASSERT_TRUE(view->ApplyChanges());
    EXPECT_EQ(Query("SELECT EUUnits || '|' || AVIFile FROM DataItems1 WHERE Name = 'Bit'"),
              "degC|/media/clips/door.avi");
}

TEST_F(FormsTest, RowsANewDeviceGetsKeepTheirNamesAndAddressingButNotTheirAlarms)
{
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    CTagItem* fixedItem = nullptr;
    CTagItem* fixedFolder = nullptr;
    // A std::function held by reference lets the lambda call itself. It goes through the whole
    // subtree, and the null checks keep the first match of each kind.
    std::function<void(CTagLevel*)> walk = [&](CTagLevel* level) {
        // Children are loaded before the lists are read, because a level that has not been loaded
        // yet may show none.
        doc.SafeLoadChildren(level);
        for (CTagLevel* child : level->m_levels) {
            if (fixedFolder == nullptr && child->GetTable()->m_recordType == kFolder && doc.IsNoConfig(child))
                fixedFolder = child;
            walk(child);
        }
        for (CTagItem* item : level->m_items)
            if (fixedItem == nullptr && item->GetTable()->m_recordType == kDataItem && doc.IsNoConfig(item))
                fixedItem = item;
    };
    walk(dev);
    ASSERT_NE(fixedItem, nullptr);
    auto items = Form("CDataItemView", fixedItem);
    EXPECT_TRUE(Edit(*items, CTagView::kNameControl)->isReadOnly());
    for (int id : {1083, 1061, 1014, 1033, 1043})
        EXPECT_FALSE(items->Control(id)->isEnabled()) << id;
    EXPECT_TRUE(items->findChild<QPushButton*>("c1045")->isEnabled());
    ASSERT_NE(fixedFolder, nullptr);
    auto folders = Form("CFolder1View", fixedFolder);
    EXPECT_FALSE(folders->Control(CTagView::kNameControl)->isEnabled());
}

TEST_F(FormsTest, TheMultiplyDialogDrivesMultiplyAndChecksEveryAddressFirst)
{
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    CTagItem* item = Add(dev, kDataItem, "Tag", {{"StartingAddress", COleVariant(LONG{100})}});
    // Builds the callback that plays the user in the dialog. It captures two pointers, so the
    // texts must outlive it; the string literals passed here do.
    auto fill = [](const char* count, const char* step) {
        return [count, step](QDialog& d) {
            auto& dialog = static_cast<CMultiplyDlg&>(d);
            // Shown explicitly because the visibility test after the click on OK tells a refused
            // dialog from an accepted one, and a dialog that was never shown would look accepted.
            dialog.show();
            // A data item has no subtree to copy.
            EXPECT_FALSE(dialog.SubtreeBox()->isVisible());
            dialog.Edit(1021)->setText("T");
            dialog.Edit(1023)->setText("2");
            dialog.Edit(1024)->setText(count);
            if (QLineEdit* increment = dialog.Edit(1053))
                increment->setText(step);
            QTest::mouseClick(dialog.findChild<QPushButton*>("c1"), Qt::LeftButton);
            if (dialog.isVisible())
                dialog.reject(); // a check kept it open
            return dialog.result();
        };
    };
    std::unique_ptr<CMultiplyDlg> dialog = CreateMultiplyDialog(item);
    ASSERT_NE(dynamic_cast<CDataItemMultiplyDlg*>(dialog.get()), nullptr);
    ASSERT_TRUE(RunMultiplyCommand(doc, item, *dialog, fill("3", "10"))) << prompts.All();
    // Tag matches the pattern too and heads the list. The copies start at 101, the address after
    // Tag's 100, and go up by the step of 10 to 111 and 121.
    EXPECT_EQ(Query("SELECT group_concat(Name || ':' || StartingAddress, ',') FROM (SELECT * FROM DataItems1 "
                    "WHERE Name LIKE 'T%' ORDER BY ID)"),
              "Tag:100,T01:101,T02:111,T03:121"); // the first free address after Tag's own
    const std::string rows = Query("SELECT count(*) FROM DataItems1");

    // A number of items of 0 keeps the dialog open and multiplies nothing.
    prompts.messages.clear();
    dialog = CreateMultiplyDialog(item);
    EXPECT_FALSE(RunMultiplyCommand(doc, item, *dialog, fill("0", "1")));
    EXPECT_EQ(prompts.All(), "Please enter an integer between 1 and 100000.\n");

    // Every copy's address must fit: nothing is written when the last would not.
    ASSERT_TRUE(doc.BeginEditItem(item));
    // From 65530 with a step of 5 the copies would get 65531, 65536 and 65541. The message names
    // the last one, and the row count must equal the earlier one, so no partial set is left
    // behind.
    doc.SetItemValueByName(item, "StartingAddress", COleVariant(LONG{65530}));
    ASSERT_TRUE(doc.SaveItem(item, nullptr, FALSE));
    prompts.messages.clear();
    dialog = CreateMultiplyDialog(item);
    EXPECT_FALSE(RunMultiplyCommand(doc, item, *dialog, fill("3", "5")));
    EXPECT_NE(prompts.All().find("65541"), std::string::npos) << prompts.All();
    EXPECT_EQ(Query("SELECT count(*) FROM DataItems1"), rows);

    // The numbers confirmed with OK are offered again; a folder has no address fields.
    CTagItem* folder = Add(dev, kFolder, "Fold");
    dialog = CreateMultiplyDialog(folder);
    EXPECT_EQ(dialog->Edit(1052), nullptr);
    // The dialog is prepared and initialized by hand, without being run, to read its starting
    // values. The count offered is 3 from the confirmed run, not the 0 that was refused.
    dialog->Prepare(doc, folder);
    dialog->InitDialog();
    EXPECT_EQ(dialog->Edit(1024)->text(), "3");
    EXPECT_TRUE(dialog->SubtreeBox()->isChecked());
    // Tests isHidden and not isVisible, because children of a dialog that was never shown do not
    // count as visible even when nothing hides them.
    EXPECT_FALSE(dialog->SubtreeBox()->isHidden());
}

TEST_F(FormsTest, TheCsvDialogsDriveExportAndImportAndShowTheResults)
{
    Add(Root("ConversionsRoot"), kConversion, "Scale");
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    Add(dev, kDataItem, "Temp");
    Add(dev, kDataItem, "Level");
    const std::string file = (db.Dir() / "conv.csv").string();

    // Export: the file name from the dialog; the options go back to their section only on OK.
    GetCSVOptions().DelimiterType = 1;
    // Export of Conversions through its command id (32797, the "ports", does nothing).
    EXPECT_FALSE(RunCsvCommand(doc, 32797));
    EXPECT_TRUE(IsCsvCommandEnabled(doc, 32794));
    const bool exported = RunCsvCommand(doc, 32794, nullptr, [&](QDialog& d) {
        auto& dialog = static_cast<COPCCsvFileDialog&>(d);
        dialog.FileEdit()->setText(QString::fromStdString(file));
        QTest::mouseClick(dialog.findChild<QPushButton*>("c1"), Qt::LeftButton);
        return dialog.result();
    });
    EXPECT_TRUE(exported);
    EXPECT_NE(prompts.All().find("1 item(s) have been exported"), std::string::npos) << prompts.All();

    // The import dialog's checks keep it open.
    struct Check
    {
        const char* what;
        std::function<void(COPCCsvFileDialog&)> set;
        const char* message;
        // 0 means that no control is expected to take the focus.
        int focus;
    };
    const Check checks[] = {
        {"nothing to do",
         [](COPCCsvFileDialog& d) {
             qobject_cast<QCheckBox*>(d.Control(1184))->setChecked(false);
             qobject_cast<QCheckBox*>(d.Control(1173))->setChecked(false);
         },
         "None of the checkboxes", 0},
        {"no delimiter", [](COPCCsvFileDialog& d) { qobject_cast<QRadioButton*>(d.Control(1182))->setChecked(true); },
         "No delimiter specified", 1183},
        {"error file in a missing folder",
         [&](COPCCsvFileDialog& d) {
             qobject_cast<QCheckBox*>(d.Control(1171))->setChecked(true);
             qobject_cast<QLineEdit*>(d.Control(1179))
                 ->setText(QString::fromStdString((db.Dir() / "no" / "e.csv").string()));
         },
         "Can't create or open error log file", 1179},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        prompts.messages.clear();
        // A new dialog for each check, so the boxes changed by one case do not carry over into the
        // next.
        COPCCsvFileDialog dialog(true);
        std::string name = file;
        const int before = GetCSVOptions().DelimiterType;
        EXPECT_FALSE(dialog.RunDialog(
            name,
            [&](QDialog&) {
                c.set(dialog);
                dialog.show();
                // Calls the OK handler directly: false means the dialog stays open, and the reject
                // below then ends the run as cancelled.
                EXPECT_FALSE(dialog.OnFileNameOK());
                if (c.focus != 0) {
                    // A widget has the focus only in an active window, which an offscreen platform
                    // may not grant, so an inactive dialog is accepted as well.
                    EXPECT_TRUE(dialog.Control(c.focus)->hasFocus() || !dialog.isActiveWindow());
                }
                dialog.reject();
                return dialog.result();
            },
            false, true));
        EXPECT_NE(dialog.LastMessage().find(c.message), std::string::npos) << dialog.LastMessage();
        // The "no delimiter" case changes the delimiter choice in its dialog; because the dialog
        // is cancelled, the shared option must still hold the old value.
        EXPECT_EQ(GetCSVOptions().DelimiterType, before);
    }
    // A valid new error file name leaves no file behind after the check.
    {
        COPCCsvFileDialog dialog(true);
        std::string name = file;
        const auto errorFile = db.Dir() / "invalid.csv";
        EXPECT_TRUE(dialog.RunDialog(
            name,
            [&](QDialog&) {
                qobject_cast<QCheckBox*>(dialog.Control(1171))->setChecked(true);
                qobject_cast<QLineEdit*>(dialog.Control(1179))->setText(QString::fromStdString(errorFile.string()));
                dialog.accept();
                return dialog.result();
            },
            false, true));
        EXPECT_FALSE(std::filesystem::exists(errorFile));
        // OK has copied the ticked error file box into the shared options. Clearing it keeps the
        // import below from starting with an error file.
        GetCSVOptions().InsertInvalidRecords = 0;
    }

    // Importing what exists without updating rejects every record; the summary and the details
    // of the rejected records show it, and the details save as a results file.
    const auto resultsFile = db.Dir() / "results.csv";
    // -1 and "unset" are values the callbacks cannot produce, so a callback that never ran shows
    // up in the checks at the end.
    int detailRows = -1;
    std::string errorsEnabled = "unset";
    const bool imported = RunCsvImportCommand(
        doc, kConversion, nullptr,
        [&](QDialog& d) {
            auto& dialog = static_cast<COPCCsvFileDialog&>(d);
            dialog.FileEdit()->setText(QString::fromStdString(file));
            // One box stays on, since with both off the dialog refuses OK. With 1173 off, the
            // record for the existing "Scale" is rejected rather than updated.
            qobject_cast<QCheckBox*>(dialog.Control(1184))->setChecked(true);
            qobject_cast<QCheckBox*>(dialog.Control(1173))->setChecked(false);
            dialog.accept();
            return dialog.result();
        },
        [&](QDialog& d) {
            auto& info = static_cast<CCsvImportInfoDlg&>(d);
            EXPECT_EQ(qobject_cast<QLineEdit*>(info.Control(1186))->text(), "1");
            EXPECT_EQ(qobject_cast<QLineEdit*>(info.Control(1189))->text(), "1");
            errorsEnabled = info.Control(1197)->isEnabled() || info.Control(1202)->isEnabled() ? "yes" : "no";
            // The handler is installed before the click on 1195, which opens the details through
            // it.
            info.runDetails = [&](QDialog& dd) {
                auto& details = static_cast<CCsvImportInfoDetailsDlg&>(dd);
                detailRows = details.List()->rowCount();
                EXPECT_EQ(details.List()->item(0, 3)->text(), "Rejected - Item already exists");
                EXPECT_EQ(details.SaveResults(resultsFile.string()), 1);
                return 1;
            };
            info.show();
            QTest::mouseClick(info.Control(1195), Qt::LeftButton);
            return 1;
        });
    EXPECT_TRUE(imported);
    EXPECT_EQ(detailRows, 1);
    EXPECT_EQ(errorsEnabled, "no");
    // Without python3 on the machine this last check is skipped and the test still passes.
    if (!RunCommand("command -v python3").empty()) {
        // A separate CSV reader confirms the saved file: column 3 of the heading, with its
        // trailing space, then the name and outcome of the first record. The path stands in single
        // quotes for the shell, so it may contain spaces but no single quote.
        EXPECT_EQ(RunCommand("python3 -c \"import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=''))); "
                             "print(r[0][3] + '|' + r[1][2] + '|' + r[1][3])\" '" +
                             resultsFile.string() + "'"),
                  "Action |Scale|Rejected - Item already exists\n");
    }
}

} // namespace
