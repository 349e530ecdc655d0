/*
 * Tests condition definitions, the named sets of subconditions with their definition text,
 * severity and description. Helpers build a definition and read it back into plain values,
 * starting from marker values so that an output left untouched shows up. The tests cover name
 * order, lookup, replacement, the empty definition and failing allocations.
 */
#include "RuntimeLIB/ae/OPCConditionDefinition.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zrl::ComPtr;

// The count starts at a wrong value, so the call has to write it even when there are no names.
std::vector<std::u16string> Names(IOPCConditionDefinition* definition)
{
    DWORD count = 99;
    LPWSTR* names = nullptr;
    EXPECT_EQ(definition->QuerySubConditionNames(&count, &names), S_OK);
    std::vector<std::u16string> result;
    for (DWORD i = 0; i < count; ++i)
        result.push_back(CoTaskMemToWString(names[i]));
    CoTaskMemFree(names);
    return result;
}

struct Subcondition
{
    HRESULT hr;
    std::u16string definition;
    DWORD severity;
    std::u16string description;
};

Subcondition Get(IOPCConditionDefinition* definition, LPCWSTR name)
{
    LPWSTR text = nullptr;
    DWORD severity = 12345;
    LPWSTR description = nullptr;
    // Braced initializers run from left to right, so the call has finished before severity is
    // read. With parentheses that order would not be guaranteed.
    Subcondition result{definition->GetSubcondition(name, &text, &severity, &description), u"<none>", severity,
                        u"<none>"};
    if (text != nullptr)
        result.definition = CoTaskMemToWString(text);
    if (description != nullptr)
        result.description = CoTaskMemToWString(description);
    return result;
}

ComPtr<IOPCConditionDefinition> Make(LPCWSTR name, std::initializer_list<LPCWSTR> subconditions)
{
    ComPtr<IOPCConditionDefinition> definition;
    EXPECT_EQ(CreateNamedConditionDefinition(name, &definition), S_OK);
    for (LPCWSTR subcondition : subconditions)
        EXPECT_EQ(definition->AddSubcondition(subcondition), S_OK);
    return definition;
}

TEST(ConditionDefinition, SubconditionNamesComeInCodeUnitOrder)
{
    auto limit = Make(u"LIMIT_EXCEEDED", {u"LO_LO", u"LO", u"HI", u"HI_HI"});
    // The order of adding has no effect. HI is a prefix of HI_HI and so sorts before it.
    EXPECT_EQ(Names(limit.Get()), (std::vector<std::u16string>{u"HI", u"HI_HI", u"LO", u"LO_LO"}));
    LPWSTR name = nullptr;
    ASSERT_EQ(limit->GetName(&name), S_OK);
    EXPECT_EQ(CoTaskMemToWString(name), u"LIMIT_EXCEEDED");
}

TEST(ConditionDefinition, GetSubconditionReturnsDataOrFailsUntouched)
{
    auto active = Make(u"ALARM_ACTIVE", {u"Default"});
    const Subcondition def = Get(active.Get(), u"Default");
    EXPECT_EQ(def.hr, S_OK);
    EXPECT_EQ(def.definition, u"") << "allocated empty strings, not null";
    EXPECT_EQ(def.severity, 0u);
    EXPECT_EQ(def.description, u"");

    auto digital = Make(u"DIGITAL_EXCEPTION", {u"Default"});
    const Subcondition missing = Get(digital.Get(), u"HI");
    EXPECT_EQ(missing.hr, E_FAIL);
    EXPECT_EQ(missing.severity, 12345u);
    EXPECT_EQ(missing.definition, u"<none>");

    auto limit = Make(u"LIMIT_EXCEEDED", {u"LO"});
    EXPECT_EQ(Get(limit.Get(), u"lo").hr, E_FAIL) << "names compare with case";
}

TEST(ConditionDefinition, AddingAgainReplacesTheData)
{
    auto limit = Make(u"LIMIT_EXCEEDED", {u"LO", u"HI"});
    EXPECT_EQ(limit->AddSubconditionEx(u"LO", u"value < 10", 700, u"Too low"), S_OK);
    // LO is still listed once: adding an existing name does not create a second entry.
    EXPECT_EQ(Names(limit.Get()), (std::vector<std::u16string>{u"HI", u"LO"}));
    const Subcondition lo = Get(limit.Get(), u"LO");
    EXPECT_EQ(lo.definition, u"value < 10");
    EXPECT_EQ(lo.severity, 700u);
    EXPECT_EQ(lo.description, u"Too low");
    // The plain form resets the data to empty.
    EXPECT_EQ(limit->AddSubcondition(u"LO"), S_OK);
    EXPECT_EQ(Get(limit.Get(), u"LO").severity, 0u);
}

TEST(ConditionDefinition, EmptyDefinition)
{
    ComPtr<IOPCConditionDefinition> definition;
    ASSERT_EQ(CreateConditionDefinition(&definition), S_OK);
    LPWSTR name = nullptr;
    ASSERT_EQ(definition->GetName(&name), S_OK);
    // Even without a name the caller gets an allocated empty string, not a null pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(CoTaskMemToWString(name), u"");
    EXPECT_TRUE(Names(definition.Get()).empty());
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(definition->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&unknown)), S_OK);
}

TEST(ConditionDefinition, AllocationFailuresFreeWhatWasMade)
{
    auto limit = Make(u"LIMIT_EXCEEDED", {u"LO_LO", u"LO", u"HI", u"HI_HI"});
    // One array and four names make five allocations, and each of them fails once.
    for (unsigned long n = 1; n <= 5; ++n) {
        DWORD count = 3;
        // A pointer that is not null, like the count of 3, shows that the failing call itself
        // resets both outputs.
        LPWSTR* names = reinterpret_cast<LPWSTR*>(1);
        {
            // The inner scope ends the forced failure before the outputs are checked.
            zrl::ScopedAllocationFailure failure(n);
            EXPECT_EQ(limit->QuerySubConditionNames(&count, &names), E_OUTOFMEMORY);
        }
        EXPECT_EQ(names, nullptr);
        EXPECT_EQ(count, 0u);
    }
    // The second copy fails: the first is freed, the outputs stay as they were.
    {
        // The first allocation, for one of the two texts, succeeds, so this reaches the path where
        // a copy already exists.
        zrl::ScopedAllocationFailure failure(2);
        EXPECT_EQ(Get(limit.Get(), u"HI").hr, E_OUTOFMEMORY);
    }
    ComPtr<IOPCConditionDefinition> definition;
    {
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(CreateNamedConditionDefinition(u"X", &definition), E_OUTOFMEMORY);
    }
    // A failed creation leaves the caller's pointer empty.
    EXPECT_FALSE(definition);
}

} // namespace
