/*
 * Feeds single item values into limit and digital alarm conditions and checks the condition events
 * that come out. Wire builds the chain of definition, source, condition and source instance. Feed
 * then delivers one value with a rising timestamp and returns the events the recording component
 * collected for it. Results are read back from those events and from the attributes of the
 * instance wired last. Since a condition remembers its last state, the order of the values within
 * a test matters: the same value can raise an event, rewrite an attribute or do nothing, depending
 * on what came before.
 */
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/ae/OPCCondition.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/RuntimeLIB/ae/alarm_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace aetest;

constexpr WORD kGood = 0xC0;

// One item of a definition wired the way its alarm source wires it: condition, instance of the
// item's source, the real component as the instance's owner.
class ConditionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_component = Make<RecordingComponent>();
        m_item = Make<AlarmItem>();
        // The first text turns up as the leading part of the event messages ("Tank 1 high"), the
        // second as the instance's kAttrLoopDesc attribute.
        m_item->SetTexts(u"Tank 1", u"Tank level");
    }

    // A source of the definition (not connected: the condition only asks it for the definition
    // and the component) and a condition wired to the instance of (source name, condition name).
    ComPtr<IOPCAlarmCondition> Wire(IUnknown* definition, bool digital, LPCWSTR format = u"%s %s",
                                    LPCWSTR sourceName = u"Tank.Level")
    {
        IOPCAlarmSource* rawSource = nullptr;
        EXPECT_EQ(digital ? COPCDigitalAlarmSource::CreateInstance(&rawSource)
                          : COPCLimitAlarmSource::CreateInstance(&rawSource),
                  S_OK);
        auto source = ComPtr<IOPCAlarmSource>::Adopt(rawSource);
        source->SetComponent(static_cast<IOPCAEComponentPrivate*>(m_component.Get()));
        source->SetDefinition(As<IOPCAlarmDefinition>(definition).Get());
        // The fixture keeps its own reference to each source, so a source outlives the Wire call
        // whatever kind of reference the condition holds.
        m_sources.push_back(source);

        IOPCAlarmCondition* raw = nullptr;
        EXPECT_EQ(digital ? COPCDigitalCondition::CreateInstance(&raw) : COPCLimitCondition::CreateInstance(&raw),
                  S_OK);
        auto condition = ComPtr<IOPCAlarmCondition>::Adopt(raw);
        auto setup = As<IOPCAlarmConditionSetup>(raw);
        const LPCWSTR conditionName = digital ? u"DIGITAL_EXCEPTION" : u"LIMIT_EXCEEDED";
        // Each Wire call replaces m_instance, so the attribute helpers look at the latest wiring.
        // The same source and condition name give back the same instance, which is why tests that
        // need a fresh state pass another source name.
        m_instance = m_component->Instance(sourceName, conditionName, u"Plant");
        EXPECT_EQ(setup->SetMessageFormat(format), S_OK);
        EXPECT_EQ(setup->SetAreas(u"Plant"), S_OK);
        // The alarm source has to be in place before SetSourceCondition, which answers
        // E_UNEXPECTED on a condition without one.
        EXPECT_EQ(condition->SetAlarmSource(source.Get()), S_OK);
        EXPECT_EQ(condition->SetSourceName(sourceName), S_OK);
        EXPECT_EQ(condition->SetItem(RecordOf(m_item.Get()).Get()), S_OK);
        EXPECT_EQ(condition->SetItemID(sourceName), S_OK);
        EXPECT_EQ(condition->SetSourceCondition(m_instance.Get()), S_OK);
        // Drops whatever the wiring itself may have raised, so the first Feed of a test returns
        // the events of its own value alone.
        m_component->Take();
        return condition;
    }

    ComPtr<IOPCAlarmCondition> Wire(const ComPtr<IUnknown>& definition, bool digital, LPCWSTR format = u"%s %s",
                                    LPCWSTR sourceName = u"Tank.Level")
    {
        return Wire(definition.Get(), digital, format, sourceName);
    }

    // Takes over the contents of value: the by-value copy is cleared here, so a caller that passes
    // a BSTR must not clear its own VARIANT afterwards. Taking the events also empties the
    // recorder, so each call sees just what happened since the previous one.
    std::vector<SeenConditionEvent> Feed(IOPCAlarmCondition* condition, VARIANT value, WORD quality = kGood,
                                         HRESULT error = S_OK)
    {
        // The clock is stepped before use, so the first value of a fixture carries 1001 and each
        // later one is newer than the last.
        FILETIME time = Time(++m_clock);
        EXPECT_EQ(condition->OnValueChange(&value, quality, &time, error), S_OK);
        VariantClear(&value);
        return m_component->Take();
    }

    double R8Attribute(DWORD id)
    {
        VARIANT v = Attribute(m_instance.Get(), id);
        EXPECT_EQ(v.vt, VT_R8) << std::hex << id;
        // NaN compares unequal to everything, so a caller's EXPECT_EQ fails as well when the
        // attribute has the wrong type.
        return v.vt == VT_R8 ? v.dblVal : std::nan("");
    }
    VARTYPE AttributeType(DWORD id)
    {
        VARIANT v = Attribute(m_instance.Get(), id);
        // The type is saved before VariantClear, which resets vt to VT_EMPTY.
        const VARTYPE vt = v.vt;
        VariantClear(&v);
        return vt;
    }

    ComPtr<zrl::ComObject<RecordingComponent>> m_component;
    ComPtr<zrl::ComObject<AlarmItem>> m_item;
    std::vector<ComPtr<IOPCAlarmSource>> m_sources;
    // Instance of the most recent Wire call. A test that wires twice and still needs the first
    // instance has to copy this pointer in between.
    ComPtr<IOPCSourceCondition> m_instance;
    ULONGLONG m_clock = 1000;
};

