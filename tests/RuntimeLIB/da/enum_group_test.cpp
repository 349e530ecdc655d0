/*
 * Exercises the group enumerator made by COPCEnumGroup::Create against stub groups and a stub
 * server, so names, reference counts and failures are under the test's control. The fixture builds
 * one enumerator over a fixed list of groups and keeps three interfaces of that same object: one
 * for setup, one that yields the groups and one that yields their names. Because they belong to
 * one object, a step through one interface moves the others. Groups have to be added before the
 * enumerator is made, since it works on a snapshot. Cloning goes back through the stub server,
 * which is how the tests make it fail.
 */
#include "RuntimeLIB/da/OPCEnumGroup.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Expands to an override that reports E_NOTIMPL and leaves its output arguments alone. The
// signature can be a single macro argument because its commas sit inside the parameter list's
// parentheses. A call the enumerator should not need therefore fails instead of passing for a
// success.
#define ZRL_STUB(signature)                                                                                            \
    HRESULT signature override                                                                                         \
    {                                                                                                                  \
        return E_NOTIMPL;                                                                                              \
    }

// A group reduced to its name.
class StubGroup : public zrl::ComObjectRoot, public IOPCInternalGroup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StubGroup)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroup)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetName(LPWSTR* out) override
    {
        if (failName)
            return E_OUTOFMEMORY;
        // Copying and renaming take the same mutex, so a reader gets the old or the new name in
        // full, never a string that is being reassigned.
        std::lock_guard lock(mutex);
        return WStringToCoTaskMem(name, out);
    }
    void Rename(const std::u16string& newName)
    {
        std::lock_guard lock(mutex);
        name = newName;
    }

    ZRL_STUB(CreateItemAttributesEnumerator(IUnknown**))
    ZRL_STUB(RegisterRequest(DWORD, DWORD, IUnknown*))
    ZRL_STUB(AddPropertyItems(LPCWSTR, DWORD, const DWORD*, OPCITEMRESULT**, HRESULT**))
    ZRL_STUB(ReadCache(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, OPCHANDLE*, FILETIME*, WORD*, VARIANT*,
                       HRESULT*))
    ZRL_STUB(GetClientGroupHandle(OPCHANDLE*))
    ZRL_STUB(IsRemoved())
    ZRL_STUB(GetItemAt(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, DWORD, OPCHANDLE*,
                       IOPCInternalGroupItem**))
    ZRL_STUB(GetLocaleID(LCID*))
    ZRL_STUB(GetServer(IOPCInternalServer**))
    ZRL_STUB(GetPercentDeadband(FLOAT*))
    ZRL_STUB(GetRuntimeEngine(IOPCRuntime**))
    ZRL_STUB(GetServerHandle(OPCHANDLE*))
    ZRL_STUB(GetRuntimeGroup(IOPCInternalRuntimeGroup**))
    ZRL_STUB(GetUpdateRate(DWORD*))
    ZRL_STUB(SetEnable(BOOL))
    ZRL_STUB(UnregisterRequest(DWORD, DWORD))
    ZRL_STUB(FindItem(OPCHANDLE, IOPCInternalGroupItem**))
    ZRL_STUB(SetActive(BOOL))
    ZRL_STUB(SetClientGroupHandle(OPCHANDLE))
    ZRL_STUB(SetRemoved(BOOL))
    ZRL_STUB(SetLocaleID(LCID))
    ZRL_STUB(SetName(LPCWSTR))
    ZRL_STUB(Initialize(IOPCInternalServer*))
    ZRL_STUB(SetPercentDeadband(FLOAT))
    ZRL_STUB(SetServerHandle(OPCHANDLE))
    ZRL_STUB(SetTimeBias(LONG))
    ZRL_STUB(SetUpdateRate(DWORD))
    ZRL_STUB(AttachConfiguration(IOPCConfiguration*))
    ZRL_STUB(IsAlwaysUpdateTimestamp())
    ZRL_STUB(Read(OPCDATASOURCE, DWORD, const OPCHANDLE*, OPCITEMSTATE**, HRESULT**))
    ZRL_STUB(RemoveItems(DWORD, const OPCHANDLE*, HRESULT**))
    ZRL_STUB(SetRuntimeEngine(IOPCRuntime*))
    ZRL_STUB(ReportLastUpdateTime(const FILETIME*))
    ZRL_STUB(IsAlwaysForceUpdate())
    ZRL_STUB(SetServerComponent(IOPCServerComponent*))
    ZRL_STUB(SetDAComponent(IOPCDAComponent*))
    ZRL_STUB(ReadMaxAgeItems(DWORD, IOPCInternalGroupItem* const*, const DWORD*, VARIANT**, WORD**, FILETIME**,
                             HRESULT**))
    ZRL_STUB(WriteVQTItems(DWORD, const OPCHANDLE*, const OPCITEMVQT*, HRESULT**))
    ZRL_STUB(RefreshMaxAgeItems(DWORD, DWORD*, OPCHANDLE**, VARIANT**, WORD**, FILETIME**, HRESULT**))
    ZRL_STUB(DisconnectClients())
    std::mutex mutex;
    std::u16string name;
    std::atomic<bool> failName{false};
};

