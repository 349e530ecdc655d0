// What the record forms show and store where the form's idea of a value could differ from the
// document's or the server's: units, enumerated texts, addresses, and fields a rule disables.
#include "tests/configurator/forms/forms_fixture.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>

#include <set>

namespace {

using cfguitest::kDataItem;
using cfguitest::kDevice;
constexpr int kLimitAlarm = 40501;
constexpr int kDeviceParameters = 207;

class FormValuesTest : public FormsTest
{};

// Finds the label through its buddy link, the same link that lets a mnemonic move the focus. The
// id must belong to a control of the form: a null control would equal the buddy of a label that
// has none. Returns null when no label points at the control.
QLabel* LabelOf(CTagView& view, int control)
{
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->buddy() == view.Control(control))
            return label;
    return nullptr;
}

TEST_F(FormValuesTest, ANewAlarmDefinitionUpdatesOncePerSecond)
{
    const std::pair<int, const char*> kinds[] = {{kLimitAlarm, "CLimitAlarmView"},
                                                 {kDigitalAlarm, "CDigitalAlarmView"}};
    for (const auto& [type, className] : kinds) {
        SCOPED_TRACE(className);
        // The row is inserted without any values, so what the form shows below are its defaults.
        CTagItem* row = doc.InsertNewItem(Root("AlarmDefinitionsRoot"), type);
        ASSERT_NE(row, nullptr);
        auto view = Form(className, row);
        // The form shows this rate in milliseconds while the database holds seconds: 1000 here is
        // stored as 1.0 below.
        EXPECT_EQ(Edit(*view, 1116)->text(), "1000");
        Type(Edit(*view, CTagView::kNameControl), className);
        ASSERT_TRUE(view->ApplyChanges()) << prompts.All();
    }
    // Each table holds just the one row applied above. A missing row would make the whole joined
    // text null, so this also proves that both were saved.
    EXPECT_EQ(Query("SELECT (SELECT UpdateRate FROM LimitAlarmDefinitions) || '|' || "
                    "(SELECT UpdateRate FROM DigitalAlarmDefinitions)"),
              "1.0|1.0");
}

TEST_F(FormValuesTest, TheReturnToNormalMessageLooksEditableOnlyWhenItAppliesAndIsKeptWhenItNoLongerDoes)
{
    CTagItem* row = doc.InsertNewItem(Root("AlarmDefinitionsRoot"), kLimitAlarm);
    ASSERT_NE(row, nullptr);
    auto view = Form("CLimitAlarmView", row);
    QLineEdit* message = Edit(*view, 1130);
    QLabel* label = LabelOf(*view, 1130);
    ASSERT_NE(label, nullptr);
    // In Qt, disabling a field leaves its buddy label as it was, so the label is checked on its
    // own.
    EXPECT_FALSE(message->isEnabled());
    EXPECT_FALSE(label->isEnabled());

    Click(view->Control(1095)); // HiHi
    Click(view->Control(1129)); // Return to normal
    EXPECT_TRUE(message->isEnabled());
    EXPECT_TRUE(label->isEnabled());
    Type(Edit(*view, CTagView::kNameControl), "Level");
    Type(message, "Back to normal");
    // The second click takes HiHi back while Return to normal stays chosen, so the message no
    // longer applies although it has been typed.
    Click(view->Control(1095));
    EXPECT_FALSE(label->isEnabled());
    ASSERT_TRUE(view->ApplyChanges()) << prompts.All();
    // Apply must store the text of the disabled field too, not blank it or skip it.
    EXPECT_EQ(Query("SELECT ReturnToNormalMessageBody FROM LimitAlarmDefinitions"), "Back to normal");
    EXPECT_EQ(message->text(), "Back to normal");
}

