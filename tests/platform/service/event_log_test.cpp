/*
 * Checks the Windows-style event log calls by routing entries to a sink that keeps them in memory.
 * The fixture installs the sink before each test and puts the previous one back afterwards; a test
 * registers a source, reports through it, then reads records_ in the order of the reports.
 * Rejected calls are checked by return value, error code and the absence of records. The last test
 * stands outside the fixture because it needs the log without a sink.
 */
#include "platform/service/event_log.h"

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

class EventLog : public testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda holds this, so the sink must not outlive the fixture; TearDown runs even
        // after a failed ASSERT.
        previous_ = zrl::SetEventLogSink([this](const zrl::EventLogRecord& r) { records_.push_back(r); });
    }
    void TearDown() override { zrl::SetEventLogSink(previous_); }

    std::vector<zrl::EventLogRecord> records_;

private:
    zrl::EventLogSink previous_;
};

TEST_F(EventLog, OneEntryWithTheSourceAsIdent)
{
    HANDLE source = RegisterEventSource(nullptr, u"ZAVARADA and ZAVARAAE");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {u"Service started"};
    // Event 0 and category 0 leave the text without a prefix.
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    ASSERT_TRUE(DeregisterEventSource(source));

    ASSERT_EQ(records_.size(), 1u);
    const auto& r = records_[0];
    EXPECT_EQ(r.source, "ZAVARADA and ZAVARAAE");
    EXPECT_EQ(r.type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(r.priority, LOG_INFO);
    EXPECT_EQ(r.text, "Service started");
    EXPECT_EQ(r.strings, std::vector<std::string>{"Service started"});
}

TEST_F(EventLog, TypeGivesThePriority)
{
    const std::pair<WORD, int> cases[] = {
        {EVENTLOG_ERROR_TYPE, LOG_ERR}, {EVENTLOG_WARNING_TYPE, LOG_WARNING}, {EVENTLOG_INFORMATION_TYPE, LOG_INFO},
        {EVENTLOG_SUCCESS, LOG_INFO},   {EVENTLOG_AUDIT_SUCCESS, LOG_NOTICE}, {EVENTLOG_AUDIT_FAILURE, LOG_WARNING},
    };
    HANDLE source = RegisterEventSourceA(nullptr, "test");
    LPCSTR strings[] = {"x"};
    for (auto [type, priority] : cases) {
        // Without this the records of earlier types would add up and the size check would fail
        // from the second case on.
        records_.clear();
        ASSERT_TRUE(ReportEventA(source, type, 0, 0, nullptr, 1, 0, strings, nullptr)) << type;
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_[0].priority, priority) << type;
    }
    records_.clear();
    SetLastError(ERROR_SUCCESS);
    // The types are single bits, so 3 is error and warning combined, not a type of its own.
    EXPECT_FALSE(ReportEventA(source, 3, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(records_.empty());
    DeregisterEventSource(source);
}

TEST_F(EventLog, TextJoinsStringsOnOneLineAndConvertsWideText)
{
    HANDLE source = RegisterEventSource(nullptr, u"Gr\u00fc\u00dfe");
    LPCSTR narrow[] = {"first\nline", "second\r\tpart"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 3, 1001, nullptr, 2, 0, narrow, nullptr));
    // The emoji is a valid surrogate pair and survives; the lone \xD800 becomes U+FFFD.
    LPCWSTR wide[] = {u"\u00e9t\u00e9 \U0001F600", u"bad \xD800 surrogate"};
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 2, 0, wide, nullptr));
    // A null array is accepted when the count is 0.
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);

    ASSERT_EQ(records_.size(), 3u);
    EXPECT_EQ(records_[0].source, "Gr\u00fc\u00dfe");
    // Each control character turns into one space, so "\r\t" gives two, and one more space joins
    // the strings.
    EXPECT_EQ(records_[0].text, "event 1001, category 3: first line second  part");
    EXPECT_EQ(records_[0].strings[0], "first\nline"); // the strings stay as given
    EXPECT_EQ(records_[1].text, "\u00e9t\u00e9 \U0001F600 bad \uFFFD surrogate");
    EXPECT_EQ(records_[2].text, "");
}

TEST_F(EventLog, BadCallsFailAndLogNothing)
{
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegisterEventSourceA("othermachine", "test"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegisterEventSourceA("", ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE source = RegisterEventSourceA("", "test");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(CloseHandle(source)); // not a kernel object
    // One string is announced but the array is null. The error is about the parameter, not the
    // handle, so CloseHandle left the source registered.
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    LPCSTR withNull[] = {"a", nullptr};
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, withNull, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    LPCSTR strings[] = {"late"};
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(source));

    // Created signalled, so the zero wait succeeds only if the refused call left the handle open.
    HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    EXPECT_FALSE(DeregisterEventSource(event)); // not an event source
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_TRUE(records_.empty());
}

TEST(EventLogSyslog, WithoutASinkEntriesGoToSyslog)
{
    auto previous = zrl::SetEventLogSink({});
    EXPECT_FALSE(previous); // no sink installed outside the fixture
    HANDLE source = RegisterEventSourceA(nullptr, "zrl-service-test");
    LPCSTR strings[] = {"syslog path"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
}

} // namespace