// A server object reduced to making group enumerators.
class StubServer : public zrl::ComObjectRoot, public IOPCInternalServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StubServer)
    ZRL_INTERFACE_ENTRY(IOPCInternalServer)
    ZRL_END_INTERFACE_MAP()

    HRESULT CreateGroupEnumeratorObject(IUnknown** enumerator) override
    {
        if (failCreate)
            return E_OUTOFMEMORY;
        // Makes a fresh enumerator and returns its setup interface in an IUnknown pointer, which
        // works because COM interfaces derive from IUnknown. The new object has neither scope nor
        // groups yet: whoever clones has to hand those over.
        return COPCEnumGroup::Create(IOPCEnumGroupInit::kIID, reinterpret_cast<void**>(enumerator));
    }
    ZRL_STUB(RenameGroup(LPCWSTR, LPCWSTR))
    ZRL_STUB(GetNameSpace(IOPCNameSpaceInternal**))
    ZRL_STUB(GetConfiguration(IOPCConfiguration**))
    ZRL_STUB(GetRuntime(IOPCRuntime**))
    ZRL_STUB(LookupGroup(OPCHANDLE, IOPCInternalGroup**))
    ZRL_STUB(SetLastUpdateTime(const FILETIME*))
    ZRL_STUB(ShutdownClients(LPCWSTR))
    ZRL_STUB(SetConfiguration(IOPCConfiguration*))
    ZRL_STUB(GetServerComponent(IOPCServerComponent**))
    ZRL_STUB(OnGroupReleased(IOPCInternalGroup*))
    ZRL_STUB(DisconnectGroups())

    std::atomic<bool> failCreate{false};
};

using GroupPtr = zrl::ComPtr<zrl::ComObject<StubGroup>>;
using Names = std::vector<std::u16string>;

// The groups vector keeps one reference to each group besides the enumerator's own, which is why a
// group's count can still be read after the enumerator is gone.
class EnumGroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(zrl::CreateObject(server), S_OK);
        // The names probe the filter at its edges. "$$1" is left out, while "$C" and "$" begin
        // with a single dollar sign and are listed, and the empty name is listed too. A test of
        // the first two characters therefore has to cope with names of length 0 and 1.
        for (const char16_t* name : {u"A", u"$$1", u"B", u"$C", u"$", u""})
            AddGroup(name);
        init = Make(OPC_ENUM_ALL);
        ASSERT_TRUE(init);
        ASSERT_EQ(init.As(unknowns), S_OK);
        ASSERT_EQ(init.As(strings), S_OK);
    }

    void AddGroup(const std::u16string& name)
    {
        GroupPtr group;
        ASSERT_EQ(zrl::CreateObject(group), S_OK);
        group->name = name;
        groups.push_back(group);
    }

    // Set up as the server object does: scope, groups, server.
    zrl::ComPtr<IOPCEnumGroupInit> Make(DWORD scope)
    {
        zrl::ComPtr<IOPCEnumGroupInit> created;
        // These are EXPECT checks because the fatal ASSERT forms return without a value and so do
        // not compile in a function that returns one.
        EXPECT_EQ(COPCEnumGroup::Create(IOPCEnumGroupInit::kIID, reinterpret_cast<void**>(&created)), S_OK);
        EXPECT_EQ(created->SetScope(scope), S_OK);
        // The array of plain pointers ends with this call, so the enumerator has to copy the
        // pointers and take its own references in SetGroups.
        std::vector<IOPCInternalGroup*> raw;
        for (auto& group : groups)
            raw.push_back(group.Get());
        EXPECT_EQ(created->SetGroups(static_cast<LONG>(raw.size()), raw.data()), S_OK);
        EXPECT_EQ(created->SetServer(server.Get()), S_OK);
        return created;
    }

    // Next through IEnumUnknown: the result and the groups, by their index in `groups`.
    std::pair<HRESULT, std::vector<int>> NextGroups(IEnumUnknown* e, ULONG celt)
    {
        // One slot more than asked for, so data() points at real storage even for celt 0 and the
        // call is not mistaken for one with a null array.
        std::vector<IUnknown*> out(celt + 1, nullptr);
        ULONG fetched = 99;
        const HRESULT hr = e->Next(celt, out.data(), &fetched);
        std::vector<int> indexes;
        for (ULONG i = 0; i < fetched && i < celt; ++i) {
            int index = -1;
            for (std::size_t g = 0; g < groups.size(); ++g)
                if (out[i] == static_cast<IOPCInternalGroup*>(groups[g].Get()))
                    index = static_cast<int>(g);
            indexes.push_back(index);
            out[i]->Release();
        }
        return {hr, indexes};
    }
    static std::pair<HRESULT, Names> NextNames(IEnumString* e, ULONG celt)
    {
        std::vector<LPOLESTR> out(celt + 1, nullptr);
        ULONG fetched = 99;
        const HRESULT hr = e->Next(celt, out.data(), &fetched);
        Names names;
        for (ULONG i = 0; i < fetched && i < celt; ++i)
            names.push_back(CoTaskMemToWString(out[i]));
        return {hr, names};
    }

    zrl::ComPtr<zrl::ComObject<StubServer>> server;
    std::vector<GroupPtr> groups;
    zrl::ComPtr<IOPCEnumGroupInit> init;
    zrl::ComPtr<IEnumUnknown> unknowns;
    zrl::ComPtr<IEnumString> strings;
};

