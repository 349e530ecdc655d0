// Fixture of the item node tests: a real namespace with one data tag, a runtime whose periodic
// tasks are recording stand-ins, and rate sources and sinks as the DA side would give them.
#pragma once

#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <new>

namespace itemtest {

// Surrounds a real item node with parts a test can steer and inspect. ItemNodeFixture creates the
// node with a TaskRuntime, which hands out one FakeTask per name; the (node, key) pairs registered
// there get values when a test calls OnTimer itself, as no timer runs. FakeSink records the
// updates it receives, and FakeRateSource answers with a rate and flags set by the test. The sink,
// task and runtime guard their records with a mutex each, and test hooks and node updates are
// called outside it.
class FakeRateSource : public zrl::ComObjectRoot, public IOPCRateSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeRateSource)
    ZRL_INTERFACE_ENTRY(IOPCRateSource)
    ZRL_END_INTERFACE_MAP()

    static zrl::ComPtr<FakeRateSource> Make(DWORD rate, DWORD primary = 0, DWORD secondary = 1)
    {
        zrl::ComPtr<zrl::ComObject<FakeRateSource>> source;
        if (FAILED(zrl::CreateObject(source)) || !source)
            throw std::bad_alloc();
        source->rate = rate;
        source->primary = primary;
        source->secondary = secondary;
        return zrl::ComPtr<FakeRateSource>(source.Get());
    }

    HRESULT GetUpdateRate(DWORD* value) override
    {
        *value = rate.load();
        return S_OK;
    }
    HRESULT GetSecondaryFlag(DWORD* value) override
    {
        *value = secondary.load();
        return S_OK;
    }
    HRESULT GetPrimaryFlag(DWORD* value) override
    {
        *value = primary.load();
        return S_OK;
    }

    // Atomic, so a test can change them while a node asks from another thread.
    std::atomic<DWORD> rate{1000};
    std::atomic<DWORD> primary{0};
    std::atomic<DWORD> secondary{1};
};

class FakeSink : public zrl::ComObjectRoot, public IOPCItemSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeSink)
    ZRL_INTERFACE_ENTRY(IOPCItemSink)
    ZRL_END_INTERFACE_MAP()

    struct Update
    {
        HRESULT result;
        WORD quality;
        double value;
    };

    static zrl::ComPtr<FakeSink> Make()
    {
        zrl::ComPtr<zrl::ComObject<FakeSink>> sink;
        zrl::CreateObject(sink);
        return zrl::ComPtr<FakeSink>(sink.Get());
    }

    HRESULT UpdateValue(HRESULT* result, FILETIME*, FILETIME*, WORD* quality, VARIANT* value) override
    {
        // The hook runs before the lock is taken, so it may call Count or go back into the node;
        // under this non-recursive mutex, Count would deadlock. It also runs before the update is
        // recorded, so Count does not include it yet.
        if (onUpdate)
            onUpdate();
        std::lock_guard lock(mutex);
        // A value of another type is recorded as 0.0, so tests that check the number have to
        // deliver R8.
        updates.push_back({*result, *quality, value->vt == VT_R8 ? value->dblVal : 0.0});
        return S_OK;
    }
    std::size_t Count()
    {
        std::lock_guard lock(mutex);
        return updates.size();
    }

    std::function<void()> onUpdate;
    std::mutex mutex;
    std::vector<Update> updates;
};

