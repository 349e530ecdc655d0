// The monitor pane offscreen, on a real configuration database, with the server in this process:
// checked rows get values, unchecked rows show "NA" at once, a deleted row's queued values reach
// no other row, and the texts follow the language.
#include "configurator/data/Messages.h"
#include "configurator/document/Progress.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "platform/opc/opc_quality.h"
#include "tests/configurator/ui/monitor/fake_server.h"
#include "tests/configurator/ui/monitor/monitor_fixture.h"

#include "configurator/ui/Commands.h"

#include <QMenu>
#include <QTreeWidget>

#include <memory>

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker finds this hook by its exact C name, so it has to stay outside the unnamed
    // namespace. Leaks with a stack frame in a module that matches the pattern are left out of the
    // report.
    return "leak:libfontconfig.so\n";
}

namespace {

using monitortest::FakeServerDoc;
using monitortest::QuickConnection;

using monitortest::State;

// A and B start monitored and C does not, so one device gives both kinds of row.
const char* const kDevice = R"sql(
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Device', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (41, 10, 'A', 1, 4, 3, -1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (42, 10, 'B', 2, 4, 3, -1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (43, 10, 'C', 3, 4, 3, 0);
)sql";

// Plays the server's part: packs the pairs into the parallel arrays of OnDataChange and calls the
// connected sink directly. The object id doubles as the client handle, so {a, 7} arrives as a good
// VT_I4 value 7 for row A. The sink exists only once the monitor is connected. The call merely
// queues the values; a view shows them after RefreshValues.
void Deliver(const std::vector<std::pair<DWORD, LONG>>& values)
{
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> data(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        handles.push_back(values[i].first);
        // A VT_I4 value sits in the variant itself, so nothing has to be cleared after the call.
        data[i].vt = VT_I4;
        data[i].lVal = values[i].second;
    }
    std::vector<WORD> qualities(values.size(), OPC_QUALITY_GOOD);
    std::vector<FILETIME> times(values.size());
    std::vector<HRESULT> errors(values.size(), S_OK);
    State().sink->OnDataChange(0, 0, S_OK, S_OK, static_cast<DWORD>(values.size()), handles.data(), data.data(),
                               qualities.data(), times.data(), errors.data());
}

// Each test gets its own database, document and connection, and builds its own view on the
// document. Values go in through Deliver, are moved to the rows by RefreshValues and are read back
// with CellText.
class MonitorViewTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        monitortest::App();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Set once for the suite, before the first SetUp connects, as the document makes its
        // connection through this factory.
        SetMonitorConnectionFactory(&QuickConnection);
    }

    void SetUp() override
    {
        // The rows are inserted before the document opens the file, so that it loads them.
        monitortest::Exec(db_, kDevice);
        ASSERT_TRUE(doc_.OpenDatabase(db_.Path().string())) << prompts_.All();
        ASSERT_TRUE(doc_.ConnectMonitor());
        device_ = monitortest::FindDevice(doc_, "Device");
        ASSERT_NE(device_, nullptr);
    }

    void TearDown() override { doc_.DisconnectMonitor(); }

    // The tree selects the device; the main window gives the pane its first update.
    void SelectAndShow(COPCMonitorView& view)
    {
        // The selection comes first, because the update after it fills the pane from the selected
        // level.
        ASSERT_TRUE(doc_.SelectObject(device_->GetObjectId()));
        view.OnUpdate(nullptr, UpdateHint::All, 0, nullptr);
    }

    // The row has to exist when this is called, so a test that deletes a row takes its id
    // beforehand.
    DWORD Id(const char* name) { return monitortest::FindItem(doc_, device_, name)->GetObjectId(); }

    monitortest::FakeServerRegistration registration_;
    zrl::test::ConfigurationDatabase db_;
    cfgtest::ScriptedPrompts prompts_;
    FakeServerDoc doc_;
    CTagLevel* device_ = nullptr;
};

