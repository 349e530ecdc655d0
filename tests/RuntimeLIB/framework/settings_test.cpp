/*
 * Checks how server settings are read from the registry, which defaults apply, and what is traced
 * when a value is refused. Two tables pair registry names with members of COPCSettings, so the
 * test for defaults and the test for stored values walk the same list. The tests set up a
 * RegistryRoot, write values below it and read them back through Reader(). The last two also go
 * through the component, and the final one shows that its background poll setters do not write to
 * the registry.
 */
#include "comp_test_support.h"

#include "RuntimeLIB/framework/OPCSettings.h"
#include "RuntimeLIB/framework/OPCStopwatch.h"
#include "RuntimeLIB/framework/OPCStrings.h"

using namespace comptest;

namespace {

// Ties a registry name to a member through a pointer to member, so a loop can reach the value as
// settings.*s.field. The defaults are spelled out here instead of taken from COPCSettings, so
// changing a default there means changing it here too.
struct DwordSetting
{
    const char16_t* name;
    DWORD COPCSettings::*field;
    DWORD defaultValue;
};

// BackgroundPollRate is missing because its member is read with load() and is no plain DWORD that
// this table could point to; the tests check it separately.
const DwordSetting kDwordSettings[] = {
    {u"DormantTime", &COPCSettings::dormantTime, 600000},
    {u"DormantCollectionRate", &COPCSettings::dormantCollectionRate, 10000},
    {u"ScannerStopDelay", &COPCSettings::scannerStopDelay, 15000},
    {u"MaxTags", &COPCSettings::maxTags, 0x7FFFFFFF},
    {u"ScanRate", &COPCSettings::scanRate, 50},
    {u"BackgroundDelay", &COPCSettings::backgroundDelay, 1000},
    {u"BackgroundMinIdle", &COPCSettings::backgroundMinIdle, 200},
    {u"ConfigurationUpdateRate", &COPCSettings::configurationUpdateRate, 10000},
    {u"ConversionStrictness", &COPCSettings::conversionStrictness, 5},
    {u"ComponentNumThreads", &COPCSettings::componentNumThreads, 5},
    {u"DAComponentNumThreads", &COPCSettings::daComponentNumThreads, 13},
    {u"AEComponentNumThreads", &COPCSettings::aeComponentNumThreads, 3},
    {u"ChannelMaxTags", &COPCSettings::channelMaxTags, 1000},
    {u"SubscriptionUpdateMethod", &COPCSettings::subscriptionUpdateMethod, 1},
    {u"TrackingWrites", &COPCSettings::trackingWrites, 0},
};

struct BoolSetting
{
    const char16_t* name;
    BOOL COPCSettings::*field;
    BOOL defaultValue;
};

// BackgroundPoll is left out for the same reason as its rate.
const BoolSetting kBoolSettings[] = {
    {u"AlwaysForceUpdate", &COPCSettings::alwaysForceUpdate, FALSE},
    {u"AlwaysUpdateTimestamp", &COPCSettings::alwaysUpdateTimestamp, TRUE},
    {u"ShowPropertyNodes", &COPCSettings::showPropertyNodes, FALSE},
    {u"PeriodicConfigurationUpdate", &COPCSettings::periodicConfigurationUpdate, TRUE},
    {u"NamesCaseSensitive", &COPCSettings::namesCaseSensitive, TRUE},
};

// Builds a new reader for each use, so nothing held by one reader can influence the next read.
COPCSettingsReader Reader()
{
    return COPCSettingsReader(kMaker, kServer);
}

// Collects what the settings code traces. The function it hands out captures this, so the log has
// to outlive it and stay in place.
struct TraceLog
{
    std::vector<std::pair<std::u16string, WORD>> entries;
    SettingsTraceFunction Function()
    {
        return [this](const std::u16string& text, WORD level) { entries.emplace_back(text, level); };
    }
};

TEST(Settings, WithoutServerKeyEverySettingKeepsItsDefault)
{
    RegistryRoot root;
    COPCSettings settings;
    TraceLog log;
    COPCStopwatch watch;
    // Switched off by hand, so that a read which turned the stopwatch on by default would be
    // noticed.
    watch.SetEnabled(FALSE);
    EXPECT_EQ(ReadServerSettings(Reader(), settings, &watch, log.Function()), S_OK);
    for (const auto& s : kDwordSettings)
        EXPECT_EQ(settings.*s.field, s.defaultValue);
    for (const auto& s : kBoolSettings)
        EXPECT_EQ(settings.*s.field, s.defaultValue);
    EXPECT_EQ(settings.backgroundPoll.load(), FALSE);
    EXPECT_EQ(settings.backgroundPollRate.load(), 500u);
    EXPECT_EQ(settings.defaultAlarmMessageFormat, u"%s %s");
    EXPECT_FALSE(watch.IsEnabled()) << "DebugWatchEnable absent: the stopwatch is left alone";
    EXPECT_TRUE(log.entries.empty());

    std::u16string name;
    // The data link name has no default and its absence is an error, while the file name falls
    // back to the argument.
    EXPECT_EQ(Reader().ReadDataLinkName(&name), E_FAIL);
    EXPECT_EQ(Reader().ReadConfigurationFileName(u"ZRL OPC Server"), u"ZRL OPC Server");
}

TEST(Settings, EveryValueIsReadFromItsName)
{
    RegistryRoot root;
    // Counting up gives each name a number of its own, from DormantTime = 7 to TrackingWrites =
    // 21, so a name bound to the wrong member shows up.
    DWORD value = 7;
    for (const auto& s : kDwordSettings)
        SetDword(s.name, value++);
    // Stores the opposite of each default. The true value is 2 rather than 1, so the check below
    // compares with zero instead of TRUE.
    for (const auto& s : kBoolSettings)
        SetDword(s.name, s.defaultValue ? 0 : 2);
    SetDword(u"BackgroundPoll", 1);
    SetDword(u"BackgroundPollRate", 250);
    SetDword(u"DebugWatchEnable", 0);
    SetString(u"DefaultAlarmMessageFormat", u"Alarm %s: %s!");
    COPCSettings settings;
    COPCStopwatch watch;
    TraceLog log;
    ReadServerSettings(Reader(), settings, &watch, log.Function());
    // Starts again at 7, so this loop must visit the table in the same order as the one that wrote
    // the values.
    value = 7;
    for (const auto& s : kDwordSettings)
        EXPECT_EQ(settings.*s.field, value++);
    // AlwaysForceUpdate, for example, defaults to FALSE, was stored as 2 and must now read as
    // nonzero.
    for (const auto& s : kBoolSettings)
        EXPECT_EQ(settings.*s.field != 0, s.defaultValue == 0);
    EXPECT_EQ(settings.backgroundPoll.load(), TRUE);
    EXPECT_EQ(settings.backgroundPollRate.load(), 250u);
    EXPECT_EQ(settings.defaultAlarmMessageFormat, u"Alarm %s: %s!");
    EXPECT_FALSE(watch.IsEnabled());
    EXPECT_TRUE(log.entries.empty());
}

TEST(Settings, OutOfRangeValuesFallBackToDefaultsWithATrace)
{
    struct Case
    {
        const char16_t* name;
        DWORD value;
    };
    // ComponentNumThreads appears twice, once below its range and once above it.
    const Case cases[] = {
        {u"ComponentNumThreads", 0},
        {u"DAComponentNumThreads", 0},
        {u"AEComponentNumThreads", 0},
        {u"ComponentNumThreads", 100000},
        {u"ScanRate", 0},
        {u"DormantCollectionRate", 0},
        {u"ConfigurationUpdateRate", 0},
        {u"BackgroundPollRate", 0},
        {u"ChannelMaxTags", 0},
    };
    for (const Case& c : cases) {
        // A new root for each case leaves just one bad value in the registry, which is why exactly
        // one trace entry is expected.
        RegistryRoot root;
        SetDword(c.name, c.value);
        COPCSettings settings;
        const COPCSettings defaults;
        TraceLog log;
        // The stopwatch is optional: the reader accepts a null pointer for it.
        ReadServerSettings(Reader(), settings, nullptr, log.Function());
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].second, kTraceLevelFailure);
        EXPECT_NE(log.entries[0].first.find(c.name), std::u16string::npos);
        // All eight members are compared in every case, so a refused value must not disturb the
        // others either.
        EXPECT_EQ(settings.componentNumThreads, defaults.componentNumThreads);
        EXPECT_EQ(settings.daComponentNumThreads, defaults.daComponentNumThreads);
        EXPECT_EQ(settings.aeComponentNumThreads, defaults.aeComponentNumThreads);
        EXPECT_EQ(settings.scanRate, defaults.scanRate);
        EXPECT_EQ(settings.dormantCollectionRate, defaults.dormantCollectionRate);
        EXPECT_EQ(settings.configurationUpdateRate, defaults.configurationUpdateRate);
        EXPECT_EQ(settings.backgroundPollRate.load(), defaults.backgroundPollRate.load());
        EXPECT_EQ(settings.channelMaxTags, defaults.channelMaxTags);
    }
}