using Fetched = std::pair<HRESULT, std::vector<int>>;
using FetchedNames = std::pair<HRESULT, Names>;

TEST_F(EnumGroupTest, ListsTheGroupsThemselvesButNotInternalOnes)
{
    // Listed: "A", "B", "$C", "$", "" (indexes 0, 2, 3, 4, 5).
    EXPECT_EQ(NextGroups(unknowns.Get(), 0), (Fetched{S_OK, {}}));
    EXPECT_EQ(NextGroups(unknowns.Get(), 2), (Fetched{S_OK, {0, 2}}));
    EXPECT_EQ(NextGroups(unknowns.Get(), 2), (Fetched{S_OK, {3, 4}}));
    // Five groups are listed and four are consumed, so a request for two yields the last one with
    // S_FALSE. A further call yields none, also with S_FALSE.
    EXPECT_EQ(NextGroups(unknowns.Get(), 2), (Fetched{S_FALSE, {5}}));
    EXPECT_EQ(NextGroups(unknowns.Get(), 1), (Fetched{S_FALSE, {}}));
    EXPECT_EQ(unknowns->Reset(), S_OK);
    EXPECT_EQ(NextNames(strings.Get(), 9), (FetchedNames{S_FALSE, {u"A", u"B", u"$C", u"$", u""}}));
}

TEST_F(EnumGroupTest, ElementsCarryTheirOwnReference)
{
    const ULONG before = groups[0]->GetRefCountForTesting();
    IUnknown* element = nullptr;
    ASSERT_EQ(unknowns->Next(1, &element, nullptr), S_OK);
    EXPECT_EQ(groups[0]->GetRefCountForTesting(), before + 1);
    zrl::ComPtr<IOPCInternalGroup> asGroup;
    EXPECT_EQ(element->QueryInterface(IOPCInternalGroup::kIID, reinterpret_cast<void**>(&asGroup)), S_OK);
    EXPECT_EQ(asGroup.Get(), static_cast<IOPCInternalGroup*>(groups[0].Get()));
    asGroup.Release();
    element->Release();
    EXPECT_EQ(groups[0]->GetRefCountForTesting(), before);

    // The snapshot's references go with the enumerator, the server's too.
    const ULONG serverBefore = server->GetRefCountForTesting();
    // The enumerator lives until its last interface pointer is released, so all three go before
    // the counts are read.
    unknowns.Release();
    strings.Release();
    init.Release();
    EXPECT_EQ(groups[0]->GetRefCountForTesting(), before - 1);
    EXPECT_EQ(groups[1]->GetRefCountForTesting(), 1u); // "$$1" was never taken
    EXPECT_EQ(server->GetRefCountForTesting(), serverBefore - 1);
}