TEST_F(MonitorViewTest, CheckedRowsShowValuesAndADeletedRowsValuesReachNoOtherRow)
{
    COPCMonitorView view(&doc_);
    SelectAndShow(view);
    ASSERT_EQ(view.RowCount(), 3) << doc_.GetSelectedObject() << " " << view.ShownLevel() << " "
                                  << device_->m_items.size() << prompts_.All();
    // Taken while all three rows exist; the id of A is still needed after A is deleted.
    const DWORD a = Id("A"), b = Id("B"), c = Id("C");
    EXPECT_EQ(view.CellText(a, COPCMonitorView::kColItemID), "Device.A");
    EXPECT_EQ(view.CellText(a, COPCMonitorView::kColValue), "???");
    EXPECT_EQ(view.CellText(c, COPCMonitorView::kColValue), "NA");
    // Only the checked rows were subscribed.
    EXPECT_EQ(State().addedIds, (std::vector<std::u16string>{u"Device.A", u"Device.B"}));

    Deliver({{a, 7}, {b, 8}});
    // Moves the queued values to the rows; until then the cells keep their old text.
    view.RefreshValues();
    EXPECT_EQ(view.CellText(a, COPCMonitorView::kColValue), "7 (VT_I4)");
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColQuality), "Good");
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColSubquality), "Non-specific");
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColLimit), "Not Limited");

    // A value for A is still queued when A is deleted.
    Deliver({{a, 99}});
    // The queue still holds 99 for A at this point. The refresh that follows has to discard it: B
    // must stay at 8 and C at "NA", although both have moved up a row.
    ASSERT_TRUE(doc_.DeleteItem(monitortest::FindItem(doc_, device_, "A")));
    view.RefreshValues();
    EXPECT_EQ(view.RowCount(), 2);
    // An id without a row gives an empty text, neither "NA" nor the value last shown.
    EXPECT_EQ(view.CellText(a, COPCMonitorView::kColValue), "");
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColValue), "8 (VT_I4)");
    EXPECT_EQ(view.CellText(c, COPCMonitorView::kColValue), "NA");
    EXPECT_GE(State().itemsRemoved, 1);
    // And whatever the server still sends for it is dropped.
    Deliver({{a, 100}});
    CDataUpdateRecord update;
    // No refresh ran after the value 100 was delivered, so the empty queue shows that it was
    // turned away on arrival and not merely skipped on display.
    EXPECT_FALSE(doc_.GetNextDataUpdate(update, FALSE));
}

TEST_F(MonitorViewTest, UncheckingShowsNAAtOnceStoresTheFlagAndLeavesTheGroup)
{
    COPCMonitorView view(&doc_);
    SelectAndShow(view);
    const DWORD b = Id("B");
    Deliver({{b, 8}});
    view.RefreshValues();
    ASSERT_EQ(view.CellText(b, COPCMonitorView::kColValue), "8 (VT_I4)");

    QTreeWidgetItem* item = nullptr;
    // The tree item itself is needed to switch the check box, and column 0 holds the item id to
    // find it by.
    for (int i = 0; i < view.List()->topLevelItemCount(); ++i)
        if (view.List()->topLevelItem(i)->text(0) == "Device.B")
            item = view.List()->topLevelItem(i);
    ASSERT_NE(item, nullptr);
    // Changing the check state in code raises the same change signal as a click. The pane reacts
    // within the call, so the checks below need no waiting and no refresh.
    item->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColValue), "NA");
    // Exactly one removal: B left the group and A stayed in it.
    EXPECT_EQ(State().itemsRemoved, 1);
    EXPECT_EQ(cfgtest::QueryText(db_.Path(), "SELECT Monitor FROM DataItems1 WHERE ID = 42"), "0");

    // Enable Monitoring on a selection subscribes and stores the flag again.
    item->setSelected(true);
    view.OnCommand(COPCMonitorView::kCmdEnableMonitoring);
    EXPECT_EQ(item->checkState(0), Qt::Checked);
    EXPECT_EQ(cfgtest::QueryText(db_.Path(), "SELECT Monitor FROM DataItems1 WHERE ID = 42"), "-1");
    EXPECT_EQ(State().addedIds.back(), u"Device.B");
}

// The view owns its progress; what it was told stays with the test.
class SharedProgress : public IProgress
{
public:
    // Only wraps the test's record. The view may destroy its progress when a command ends, and the
    // calls it made can still be read afterwards.
    explicit SharedProgress(CRecordingProgress& record) : m_record(record) {}
    void SetParams(const ProgressDlgParams& params) override { m_record.SetParams(params); }
    const ProgressDlgParams& Params() const override { return m_record.Params(); }
    void Step(int delta, const std::string& text) override { m_record.Step(delta, text); }
    void SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                          const std::string& insert2) override
    {
        m_record.SetTextFormatted(delta, message, insert1, insert2);
    }
    void Close() override { m_record.Close(); }
    int Position() const override { return m_record.Position(); }

private:
    // A reference, so the record has to outlive the progress. It also lets the test assign a fresh
    // record to the same variable without setting the factory again.
    CRecordingProgress& m_record;
};

