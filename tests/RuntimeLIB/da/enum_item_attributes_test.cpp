/*
 * Runs the item attribute enumerator through its client contract, first on stubs and at the end on
 * a real group that changes while it is read. The stub fixture gives the enumerator a host that
 * counts calls, a group that makes clones and three items that fill their own records. Next asks
 * the items for those records at the time of the call, so state set on an item between two calls
 * shows up in the second. The client owns what Next returns: each record's contents are freed
 * first, then the block that holds the records. Tests that disturb an item do so through its
 * fields or its one-shot hook.
 */
#include "RuntimeLIB/da/OPCEnumItemAttributes.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/variant.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Overrides a method with a plain E_NOTIMPL. With override, an entry whose parameters no longer
// match the interface fails to compile instead of quietly adding a new method.
#define ZRL_STUB(signature)                                                                                            \
    HRESULT signature override                                                                                         \
    {                                                                                                                  \
        return E_NOTIMPL;                                                                                              \
    }

class CountingDAComponent : public zrl::ComObjectRoot, public IOPCDAComponent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingDAComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAComponent)
    ZRL_END_INTERFACE_MAP()

    ZRL_STUB(CreateServer(IOPCServer**))
    ZRL_STUB(GetBandwidth(DWORD*))
    ZRL_STUB(GetTimeBias(LONG*))
    ZRL_STUB(GetServerState(OPCSERVERSTATE*))
    ZRL_STUB(RegisterServer(IOPCInternalServer*))
    ZRL_STUB(UnregisterServer(IOPCInternalServer*))
    ZRL_STUB(AddPublicGroup(IOPCPublicGroupDef*))
    ZRL_STUB(RemovePublicGroup(LPCWSTR))
    ZRL_STUB(GetPublicGroupByName(LPCWSTR, IOPCPublicGroupDef**))
    ZRL_STUB(GetMinUpdateRate(DWORD*))
    ZRL_STUB(GetDefaultUpdateRate(DWORD*))
    ZRL_STUB(SetMinUpdateRate(DWORD))
    ZRL_STUB(SetDefaultUpdateRate(DWORD))
    HRESULT IncrementCounter(DWORD index) override { return AddToCounter(index, 1); }
    // Bounds-checks the index, since callers pass a plain number, and adds atomically because
    // several threads may report at once. IncrementCounter comes through here with an amount of 1.
    HRESULT AddToCounter(DWORD index, DWORD amount) override
    {
        if (index >= counters.size())
            return E_INVALIDARG;
        counters[index] += amount;
        return S_OK;
    }

    std::array<std::atomic<DWORD>, kStatCounterCount> counters{};
};