TEST_F(ConditionTest, LimitStateOfAValue)
{
    auto condition = Wire(LimitDefinition(1), false);
    auto* limit = static_cast<COPCLimitCondition*>(condition.Get());
    struct Case
    {
        double value;
        LONG state;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A value equal to a limit already counts as beyond it: 10 is Lo and 90 is Hi. The outer level
    // wins where two apply, so 100 is HiHi and 0 is LoLo. The deadband of 2.5 plays no part here,
    // as 10.5 is normal although it lies only 0.5 above Lo. NaN ends up in LoLo rather than in
    // normal.
    for (const Case& c : {Case{10, kLimitStateLo}, Case{10.5, kLimitStateNormal}, Case{90, kLimitStateHi},
                          Case{100, kLimitStateHiHi}, Case{-5, kLimitStateLoLo}, Case{0, kLimitStateLoLo},
                          Case{99.9, kLimitStateHi}, Case{1e9, kLimitStateHiHi}, Case{nan, kLimitStateLoLo}}) {
        SCOPED_TRACE(c.value);
        LONG state = -1;
        EXPECT_EQ(limit->ComputeState(c.value, &state), S_OK);
        EXPECT_EQ(state, c.state);
    }
}

TEST_F(ConditionTest, LimitCrossingsUpAndDownThroughEveryLevel)
{
    auto condition = Wire(LimitDefinition(1), false);
    // The first good value is applied even though it is normal: the instance gets its attributes.
    auto events = Feed(condition.Get(), R8(50));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].changeMask, OPC_CHANGE_ATTRIBUTE);
    EXPECT_EQ(events[0].message, u"Tank 1 normal");
    EXPECT_EQ(R8Attribute(kAttrCV), 50.0);
    EXPECT_EQ(R8Attribute(kAttrDeadband), 2.5);
    // No limit is exceeded in the normal state, and that is reported as an empty value. A zero
    // would be ambiguous, because 0 is the LoLo limit of this definition.
    EXPECT_EQ(AttributeType(kAttrLimitValueExceeded), VT_EMPTY);

    struct Step
    {
        double value;
        const char16_t* subcondition; // empty: inactive
        DWORD severity;
        const char16_t* message;
        WORD newState;
        // "Next" is the limit further out and "previous" the one nearer to normal. At 95 the
        // exceeded limit is 90, the next is 100 and there is no previous one; at 100 nothing lies
        // further out and the previous limit is 90.
        double exceeded, next, previous; // NaN: empty
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The rows build on each other and can't be reordered. A return to normal keeps the severity
    // of the alarm it ends: 50 after HI still reports 310, and 60 after LO reports 300.
    const Step steps[] = {
        {95, u"HI", 310, u"Tank 1 high", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 90, 100, none},
        {100, u"HI_HI", 410, u"Tank 1 very high", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 100, none, 90},
        {92, u"HI", 310, u"Tank 1 high", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 90, 100, none},
        {50, u"", 310, u"Tank 1 normal", OPC_CONDITION_ENABLED, none, none, none},
        {5, u"LO", 300, u"Tank 1 low", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 10, 0, none},
        {-1, u"LO_LO", 400, u"Tank 1 very low", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 0, none, 10},
        {10, u"LO", 300, u"Tank 1 low", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, 10, 0, none},
        {60, u"", 300, u"Tank 1 normal", OPC_CONDITION_ENABLED, none, none, none},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        events = Feed(condition.Get(), R8(step.value));
        ASSERT_EQ(events.size(), 1u);
        const SeenConditionEvent& event = events[0];
        EXPECT_EQ(event.subcondition, step.subcondition);
        EXPECT_EQ(event.message, step.message);
        EXPECT_EQ(event.severity, step.severity);
        EXPECT_EQ(event.category, kCategoryLimit);
        EXPECT_EQ(event.condition, u"LIMIT_EXCEEDED");
        // The high levels need acknowledgement; the low ones do not. An unacknowledged high
        // alarm stays unacknowledged after its return to normal until a low one has passed.
        EXPECT_EQ(event.newState & ~OPC_CONDITION_ACKED, step.newState);
        EXPECT_EQ(R8Attribute(kAttrCV), step.value);
        for (const auto& [id, expected] :
             {std::pair{kAttrLimitValueExceeded, step.exceeded}, std::pair{kAttrNextLimit, step.next},
              std::pair{kAttrPrevLimit, step.previous}}) {
            // NaN marks an empty attribute in the table. It needs isnan and a check of the type,
            // because an equality test against NaN would fail even for a correct result.
            if (std::isnan(expected))
                EXPECT_EQ(AttributeType(id), VT_EMPTY) << std::hex << id;
            else
                EXPECT_EQ(R8Attribute(id), expected) << std::hex << id;
        }
    }
    VARIANT description = Attribute(m_instance.Get(), kAttrLoopDesc);
    ASSERT_EQ(description.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(description.bstrVal), u"Tank level");
    VariantClear(&description);
}