TEST_F(FormValuesTest, TheDataItemFormNamesLocationsAsTheListDoesAndNoTwoLabelsReadAlike)
{
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    std::unique_ptr<CTagView> view;
    for (LONG location : {0, 1, 3, 4}) {
        SCOPED_TRACE(location);
        CTagItem* item =
            Add(dev, kDataItem, "Tag" + std::to_string(location), {{"LocationType", COleVariant(location)}});
        ASSERT_NE(item, nullptr);
        // The list's text of the stored value.
        const COleVariant listed = doc.GetItemValue(item, item->GetColumnIndex("LocationType"), FALSE);
        // The row was given a LONG. A string here means the document has turned the number into
        // its text, which the radio button's caption must match.
        ASSERT_EQ(listed.vt, VT_BSTR);
        // Later rounds reuse the open form, so the update has to bring it to the new row: after
        // location 0 the checked button must move from 1014 to 1029.
        if (view)
            doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, item->GetObjectId());
        else
            view = Form("CDataItemView", item);
        auto* chosen = qobject_cast<QRadioButton*>(view->Control(location == 0   ? 1014
                                                                 : location == 1 ? 1029
                                                                 : location == 3 ? 1030
                                                                                 : 1031));
        ASSERT_NE(chosen, nullptr);
        EXPECT_TRUE(chosen->isChecked());
        EXPECT_EQ(chosen->text().toStdString(), listed.GetText());
    }
    std::set<QString> texts;
    for (QLabel* label : view->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            // The ampersand is dropped from a copy of the text, so "&Name" and "Name" count as the
            // same label. The insert fails on a duplicate.
            EXPECT_TRUE(texts.insert(label->text().remove('&')).second) << label->text().toStdString();
        }
    }
}

TEST_F(FormValuesTest, TheDeviceTakesOnlyAnAddressTheServerCanUse)
{
    auto* dev =
        Add(Root("AddressSpaceRoot"), kDevice, "Dev", {{"IPAddress", COleVariant(std::string_view("10.0.0.1"))}});
    ASSERT_NE(dev, nullptr);
    auto view = Form("CDeviceView", dev);
    // In turn: a part above 255, a host name, too few parts, too many parts, a trailing space and
    // an empty text.
    for (const char* bad : {"192.168.1.300", "plc-line-1", "10.0.0", "10.0.0.1.2", "10.0.0.1 ", ""}) {
        SCOPED_TRACE(bad);
        QLineEdit* address = Edit(*view, 1064);
        Type(address, bad);
        // An empty text has no characters to type, so Backspace makes the edit in that case.
        if (*bad == 0)
            QTest::keyClick(address, Qt::Key_Backspace);
        // A valid edit goes along with the bad address, so the query below shows that a refused
        // apply stores neither of them.
        Type(Edit(*view, CTagView::kNameControl), "Renamed");
        prompts.messages.clear();
        EXPECT_FALSE(view->ApplyChanges());
        EXPECT_NE(prompts.All().find("is not an IP address"), std::string::npos) << prompts.All();
        EXPECT_EQ(view->FailedControl(), 1064);
        EXPECT_EQ(QApplication::focusWidget(), view->Control(1064));
        EXPECT_EQ(Query("SELECT Name || '|' || IPAddress FROM Devices"), "Dev|10.0.0.1");
        // Drops the refused edits so that the next address starts from the stored row.
        view->Reset();
    }
    Type(Edit(*view, 1064), "192.168.1.30");
    ASSERT_TRUE(view->ApplyChanges()) << prompts.All();
    EXPECT_EQ(Query("SELECT IPAddress FROM Devices"), "192.168.1.30");
}

TEST_F(FormValuesTest, ADevicesParametersStayStoredWhileDefaultDisablesThem)
{
    CTagItem* params = Add(Root("DeviceParametersRoot"), kDeviceParameters, "Slow");
    ASSERT_NE(params, nullptr);
    auto* dev = Add(Root("AddressSpaceRoot"), kDevice, "Dev",
                    {{"Type", COleVariant(LONG{0})}, {"Parameters", COleVariant(LONG{doc.GetItemID(params)})}});
    auto view = Form("CDeviceView", dev);
    EXPECT_TRUE(view->Control(1013)->isEnabled());
    Click(view->Control(1012)); // Default
    EXPECT_FALSE(view->Control(1013)->isEnabled());
    ASSERT_TRUE(view->ApplyChanges()) << prompts.All();
    // Choosing Default changes Type from 0 to 1 but keeps the link to the parameters: with an id
    // of 7 the row reads "1|7".
    EXPECT_EQ(Query("SELECT Type || '|' || Parameters FROM Devices"), "1|" + std::to_string(doc.GetItemID(params)));
}

} // namespace