// A group item that fills its record from its fields.
class StubGroupItem : public zrl::ComObjectRoot, public IOPCInternalGroupItem
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StubGroupItem)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroupItem)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetItemAttributes(OPCITEMATTRIBUTES* a) override
    {
        // The hook is moved out and cleared before it runs, so it fires for one fill only.
        // Clearing is explicit because a moved-from std::function need not be empty. It runs
        // before fail is tested, so a hook could still decide the outcome.
        if (onFill) {
            auto hook = std::move(onFill);
            onFill = nullptr;
            hook();
        }
        if (fail)
            return E_FAIL;
        HRESULT hr = WStringToCoTaskMem(u"", &a->szAccessPath);
        if (SUCCEEDED(hr))
            hr = WStringToCoTaskMem(itemID, &a->szItemID);
        // The second string can fail after the first was made; freeing the record here keeps a
        // failed fill from leaving a string behind.
        if (FAILED(hr)) {
            FreeItemAttributes(a);
            return hr;
        }
        a->bActive = active;
        a->hClient = clientHandle;
        a->hServer = serverHandle;
        a->dwAccessRights = OPC_READABLE;
        a->dwBlobSize = 0;
        a->pBlob = nullptr;
        a->vtRequestedDataType = VT_EMPTY;
        a->vtCanonicalDataType = VT_R8;
        a->dwEUType = OPC_NOENUM;
        VariantInit(&a->vEUInfo);
        return S_OK;
    }

    ZRL_STUB(SetActive(BOOL))
    ZRL_STUB(SetClientHandle(OPCHANDLE))
    ZRL_STUB(GetCanonicalDataType(VARTYPE*))
    ZRL_STUB(SetRequestedDataType(VARTYPE))
    ZRL_STUB(SetItemNode(IOPCItemNode*))
    ZRL_STUB(GetAccessRights(DWORD*))
    ZRL_STUB(IsActive())
    ZRL_STUB(GetClientHandle(OPCHANDLE*))
    ZRL_STUB(GetAccessPath(LPWSTR*))
    ZRL_STUB(GetEUInfo(VARIANT*))
    ZRL_STUB(GetEURange(double*))
    ZRL_STUB(GetEUType(DWORD*))
    ZRL_STUB(GetItemID(LPWSTR*))
    ZRL_STUB(GetItemNode(IOPCItemNode**))
    ZRL_STUB(GetRequestedDataType(VARTYPE*))
    ZRL_STUB(UpdateValue(HRESULT*, FILETIME*, FILETIME*, WORD*, VARIANT*))
    ZRL_STUB(Attach(IOPCInternalGroup*))
    ZRL_STUB(GetServerHandle(OPCHANDLE*))
    ZRL_STUB(SetPropertyID(DWORD))
    ZRL_STUB(GetPropertyID(DWORD*))
    ZRL_STUB(SetItemID(LPCWSTR))
    ZRL_STUB(GetGroup(IOPCInternalGroup**))
    ZRL_STUB(SetServerHandle(OPCHANDLE))
    ZRL_STUB(SetLastUpdateTime(FILETIME*))
    ZRL_STUB(GetChangedFlag(BOOL*))
    ZRL_STUB(TakeValues(DWORD*, VARIANT**, WORD**, FILETIME**, HRESULT**))
    ZRL_STUB(TakeValue(VARIANT*, WORD*, FILETIME*, HRESULT*))
    ZRL_STUB(ReadValue(VARIANT*, WORD*, FILETIME*, HRESULT*))
    ZRL_STUB(Unused1(DWORD, DWORD))
    ZRL_STUB(Unused2(DWORD, DWORD))
    ZRL_STUB(Unused3(DWORD, DWORD))
    ZRL_STUB(Unused4(DWORD, DWORD))
    ZRL_STUB(GetPercentDeadband(FLOAT*))
    ZRL_STUB(SetPercentDeadband(FLOAT))
    ZRL_STUB(ReadIfFresh(FILETIME, DWORD, VARIANT*, WORD*, FILETIME*, HRESULT*))
    ZRL_STUB(SetRuntimeGroup(IOPCInternalRuntimeGroup*))
    ZRL_STUB(LoadValue())

    std::u16string itemID;
    std::atomic<BOOL> active{TRUE};
    OPCHANDLE clientHandle = 0;
    OPCHANDLE serverHandle = 0;
    std::atomic<bool> fail{false};
    // Run once, at the next fill.
    std::function<void()> onFill;
};

// A group that makes the enumerators for clones.
class StubGroup : public zrl::ComObjectRoot, public IOPCInternalGroup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StubGroup)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroup)
    ZRL_END_INTERFACE_MAP()

    HRESULT CreateItemAttributesEnumerator(IUnknown** enumerator) override
    {
        if (failCreate)
            return E_OUTOFMEMORY;
        // The enumerator made here is empty; the clone's items and position have to come from the
        // enumerator that asked for it.
        return COPCEnumItemAttributes::Create(IOPCEnumItemAttributesInit::kIID, reinterpret_cast<void**>(enumerator));
    }

    ZRL_STUB(RegisterRequest(DWORD, DWORD, IUnknown*))
    ZRL_STUB(AddPropertyItems(LPCWSTR, DWORD, const DWORD*, OPCITEMRESULT**, HRESULT**))
    ZRL_STUB(ReadCache(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, OPCHANDLE*, FILETIME*, WORD*, VARIANT*,
                       HRESULT*))
    ZRL_STUB(GetClientGroupHandle(OPCHANDLE*))
    ZRL_STUB(IsRemoved())
    ZRL_STUB(GetItemAt(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, DWORD, OPCHANDLE*,
                       IOPCInternalGroupItem**))
    ZRL_STUB(GetLocaleID(LCID*))
    ZRL_STUB(GetName(LPWSTR*))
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

    std::atomic<bool> failCreate{false};
};

using ItemPtr = zrl::ComPtr<zrl::ComObject<StubGroupItem>>;

// What one Next call produced, copied out so that the records can be freed before the test looks
// at it. The defaults are those of a failed call; block tells a missing array from an array with
// no filled records.
struct Batch
{
    HRESULT hr = E_FAIL;
    ULONG fetched = 0;
    bool block = false;
    std::vector<std::u16string> ids;
    std::vector<BOOL> active;
};

