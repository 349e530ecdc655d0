/*
 * Builds digital and limit alarm definitions from database rows and checks what their COM
 * interfaces give back. Every test starts from a row helper, passes the row to CreateInstance and
 * lets a ComPtr adopt the raw reference it gets. As then fetches the interfaces under test, and
 * Take turns the returned strings into comparable text. The pointer given to CreateInstance is
 * input as well as output: null asks for a new object, while an existing object is refreshed in
 * place. The last tests cover allocation failures and the alarm sources a definition creates.
 */
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zrl::ComPtr;

// The tests reuse one LPWSTR for getter after getter and leave the text alone once it has been
// passed in here.
std::u16string Take(LPWSTR text)
{
    EXPECT_NE(text, nullptr); // an empty field still gives an allocated string
    return CoTaskMemToWString(text);
}

// QueryInterface writes a new reference straight into the result, which releases it later. A
// failed query is reported but does not stop the test, so the caller then gets an empty pointer.
template <class I>
ComPtr<I> As(IUnknown* object)
{
    ComPtr<I> result;
    EXPECT_EQ(object->QueryInterface(I::kIID, reinterpret_cast<void**>(&result)), S_OK);
    return result;
}

// The refresh test relies on these values differing from those of a fresh record, as that is how
// it sees that each checked field was overwritten.
COPCDigitalAlarmDefinitionRecord DigitalRow()
{
    COPCDigitalAlarmDefinitionRecord row;
    row.ID = 7;
    row.Name = "Door";
    row.UpdateRate = 0.5;
    row.ReturnToNormalEnable = VARIANT_TRUE;
    row.ReturnToNormalMessageBody = "closed";
    row.Enable = VARIANT_TRUE;
    row.AlarmValue = 5; // any non-zero value is true
    // The name is UTF-8: the bytes C3 BC are the single character U+00FC that the test expects
    // back. The escape ends before the l because l is not a hex digit.
    row.MessageBody = "F\xC3\xBCllstand open";
    row.Severity = 700;
    row.AckRequired = VARIANT_TRUE;
    return row;
}

// Values differ from level to level, so a getter that reads the wrong level gives a wrong answer.
COPCLimitAlarmDefinitionRecord LimitRow()
{
    COPCLimitAlarmDefinitionRecord row;
    row.ID = 3;
    row.Name = "Level";
    row.UpdateRate = 2.0;
    row.ReturnToNormalEnable = VARIANT_FALSE;
    row.ReturnToNormalMessageBody = "ok";
    row.Deadband = 1.5;
    const char* bodies[] = {"very low", "low", "high", "very high"};
    for (int i = 0; i < 4; ++i) {
        // Level 2, for example, becomes enabled, 20.0, "high", severity 102, acknowledgement
        // required. Enable alternates while the acknowledgement flag changes at level 2, so mixing
        // up the two flags would show at levels 0 and 3.
        row.Levels[static_cast<std::size_t>(i)] = {i % 2 == 0 ? VARIANT_TRUE : VARIANT_FALSE, 10.0 * i, bodies[i],
                                                   100 + i, i >= 2 ? VARIANT_TRUE : VARIANT_FALSE};
    }
    return row;
}