TEST(Settings, AlarmMessageFormatIsATemplateWithExactlyTwoPlaceholders)
{
    struct Case
    {
        std::u16string stored;
        std::u16string expected;
    };
    // One or three placeholders give the default "%s %s". The long entry has exactly two, but its
    // 1028 characters cannot be read, so it ends at the default as well.
    const Case cases[] = {
        {u"%s - %s", u"%s - %s"},
        {u"%s", u"%s %s"},
        {u"%s %s %s", u"%s %s"},
        {u"%n%s %s", u"%n%s %s"},                         // kept: it is never a printf format
        {std::u16string(1024, u'x') + u"%s%s", u"%s %s"}, // too long to read
    };
    for (const Case& c : cases) {
        RegistryRoot root;
        SetString(u"DefaultAlarmMessageFormat", c.stored);
        COPCSettings settings;
        // The trace function may be empty too, even when a template is refused.
        ReadServerSettings(Reader(), settings, nullptr, nullptr);
        EXPECT_EQ(settings.defaultAlarmMessageFormat, c.expected);
    }
    // The first argument itself contains "%s" and comes out unchanged: inserted text is not
    // searched for placeholders, or "b" would land inside it.
    EXPECT_EQ(FormatAlarmMessage(u"<%s|%s>", u"%s%d", u"b"), u"<%s%d|b>");
    EXPECT_EQ(FormatAlarmMessage(u"%n %x", u"a", u"b"), u"a b") << "an unusable template gives the default";
}

