/*
 * Checks that COPCComponent::Start runs OnInitialize and then OnStart, breaks off at a failure,
 * and that the base stores null links; StepComponent logs one letter for each step it reaches.
 */
#include "RuntimeLIB/framework/OPCComponentBase.h"

#include <gtest/gtest.h>

namespace {

class StepComponent : public COPCComponent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StepComponent)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_END_INTERFACE_MAP()

    HRESULT NotifyShutdown(LPCWSTR) override { return S_OK; }
    HRESULT DisconnectClients() override { return S_OK; }
    HRESULT OnInitialize() override
    {
        steps += "i";
        return initializeResult;
    }
    HRESULT OnStart() override
    {
        steps += "s";
        return startResult;
    }

    std::string steps;
    HRESULT initializeResult = S_OK;
    HRESULT startResult = S_OK;
};

TEST(ComponentBase, StartRunsInitializeThenStartAndStopsAtTheFirstFailure)
{
    struct Case
    {
        HRESULT initialize, start, expected;
        const char* steps;
    };
    // S_FALSE is a success code, so initialization returning it does not end the sequence, and
    // OnStart's result is returned. With E_FAIL from OnInitialize the log stays at "i", while a
    // failing OnStart still leaves "is".
    const Case cases[] = {
        {S_OK, S_OK, S_OK, "is"},
        {S_FALSE, S_FALSE, S_FALSE, "is"},
        {E_FAIL, S_OK, E_FAIL, "i"},
        {S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, "is"},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that steps starts empty.
        zrl::ComPtr<zrl::ComObject<StepComponent>> component;
        ASSERT_EQ(zrl::CreateObject(component), S_OK);
        component->initializeResult = c.initialize;
        component->startResult = c.start;
        EXPECT_EQ(component->Start(), c.expected);
        EXPECT_EQ(component->steps, c.steps);
    }
}

TEST(ComponentBase, BaseStepsSucceedAndNullLinksAreStored)
{
    zrl::ComPtr<zrl::ComObject<StepComponent>> component;
    ASSERT_EQ(zrl::CreateObject(component), S_OK);
    EXPECT_EQ(component->Stop(), S_OK);
    // Null is a valid argument: it clears the link, and the getter then returns null.
    EXPECT_EQ(component->SetHost(nullptr), S_OK);
    EXPECT_EQ(component->SetConfiguration(nullptr), S_OK);
    EXPECT_EQ(component->GetHost(), nullptr);
    EXPECT_EQ(component->GetConfiguration(), nullptr);
    zrl::ComPtr<IOPCComponent> asInterface;
    EXPECT_EQ(component->QueryInterface(IOPCComponent::kIID, asInterface.ReleaseAndGetVoidAddress()), S_OK);
}

} // namespace
