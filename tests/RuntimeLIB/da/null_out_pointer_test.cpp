// Every OPC method of the DA server and group objects answers a null out-pointer with
// E_INVALIDARG, checked before anything else can fail; none writes through it.
#include "tests/RuntimeLIB/da/da_test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace datest {
namespace {

// The interface ID comes from the template argument, so the ID and the pointer type cannot
// disagree. EXPECT is used because a gtest ASSERT needs a function returning void; a missing
// interface is therefore reported and an empty pointer returned.
template <class I>
zrl::ComPtr<I> Query(IUnknown* object)
{
    zrl::ComPtr<I> result;
    EXPECT_EQ(object->QueryInterface(I::kIID, reinterpret_cast<void**>(&result)), S_OK) << "interface missing";
    return result;
}

TEST_F(DAStackTest, NullOutPointersAnswerInvalidArgument)
{
    const zrl::ComPtr<IOPCServer> server = NewClient();
    ASSERT_TRUE(server);
    // The name matters later: GetGroupByName asks for this same group, so an unknown name cannot
    // be the reason for its error.
    const AddedGroup group = AddGroup(server.Get(), u"null-out");
    ASSERT_EQ(group.hr, S_OK);
    const auto common = Query<IOPCCommon>(server.Get());
    const auto browse = Query<IOPCBrowseServerAddressSpace>(server.Get());
    const auto properties = Query<IOPCItemProperties>(server.Get());
    const auto browse3 = Query<IOPCBrowse>(server.Get());
    const auto itemIO = Query<IOPCItemIO>(server.Get());
    // The derived interfaces also carry the methods of their bases, so one pointer each serves
    // both generations: CloneGroup is called through IOPCGroupStateMgt2, and the plain Read and
    // Write through IOPCSyncIO2.
    const auto state = Query<IOPCGroupStateMgt2>(group.items.Get());
    const auto sync = Query<IOPCSyncIO2>(group.items.Get());
    const auto async = Query<IOPCAsyncIO3>(group.items.Get());
    const auto deadband = Query<IOPCItemDeadbandMgt>(group.items.Get());
    // A borrowed pointer without a reference of its own; group holds the object for the whole
    // test.
    IOPCItemMgt* const items = group.items.Get();

    // This test adds no items, so the handle is merely a well-formed input. A method that looked
    // it up before checking its pointers could answer with something other than E_INVALIDARG.
    OPCHANDLE handle = 1;
    OPCHANDLE clientHandle = 1;
    VARTYPE type = VT_R8;
    FLOAT percent = 1.0f;
    DWORD maxAge = 0;
    // A valid target for the count in methods that return a count along with arrays, leaving the
    // array pointers as the null ones.
    DWORD count = 0;
    VARIANT value;
    // A declared VARIANT holds indeterminate bytes. Initialising it makes it VT_EMPTY, so the
    // Write cases pass a readable value.
    VariantInit(&value);
    OPCITEMVQT vqt{};
    // A writable array, because the item definition and the browse interface take non-const
    // strings. The two pointer arrays below offer the same text in the const and non-const forms
    // that different methods demand.
    char16_t name[] = u"item";
    LPWSTR names[] = {name};
    LPCWSTR constNames[] = {name};
    // Value initialisation leaves the remaining members zero or null. Both strings may share one
    // buffer since they are inputs only.
    OPCITEMDEF definition{};
    definition.szAccessPath = name;
    definition.szItemID = name;

    struct Case
    {
        // The label is printed when a case fails; without it, every failure would point at the
        // same line of the loop.
        std::string method;
        std::function<HRESULT()> call;
    };
    // The lambdas capture by reference and run only in the loop below, so every local they use
    // must outlive it. Calls that take an item count pass 1 with filled input arrays, so an empty
    // request cannot explain the error. The asynchronous calls must give the same answer although
    // this test advises no callback. Where several out-pointers are null at once, as in
    // ReadMaxAge, a pass shows that the call is refused, not which pointer decided it.
    const std::vector<Case> cases = {
        {"IOPCServer::GetStatus", [&] { return server->GetStatus(nullptr); }},
        {"IOPCServer::GetErrorString", [&] { return server->GetErrorString(E_FAIL, 0x409, nullptr); }},
        {"IOPCServer::GetGroupByName", [&] { return server->GetGroupByName(u"null-out", IOPCItemMgt::kIID, nullptr); }},
        {"IOPCServer::CreateGroupEnumerator",
         [&] { return server->CreateGroupEnumerator(OPC_ENUM_ALL, IEnumUnknown::kIID, nullptr); }},
        {"IOPCCommon::GetLocaleID", [&] { return common->GetLocaleID(nullptr); }},
        {"IOPCCommon::QueryAvailableLocaleIDs", [&] { return common->QueryAvailableLocaleIDs(&count, nullptr); }},
        {"IOPCCommon::GetErrorString", [&] { return common->GetErrorString(E_FAIL, nullptr); }},
        {"IOPCBrowseServerAddressSpace::QueryOrganization", [&] { return browse->QueryOrganization(nullptr); }},
        {"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs",
         [&] { return browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, nullptr); }},
        {"IOPCBrowseServerAddressSpace::GetItemID", [&] { return browse->GetItemID(name, nullptr); }},
        {"IOPCItemProperties::QueryAvailableProperties",
         [&] { return properties->QueryAvailableProperties(name, &count, nullptr, nullptr, nullptr); }},
        {"IOPCBrowse::GetProperties", [&] { return browse3->GetProperties(1, names, FALSE, 0, nullptr, nullptr); }},
        {"IOPCItemIO::Read", [&] { return itemIO->Read(1, constNames, &maxAge, nullptr, nullptr, nullptr, nullptr); }},
        {"IOPCItemIO::WriteVQT", [&] { return itemIO->WriteVQT(1, constNames, &vqt, nullptr); }},
        {"IOPCGroupStateMgt::CloneGroup", [&] { return state->CloneGroup(u"clone", IOPCItemMgt::kIID, nullptr); }},
        {"IOPCGroupStateMgt2::GetKeepAlive", [&] { return state->GetKeepAlive(nullptr); }},
        {"IOPCItemMgt::AddItems", [&] { return items->AddItems(1, &definition, nullptr, nullptr); }},
        {"IOPCItemMgt::ValidateItems", [&] { return items->ValidateItems(1, &definition, FALSE, nullptr, nullptr); }},
        {"IOPCItemMgt::RemoveItems", [&] { return items->RemoveItems(1, &handle, nullptr); }},
        {"IOPCItemMgt::SetActiveState", [&] { return items->SetActiveState(1, &handle, TRUE, nullptr); }},
        {"IOPCItemMgt::SetClientHandles", [&] { return items->SetClientHandles(1, &handle, &clientHandle, nullptr); }},
        {"IOPCItemMgt::SetDatatypes", [&] { return items->SetDatatypes(1, &handle, &type, nullptr); }},
        {"IOPCItemMgt::CreateEnumerator",
         [&] { return items->CreateEnumerator(IEnumOPCItemAttributes::kIID, nullptr); }},
        {"IOPCSyncIO::Read", [&] { return sync->Read(OPC_DS_CACHE, 1, &handle, nullptr, nullptr); }},
        {"IOPCSyncIO::Write", [&] { return sync->Write(1, &handle, &value, nullptr); }},
        {"IOPCSyncIO2::ReadMaxAge",
         [&] { return sync->ReadMaxAge(1, &handle, &maxAge, nullptr, nullptr, nullptr, nullptr); }},
        {"IOPCSyncIO2::WriteVQT", [&] { return sync->WriteVQT(1, &handle, &vqt, nullptr); }},
        {"IOPCAsyncIO2::Read", [&] { return async->Read(1, &handle, 1, nullptr, nullptr); }},
        {"IOPCAsyncIO2::Write", [&] { return async->Write(1, &handle, &value, 1, nullptr, nullptr); }},
        {"IOPCAsyncIO2::Refresh2", [&] { return async->Refresh2(OPC_DS_CACHE, 1, nullptr); }},
        {"IOPCAsyncIO2::GetEnable", [&] { return async->GetEnable(nullptr); }},
        {"IOPCAsyncIO3::ReadMaxAge", [&] { return async->ReadMaxAge(1, &handle, &maxAge, 1, nullptr, nullptr); }},
        {"IOPCAsyncIO3::WriteVQT", [&] { return async->WriteVQT(1, &handle, &vqt, 1, nullptr, nullptr); }},
        {"IOPCAsyncIO3::RefreshMaxAge", [&] { return async->RefreshMaxAge(0, 1, nullptr); }},
        {"IOPCItemDeadbandMgt::SetItemDeadband",
         [&] { return deadband->SetItemDeadband(1, &handle, &percent, nullptr); }},
        {"IOPCItemDeadbandMgt::GetItemDeadband",
         [&] { return deadband->GetItemDeadband(1, &handle, nullptr, nullptr); }},
        {"IOPCItemDeadbandMgt::ClearItemDeadband", [&] { return deadband->ClearItemDeadband(1, &handle, nullptr); }},
    };
    // EXPECT lets the remaining cases run after a mismatch. A method that wrote through its null
    // pointer would not show up as a mismatch but would normally crash the test process. All cases
    // share one server and one group, so they run in list order against the same state.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), E_INVALIDARG) << c.method;
}

} // namespace
} // namespace datest