TEST(Settings, ConfigurationValuesAndOtherServerValues)
{
    RegistryRoot root;
    SetString(u"DataLinkName", u"old.udl", u"Configuration");
    SetString(u"FileName", u"/data/cfg.mdb", u"Configuration");
    std::u16string name;
    EXPECT_EQ(Reader().ReadDataLinkName(&name), S_OK);
    EXPECT_EQ(name, u"old.udl");
    // The older DataLinkName is still stored, so this shows that DataLinkFile takes precedence
    // when both exist.
    SetString(u"DataLinkFile", u"new.udl", u"Configuration");
    EXPECT_EQ(Reader().ReadDataLinkName(&name), S_OK);
    EXPECT_EQ(name, u"new.udl");
    EXPECT_EQ(Reader().ReadConfigurationFileName(u"x"), u"/data/cfg.mdb");
    // One character over the limit; the value is then treated as if it were absent and the
    // argument is returned.
    SetString(u"FileName", std::u16string(260, u'f'), u"Configuration");
    EXPECT_EQ(Reader().ReadConfigurationFileName(u"x"), u"x") << "longer than 259 characters";

    // Any value of the server key, through the component.
    SetDword(u"MinUpdateRate", 20);
    SetString(u"Title", u"abc");
    CompSetup setup;
    auto component = MakeComponent(setup);
    DWORD rate = 5;
    EXPECT_EQ(component->GetDwordSetting(u"MinUpdateRate", &rate), S_OK);
    EXPECT_EQ(rate, 20u);
    // A failed read leaves the output alone, so a caller can put its own default there beforehand.
    EXPECT_EQ(component->GetDwordSetting(u"Missing", &rate), E_FAIL);
    EXPECT_EQ(rate, 20u);
    WCHAR buffer[1024] = u"default";
    EXPECT_EQ(component->GetStringSetting(u"Title", buffer, 1024), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // The size counts characters including the terminator: "abc" needs four and only three fit.
    // The call fails without a partial copy, and "de" survives.
    WCHAR small[3] = u"de";
    EXPECT_EQ(component->GetStringSetting(u"Title", small, 3), E_FAIL) << "does not fit";
    EXPECT_EQ(std::u16string(small), u"de");
    LPWSTR link = nullptr;
    ASSERT_EQ(component->GetDataLinkName(&link), S_OK);
    EXPECT_EQ(CoTaskMemToWString(link), u"new.udl");
}

TEST(Settings, BackgroundPollSettersChangeOnlyMemory)
{
    RegistryRoot root;
    CompSetup setup;
    auto component = MakeComponent(setup);
    EXPECT_EQ(component->SetBackgroundPoll(TRUE), S_OK);
    EXPECT_EQ(component->SetBackgroundPollRate(125), S_OK);
    // Both variables start with values other than the expected ones, so the getters must have
    // written them.
    BOOL poll = FALSE;
    DWORD rate = 0;
    component->GetBackgroundPoll(&poll);
    component->GetBackgroundPollRate(&rate);
    EXPECT_EQ(poll, TRUE);
    EXPECT_EQ(rate, 125u);
    DWORD stored = 0;
    // GetDwordSetting looks in the server key, and its failure shows that the rate of 125 was
    // never stored there.
    EXPECT_EQ(component->GetDwordSetting(u"BackgroundPollRate", &stored), E_FAIL);
}

} // namespace
