// Every method of the AE objects answers a null out-pointer with E_INVALIDARG, as the OPC
// interfaces do; none writes through it.
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/ae/OPCCondition.h"
#include "RuntimeLIB/ae/OPCConditionDefinition.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "tests/RuntimeLIB/ae/alarm_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using aetest::As;
using zrl::ComPtr;

// Takes over the reference a factory hands out instead of adding one, so the wrapper's release at
// scope end is the only one needed. T is deduced from the raw pointer, which lets the callers
// below write `const auto`.
template <class T>
ComPtr<T> Adopt(T* raw)
{
    return ComPtr<T>::Adopt(raw);
}

// The null-argument calls on interface methods need live receivers, so one real object per
// interface is built first and the table of calls runs against them afterwards. The ASSERT after
// each step leaves the test at once on failure; otherwise a later lambda would call through a null
// pointer.
TEST(AENullOutPointer, EveryMethodAnswersInvalidArgument)
{
    IOPCSourceCondition* rawInstance = nullptr;
    ASSERT_EQ(COPCSourceCondition::CreateInstance(&rawInstance), S_OK);
    const auto instance = Adopt(rawInstance);
    IOPCConditionDefinition* rawDefinition = nullptr;
    ASSERT_EQ(CreateNamedConditionDefinition(u"LIMIT_EXCEEDED", &rawDefinition), S_OK);
    const auto conditionDefinition = Adopt(rawDefinition);
    IOPCEventCategory* rawCategory = nullptr;
    ASSERT_EQ(CreateEventCategory<COPCLimitCategory>(&rawCategory), S_OK);
    const auto category = Adopt(rawCategory);
    COPCEventNotification* rawRecord = nullptr;
    ASSERT_EQ(COPCEventNotification::CreateEventNotification(OPC_SIMPLE_EVENT, &rawRecord), S_OK);
    // This factory returns the concrete class, while the cases call through the interface. The
    // ComPtr constructor takes a reference of its own, so the creation reference is dropped by
    // hand on the next line. Releasing before this wrapper exists would give up the only reference
    // to the record.
    const ComPtr<IOPCEventNotification> record(static_cast<IOPCEventNotification*>(rawRecord));
    rawRecord->Release();
    const ComPtr<IUnknown> digital = aetest::DigitalDefinition(1);
    // The helper yields a plain IUnknown, so the alarm definition interface has to be asked for.
    // An empty result means the interface was not obtained, and the check below stops the test
    // before the cases use it.
    const auto alarmDefinition = As<IOPCAlarmDefinition>(digital.Get());
    ASSERT_TRUE(alarmDefinition);
    IOPCAlarmSource* rawSource = nullptr;
    ASSERT_EQ(COPCDigitalAlarmSource::CreateInstance(&rawSource), S_OK);
    const auto source = Adopt(rawSource);
    IOPCAlarmCondition* rawCondition = nullptr;
    ASSERT_EQ(COPCLimitCondition::CreateInstance(&rawCondition), S_OK);
    const auto condition = Adopt(rawCondition);
    // Left at its default values, because the case that passes it is about the null out-pointer
    // beside it.
    const COPCDigitalAlarmDefinitionRecord row;
    // Gives the two Query calls a valid first out-pointer, so the null second one is the argument
    // under test. Its value is not read.
    DWORD count = 0;

    // Pairs a readable name with a deferred call, so the objects can be set up once and a failure
    // can still be traced to one method.
    struct Case
    {
        // Printed when the result differs from E_INVALIDARG; the loop has a single EXPECT line, so
        // without this label the failing call could not be told apart.
        std::string method;
        // The lambdas have different types, and std::function gives them a common one to fit in
        // the vector. Those that capture do so by reference, so the objects above must outlive the
        // table, as they do by being declared earlier in the same scope.
        std::function<HRESULT()> call;
    };
    // Static factories are called without captures, interface methods through the objects above.
    // Other arguments are kept plausible: zero attributes with a null ID list is a valid request
    // to GetConditionState, so its null state pointer is what must be refused. A new method with
    // an out-pointer needs its own row here.
    const std::vector<Case> cases = {
        {"COPCSourceCondition::CreateInstance", [] { return COPCSourceCondition::CreateInstance(nullptr); }},
        {"IOPCSourceCondition::GetActive", [&] { return instance->GetActive(nullptr); }},
        {"IOPCSourceCondition::GetAcked", [&] { return instance->GetAcked(nullptr); }},
        {"IOPCSourceCondition::GetConditionName", [&] { return instance->GetConditionName(nullptr); }},
        {"IOPCSourceCondition::GetSource", [&] { return instance->GetSource(nullptr); }},
        {"IOPCSourceCondition::GetAttribute", [&] { return instance->GetAttribute(1, nullptr); }},
        {"IOPCSourceCondition::GetConditionState", [&] { return instance->GetConditionState(0, nullptr, nullptr); }},
        {"IOPCSourceCondition::CreateEvent", [&] { return instance->CreateEvent(nullptr); }},
        {"CreateConditionDefinition", [] { return CreateConditionDefinition(nullptr); }},
        {"CreateNamedConditionDefinition", [] { return CreateNamedConditionDefinition(u"X", nullptr); }},
        {"IOPCConditionDefinition::GetName", [&] { return conditionDefinition->GetName(nullptr); }},
        {"IOPCConditionDefinition::QuerySubConditionNames",
         [&] { return conditionDefinition->QuerySubConditionNames(&count, nullptr); }},
        {"CreateEventCategory", [] { return CreateEventCategory<COPCLimitCategory>(nullptr); }},
        {"IOPCEventCategory::GetID", [&] { return category->GetID(nullptr); }},
        {"IOPCEventCategory::GetDescription", [&] { return category->GetDescription(nullptr); }},
        {"IOPCEventCategory::QueryConditionNames", [&] { return category->QueryConditionNames(&count, nullptr); }},
        {"COPCEventNotification::CreateEventNotification",
         [] { return COPCEventNotification::CreateEventNotification(OPC_SIMPLE_EVENT, nullptr); }},
        {"COPCConditionEventNotification::CreateInstance",
         [] { return COPCConditionEventNotification::CreateInstance(static_cast<IOPCEventNotification**>(nullptr)); }},
        {"IOPCEventNotification::GetAreas", [&] { return record->GetAreas(nullptr); }},
        {"IOPCEventNotification::GetCategory", [&] { return record->GetCategory(nullptr); }},
        {"COPCDigitalAlarmDefinition::CreateInstance",
         [&] { return COPCDigitalAlarmDefinition::CreateInstance(row, nullptr); }},
        {"IOPCAlarmDefinition::GetID", [&] { return alarmDefinition->GetID(nullptr); }},
        {"IOPCAlarmDefinition::GetName", [&] { return alarmDefinition->GetName(nullptr); }},
        {"IOPCAlarmDefinition::GetConditionName", [&] { return alarmDefinition->GetConditionName(nullptr); }},
        {"IOPCAlarmDefinition::GetDeadband", [&] { return alarmDefinition->GetDeadband(nullptr); }},
        {"IOPCAlarmDefinition::CreateAlarmSource", [&] { return alarmDefinition->CreateAlarmSource(nullptr); }},
        {"COPCDigitalAlarmSource::CreateInstance", [] { return COPCDigitalAlarmSource::CreateInstance(nullptr); }},
        {"COPCLimitAlarmSource::CreateInstance", [] { return COPCLimitAlarmSource::CreateInstance(nullptr); }},
        {"IOPCAlarmSource::GetComponent", [&] { return source->GetComponent(nullptr); }},
        {"IOPCAlarmSource::GetDefinition", [&] { return source->GetDefinition(nullptr); }},
        {"COPCLimitCondition::CreateInstance", [] { return COPCLimitCondition::CreateInstance(nullptr); }},
        {"IOPCAlarmCondition::GetItemID", [&] { return condition->GetItemID(nullptr); }},
        {"IOPCAlarmCondition::GetSourceName", [&] { return condition->GetSourceName(nullptr); }},
        {"IOPCAlarmCondition::GetServerHandle", [&] { return condition->GetServerHandle(nullptr); }},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each method
    // with a wrong answer.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), E_INVALIDARG) << c.method;
}

} // namespace