TEST_F(ConditionTest, AcknowledgementFollowsTheLevelsRule)
{
    auto condition = Wire(LimitDefinition(1), false);
    Feed(condition.Get(), R8(50));
    // Hi needs acknowledgement: active and unacknowledged.
    auto events = Feed(condition.Get(), R8(95));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ackRequired);
    EXPECT_EQ(events[0].newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    // Only these three bits are compared, so further bits such as the attribute change may be set
    // in the same event.
    EXPECT_EQ(events[0].changeMask & (OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SUBCONDITION),
              OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SUBCONDITION);
    // Back to normal: inactive, still waiting for its acknowledgement.
    events = Feed(condition.Get(), R8(50));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].newState, OPC_CONDITION_ENABLED);
    // Starts as TRUE so that the expectation below holds only if GetAcked really writes FALSE.
    BOOL acked = TRUE;
    m_instance->GetAcked(&acked);
    EXPECT_FALSE(acked);

    // Lo needs none: a fresh condition entering Lo is active and acknowledged.
    m_item->SetTexts(u"Tank 2", u"");
    // Another source name gives an instance of its own. "Tank.Level" is still unacknowledged from
    // the Hi alarm above and would hide that Lo acknowledges itself.
    auto second = Wire(LimitDefinition(2), false, u"%s %s", u"Tank.Other");
    Feed(second.Get(), R8(50));
    events = Feed(second.Get(), R8(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].ackRequired);
    EXPECT_EQ(events[0].newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(events[0].source, u"Tank.Other");
}