// A polling task that records its (node, key) pairs; OnTimer delivers one value to each pair.
class FakeTask : public zrl::ComObjectRoot, public IOPCPeriodicTask
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeTask)
    ZRL_INTERFACE_ENTRY(IOPCPeriodicTask)
    ZRL_END_INTERFACE_MAP()

    HRESULT Start() override { return S_OK; }
    HRESULT SetRuntime(IOPCRuntime*) override { return S_OK; }
    HRESULT SetRate(DWORD rateMs) override
    {
        rate = rateMs;
        return S_OK;
    }
    HRESULT SetName(LPCWSTR text) override
    {
        name = text;
        return S_OK;
    }
    HRESULT GetRate(DWORD* rateMs) override
    {
        *rateMs = rate;
        return S_OK;
    }
    HRESULT GetPairCount(DWORD* count) override
    {
        std::lock_guard lock(mutex);
        *count = static_cast<DWORD>(pairs.size());
        // The count is written even for a stopped task; S_FALSE tells the caller about the stop.
        return stopped ? S_FALSE : S_OK;
    }
    HRESULT AddPair(IOPCItemNode* node, DWORD key) override
    {
        std::lock_guard lock(mutex);
        // A stopped task takes no more pairs. The caller has to ask the runtime again, which then
        // replaces this task with a new one.
        if (stopped)
            return kPeriodicTaskStopped;
        // Duplicates are kept: a pair added twice needs two removals. The node map takes one
        // reference per node, however many pairs it has, since emplace leaves an existing entry
        // alone.
        pairs.emplace(node, key);
        nodes.emplace(node, zrl::ComPtr<IOPCItemNode>(node));
        return S_OK;
    }
    HRESULT RemovePair(IOPCItemNode* node, DWORD key) override
    {
        // Declared before the lock so that it is destroyed after the unlock. Releasing the last
        // reference can run the node's destructor, which must not happen with the mutex held.
        zrl::ComPtr<IOPCItemNode> dropped;
        std::lock_guard lock(mutex);
        auto it = pairs.find({node, key});
        if (it == pairs.end())
            return S_FALSE;
        // Erasing by iterator removes one copy; erasing by value would drop the duplicates too.
        pairs.erase(it);
        DropNodeIfUnused(node, dropped);
        return S_OK;
    }
    HRESULT RemoveNode(IOPCItemNode* node) override
    {
        zrl::ComPtr<IOPCItemNode> dropped;
        std::lock_guard lock(mutex);
        // Key 0 is the lowest DWORD, so this finds the node's first pair, and the loop stops at
        // the next node.
        auto it = pairs.lower_bound({node, 0});
        while (it != pairs.end() && it->first == node)
            it = pairs.erase(it);
        DropNodeIfUnused(node, dropped);
        return S_OK;
    }
    HRESULT MarkChanged() override { return S_OK; }
    HRESULT Stop() override
    {
        std::lock_guard lock(mutex);
        // The pairs stay in place; stopping just refuses new ones and makes the runtime replace
        // the task.
        stopped = true;
        return S_OK;
    }
    HRESULT OnTimer() override
    {
        // Values are delivered from a copy, without the lock, so a node may add or remove pairs
        // during its update. The references keep each node alive meanwhile, and a pair removed
        // after the copy still gets this value.
        std::vector<std::pair<zrl::ComPtr<IOPCItemNode>, DWORD>> snapshot;
        {
            std::lock_guard lock(mutex);
            for (const auto& pair : pairs)
                snapshot.emplace_back(nodes.at(pair.first), pair.second);
        }
        for (auto& [node, key] : snapshot) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_R8;
            // The counter runs on across pairs and calls: two pairs get 1.0 and 2.0 on the first
            // call, 3.0 and 4.0 on the next.
            value.dblVal = ++tick;
            const FILETIME now = GetCurrentFileTime();
            node->UpdateValue(key, now, now, OPC_QUALITY_GOOD, &value, S_OK);
        }
        return S_OK;
    }
    bool ScheduleTimer() override { return true; }
    void CancelTimer() override {}

    // The copy holds raw pointers without references, good for comparing and counting.
    std::multiset<std::pair<IOPCItemNode*, DWORD>> Pairs()
    {
        std::lock_guard lock(mutex);
        return pairs;
    }

    std::u16string name;
    DWORD rate = 0;
    std::mutex mutex;
    bool stopped = false;
    std::multiset<std::pair<IOPCItemNode*, DWORD>> pairs;
    // Holds a node exactly as long as pairs has an entry for it; OnTimer's nodes.at relies on
    // that.
    std::map<IOPCItemNode*, zrl::ComPtr<IOPCItemNode>> nodes;
    std::atomic<int> tick{0};

private:
    // Call with the mutex held. The reference is moved out to the caller, who releases it after
    // unlocking.
    void DropNodeIfUnused(IOPCItemNode* node, zrl::ComPtr<IOPCItemNode>& dropped)
    {
        // The pairs are ordered by node first: a node's pairs start at its lowest key.
        const auto first = pairs.lower_bound({node, 0});
        if (first != pairs.end() && first->first == node)
            return;
        auto it = nodes.find(node);
        if (it != nodes.end()) {
            dropped = std::move(it->second);
            nodes.erase(it);
        }
    }
};