TEST(AlarmDefinition, DigitalRowIsCopiedAndARefreshKeepsTheID)
{
    IUnknown* raw = nullptr;
    ASSERT_EQ(COPCDigitalAlarmDefinition::CreateInstance(DigitalRow(), &raw), S_OK);
    // Adopt takes over the reference that CreateInstance returned without adding one, so raw stays
    // valid until the end of the test.
    auto object = ComPtr<IUnknown>::Adopt(raw);
    auto common = As<IOPCAlarmDefinition>(raw);
    auto digital = As<IOPCDigitalAlarmDefinition>(raw);
    auto returnToNormal = As<IOPCAlarmReturnToNormal>(raw);
    ComPtr<IOPCLimitAlarmDefinition> wrongKind;
    // A digital definition must not pose as a limit definition; callers tell the kinds apart by
    // this query.
    EXPECT_EQ(raw->QueryInterface(IOPCLimitAlarmDefinition::kIID, reinterpret_cast<void**>(&wrongKind)), E_NOINTERFACE);

    DWORD id = 0;
    // The deadband starts at -1 so that the 0.0 expected below can only come from the getter.
    double rate = 0, deadband = -1;
    BOOL flag = FALSE;
    DWORD severity = 0;
    LPWSTR text = nullptr;
    EXPECT_EQ(common->GetID(&id), S_OK);
    EXPECT_EQ(id, 7u);
    common->GetUpdateRate(&rate);
    EXPECT_EQ(rate, 0.5);
    common->GetDeadband(&deadband);
    EXPECT_EQ(deadband, 0.0);
    common->GetName(&text);
    EXPECT_EQ(Take(text), u"Door");
    common->GetConditionName(&text);
    EXPECT_EQ(Take(text), u"DIGITAL_EXCEPTION");
    returnToNormal->GetReturnToNormalEnable(&flag);
    EXPECT_EQ(flag, TRUE);
    returnToNormal->GetReturnToNormalMessageBody(&text);
    EXPECT_EQ(Take(text), u"closed");
    // The row held 5, and the getter must give exactly 1, not the stored number. The VARIANT_TRUE
    // flags, which are -1 in the row, also come back as 1.
    digital->GetAlarmValue(&flag);
    EXPECT_EQ(flag, 1);
    digital->GetEnable(&flag);
    EXPECT_EQ(flag, 1);
    digital->GetAckRequired(&flag);
    EXPECT_EQ(flag, 1);
    digital->GetSeverity(&severity);
    EXPECT_EQ(severity, 700u);
    digital->GetMessageBody(&text);
    EXPECT_EQ(Take(text), u"F\u00FCllstand open");

    // A reload with the same object refreshes every field but the ID.
    COPCDigitalAlarmDefinitionRecord again;
    again.ID = 9;
    again.UpdateRate = 3.0;
    // A non-null pointer on entry selects the refresh. It comes back unchanged and is not adopted
    // a second time, since object already owns the reference.
    IUnknown* same = raw;
    ASSERT_EQ(COPCDigitalAlarmDefinition::CreateInstance(again, &same), S_OK);
    EXPECT_EQ(same, raw);
    common->GetID(&id);
    EXPECT_EQ(id, 7u);
    common->GetUpdateRate(&rate);
    EXPECT_EQ(rate, 3.0);
    // The second record never set a name, so its empty text must replace "Door" instead of leaving
    // the old one.
    common->GetName(&text);
    EXPECT_EQ(Take(text), u"");
    digital->GetAlarmValue(&flag);
    EXPECT_EQ(flag, FALSE);
    digital->GetEnable(&flag);
    EXPECT_EQ(flag, FALSE);
    digital->GetMessageBody(&text);
    EXPECT_EQ(Take(text), u"");
}

TEST(AlarmDefinition, LimitRowFillsTheFourLevelsInOrder)
{
    IUnknown* raw = nullptr;
    ASSERT_EQ(COPCLimitAlarmDefinition::CreateInstance(LimitRow(), &raw), S_OK);
    auto object = ComPtr<IUnknown>::Adopt(raw);
    auto common = As<IOPCAlarmDefinition>(raw);
    auto limit = As<IOPCLimitAlarmDefinition>(raw);
    // The result is dropped at once; only the check inside As matters here.
    As<IOPCAlarmReturnToNormal>(raw);

    double value = 0;
    LPWSTR text = nullptr;
    common->GetDeadband(&value);
    EXPECT_EQ(value, 1.5);
    common->GetUpdateRate(&value);
    EXPECT_EQ(value, 2.0);
    common->GetConditionName(&text);
    EXPECT_EQ(Take(text), u"LIMIT_EXCEEDED");
    const char16_t* bodies[] = {u"very low", u"low", u"high", u"very high"};
    for (DWORD level = 0; level < 4; ++level) {
        SCOPED_TRACE(level);
        // 7 is neither TRUE nor FALSE, so a getter that returns S_OK without writing the flag is
        // caught at every level.
        BOOL flag = 7;
        DWORD severity = 0;
        ASSERT_EQ(limit->GetEnable(level, &flag), S_OK);
        EXPECT_EQ(flag, level % 2 == 0 ? TRUE : FALSE);
        limit->GetValue(level, &value);
        EXPECT_EQ(value, 10.0 * level);
        limit->GetSeverity(level, &severity);
        EXPECT_EQ(severity, 100 + level);
        limit->GetAckRequired(level, &flag);
        EXPECT_EQ(flag, level >= 2 ? TRUE : FALSE);
        limit->GetMessageBody(level, &text);
        EXPECT_EQ(Take(text), bodies[level]);
    }
    // No level 4.
    BOOL flag = FALSE;
    EXPECT_EQ(limit->GetEnable(4, &flag), E_INVALIDARG);
    EXPECT_EQ(limit->SetValue(4, 1.0), E_INVALIDARG);
    // Valid indexes stop below the constant, so the constant itself must be refused too.
    EXPECT_EQ(limit->GetMessageBody(kLimitLevelCount, &text), E_INVALIDARG);
}