TEST_F(ConditionTest, SameStateAgainAppliesNothingAndHiToLoSwitchesSubcondition)
{
    auto condition = Wire(LimitDefinition(1), false);
    Feed(condition.Get(), R8(95));
    // 95 and 97 both lie between Hi (90) and HiHi (100), so the state stays Hi and no event
    // results.
    EXPECT_TRUE(Feed(condition.Get(), R8(97)).empty());
    // "CV" keeps the value of the last state change.
    EXPECT_EQ(R8Attribute(kAttrCV), 95.0);

    auto events = Feed(condition.Get(), R8(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subcondition, u"LO");
    // Going from 95 straight to 5 never passes through normal. The instance stays active
    // throughout, so the subcondition bit is set but the active-state bit is not.
    EXPECT_EQ(events[0].changeMask & OPC_CHANGE_ACTIVE_STATE, 0);
    EXPECT_NE(events[0].changeMask & OPC_CHANGE_SUBCONDITION, 0);
}

TEST_F(ConditionTest, DisabledLevelsRaiseNothingButAreRemembered)
{
    auto definition = LimitDefinition(1);
    auto levels = As<IOPCLimitAlarmDefinition>(definition.Get());
    // The outer levels LoLo and HiHi stay enabled, which lets the test tell a disabled band from
    // an enabled one beyond it.
    levels->SetEnable(kLimitLo, FALSE);
    levels->SetEnable(kLimitHi, FALSE);
    auto condition = Wire(definition.Get(), false);
    Feed(condition.Get(), R8(50));

    // Above Hi (below HiHi) with Hi disabled: no event; the return to normal only rewrites "CV".
    EXPECT_TRUE(Feed(condition.Get(), R8(95)).empty());
    // This event proves that the silent Hi state was remembered. Had the condition still believed
    // itself normal since 50, the value 40 would have been the same state again and raised
    // nothing.
    auto events = Feed(condition.Get(), R8(40));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].changeMask, OPC_CHANGE_ATTRIBUTE);

    // HiHi is enabled; its "PREV LIM" (the disabled Hi) stays empty.
    events = Feed(condition.Get(), R8(100));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subcondition, u"HI_HI");
    EXPECT_EQ(AttributeType(kAttrPrevLimit), VT_EMPTY);
    // Falling straight into the disabled Lo band leaves the instance active in HI_HI.
    EXPECT_TRUE(Feed(condition.Get(), R8(5)).empty());
    EXPECT_EQ(ActiveSubcondition(m_instance.Get()), u"HI_HI");
    // The next normal value deactivates it.
    events = Feed(condition.Get(), R8(50));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].newState & OPC_CONDITION_ACTIVE, 0);
}