// e is built last in SetUp, after the host, group and items it refers to. The items vector keeps a
// reference to each item besides the snapshot's, so tests can change an item while the enumerator
// holds it.
class EnumItemAttributesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(zrl::CreateObject(host), S_OK);
        ASSERT_EQ(zrl::CreateObject(group), S_OK);
        for (int i = 0; i < 3; ++i) {
            ItemPtr item;
            ASSERT_EQ(zrl::CreateObject(item), S_OK);
            // Item 0 becomes "Dev1.T0" with handles 100 and 200, item 1 "Dev1.T1" with 101 and
            // 201. Adding i to the digit zero gives one character, so this works for up to ten
            // items.
            item->itemID = u"Dev1.T" + std::u16string(1, static_cast<char16_t>(u'0' + i));
            item->clientHandle = 100 + i;
            item->serverHandle = 200 + i;
            items.push_back(item);
        }
        e = Make();
    }

    zrl::ComPtr<IEnumOPCItemAttributes> Make()
    {
        zrl::ComPtr<IOPCEnumItemAttributesInit> init;
        EXPECT_EQ(COPCEnumItemAttributes::Create(IOPCEnumItemAttributesInit::kIID, reinterpret_cast<void**>(&init)),
                  S_OK);
        EXPECT_EQ(init->SetHost(host.Get()), S_OK);
        EXPECT_EQ(init->SetGroup(group.Get()), S_OK);
        std::vector<IOPCInternalGroupItem*> raw;
        for (auto& item : items)
            raw.push_back(item.Get());
        EXPECT_EQ(init->SetItems(static_cast<LONG>(raw.size()), raw.data()), S_OK);
        zrl::ComPtr<IEnumOPCItemAttributes> result;
        // The setup interface is dropped on return; the result keeps the enumerator alive. A test
        // that needs setup again queries it back from e.
        init.As(result);
        return result;
    }

    // Next(celt), checking the fixed fields of every record and freeing it as a client does.
    static Batch Fetch(IEnumOPCItemAttributes* en, ULONG celt)
    {
        Batch b;
        OPCITEMATTRIBUTES* records = nullptr;
        b.hr = en->Next(celt, &records, &b.fetched);
        b.block = records != nullptr;
        for (ULONG i = 0; records != nullptr && i < b.fetched; ++i) {
            OPCITEMATTRIBUTES& r = records[i];
            EXPECT_NE(r.szAccessPath, nullptr);
            EXPECT_EQ(std::u16string(r.szAccessPath), u"");
            EXPECT_EQ(r.dwBlobSize, 0u);
            EXPECT_EQ(r.pBlob, nullptr);
            b.ids.push_back(r.szItemID);
            b.active.push_back(r.bActive);
            FreeItemAttributes(&r);
        }
        // Frees the block after its records, also when none were filled; CoTaskMemFree accepts
        // null, so a failed call needs no branch.
        CoTaskMemFree(records);
        return b;
    }
    static std::vector<std::u16string> IdsOf(IEnumOPCItemAttributes* en, ULONG celt) { return Fetch(en, celt).ids; }

    zrl::ComPtr<zrl::ComObject<CountingDAComponent>> host;
    zrl::ComPtr<zrl::ComObject<StubGroup>> group;
    std::vector<ItemPtr> items;
    zrl::ComPtr<IEnumOPCItemAttributes> e;
};

using Ids = std::vector<std::u16string>;

TEST_F(EnumItemAttributesTest, NextHandsOutBlocksUntilTheEnd)
{
    Batch b = Fetch(e.Get(), 2);
    EXPECT_EQ(b.hr, S_OK);
    EXPECT_EQ(b.ids, (Ids{u"Dev1.T0", u"Dev1.T1"}));
    b = Fetch(e.Get(), 2);
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.ids, Ids{u"Dev1.T2"});
    // At the end the client still gets a block to free.
    b = Fetch(e.Get(), 2);
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.fetched, 0u);
    EXPECT_TRUE(b.block);

    EXPECT_EQ(e->Reset(), S_OK);
    // Asking for nothing is a success: S_OK with a block that still has to be freed.
    b = Fetch(e.Get(), 0);
    EXPECT_EQ(b.hr, S_OK);
    EXPECT_TRUE(b.block);
    // A huge count is an ordinary request, not an allocation failure.
    b = Fetch(e.Get(), 0xFFFFFFFFu);
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.fetched, 3u);

    ULONG fetched = 9;
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    OPCITEMATTRIBUTES* records = nullptr;
    // With a count of one the fetched pointer may be null, since the result alone says whether the
    // record came.
    EXPECT_EQ(e->Next(1, &records, nullptr), S_OK);
    FreeItemAttributes(records);
    CoTaskMemFree(records);
}