TEST(AlarmDefinition, AnObjectOfTheOtherKindIsNotRefreshed)
{
    IUnknown* digital = nullptr;
    ASSERT_EQ(COPCDigitalAlarmDefinition::CreateInstance(DigitalRow(), &digital), S_OK);
    auto owned = ComPtr<IUnknown>::Adopt(digital);
    // The call gets a copy of the pointer, so the comparison below can tell whether it was
    // replaced.
    IUnknown* held = digital;
    EXPECT_EQ(COPCLimitAlarmDefinition::CreateInstance(LimitRow(), &held), E_NOINTERFACE);
    EXPECT_EQ(held, digital);
    // The name from the digital row must survive, which shows that the refused call did not write
    // the limit row's "Level" into it.
    LPWSTR name = nullptr;
    As<IOPCAlarmDefinition>(digital)->GetName(&name);
    EXPECT_EQ(Take(name), u"Door");
}

TEST(AlarmDefinition, OutOfMemoryLeavesThePointerEmptyAndIsCounted)
{
    const LONG before = GetOutOfMemoryCount();
    IUnknown* raw = nullptr;
    {
        // The failure lasts only to the closing brace, so the creation further down can succeed.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(COPCLimitAlarmDefinition::CreateInstance(LimitRow(), &raw), E_OUTOFMEMORY);
    }
    EXPECT_EQ(raw, nullptr);
    // Only a rise is required here, whereas the failed source creation in the next test must add
    // exactly one.
    EXPECT_GT(GetOutOfMemoryCount(), before);

    ASSERT_EQ(COPCLimitAlarmDefinition::CreateInstance(LimitRow(), &raw), S_OK);
    auto owned = ComPtr<IUnknown>::Adopt(raw);
    LPWSTR text = nullptr;
    // Declared after owned, so it is destroyed first and the definition is released with normal
    // allocation restored.
    zrl::ScopedAllocationFailure failure(1);
    EXPECT_EQ(As<IOPCLimitAlarmDefinition>(raw)->GetMessageBody(0, &text), E_OUTOFMEMORY);
}

// Both kinds run through the same steps because CreateAlarmSource belongs to the interface they
// share.
TEST(AlarmDefinition, EveryCallMakesANewSourceOfTheKind)
{
    for (bool digital : {true, false}) {
        SCOPED_TRACE(digital);
        IUnknown* raw = nullptr;
        ASSERT_EQ(digital ? COPCDigitalAlarmDefinition::CreateInstance(DigitalRow(), &raw)
                          : COPCLimitAlarmDefinition::CreateInstance(LimitRow(), &raw),
                  S_OK);
        auto owned = ComPtr<IUnknown>::Adopt(raw);
        auto definition = As<IOPCAlarmDefinition>(raw);
        ComPtr<IUnknown> first;
        ComPtr<IUnknown> second;
        ASSERT_EQ(definition->CreateAlarmSource(&first), S_OK);
        ASSERT_EQ(definition->CreateAlarmSource(&second), S_OK);
        EXPECT_NE(first.Get(), second.Get());
        auto source = As<IOPCAlarmSource>(first.Get());
        As<IOPCDataCallback>(first.Get());
        As<IOPCAlarmSourceFormatted>(first.Get());
        // The source is configured by its caller, not by the definition.
        ComPtr<IOPCAlarmDefinition> linked;
        // Having no definition is not an error: the call succeeds and hands back a null pointer.
        EXPECT_EQ(source->GetDefinition(&linked), S_OK);
        EXPECT_FALSE(linked);

        // Out of memory: no source, and the shortage is counted once.
        const LONG before = GetOutOfMemoryCount();
        ComPtr<IUnknown> none;
        {
            zrl::ScopedAllocationFailure failure(1);
            EXPECT_EQ(definition->CreateAlarmSource(&none), E_OUTOFMEMORY);
        }
        EXPECT_FALSE(none);
        // The counter was read after the two successful creations, so the difference covers the
        // failed attempt alone.
        EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
    }
}

} // namespace