TEST_F(EnumGroupTest, SkipAndResetShareOnePositionAcrossBothInterfaces)
{
    // Traced over the five listed groups: "A" by name moves the position to 1, "B" as a group to
    // 2. Skip(2) passes "$C" and "$" and stops at 4, and Skip(5) finds only one left, so it
    // answers S_FALSE and stops at the end, 5.
    EXPECT_EQ(NextNames(strings.Get(), 1), (FetchedNames{S_OK, {u"A"}}));
    zrl::ComPtr<IEnumUnknown> viaString;
    ASSERT_EQ(strings->QueryInterface(IEnumUnknown::kIID, reinterpret_cast<void**>(&viaString)), S_OK);
    EXPECT_EQ(viaString.Get(), unknowns.Get());
    EXPECT_EQ(NextGroups(viaString.Get(), 1), (Fetched{S_OK, {2}}));

    EXPECT_EQ(strings->Skip(2), S_OK);
    EXPECT_EQ(unknowns->Skip(5), S_FALSE);
    EXPECT_EQ(NextGroups(unknowns.Get(), 1), (Fetched{S_FALSE, {}}));
    // At the end, 5 + 0xFFFFFFFF in 32 bits would wrap to 4 and bring the last group back; the
    // answer has to be S_FALSE instead.
    EXPECT_EQ(strings->Skip(0xFFFFFFFFu), S_FALSE);
    EXPECT_EQ(strings->Reset(), S_OK);
    EXPECT_EQ(NextNames(strings.Get(), 2), (FetchedNames{S_OK, {u"A", u"B"}}));

    // Identity: IUnknown is the private interface, from every interface.
    zrl::ComPtr<IUnknown> a;
    zrl::ComPtr<IUnknown> b;
    ASSERT_EQ(strings->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(init->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get(), static_cast<IUnknown*>(init.Get()));
}

TEST_F(EnumGroupTest, ClonesKeepThePositionAndMoveAlone)
{
    // The original stops after "B". The first clone starts there and reads index 3, and the second
    // starts one later and reads 4 and 5. The original still reads 3, 4 and 5, so neither clone
    // moved it.
    EXPECT_EQ(NextGroups(unknowns.Get(), 2).second, (std::vector<int>{0, 2}));
    zrl::ComPtr<IEnumUnknown> clone;
    ASSERT_EQ(unknowns->Clone(&clone), S_OK);
    EXPECT_EQ(NextGroups(clone.Get(), 1).second, std::vector<int>{3});
    zrl::ComPtr<IEnumUnknown> cloneOfClone;
    ASSERT_EQ(clone->Clone(&cloneOfClone), S_OK);
    EXPECT_EQ(NextGroups(cloneOfClone.Get(), 9).second, (std::vector<int>{4, 5}));
    EXPECT_EQ(NextGroups(unknowns.Get(), 9).second, (std::vector<int>{3, 4, 5}));

    // Through IEnumString the clone answers IEnumString.
    strings->Reset();
    NextNames(strings.Get(), 4);
    zrl::ComPtr<IEnumString> stringClone;
    ASSERT_EQ(strings->Clone(&stringClone), S_OK);
    EXPECT_EQ(NextNames(stringClone.Get(), 9), (FetchedNames{S_FALSE, {u""}}));

    // A clone outlives its original.
    unknowns.Release();
    strings.Release();
    init.Release();
    clone->Reset();
    EXPECT_EQ(NextGroups(clone.Get(), 9).second.size(), 5u);
}

TEST_F(EnumGroupTest, FailedCloneAnswersNull)
{
    server->failCreate = true;
    // Points at itself, so the null seen afterwards can only have been written by Clone.
    IEnumUnknown* clone = reinterpret_cast<IEnumUnknown*>(&clone);
    EXPECT_EQ(unknowns->Clone(&clone), E_OUTOFMEMORY);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(strings->Clone(nullptr), E_INVALIDARG);
    // failCreate is still set, so E_FAIL rather than E_OUTOFMEMORY shows that the missing server
    // is noticed before any attempt to create.
    ASSERT_EQ(init->SetServer(nullptr), S_OK);
    EXPECT_EQ(unknowns->Clone(&clone), E_FAIL);
    EXPECT_EQ(clone, nullptr);
}

TEST_F(EnumGroupTest, ScopesAndArguments)
{
    for (DWORD bad : {0u, 7u})
        EXPECT_EQ(init->SetScope(bad), E_INVALIDARG);
    EXPECT_EQ(NextNames(strings.Get(), 1), (FetchedNames{S_OK, {u"A"}})); // scope kept

    ULONG fetched = 5;
    EXPECT_EQ(unknowns->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(strings->Next(1, nullptr, nullptr), E_INVALIDARG);

    // Both public scopes end at once through either interface, while Skip(3) still answers S_OK,
    // so a result from Skip says nothing about what Next will give.
    for (DWORD scope : {OPC_ENUM_PUBLIC_CONNECTIONS, OPC_ENUM_PUBLIC}) {
        ASSERT_EQ(init->SetScope(scope), S_OK);
        EXPECT_EQ(NextGroups(unknowns.Get(), 3), (Fetched{S_FALSE, {}}));
        EXPECT_EQ(NextNames(strings.Get(), 3), (FetchedNames{S_FALSE, {}}));
        EXPECT_EQ(unknowns->Skip(3), S_OK);
    }

    // Never given a scope: Next fails.
    zrl::ComPtr<IOPCEnumGroupInit> bare;
    // An enumerator without a scope answers E_FAIL, not S_FALSE, so a client can tell missing
    // setup from an empty list.
    ASSERT_EQ(COPCEnumGroup::Create(IOPCEnumGroupInit::kIID, reinterpret_cast<void**>(&bare)), S_OK);
    zrl::ComPtr<IEnumString> bareStrings;
    ASSERT_EQ(bare.As(bareStrings), S_OK);
    LPOLESTR name = nullptr;
    EXPECT_EQ(bareStrings->Next(1, &name, nullptr), E_FAIL);

    // Bad snapshots are refused.
    IOPCInternalGroup* holes[] = {groups[0].Get(), nullptr};
    EXPECT_EQ(bare->SetGroups(2, holes), E_INVALIDARG);
    EXPECT_EQ(bare->SetGroups(-1, holes), E_INVALIDARG);
    EXPECT_EQ(bare->SetGroups(1, nullptr), E_INVALIDARG);
    // A position outside the snapshot hands out nothing.
    EXPECT_EQ(init->SetScope(OPC_ENUM_ALL), S_OK);
    // SetPosition takes either number and the reading side sorts it out: -3 acts as the start, so
    // "A" comes out, and 40 acts as the end.
    EXPECT_EQ(init->SetPosition(-3), S_OK);
    EXPECT_EQ(NextNames(strings.Get(), 1), (FetchedNames{S_OK, {u"A"}}));
    EXPECT_EQ(init->SetPosition(40), S_OK);
    EXPECT_EQ(NextNames(strings.Get(), 1), (FetchedNames{S_FALSE, {}}));
}

TEST_F(EnumGroupTest, NamesAreReadWhenListed)
{
    // The snapshot holds groups, not names: the rename shows although it came later, while the
    // group "Later" is not in this enumerator's list.
    groups[2]->Rename(u"Renamed");
    AddGroup(u"Later");
    EXPECT_EQ(NextNames(strings.Get(), 2), (FetchedNames{S_OK, {u"A", u"Renamed"}}));

    // A name that cannot be read fails the call and hands nothing out.
    groups[4]->failName = true;
    std::vector<LPOLESTR> out(3, nullptr);
    ULONG fetched = 7;
    // Reading resumes at "$C". Its string is made first, then "$" fails, so the finished string
    // has to be withdrawn and out[0] must be null. Both groups count as consumed, which leaves
    // only the empty name.
    EXPECT_EQ(strings->Next(3, out.data(), &fetched), E_OUTOFMEMORY);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(out[0], nullptr);
    // The position stays past the failing group.
    EXPECT_EQ(NextNames(strings.Get(), 3), (FetchedNames{S_FALSE, {u""}}));

    // Groups whose name cannot be read stay out of a new snapshot.
    auto other = Make(OPC_ENUM_PRIVATE);
    zrl::ComPtr<IEnumString> otherStrings;
    ASSERT_EQ(other.As(otherStrings), S_OK);
    // "$" still fails here, so this snapshot goes from "$C" straight to the empty name and, being
    // newer, ends with "Later".
    EXPECT_EQ(NextNames(otherStrings.Get(), 9).second, (Names{u"A", u"Renamed", u"$C", u"", u"Later"}));
}

TEST_F(EnumGroupTest, ConcurrentClientsShareOnePosition)
{
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (;;) {
                ULONG fetched = 0;
                if (t % 2 == 0) {
                    IUnknown* element = nullptr;
                    unknowns->Next(1, &element, &fetched);
                    if (fetched == 1)
                        element->Release();
                } else {
                    LPOLESTR name = nullptr;
                    strings->Next(1, &name, &fetched);
                    if (fetched == 1)
                        CoTaskMemFree(name);
                }
                if (fetched == 0)
                    break;
                total += static_cast<int>(fetched);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Five listed groups make exactly 5. A larger sum would mean that two threads got the same
    // element, a smaller one that an element was lost.
    EXPECT_EQ(total.load(), 5);
}

} // namespace