TEST_F(EnumItemAttributesTest, RecordsShowTheItemsStateAtNext)
{
    items[1]->active = FALSE;
    EXPECT_EQ(Fetch(e.Get(), 3).active, (std::vector<BOOL>{TRUE, FALSE, TRUE}));
    items[1]->active = TRUE;
    e->Reset();
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, &records, &fetched), S_OK);
    EXPECT_EQ(records[1].bActive, TRUE);
    EXPECT_EQ(records[1].hClient, 101u);
    EXPECT_EQ(records[1].hServer, 201u);
    for (ULONG i = 0; i < fetched; ++i)
        FreeItemAttributes(&records[i]);
    CoTaskMemFree(records);
}

TEST_F(EnumItemAttributesTest, SkipStopsAtTheEnd)
{
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(Fetch(e.Get(), 1).fetched, 0u);
    e->Reset();
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(IdsOf(e.Get(), 5), Ids{u"Dev1.T2"});
    e->Reset();
    // Read as a signed number this count is -1; it must act as a very long skip forward, not as a
    // step back.
    EXPECT_EQ(e->Skip(0xFFFFFFFFu), S_FALSE);
    EXPECT_EQ(Fetch(e.Get(), 1).fetched, 0u);
}

TEST_F(EnumItemAttributesTest, AFailingItemEndsNextWithNothingHandedOut)
{
    items[1]->fail = true;
    // A pointer to itself and a count of 5 are recognisable garbage, so the null and the 0 below
    // must come from Next.
    OPCITEMATTRIBUTES* records = reinterpret_cast<OPCITEMATTRIBUTES*>(&records);
    ULONG fetched = 5;
    EXPECT_EQ(e->Next(3, &records, &fetched), E_FAIL);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(fetched, 0u);
    // The item before the failing one was consumed; Reset brings it back.
    items[1]->fail = false;
    // Unlike the group enumerator, which moves past a group that fails, this one stops in front of
    // the failing item, so T1 comes up again.
    EXPECT_EQ(IdsOf(e.Get(), 3), (Ids{u"Dev1.T1", u"Dev1.T2"}));
    e->Reset();
    EXPECT_EQ(IdsOf(e.Get(), 3).size(), 3u);
}

TEST_F(EnumItemAttributesTest, FailedBlockAllocationIsCounted)
{
    const LONG before = GetOutOfMemoryCount();
    OPCITEMATTRIBUTES* records = nullptr;
    {
        // Makes the first allocation in this scope fail. The braces end that before Fetch, which
        // needs to allocate again.
        zrl::ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(e->Next(1, &records, nullptr), E_OUTOFMEMORY);
    }
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
    // The failed call must consume nothing: without a block no item can be handed out, so T0 is
    // still next.
    EXPECT_EQ(IdsOf(e.Get(), 1), Ids{u"Dev1.T0"});
}

TEST_F(EnumItemAttributesTest, ClonesKeepThePositionAndMoveAlone)
{
    // e reads T0 and stands at 1. The clone starts there and reads T1, and its own clone starts at
    // 2 and reads T2. After that e still reads T1 and T2, and the first clone reads T2, so each
    // has its own position.
    EXPECT_EQ(IdsOf(e.Get(), 1), Ids{u"Dev1.T0"});
    zrl::ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(IdsOf(clone.Get(), 1), Ids{u"Dev1.T1"});
    zrl::ComPtr<IEnumOPCItemAttributes> cloneOfClone;
    ASSERT_EQ(clone->Clone(&cloneOfClone), S_OK);
    EXPECT_EQ(IdsOf(cloneOfClone.Get(), 5), Ids{u"Dev1.T2"});
    EXPECT_EQ(IdsOf(e.Get(), 5), (Ids{u"Dev1.T1", u"Dev1.T2"}));
    EXPECT_EQ(IdsOf(clone.Get(), 5), Ids{u"Dev1.T2"});

    // The clone holds its own references: the original can go first.
    e.Release();
    clone->Reset();
    EXPECT_EQ(IdsOf(clone.Get(), 5).size(), 3u);
}