// The real runtime engine with its named tasks replaced by recording ones.
class TaskRuntime : public COPCRuntime
{
public:
    HRESULT GetPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCPeriodicTask** task) override
    {
        // Called before the lock, so the hook can use this runtime or stop a task just before it
        // is looked up.
        if (onGetTask)
            onGetTask();
        std::lock_guard lock(mutex);
        if (failGetTask)
            return E_FAIL;
        auto& slot = tasks[name];
        // The rate counts just when a task is created: a later request for the same name with
        // another rate gets the running task at its old rate. A stopped task is replaced under its
        // name.
        if (!slot || slot->stopped) {
            zrl::ComPtr<zrl::ComObject<FakeTask>> created;
            zrl::CreateObject(created);
            created->name = name;
            created->rate = rateMs;
            slot = zrl::ComPtr<FakeTask>(created.Get());
            ++createdCount;
        }
        // Counts the calls that hand out a task, while createdCount counts those that built one:
        // two requests for one running task give 2 and 1.
        ++requests;
        *task = slot.Get();
        (*task)->AddRef();
        return S_OK;
    }

    zrl::ComPtr<FakeTask> Task(const std::u16string& name)
    {
        std::lock_guard lock(mutex);
        auto it = tasks.find(name);
        // Null for a name that was never requested.
        return it == tasks.end() ? zrl::ComPtr<FakeTask>() : it->second;
    }
    std::vector<zrl::ComPtr<FakeTask>> AllTasks()
    {
        std::lock_guard lock(mutex);
        // A copy with references, so callers can run the tasks without holding this lock. Stopped
        // tasks that were replaced are no longer in it.
        std::vector<zrl::ComPtr<FakeTask>> all;
        for (auto& entry : tasks)
            all.push_back(entry.second);
        return all;
    }

    std::function<void()> onGetTask;
    std::mutex mutex;
    bool failGetTask = false;
    int requests = 0;
    int createdCount = 0;
    std::map<std::u16string, zrl::ComPtr<FakeTask>> tasks;
};

// The namespace gives out real item nodes (of class Node).
template <class Node = COPCItemNode>
class NodeNameSpace : public nstest::TestNameSpace
{
public:
    HRESULT CreateItemNode(IUnknown** itemNode) override
    {
        zrl::ComObject<Node>* node = nullptr;
        const HRESULT hr = zrl::CreateObject(&node);
        *itemNode = node != nullptr ? static_cast<IOPCItemNode*>(node) : nullptr;
        return hr;
    }
};

// One folder "Line1" with the tag "Temp" (I2, readable and writable).
template <class Node = COPCItemNode>
class ItemNodeFixture
{
public:
    ItemNodeFixture()
    {
        zrl::CreateObject(nameSpace);
        nameSpace->SetNamesCaseSensitive(TRUE);
        EXPECT_EQ(nameSpace->Initialize(), S_OK);
        auto root = nstest::RootOf(nameSpace.Get());
        folder = nstest::AddFolder(root.Get(), u"Line1");
        tag = nstest::AddTag(folder.Get(), u"Temp");
        tag->SetDataType(0, VT_I2);
        tag->SetDataType(1, VT_I2);
        tag->SetAccessRights(OPC_READABLE | OPC_WRITEABLE);
        zrl::CreateObject(runtime);
    }

    zrl::ComPtr<Node> CreateNode(LPCWSTR itemID = u"Line1.Temp")
    {
        zrl::ComPtr<IUnknown> unknown;
        EXPECT_EQ(nameSpace->CreateItemNodeForID(runtime->GetUnknown(), u"", itemID, &unknown), S_OK);
        // These casts hold as long as the IUnknown is the one of IOPCItemNode, as CreateItemNode
        // hands it out; an IUnknown from another base would give a wrong address.
        return zrl::ComPtr<Node>(static_cast<Node*>(static_cast<IOPCItemNode*>(unknown.Get())));
    }

    zrl::ComPtr<zrl::ComObject<NodeNameSpace<Node>>> nameSpace;
    zrl::ComPtr<IOPCBranchElement> folder;
    zrl::ComPtr<IOPCLeafElement> tag;
    zrl::ComPtr<zrl::ComObject<TaskRuntime>> runtime;
};

// An R8 variant owns no memory, so copies of it need no VariantClear.
inline VARIANT R8(double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

} // namespace itemtest
