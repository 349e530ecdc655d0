/*
 * Drives one alarm condition instance through activation, acknowledgement, return to normal,
 * attribute changes, failures and concurrent use, and checks what it reports. Changes made between
 * BeginUpdate and the outermost EndUpdate gather as change bits, and that EndUpdate passes an
 * event record to the owner's FireEvent. The recording owner expands the record into an event
 * structure and keeps it for the tests to inspect. Acknowledge runs its checks in the instance,
 * goes out to the owner and comes back through RecordAcknowledgement, which leads to another
 * event. GetConditionState gives the second view, the stored state, which the tests compare with
 * the events.
 */
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCConditionDefinition.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zrl::ComPtr;

// Constructing a string from a null pointer is undefined, so null becomes a visible marker. It
// also keeps null apart from an empty string, a difference between state and event structures that
// the tests rely on.
std::u16string Text(LPCWSTR text)
{
    return text == nullptr ? u"<null>" : std::u16string(text);
}

// Small tick counts such as 1000 give exact, readable times, in the 100-nanosecond units of
// FILETIME.
FILETIME Time(std::uint64_t ticks)
{
    return zrl::UInt64ToFileTime(ticks);
}

// Inverse of Time, so that times are compared and printed as plain numbers.
std::uint64_t Ticks(const FILETIME& time)
{
    return zrl::FileTimeToUInt64(time);
}

// Reads the system clock in the same units, to bracket a time that the instance stamps itself.
std::uint64_t Now()
{
    FILETIME now{};
    CoFileTimeNow(&now);
    return Ticks(now);
}

// The AE component as a condition instance sees it: records every event it is handed (filled
// with "ACK COMMENT" and "CV") and completes acknowledgements the way the component does.
class RecordingOwner final : public IOPCAEComponentPrivate
{
public:
    // Events still held when the fixture goes away own allocated strings and attributes, which the
    // vector alone would not free.
    virtual ~RecordingOwner() { ClearEvents(); }

    // Frees the contents of each structure before dropping it. The mutex is not taken here, so
    // call it only while no other thread can fire events.
    void ClearEvents()
    {
        for (ONEVENTSTRUCT& event : events)
            FreeOnEventStruct(&event);
        events.clear();
    }

    // Hands out the object without counting a reference, in keeping with the fixed counts below.
    // An unsupported interface sets the result to null as well as failing.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IUnknown::kIID || riid == IOPCAEComponentPrivate::kIID) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The owner is a fixture member, so its lifetime follows the fixture and not its references.
    // The counts are constants, and Release never deletes.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // Expands the record during the call, so the tests keep plain data and need not hold the
    // record. An event that cannot be filled is not stored, and its failure goes back to the
    // instance.
    HRESULT FireEvent(COPCEventNotification* event) override
    {
        if (event == nullptr)
            return E_INVALIDARG;
        // The order here fixes the attribute slots of each stored event: slot 0 is the
        // acknowledgement comment, slot 1 the current value. The acknowledgement test reads slot
        // 0.
        const DWORD ids[] = {kAttrAckComment, kAttrCV};
        ONEVENTSTRUCT filled{};
        const HRESULT hr = event->FillEventStruct(2, ids, &filled);
        if (FAILED(hr))
            return hr;
        // Only the append needs the lock; filling works on a local structure. Two threads can
        // arrive here in the concurrency test.
        std::lock_guard lock(mutex);
        events.push_back(filled);
        // The event is kept even when a test has set a failure here, so the result imitates a
        // fan-out that fails after delivery.
        return fireResult;
    }
    // Second half of an acknowledgement: the instance calls here once its own checks pass, and
    // this calls back to record it. The count therefore shows whether a refused request got past
    // those checks.
    HRESULT AcknowledgeSourceCondition(IOPCSourceCondition* instance, LPCWSTR acknowledgerID, LPCWSTR comment) override
    {
        ++acknowledgements;
        return instance->RecordAcknowledgement(acknowledgerID, comment);
    }