TEST_F(EnumItemAttributesTest, FailedCloneAnswersNull)
{
    group->failCreate = true;
    IEnumOPCItemAttributes* clone = reinterpret_cast<IEnumOPCItemAttributes*>(&clone);
    EXPECT_EQ(e->Clone(&clone), E_OUTOFMEMORY);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);

    // Without a group there is nothing to make a clone with.
    zrl::ComPtr<IOPCEnumItemAttributesInit> init;
    // This enumerator has neither group nor host, so Clone must also get by without anywhere to
    // count the call.
    ASSERT_EQ(COPCEnumItemAttributes::Create(IOPCEnumItemAttributesInit::kIID, reinterpret_cast<void**>(&init)), S_OK);
    zrl::ComPtr<IEnumOPCItemAttributes> lone;
    init.As(lone);
    zrl::ComPtr<IEnumOPCItemAttributes> out;
    EXPECT_EQ(lone->Clone(&out), E_FAIL);
    EXPECT_FALSE(out);
}

TEST_F(EnumItemAttributesTest, EachMethodCountsItsCallAlsoWhenItFails)
{
    // A refused Next, a Skip that runs past the end and a refused Clone all count. SetUp calls
    // none of the four, so the totals start at 0: two Next calls give 2, the others 1 each.
    e->Next(1, nullptr, nullptr);
    Fetch(e.Get(), 1);
    e->Skip(9);
    e->Reset();
    e->Clone(nullptr);
    EXPECT_EQ(host->counters[kStatEnumItemAttributesNext], 2u);
    EXPECT_EQ(host->counters[kStatEnumItemAttributesSkip], 1u);
    EXPECT_EQ(host->counters[kStatEnumItemAttributesReset], 1u);
    EXPECT_EQ(host->counters[kStatEnumItemAttributesClone], 1u);
}

TEST_F(EnumItemAttributesTest, SnapshotHoldsReferencesAndSetItemsReplacesIt)
{
    const ULONG before = items[0]->GetRefCountForTesting();
    zrl::ComPtr<IOPCEnumItemAttributesInit> init;
    ASSERT_EQ(e.As(init), S_OK);
    // The snapshot owns its references: the caller's array may go.
    EXPECT_EQ(init->SetItems(0, nullptr), S_OK);
    // A count of 0 with a null array is valid and empties the list, which gives back the one
    // reference it held on each item.
    EXPECT_EQ(items[0]->GetRefCountForTesting(), before - 1);
    EXPECT_EQ(Fetch(e.Get(), 1).fetched, 0u);

    IOPCInternalGroupItem* one[] = {items[2].Get()};
    EXPECT_EQ(init->SetItems(1, one), S_OK);
    EXPECT_EQ(IdsOf(e.Get(), 3), Ids{u"Dev1.T2"});
    IOPCInternalGroupItem* holes[] = {items[0].Get(), nullptr};
    // A refused list leaves the earlier one in place: below, the enumerator still yields T2, the
    // sole item set before.
    EXPECT_EQ(init->SetItems(2, holes), E_INVALIDARG);
    EXPECT_EQ(init->SetItems(-1, one), E_INVALIDARG);

    // A position outside the snapshot hands out nothing and breaks nothing.
    EXPECT_EQ(init->SetPosition(-5), S_OK);
    // Position -5 acts as the start, so T2 comes out; 50 acts as the end, for Next and Skip alike.
    EXPECT_EQ(IdsOf(e.Get(), 3), Ids{u"Dev1.T2"});
    EXPECT_EQ(init->SetPosition(50), S_OK);
    EXPECT_EQ(Fetch(e.Get(), 3).fetched, 0u);
    EXPECT_EQ(e->Skip(1), S_FALSE);

    const ULONG withSnapshot = items[2]->GetRefCountForTesting();
    e.Release();
    init.Release();
    EXPECT_EQ(items[2]->GetRefCountForTesting(), withSnapshot - 1);
}