TEST_F(MonitorViewTest, SwitchingMonitoringShowsProgressPerRowAndCancelKeepsTheRowsDone)
{
    COPCMonitorView view(&doc_);
    SelectAndShow(view);
    CRecordingProgress record;
    // Each progress the factory makes writes to the same record.
    view.SetProgressFactory([&record] { return std::make_unique<SharedProgress>(record); });
    view.List()->selectAll();

    view.OnCommand(COPCMonitorView::kCmdDisableMonitoring);
    EXPECT_EQ(record.Params().kind, 7);
    EXPECT_EQ(record.Params().caption, 50036u);
    // The range counts the selected rows, not the changes: C was not monitored before, yet it
    // takes a step and a text like A and B.
    EXPECT_EQ(record.Params().range, 3);
    ASSERT_EQ(record.texts.size(), 3u);
    // In list order, each with the row's location.
    EXPECT_EQ(record.texts[0], "Updating '" + doc_.GetItemLocation(monitortest::FindItem(doc_, device_, "A")) + "'");
    EXPECT_NE(record.texts[2].find('C'), std::string::npos) << record.texts[2];
    EXPECT_TRUE(record.Closed());
    EXPECT_EQ(cfgtest::QueryText(
                  db_.Path(),
                  "SELECT group_concat(Monitor) FROM (SELECT Monitor FROM DataItems1 WHERE ParentID = 10 ORDER BY ID)"),
              "0,0,0");

    // Cancel at the second row: the first is monitored, the others are left as they were.
    record = CRecordingProgress();
    // Step 1 switches A and stores its flag. The cancel comes at step 2, before B is switched, so
    // the flags end as -1,0,0 and only one item joins the group.
    record.cancelAtStep = 2;
    // A and B were subscribed when the pane was first filled, so only the growth from here on
    // tells what the command added.
    const std::size_t added = State().addedIds.size();
    view.OnCommand(COPCMonitorView::kCmdEnableMonitoring);
    EXPECT_TRUE(record.Closed());
    EXPECT_EQ(cfgtest::QueryText(
                  db_.Path(),
                  "SELECT group_concat(Monitor) FROM (SELECT Monitor FROM DataItems1 WHERE ParentID = 10 ORDER BY ID)"),
              "-1,0,0");
    ASSERT_EQ(State().addedIds.size(), added + 1);
    EXPECT_EQ(State().addedIds.back(), u"Device.A");
    EXPECT_EQ(view.CellText(Id("B"), COPCMonitorView::kColValue), "NA");
}

TEST_F(MonitorViewTest, TextsFollowTheLanguage)
{
    COPCMonitorView view(&doc_);
    SelectAndShow(view);
    const DWORD b = Id("B");
    Deliver({{b, 8}});
    view.RefreshValues();
    // Message 50269 is the text for good quality and 50253 the caption of its column, so one cell
    // and one header are covered.
    const CMessageEntry other[] = {{50269, "Gut"}, {50253, "Qualität"}};
    AddMessages(other, 2);
    // No new value is delivered: the cell shown as "Good" has to be worded anew from the quality
    // the row already has.
    doc_.UpdateAllViews(nullptr, UpdateHint::LanguageReloaded);
    EXPECT_EQ(view.CellText(b, COPCMonitorView::kColQuality), "Gut");
    EXPECT_EQ(view.List()->headerItem()->text(COPCMonitorView::kColQuality), QString::fromUtf8("Qualität"));
    // The message texts outlive this test, so the English ones are put back for the tests that
    // follow.
    const CMessageEntry back[] = {{50269, "Good"}, {50253, "Quality"}};
    AddMessages(back, 2);
    doc_.UpdateAllViews(nullptr, UpdateHint::LanguageReloaded);
}

TEST_F(MonitorViewTest, TheContextMenuTakesItsTextsFromTheCatalogueAndRunsItsCommands)
{
    COPCMonitorView view(&doc_);
    SelectAndShow(view);
    auto texts = [&] {
        // The menu is built anew at each call and has no parent, so the pointer is its sole owner
        // and deletes it once the texts are copied.
        std::unique_ptr<QMenu> menu(view.MakeContextMenu(nullptr));
        QStringList out;
        for (QAction* action : menu->actions())
            out << (action->isSeparator() ? QString("-") : action->text());
        return out;
    };
    // Captions are one per command: Select All reads as in the Edit menu.
    EXPECT_EQ(texts(),
              QStringList({"&Enable Monitoring", "&Disable Monitoring", "-", "Select &All", "&Invert Selection"}));

    // A language's texts replace them, and the built-in ones come back with 1033.
    const CMessageEntry other[] = {{cfgui::kMenuTextBase + 40103, "Überwachung &ein"},
                                   {cfgui::kMenuTextBase + 40105, "&Alle auswählen"}};
    // No language update is sent to the view, because the next call of texts builds a new menu
    // from the changed catalogue.
    AddMessages(other, 2);
    EXPECT_EQ(texts().value(0), QString::fromUtf8("Überwachung &ein"));
    // Index 3 and not 2, since the separator takes a place in the list.
    EXPECT_EQ(texts().value(3), QString::fromUtf8("&Alle auswählen"));
    // The Select All text put back has a shortcut after the tab, while the first check above
    // expects the menu's text without one.
    const CMessageEntry back[] = {{cfgui::kMenuTextBase + 40103, "&Enable Monitoring"},
                                  {cfgui::kMenuTextBase + 40105, "Select &All\tCtrl+A"}};
    AddMessages(back, 2);
    EXPECT_EQ(texts().value(0), "&Enable Monitoring");

    // The items carry their command ids and run them on this pane.
    std::unique_ptr<QMenu> menu(view.MakeContextMenu(nullptr));
    // No row is selected yet, so Invert Selection is off when the menu is built. Select All is
    // then triggered through the action, which shows that the menu's entries act on this pane's
    // three rows without a main window.
    EXPECT_FALSE(cfgui::FindMenuAction(menu.get(), COPCMonitorView::kCmdInvertSelection)->isEnabled());
    cfgui::FindMenuAction(menu.get(), COPCMonitorView::kCmdSelectAll)->trigger();
    EXPECT_EQ(view.List()->selectedItems().size(), view.RowCount());
}

} // namespace