    // The interface must be implemented in full for the class to be instantiated. The methods from
    // here to AddCallCount fail with E_NOTIMPL, so an instance that came to depend on one would
    // see an error and not a false success.
    HRESULT QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT FindCategory(DWORD, IOPCEventCategory**) override { return E_NOTIMPL; }
    HRESULT FindCondition(LPCWSTR, IOPCConditionDefinition**) override { return E_NOTIMPL; }
    HRESULT AddSubscription(IOPCEventSubscriptionPrivate*) override { return E_NOTIMPL; }
    HRESULT GetServerState(DWORD*) override { return E_NOTIMPL; }
    HRESULT RemoveSubscription(IOPCEventSubscriptionPrivate*) override { return E_NOTIMPL; }
    HRESULT CreateSubscription(IOPCEventSubscriptionPrivate**) override { return E_NOTIMPL; }
    HRESULT FindSourceCondition(LPCWSTR, LPCWSTR, IOPCSourceCondition**) override { return E_NOTIMPL; }
    HRESULT QuerySourceConditions(LPCWSTR, DWORD*, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT OpenConditionEnum(OPCCONDITIONCURSOR**) override { return E_NOTIMPL; }
    HRESULT CloseConditionEnum(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT GetEnumCondition(OPCCONDITIONCURSOR*, IOPCSourceCondition**) override { return E_NOTIMPL; }
    HRESULT NextEnumCondition(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT IsEnumAtEnd(OPCCONDITIONCURSOR*) override { return E_NOTIMPL; }
    HRESULT CreateSourceCondition(IOPCConditionDefinition*, LPCWSTR, LPCWSTR, IOPCSourceCondition**) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetDefaultAlarmMessageFormat(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT RemoveServerSubscriptions(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT RegisterServer(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT CountCall(DWORD) override { return E_NOTIMPL; }
    HRESULT AddCallCount(DWORD, DWORD) override { return E_NOTIMPL; }

    // Guards appends to the event list; the tests read the list without it, once the firing
    // threads are done.
    std::mutex mutex;
    std::vector<ONEVENTSTRUCT> events;
    int acknowledgements = 0;
    // What FireEvent returns after storing an event; a test sets a failure to see it come out of
    // EndUpdate.
    HRESULT fireResult = S_OK;
};

// One LIMIT_EXCEEDED instance of a source, set up the way the AE component and the condition
// objects set it up, with the real Limit category and condition definition.
class SourceConditionTest : public ::testing::Test
{
protected:
    // Builds the definition and category before the instance that refers to them. A failed ASSERT
    // here also keeps the test body from running with empty pointers.
    void SetUp() override
    {
        IOPCEventCategory* category = nullptr;
        ASSERT_EQ(CreateEventCategory<COPCLimitCategory>(&category), S_OK);
        m_category = ComPtr<IOPCEventCategory>::Adopt(category);

        IOPCConditionDefinition* definition = nullptr;
        ASSERT_EQ(CreateNamedConditionDefinition(u"LIMIT_EXCEEDED", &definition), S_OK);
        m_definition = ComPtr<IOPCConditionDefinition>::Adopt(definition);
        // Arguments are the name, the defining expression, the severity and the text used as
        // description and message. The subconditions are added in level order, while the state
        // table lists them by name, so a test can tell the two orders apart.
        m_definition->AddSubconditionEx(u"LO_LO", u"Tank < 5", 900, u"Level very low");
        m_definition->AddSubconditionEx(u"LO", u"Tank < 10", 600, u"Level low");
        m_definition->AddSubconditionEx(u"HI", u"Tank > 90", 600, u"Level high");
        m_definition->AddSubconditionEx(u"HI_HI", u"Tank > 95", 900, u"Level very high");

        IOPCSourceCondition* instance = nullptr;
        ASSERT_EQ(COPCSourceCondition::CreateInstance(&instance), S_OK);
        m_instance = ComPtr<IOPCSourceCondition>::Adopt(instance);
        // The owner must be set for events to have somewhere to go and for Acknowledge to be
        // completed.
        ASSERT_EQ(m_instance->SetOwner(&m_owner), S_OK);
        ASSERT_EQ(m_instance->SetConditionDefinition(m_definition.Get()), S_OK);
        ASSERT_EQ(m_instance->SetSource(u"Line1.Tank"), S_OK);
        ASSERT_EQ(m_instance->SetAreas(u"Line1"), S_OK);
        // The category decides which attributes the instance starts with: the current value is
        // among them, the batch ID is not, and the attribute tests use both.
        ASSERT_EQ(m_instance->SetCategory(m_category.Get()), S_OK);
    }

    // Read through the concrete class; the cast is valid because SetUp creates the instance with
    // COPCSourceCondition::CreateInstance.
    DWORD Cookie() const { return static_cast<COPCSourceCondition*>(m_instance.Get())->GetCookie(); }

    // Activate in one update, as a condition object does.
    HRESULT ActivateInUpdate(LPCWSTR subcondition, std::uint64_t ticks)
    {
        const FILETIME time = Time(ticks);
        m_instance->BeginUpdate();
        const HRESULT hr = m_instance->Activate(subcondition, &time);
        // EndUpdate runs even when Activate fails, or the update would stay open and swallow the
        // events of later ones. The first failure is the one returned.
        const HRESULT end = m_instance->EndUpdate();
        return FAILED(hr) ? hr : end;
    }

    // Counterpart of ActivateInUpdate, with the same rule: the update is closed whatever
    // Deactivate returns, and Deactivate's failure takes precedence.
    HRESULT DeactivateInUpdate(std::uint64_t ticks)
    {
        const FILETIME time = Time(ticks);
        m_instance->BeginUpdate();
        const HRESULT hr = m_instance->Deactivate(&time);
        const HRESULT end = m_instance->EndUpdate();
        return FAILED(hr) ? hr : end;
    }

    WORD State()
    {
        OPCCONDITIONSTATE state{};
        // EXPECT is used because ASSERT needs a function returning void. The state bits are copied
        // out before the structure's allocations are freed.
        EXPECT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
        const WORD bits = state.wState;
        FreeConditionState(&state);
        return bits;
    }

    // Declared first so that it is destroyed last. The instance keeps a pointer to the owner,
    // whose reference count does not keep it alive, so the instance must go before it.
    RecordingOwner m_owner;
    ComPtr<IOPCEventCategory> m_category;
    ComPtr<IOPCConditionDefinition> m_definition;
    ComPtr<IOPCSourceCondition> m_instance;
};

TEST_F(SourceConditionTest, NewInstanceReportsNormalStateAndSubconditionTable)
{
    // The definition gives HI severity 600 and the text "Level high"; these calls override both
    // for this source alone. LO_LO is left untouched for comparison.
    ASSERT_EQ(m_instance->SetSubconditionSeverity(u"HI", 650), S_OK);
    ASSERT_EQ(m_instance->SetSubconditionDescription(u"HI", u"Tank level high"), S_OK);
    VARIANT cv;
    VariantInit(&cv);
    cv.vt = VT_R8;
    cv.dblVal = 50.0;
    ASSERT_EQ(m_instance->SetAttribute(kAttrCV, &cv), S_OK);

    OPCCONDITIONSTATE state{};
    const DWORD ids[] = {kAttrCV, kAttrBatchID};
    ASSERT_EQ(m_instance->GetConditionState(2, ids, &state), S_OK);
    // A new instance counts as acknowledged, since no alarm is waiting for an operator.
    EXPECT_EQ(state.wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
    // 192 is 0xC0, the OPC quality for good, here before any SetQuality call.
    EXPECT_EQ(state.wQuality, 192);
    // With nothing active the optional strings are null, not empty, and the times are zero.
    EXPECT_EQ(state.szActiveSubCondition, nullptr);
    EXPECT_EQ(state.szASCDefinition, nullptr);
    EXPECT_EQ(state.szAcknowledgerID, nullptr);
    EXPECT_EQ(state.dwASCSeverity, 0u);
    EXPECT_EQ(Ticks(state.ftLastAckTime), 0u);
    EXPECT_EQ(Ticks(state.ftSubCondLastActive), 0u);
    EXPECT_EQ(Ticks(state.ftCondLastActive), 0u);
    EXPECT_EQ(Ticks(state.ftCondLastInactive), 0u);

    ASSERT_EQ(state.dwNumSCs, 4u);
    // Sorted by name: HI was added third but comes out at index 0, and LO_LO was added first but
    // comes out at index 3.
    const std::u16string names[] = {u"HI", u"HI_HI", u"LO", u"LO_LO"};
    for (DWORD i = 0; i < 4; ++i)
        EXPECT_EQ(Text(state.pszSCNames[i]), names[i]);
    EXPECT_EQ(Text(state.pszSCDefinitions[0]), u"Tank > 90");
    EXPECT_EQ(state.pdwSCSeverities[0], 650u); // the source's override
    EXPECT_EQ(Text(state.pszSCDescriptions[0]), u"Tank level high");
    EXPECT_EQ(state.pdwSCSeverities[3], 900u);
    EXPECT_EQ(Text(state.pszSCDescriptions[3]), u"Level very low");

    // An unknown attribute does not fail the whole call. Results are per slot: the value in slot 0
    // is good, while slot 1 carries its own error and an empty value.
    ASSERT_EQ(state.dwNumEventAttrs, 2u);
    EXPECT_EQ(state.pErrors[0], S_OK);
    EXPECT_EQ(state.pEventAttributes[0].vt, VT_R8);
    EXPECT_EQ(state.pEventAttributes[0].dblVal, 50.0);
    EXPECT_EQ(state.pErrors[1], E_FAIL); // not an attribute of the category
    EXPECT_EQ(state.pEventAttributes[1].vt, VT_EMPTY);
    FreeConditionState(&state);

    LPWSTR text = nullptr;
    ASSERT_EQ(m_instance->GetConditionName(&text), S_OK);
    EXPECT_EQ(Text(text), u"LIMIT_EXCEEDED");
    CoTaskMemFree(text);
    ASSERT_EQ(m_instance->GetSource(&text), S_OK);
    EXPECT_EQ(Text(text), u"Line1.Tank");
    CoTaskMemFree(text);
    // The setters above ran outside an update, so they changed state without sending an event.
    EXPECT_TRUE(m_owner.events.empty());
}

TEST_F(SourceConditionTest, ActivationWithAckRequiredSendsOneEventWithEveryChange)
{
    // Must come before the activation, which is when the need for an acknowledgement is applied.
    ASSERT_EQ(m_instance->SetAckRequired(TRUE), S_OK);
    ASSERT_EQ(ActivateInUpdate(u"HI", 1000), S_OK);

    ASSERT_EQ(m_owner.events.size(), 1u);
    const ONEVENTSTRUCT& e = m_owner.events[0];
    // The acknowledged bit belongs to this set because a new instance starts acknowledged and this
    // activation takes that away.
    EXPECT_EQ(e.wChangeMask, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SUBCONDITION |
                                 OPC_CHANGE_MESSAGE | OPC_CHANGE_SEVERITY);
    EXPECT_EQ(e.wNewState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(Text(e.szSource), u"Line1.Tank");
    EXPECT_EQ(Text(e.szConditionName), u"LIMIT_EXCEEDED");
    EXPECT_EQ(Text(e.szSubconditionName), u"HI");
    EXPECT_EQ(Text(e.szMessage), u"Level high");
    EXPECT_EQ(e.dwSeverity, 600u);
    EXPECT_EQ(e.dwEventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(e.dwEventCategory, kCategoryLimit);
    EXPECT_EQ(e.wQuality, 192);
    EXPECT_EQ(e.bAckRequired, TRUE);
    // Event time and active time both come from the time passed to Activate, not from the clock,
    // so exact values can be compared.
    EXPECT_EQ(Ticks(e.ftTime), 1000u);
    EXPECT_EQ(Ticks(e.ftActiveTime), 1000u);
    EXPECT_EQ(e.dwCookie, Cookie());

    // A refresh asks for an event of the current state outside any update.
    ComPtr<IUnknown> refresh;
    // CreateEvent returns the record to the caller and does not go through the owner, so the test
    // expands it itself.
    ASSERT_EQ(m_instance->CreateEvent(&refresh), S_OK);
    COPCEventNotification* record = COPCEventNotification::FromUnknown(refresh.Get());
    ASSERT_NE(record, nullptr);
    ONEVENTSTRUCT current{};
    ASSERT_EQ(record->FillEventStruct(0, nullptr, &current), S_OK);
    EXPECT_EQ(Text(current.szSubconditionName), u"HI");
    EXPECT_EQ(current.wNewState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(current.dwCookie, Cookie());
    FreeOnEventStruct(&current);

    OPCCONDITIONSTATE state{};
    ASSERT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
    EXPECT_EQ(Text(state.szActiveSubCondition), u"HI");
    EXPECT_EQ(Text(state.szASCDefinition), u"Tank > 90");
    EXPECT_EQ(state.dwASCSeverity, 600u);
    EXPECT_EQ(Ticks(state.ftCondLastActive), 1000u);
    FreeConditionState(&state);
}

TEST_F(SourceConditionTest, AcknowledgeChecksStateTimeAndCookieInOrder)
{
    ASSERT_EQ(m_instance->SetAckRequired(TRUE), S_OK);
    ASSERT_EQ(ActivateInUpdate(u"HI", 1000), S_OK);
    // Drops the activation event so that the counts below concern acknowledgements only.
    m_owner.ClearEvents();

    struct Case
    {
        const char* what;
        std::uint64_t time;
        bool rightCookie;
        HRESULT expected;
    };
    // The first row has both time and cookie wrong and expects the time error, which proves that
    // the time is checked first. Times must match to the tick: 999 and 1001 are both refused for
    // an activation at 1000.
    const Case refused[] = {
        {"time one unit off, cookie wrong too", 1001, false, OPC_E_INVALIDTIME},
        {"time one unit early", 999, true, OPC_E_INVALIDTIME},
        {"wrong cookie", 1000, false, E_INVALIDARG},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const FILETIME time = Time(c.time);
        EXPECT_EQ(m_instance->Acknowledge(u"alice", u"seen", &time, c.rightCookie ? Cookie() : Cookie() + 1),
                  c.expected);
    }
    // A refusal is final within the instance: no event is sent and the owner is not called.
    EXPECT_EQ(m_owner.events.size(), 0u);
    EXPECT_EQ(m_owner.acknowledgements, 0);

    // An acknowledgement is stamped with the current time, so it can only be checked against
    // readings taken just before and after.
    const std::uint64_t before = Now();
    const FILETIME active = Time(1000);
    ASSERT_EQ(m_instance->Acknowledge(u"alice", u"seen it", &active, Cookie()), S_OK);
    const std::uint64_t after = Now();
    EXPECT_EQ(m_owner.acknowledgements, 1);
    ASSERT_EQ(m_owner.events.size(), 1u);
    const ONEVENTSTRUCT& e = m_owner.events[0];
    EXPECT_EQ(e.wChangeMask, OPC_CHANGE_ACK_STATE);
    EXPECT_EQ(e.wNewState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(Text(e.szActorID), u"alice");
    EXPECT_EQ(e.bAckRequired, FALSE);
    EXPECT_EQ(Ticks(e.ftActiveTime), 1000u);
    ASSERT_EQ(e.dwNumEventAttrs, 2u);
    // Slot 0 is the acknowledgement comment, by the order of IDs that FireEvent asks for.
    ASSERT_EQ(e.pEventAttributes[0].vt, VT_BSTR);
    EXPECT_EQ(Text(e.pEventAttributes[0].bstrVal), u"seen it");
    // The event time and the last acknowledgement time are the acknowledgement's.
    EXPECT_GE(Ticks(e.ftTime), before);
    EXPECT_LE(Ticks(e.ftTime), after);
    OPCCONDITIONSTATE state{};
    ASSERT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
    EXPECT_EQ(Ticks(state.ftLastAckTime), Ticks(e.ftTime));
    EXPECT_EQ(Text(state.szAcknowledgerID), u"alice");
    EXPECT_EQ(Text(state.szComment), u"seen it");
    FreeConditionState(&state);

    // Already acknowledged: refused whatever the time and cookie, and nothing is sent.
    const FILETIME wrong = Time(5);
    EXPECT_EQ(m_instance->Acknowledge(u"bob", u"", &active, Cookie()), OPC_S_ALREADYACKED);
    // Time 5 and cookie 0 are both wrong, yet the answer is the already-acknowledged code, so the
    // state is checked before either. The null time further down is refused even in this state, so
    // that check comes earlier still.
    EXPECT_EQ(m_instance->Acknowledge(u"bob", u"", &wrong, 0), OPC_S_ALREADYACKED);
    EXPECT_EQ(m_owner.events.size(), 1u);
    EXPECT_EQ(m_instance->Acknowledge(u"bob", u"", nullptr, Cookie()), E_INVALIDARG);
}

TEST_F(SourceConditionTest, ChangeOfSubconditionNeedsTheNewActiveTime)
{
    ASSERT_EQ(m_instance->SetAckRequired(TRUE), S_OK);
    ASSERT_EQ(ActivateInUpdate(u"HI", 1000), S_OK);
    // Moves to HI_HI without a deactivation in between, so the condition as a whole stays active
    // from 1000.
    ASSERT_EQ(ActivateInUpdate(u"HI_HI", 2000), S_OK);
    ASSERT_EQ(m_owner.events.size(), 2u);
    // Refers to an element of the vector, so read it before another event is appended, which may
    // move the elements.
    const ONEVENTSTRUCT& second = m_owner.events[1];
    // Still active: only the subcondition, its message and severity changed.
    EXPECT_EQ(second.wChangeMask, OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE | OPC_CHANGE_SEVERITY);
    EXPECT_EQ(Ticks(second.ftActiveTime), 2000u);

    OPCCONDITIONSTATE state{};
    ASSERT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
    // The condition's own time remains 1000, the first activation, while the subcondition's time
    // moves to 2000. The second is the one an acknowledgement must quote, as the next two calls
    // show.
    EXPECT_EQ(Ticks(state.ftCondLastActive), 1000u);
    EXPECT_EQ(Ticks(state.ftSubCondLastActive), 2000u);
    FreeConditionState(&state);

    const FILETIME earlier = Time(1000);
    const FILETIME current = Time(2000);
    EXPECT_EQ(m_instance->Acknowledge(u"a", u"", &earlier, Cookie()), OPC_E_INVALIDTIME);
    EXPECT_EQ(m_instance->Acknowledge(u"a", u"", &current, Cookie()), S_OK);

    // Activated again in another subcondition: unacknowledged again.
    ASSERT_EQ(ActivateInUpdate(u"HI", 3000), S_OK);
    EXPECT_EQ(State(), OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    // The acknowledgement just made is withdrawn by the new activation, so the acknowledged bit is
    // reported as changed. In the HI to HI_HI step it was absent because the alarm was still
    // unacknowledged.
    EXPECT_EQ(m_owner.events.back().wChangeMask & OPC_CHANGE_ACK_STATE, OPC_CHANGE_ACK_STATE);
}

TEST_F(SourceConditionTest, ReturnToNormalKeepsTheAlarmUnacknowledged)
{
    ASSERT_EQ(m_instance->SetAckRequired(TRUE), S_OK);
    // Supplies the severity 100 and the message that the deactivation event below carries in place
    // of those of the subcondition.
    ASSERT_EQ(m_instance->SetReturnToNormal(100, TRUE, u"Level normal"), S_OK);
    ASSERT_EQ(ActivateInUpdate(u"LO", 1000), S_OK);
    ASSERT_EQ(DeactivateInUpdate(4000), S_OK);

    ASSERT_EQ(m_owner.events.size(), 2u);
    const ONEVENTSTRUCT& e = m_owner.events[1];
    EXPECT_EQ(e.wNewState, OPC_CONDITION_ENABLED);
    // Neither the acknowledged bit nor the subcondition bit is set, although the event's
    // subcondition name is now empty.
    EXPECT_EQ(e.wChangeMask, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_MESSAGE | OPC_CHANGE_SEVERITY);
    EXPECT_EQ(Text(e.szMessage), u"Level normal");
    EXPECT_EQ(e.dwSeverity, 100u);
    EXPECT_EQ(Text(e.szSubconditionName), u"");
    EXPECT_EQ(Ticks(e.ftTime), 4000u);
    EXPECT_EQ(e.bAckRequired, TRUE);

    OPCCONDITIONSTATE state{};
    ASSERT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
    // The state reports null and severity 0 for the inactive condition, where the event had an
    // empty string and severity 100.
    EXPECT_EQ(state.szActiveSubCondition, nullptr);
    EXPECT_EQ(state.dwASCSeverity, 0u);
    EXPECT_EQ(Ticks(state.ftCondLastInactive), 4000u);
    EXPECT_EQ(Ticks(state.ftSubCondLastActive), 1000u);
    FreeConditionState(&state);

    // After the return to normal, an acknowledgement still quotes the activation time 1000, not
    // the deactivation time 4000.
    const FILETIME active = Time(1000);
    EXPECT_EQ(m_instance->Acknowledge(u"op", u"late", &active, Cookie()), S_OK);
    EXPECT_EQ(State(), OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
}

TEST_F(SourceConditionTest, NestedUpdatesSendOneEventOnlyWhenSomethingChanged)
{
    m_instance->BeginUpdate();
    m_instance->BeginUpdate();
    ASSERT_EQ(m_instance->SetQuality(0x40), S_OK);
    // Closes the inner update only: it succeeds but sends nothing, and the quality change waits
    // for the outer EndUpdate, where it is merged with the message change.
    ASSERT_EQ(m_instance->EndUpdate(), S_OK);
    EXPECT_TRUE(m_owner.events.empty());
    ASSERT_EQ(m_instance->SetMessage(u"Uncertain"), S_OK);
    ASSERT_EQ(m_instance->EndUpdate(), S_OK);
    ASSERT_EQ(m_owner.events.size(), 1u);
    EXPECT_EQ(m_owner.events[0].wChangeMask, OPC_CHANGE_QUALITY | OPC_CHANGE_MESSAGE);
    EXPECT_EQ(m_owner.events[0].wQuality, 0x40);

    // Unchanged values set no bits: no event.
    m_instance->BeginUpdate();
    // Same values as before, so the comparison in the setters leaves the change mask empty.
    m_instance->SetQuality(0x40);
    m_instance->SetMessage(u"Uncertain");
    m_instance->SetAckRequired(TRUE);
    ASSERT_EQ(m_instance->EndUpdate(), S_OK);
    EXPECT_EQ(m_owner.events.size(), 1u);

    // Bits set outside an update are cleared by the next one.
    m_instance->SetSeverity(321);
    m_instance->BeginUpdate();
    ASSERT_EQ(m_instance->EndUpdate(), S_OK);
    EXPECT_EQ(m_owner.events.size(), 1u);

    // An EndUpdate without its BeginUpdate closes nothing.
    EXPECT_EQ(m_instance->EndUpdate(), E_UNEXPECTED);

    // The fan-out's result is the update's result.
    m_owner.fireResult = E_FAIL;
    m_instance->BeginUpdate();
    // Has to differ from the current 0x40; with no change there would be no event, and the owner's
    // failure would not be reached.
    m_instance->SetQuality(0xC0);
    EXPECT_EQ(m_instance->EndUpdate(), E_FAIL);
}

TEST_F(SourceConditionTest, AttributeChangeDetection)
{
    // Reports whether setting the value in its own update produced an event, which is how a
    // detected change shows from outside. The count is taken inside the update, since nothing is
    // sent before EndUpdate.
    auto setOnce = [&](const VARIANT& value, DWORD id = kAttrCV) {
        m_instance->BeginUpdate();
        EXPECT_EQ(m_instance->SetAttribute(id, &value), S_OK);
        const size_t before = m_owner.events.size();
        m_instance->EndUpdate();
        return m_owner.events.size() > before;
    };
    VARIANT r8;
    VariantInit(&r8);
    r8.vt = VT_R8;
    r8.dblVal = 12.5;
    EXPECT_TRUE(setOnce(r8));
    EXPECT_FALSE(setOnce(r8));
    // Copied from the 12.5 just stored, so only the value differs and the type stays VT_R8.
    VARIANT nan = r8;
    nan.dblVal = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(setOnce(nan)); // a NaN compares equal to any value of its type

    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = 45000.0;
    EXPECT_TRUE(setOnce(date));
    EXPECT_TRUE(setOnce(date)); // dates always count as changed

    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"abc");
    EXPECT_TRUE(setOnce(text, kAttrLoopDesc));
    VARIANT same;
    VariantInit(&same);
    same.vt = VT_BSTR;
    // A separate allocation with equal text, so an unchanged result proves that contents are
    // compared and not pointers.
    same.bstrVal = SysAllocString(u"abc");
    EXPECT_FALSE(setOnce(same, kAttrLoopDesc));
    VariantClear(&text);
    VariantClear(&same);

    // A value that cannot be copied is kept as VT_ERROR with the copy's failure.
    VARIANT broken;
    VariantInit(&broken);
    // Not a type that a variant copy accepts. SetAttribute still succeeds, and the failure shows
    // up later in the stored value.
    broken.vt = static_cast<VARTYPE>(0x0FFF);
    ASSERT_EQ(m_instance->SetAttribute(kAttrPrevLimit, &broken), S_OK);
    VARIANT kept;
    ASSERT_EQ(m_instance->GetAttribute(kAttrPrevLimit, &kept), S_OK);
    EXPECT_EQ(kept.vt, VT_ERROR);
    EXPECT_EQ(kept.scode, DISP_E_BADVARTYPE);

    VARIANT out;
    ASSERT_EQ(m_instance->GetAttribute(kAttrLoopDesc, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    // The string read back is the caller's to free, and clearing it also readies the variable for
    // the next read.
    VariantClear(&out);
    EXPECT_EQ(m_instance->GetAttribute(kAttrBatchID, &out), E_FAIL);
    EXPECT_EQ(out.vt, VT_EMPTY);

    // A new category resets its attributes to empty and keeps the others.
    VARIANT batch;
    VariantInit(&batch);
    batch.vt = VT_I4;
    batch.lVal = 3;
    // The batch ID is not one of the category's attributes, so the read above failed; setting it
    // creates it. It then stands for the attributes that a category change must keep.
    ASSERT_EQ(m_instance->SetAttribute(kAttrBatchID, &batch), S_OK);
    // Setting the same category again also counts: the current value, a date until now, is
    // emptied, while the batch ID stays an integer.
    ASSERT_EQ(m_instance->SetCategory(m_category.Get()), S_OK);
    ASSERT_EQ(m_instance->GetAttribute(kAttrCV, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    ASSERT_EQ(m_instance->GetAttribute(kAttrBatchID, &out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
}

TEST_F(SourceConditionTest, UnacknowledgeAndDefaultSubcondition)
{
    // Provides the subcondition that ActivateDefault selects, as the event's name confirms.
    m_definition->AddSubcondition(u"Default");
    const FILETIME time = Time(500);
    m_instance->BeginUpdate();
    ASSERT_EQ(m_instance->ActivateDefault(&time), S_OK);
    ASSERT_EQ(m_instance->EndUpdate(), S_OK);
    ASSERT_EQ(m_owner.events.size(), 1u);
    EXPECT_EQ(Text(m_owner.events[0].szSubconditionName), u"Default");
    // This test does not call SetAckRequired, so the activation leaves the acknowledged bit set.
    EXPECT_EQ(m_owner.events[0].wNewState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);

    // Called outside any update, yet it sends its own event, just as Acknowledge does.
    ASSERT_EQ(m_instance->Unacknowledge(), S_OK);
    ASSERT_EQ(m_owner.events.size(), 2u);
    EXPECT_EQ(m_owner.events[1].wChangeMask, OPC_CHANGE_ACK_STATE);
    EXPECT_EQ(m_owner.events[1].wNewState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    OPCCONDITIONSTATE state{};
    ASSERT_EQ(m_instance->GetConditionState(0, nullptr, &state), S_OK);
    EXPECT_EQ(Ticks(state.ftLastAckTime), 0u);
    FreeConditionState(&state);

    // An unknown subcondition is refused by the definition.
    m_instance->BeginUpdate();
    EXPECT_EQ(m_instance->Activate(u"NOPE", &time), E_FAIL);
    // Closes the update opened above even though the activation was refused.
    m_instance->EndUpdate();
}

TEST_F(SourceConditionTest, EventFailsWithoutAConditionDefinition)
{
    ASSERT_EQ(m_instance->SetConditionDefinition(nullptr), S_OK);
    m_instance->BeginUpdate();
    // Makes a real change, so that EndUpdate has an event to build and runs into the absent
    // definition.
    m_instance->SetQuality(0);
    EXPECT_EQ(m_instance->EndUpdate(), E_FAIL);
    EXPECT_TRUE(m_owner.events.empty());

    ComPtr<IUnknown> record;
    // A direct request fails in the same way and leaves the out-pointer empty.
    EXPECT_EQ(m_instance->CreateEvent(&record), E_FAIL);
    EXPECT_FALSE(record);
    OPCCONDITIONSTATE state{};
    EXPECT_EQ(m_instance->GetConditionState(0, nullptr, &state), E_FAIL);
    EXPECT_EQ(state.pszSCNames, nullptr);
}

TEST_F(SourceConditionTest, FailedStateReadLeavesNothingAllocated)
{
    // An active subcondition gives the state read more strings to allocate, and so more points at
    // which it can fail.
    ASSERT_EQ(ActivateInUpdate(u"HI", 1000), S_OK);
    const DWORD ids[] = {kAttrCV};
    bool succeeded = false;
    // Moves the failure one allocation further on each pass until the call gets through. The bound
    // of 80 only keeps the loop finite.
    for (unsigned long n = 1; n < 80 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        OPCCONDITIONSTATE state{};
        HRESULT hr;
        {
            // The inner scope ends the injected failure before the checks and FreeConditionState
            // run, so only the call under test is hit.
            zrl::ScopedAllocationFailure failure(n);
            hr = m_instance->GetConditionState(1, ids, &state);
        }
        if (SUCCEEDED(hr)) {
            // A successful return is not enough: all four subconditions and the attribute must
            // have arrived intact, or the loop goes on.
            succeeded = state.dwNumSCs == 4 && state.pErrors[0] == S_OK;
            FreeConditionState(&state);
            continue;
        }
        // After a failure the structure holds no pointers, so the caller has nothing to free.
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(state.szActiveSubCondition, nullptr);
        EXPECT_EQ(state.pszSCNames, nullptr);
        EXPECT_EQ(state.pEventAttributes, nullptr);
        EXPECT_EQ(state.pErrors, nullptr);
    }
    // Shows that the loop got past the last allocation; otherwise later failure points would have
    // gone untried.
    EXPECT_TRUE(succeeded);
}

TEST(SourceConditionIdentityTest, CookiesAreUniqueAmongLiveInstances)
{
    // Taken as a baseline, so the test does not depend on instances that are alive elsewhere.
    const LONG liveBefore = COPCSourceCondition::GetInstanceCount();
    std::vector<ComPtr<IOPCSourceCondition>> instances;
    std::set<DWORD> cookies;
    for (int i = 0; i < 50; ++i) {
        IOPCSourceCondition* instance = nullptr;
        ASSERT_EQ(COPCSourceCondition::CreateInstance(&instance), S_OK);
        // Keeps all 50 alive together, because uniqueness is promised among live instances only.
        instances.push_back(ComPtr<IOPCSourceCondition>::Adopt(instance));
        const DWORD cookie = static_cast<COPCSourceCondition*>(instance)->GetCookie();
        EXPECT_NE(cookie, 0u);
        cookies.insert(cookie);
    }
    // A set drops duplicates, so a size of 50 means that no cookie was repeated.
    EXPECT_EQ(cookies.size(), 50u);
    EXPECT_EQ(COPCSourceCondition::GetInstanceCount(), liveBefore + 50);
    instances.clear();
    EXPECT_EQ(COPCSourceCondition::GetInstanceCount(), liveBefore);
}

// Condition objects, acknowledgements and refreshes reach one instance from several threads;
// each update's event carries only its own changes.
TEST_F(SourceConditionTest, ConcurrentUpdatesStayWhole)
{
    ASSERT_EQ(m_instance->SetAckRequired(TRUE), S_OK);
    constexpr int kRounds = 100;
    std::thread alarms([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each round has its own pair of times: 1000 and 1001 for the first, 1198 and 1199 for
            // the last.
            ActivateInUpdate(u"HI", 1000 + 2 * i);
            DeactivateInUpdate(1001 + 2 * i);
        }
    });
    std::thread qualities([&] {
        for (int i = 0; i < kRounds; ++i) {
            m_instance->BeginUpdate();
            // Alternates so that successive rounds differ. Round 0 sets 0xC0, which the instance
            // already has, so 100 rounds yield 99 quality changes.
            m_instance->SetQuality(i % 2 ? 0x40 : 0xC0);
            m_instance->EndUpdate();
            ComPtr<IUnknown> record;
            // Builds an event from the current state while the other thread may be changing it;
            // this must succeed at whatever point it falls.
            EXPECT_EQ(m_instance->CreateEvent(&record), S_OK);
        }
    });
    // Both threads must have finished before the event list is read without its lock.
    alarms.join();
    qualities.join();

    for (const ONEVENTSTRUCT& e : m_owner.events) {
        // A quality event must carry that bit alone, and an alarm event must not carry it. A mask
        // holding bits from both threads fails both tests, which is how mixed updates would show.
        const bool quality = e.wChangeMask == OPC_CHANGE_QUALITY;
        const bool alarm = (e.wChangeMask & OPC_CHANGE_ACTIVE_STATE) != 0 && (e.wChangeMask & OPC_CHANGE_QUALITY) == 0;
        EXPECT_TRUE(quality || alarm) << e.wChangeMask;
    }
    // The alarm thread ends with a deactivation, and acknowledgement was required but never given,
    // so only the enabled bit remains.
    EXPECT_EQ(State(), OPC_CONDITION_ENABLED);
}

} // namespace