TEST_F(EnumItemAttributesTest, ItemsAreAskedOutsideTheEnumeratorsLock)
{
    // An item asks its group, which may meanwhile hold its own lock while it fills this
    // enumerator: the enumerator must not be locked while the item is asked.
    zrl::ComPtr<IOPCEnumItemAttributesInit> init;
    ASSERT_EQ(e.As(init), S_OK);
    std::promise<void> filled;
    std::future<void> done = filled.get_future();
    std::thread filler;
    bool setFreely = false;
    // Runs inside Next while T1 is being filled. It starts a thread that sets the position and
    // waits up to five seconds for it. If the enumerator kept its lock here, SetPosition would
    // block, the wait would time out and setFreely stay false; the time limit turns a deadlock
    // into a failed check.
    items[1]->onFill = [&] {
        filler = std::thread([&] {
            init->SetPosition(3);
            filled.set_value();
        });
        setFreely = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    // T0 and T1 still arrive although the position moved to 3 in the middle. The later check finds
    // the end, so Next must not write its own position, 2, over the one set meanwhile.
    const Batch b = Fetch(e.Get(), 2);
    filler.join();
    EXPECT_TRUE(setFreely);
    EXPECT_EQ(b.hr, S_OK);
    EXPECT_EQ(b.ids, (Ids{u"Dev1.T0", u"Dev1.T1"}));
    // The position set meanwhile counts.
    EXPECT_EQ(Fetch(e.Get(), 1).fetched, 0u);

    // A failing item gives back what it did not fill.
    EXPECT_EQ(e->Reset(), S_OK);
    items[1]->fail = true;
    EXPECT_EQ(Fetch(e.Get(), 3).hr, E_FAIL);
    items[1]->fail = false;
    EXPECT_EQ(IdsOf(e.Get(), 3), (Ids{u"Dev1.T1", u"Dev1.T2"}));
}

TEST_F(EnumItemAttributesTest, ConcurrentClientsShareOnePosition)
{
    std::atomic<ULONG> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                const Batch b = Fetch(e.Get(), 1);
                total += b.fetched;
                if (b.fetched == 0)
                    break;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Three items, three records in all: a position shared without protection could hand the same
    // item to two threads and push the sum higher.
    EXPECT_EQ(total.load(), 3u);
}

} // namespace

namespace datest {
namespace {

// The real group and its items: enumerators are made, read and cloned while the group's items
// change on another thread, and one outlives the removal of its group.
class EnumItemAttributesStackTest : public GroupIOTest
{};

TEST_F(EnumItemAttributesStackTest, ClientsEnumerateWhileTheGroupChanges)
{
    const std::vector<OPCHANDLE> handles =
        AddItems({ItemDef(u"Line1.Temp"), ItemDef(u"Line1.Count"), ItemDef(u"Line1.Flag")});
    ASSERT_EQ(handles.size(), 3u);
    std::atomic<int> listed{0};
    // Reads to the end in steps of two. S_FALSE and failures both stop the loop, but only after
    // the records of that call are freed and counted.
    auto drain = [&](IEnumOPCItemAttributes* enumerator) {
        for (;;) {
            OPCITEMATTRIBUTES* records = nullptr;
            ULONG fetched = 0;
            const HRESULT hr = enumerator->Next(2, &records, &fetched);
            for (ULONG i = 0; i < fetched; ++i)
                FreeItemAttributes(&records[i]);
            CoTaskMemFree(records);
            listed += static_cast<int>(fetched);
            if (hr != S_OK)
                return;
        }
    };
    std::thread reader([&] {
        for (int i = 0; i < 100; ++i) {
            zrl::ComPtr<IEnumOPCItemAttributes> enumerator;
            if (group.items->CreateEnumerator(IEnumOPCItemAttributes::kIID,
                                              reinterpret_cast<IUnknown**>(&enumerator)) != S_OK)
                continue;
            zrl::ComPtr<IEnumOPCItemAttributes> clone;
            // Skipping before cloning makes both start at the second item, so each lists two of
            // the three.
            enumerator->Skip(1);
            enumerator->Clone(&clone);
            drain(enumerator.Get());
            if (clone)
                drain(clone.Get());
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            // Walks round the three handles while the state alternates. As three is odd, each item
            // is switched both ways: handle 0 goes off at i = 0 and on at i = 3.
            OPCHANDLE handle = handles[static_cast<size_t>(i) % handles.size()];
            HRESULT* errors = nullptr;
            group.items->SetActiveState(1, &handle, i % 2 == 0 ? FALSE : TRUE, &errors);
            CoTaskMemFree(errors);
        }
    });
    reader.join();
    writer.join();
    // Each round lists two items through the enumerator and two through its clone.
    EXPECT_EQ(listed.load(), 400);

    zrl::ComPtr<IEnumOPCItemAttributes> enumerator;
    ASSERT_EQ(group.items->CreateEnumerator(IEnumOPCItemAttributes::kIID, reinterpret_cast<IUnknown**>(&enumerator)),
              S_OK);
    EXPECT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    listed = 0;
    drain(enumerator.Get());
    // How many items a removed group's enumerator still lists is left open; three is the upper
    // bound, and the calls have to return.
    EXPECT_LE(listed.load(), 3);
}

} // namespace
} // namespace datest