TEST_F(ConditionTest, QualityChangesAndFailedValues)
{
    auto condition = Wire(LimitDefinition(1), false);
    Feed(condition.Get(), R8(50));
    // Uncertain: one quality event, the state stays.
    auto events = Feed(condition.Get(), R8(95), 0x40);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].changeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(events[0].quality, 0x40);
    EXPECT_EQ(events[0].newState & OPC_CONDITION_ACTIVE, 0);
    // A failed value changes nothing, not even the stored quality.
    EXPECT_TRUE(Feed(condition.Get(), R8(95), 0x00, E_FAIL).empty());
    // A value that does not convert: a quality event only.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // Feed clears the string through its by-value copy, so text must not be cleared again here.
    text.bstrVal = zrl::AllocBstr(u"not a number");
    // The stored quality is 0x40 already, so even the quality event is missing. That also shows
    // that the failed value above did not store its 0x00, or a change from 0x00 to 0x40 would be
    // reported now.
    EXPECT_TRUE(Feed(condition.Get(), text, 0x40).empty());
    // Good again: first the quality event, then the state event of the same value.
    events = Feed(condition.Get(), R8(95));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].changeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(events[0].quality, kGood);
    EXPECT_EQ(events[1].subcondition, u"HI");
}

TEST_F(ConditionTest, DigitalAlarmAndReturnToNormal)
{
    struct Case
    {
        bool alarmValue;
        bool ack;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.alarmValue);
        // One source name per pass keeps the instances apart. The first pass ends with an
        // unacknowledged alarm, which would otherwise carry over into the pass that expects
        // ENABLED and ACKED.
        auto condition = Wire(DigitalDefinition(1, c.alarmValue, true, c.ack), true, u"%s: %s",
                              c.alarmValue ? u"Door.A" : u"Door.B");
        // The normal value first: applied, inactive.
        auto events = Feed(condition.Get(), Bool(!c.alarmValue));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].newState & OPC_CONDITION_ACTIVE, 0);

        events = Feed(condition.Get(), Bool(c.alarmValue));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].subcondition, u"Default");
        EXPECT_EQ(events[0].category, kCategoryDigital);
        EXPECT_EQ(events[0].severity, 700u);
        EXPECT_EQ(events[0].message, u"Tank 1: tripped");
        EXPECT_EQ(events[0].ackRequired, c.ack ? TRUE : FALSE);
        VARIANT normal = Attribute(m_instance.Get(), kAttrNormalState);
        ASSERT_EQ(normal.vt, VT_BOOL);
        // The normal state is the opposite of the alarm value: a definition that trips on true
        // reports VARIANT_FALSE.
        EXPECT_EQ(normal.boolVal, c.alarmValue ? VARIANT_FALSE : VARIANT_TRUE);
        VARIANT current = Attribute(m_instance.Get(), kAttrCV);
        ASSERT_EQ(current.vt, VT_I4);
        // The current value is held as a VT_I4 here, and a true boolean becomes -1 because
        // VARIANT_TRUE is -1.
        EXPECT_EQ(current.lVal, c.alarmValue ? -1 : 0);

        events = Feed(condition.Get(), Bool(!c.alarmValue));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, u"Tank 1: back to normal");
        EXPECT_EQ(events[0].subcondition, u"");
        // With acknowledgement required the alarm is over but still unacknowledged, so only
        // ENABLED remains. Without it the instance counts as acknowledged all along.
        EXPECT_EQ(events[0].newState,
                  c.ack ? OPC_CONDITION_ENABLED : WORD(OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED));
    }
}

TEST_F(ConditionTest, DisabledDigitalDefinitionNeverActivates)
{
    auto condition = Wire(DigitalDefinition(1, true, false), true);
    Feed(condition.Get(), Bool(false));
    EXPECT_TRUE(Feed(condition.Get(), Bool(true)).empty());
    // The condition follows the tripped value internally although it raises no event, so its state
    // and the activity of the instance differ on purpose here.
    EXPECT_EQ(static_cast<COPCDigitalCondition*>(condition.Get())->GetState(), 1);
    Feed(condition.Get(), Bool(false));
    BOOL active = TRUE;
    m_instance->GetActive(&active);
    EXPECT_FALSE(active);
}

TEST_F(ConditionTest, MessageFormatTakesOnlyTwoTexts)
{
    struct Case
    {
        const char16_t* format;
        const char16_t* message;
    };
    // "%ls" works like "%s" and "%%" gives one percent sign. A third "%s" has no text left and
    // yields nothing, which leaves the two adjacent spaces in "Tank 1 tripped  %d %". Other
    // specifiers and a lone trailing "%" are copied as they stand. An empty format gives an empty
    // message, but the event is still raised.
    for (const Case& c : {Case{u"%s %s", u"Tank 1 tripped"}, Case{u"[%s] 100%% %ls", u"[Tank 1] 100% tripped"},
                          Case{u"%s", u"Tank 1"}, Case{u"%s %s %s %d %", u"Tank 1 tripped  %d %"}, Case{u"", u""}}) {
        SCOPED_TRACE(std::string(c.format, c.format + std::char_traits<char16_t>::length(c.format)));
        auto condition = Wire(DigitalDefinition(1), true, c.format, u"Door");
        // All cases share the instance of "Door", which the case before left active. The normal
        // value comes first so that the next one is a real activation; its own events are ignored.
        Feed(condition.Get(), Bool(false));
        auto events = Feed(condition.Get(), Bool(true));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, c.message);
    }
}

TEST_F(ConditionTest, WiringNeedsTheSourceAndUnlinkingDropsTheDefinition)
{
    IOPCAlarmCondition* raw = nullptr;
    ASSERT_EQ(COPCLimitCondition::CreateInstance(&raw), S_OK);
    auto condition = ComPtr<IOPCAlarmCondition>::Adopt(raw);
    auto instance = m_component->Instance(u"X", u"LIMIT_EXCEEDED");
    EXPECT_EQ(condition->SetSourceCondition(instance.Get()), E_UNEXPECTED);
    LPWSTR text = nullptr;
    // An item ID that was never set reads back as an empty string with S_OK, not as a failure.
    ASSERT_EQ(condition->GetItemID(&text), S_OK);
    EXPECT_EQ(CoTaskMemToWString(text), u"");

    auto wired = Wire(LimitDefinition(1), false);
    EXPECT_EQ(wired->SetAlarmSource(nullptr), S_OK);
    // Without its definition the condition evaluates nothing; the update still closes.
    Feed(wired.Get(), R8(50));
    EXPECT_TRUE(Feed(wired.Get(), R8(95)).empty());
    DWORD handle = 0;
    wired->SetServerHandle(42);
    wired->GetServerHandle(&handle);
    EXPECT_EQ(handle, 42u);
}

// An item used by two limit definitions: two conditions drive its one instance, from two
// delivery threads at once.
TEST_F(ConditionTest, TwoDefinitionsOfOneItemShareItsInstance)
{
    // Both Wire calls use the default source name, so they must end at the same instance even
    // though their definitions differ.
    auto first = Wire(LimitDefinition(1), false);
    auto instance = m_instance;
    auto second = Wire(LimitDefinition(2), false);
    EXPECT_EQ(m_instance.Get(), instance.Get());
    // Each thread alternates between normal and Hi, so every value is a state change for its own
    // condition. The time ranges 10000 to 10199 and 20000 to 20199 don't overlap.
    const auto run = [](IOPCAlarmCondition* condition, ULONGLONG base) {
        for (int i = 0; i < 200; ++i) {
            VARIANT value = R8(i % 2 == 0 ? 50.0 : 95.0);
            FILETIME time = Time(base + static_cast<ULONGLONG>(i));
            condition->OnValueChange(&value, kGood, &time, S_OK);
        }
    };
    std::thread a(run, first.Get(), 10000);
    std::thread b(run, second.Get(), 20000);
    a.join();
    b.join();
    const auto events = m_component->Take();
    // How many events the shared instance raises depends on the interleaving of the 400 values, so
    // just a lower bound is checked. Whatever the order, an event may show only normal or HI,
    // never a mixed or foreign subcondition.
    EXPECT_GE(events.size(), 200u);
    for (const SeenConditionEvent& event : events)
        EXPECT_TRUE(event.subcondition.empty() || event.subcondition == u"HI");
}

} // namespace
