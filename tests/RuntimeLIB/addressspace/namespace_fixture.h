// Shared fixture of the address-space tests: a namespace whose item changes go to a small
// runtime with its own lock, an item node that takes the handles it is given, and helpers that
// build a tree of folders and data tags.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nstest {

// Turns a string handed back through an out-parameter into a value. Null reads as empty, so a test
// can compare the result of a failed call with u"" without a check of its own.
inline std::u16string Take(LPWSTR text)
{
    return text == nullptr ? std::u16string() : CoTaskMemToWString(text);
}

// Stands in for the runtime engine: item nodes keyed by item ID under its own lock.
class FakeRuntime
{
public:
    struct Entry
    {
        // A node taken out of the address space is marked, not erased: IsRemoved can still find
        // it, and a later Acquire may file a second entry under the same ID, hence the multimap.
        zrl::ComPtr<IUnknown> node;
        bool removed = false;
    };

    // Marks the first live entry filed under the ID and answers S_OK, or E_FAIL when there is
    // none. ReportItemChange hands this answer back to the namespace.
    HRESULT RemoveItem(const std::u16string& itemID)
    {
        // Checked before m_mutex is taken: waiting for it with the address-space lock held could
        // deadlock with a thread that takes the two the other way round.
        EXPECT_FALSE(COPCAddressSpaceLock::IsHeldByCurrentThread()) << "reported under the address-space lock";
        std::lock_guard lock(m_mutex);
        // Logged before the lookup, so an ID without a runtime node is recorded too.
        reports.push_back(itemID);
        auto [first, last] = m_items.equal_range(itemID);
        for (auto it = first; it != last; ++it) {
            if (!it->second.removed) {
                it->second.removed = true;
                return S_OK;
            }
        }
        return E_FAIL;
    }

    // The acquisition order that keeps the runtime lock out of the address-space lock: look
    // up, create outside the lock, look up again on insert.
    HRESULT Acquire(IOPCNameSpaceInternal* nameSpace, const std::u16string& itemID, zrl::ComPtr<IUnknown>& node)
    {
        LPWSTR canonicalText = nullptr;
        DWORD property = 0;
        // The map is keyed by the resolved ID, not the caller's spelling; in a case-insensitive
        // namespace "dev1.temp" and "DEV1.TEMP" both become "DEV1.TEMP".
        HRESULT hr = nameSpace->ResolveItemID(itemID.c_str(), &canonicalText, &property);
        if (FAILED(hr))
            return hr;
        const std::u16string canonical = Take(canonicalText);
        {
            std::lock_guard lock(m_mutex);
            // S_FALSE tells the caller that it shares an existing node, S_OK that it got a new
            // one.
            if (Find(canonical, node))
                return S_FALSE;
        }
        // Declared before the second lock, so on the early return below the lock is released first
        // and the surplus node dies after it; its destructor calls into the namespace.
        zrl::ComPtr<IUnknown> created;
        hr = nameSpace->CreateItemNodeForID(nullptr, u"", itemID.c_str(), &created);
        if (FAILED(hr))
            return hr;
        std::lock_guard lock(m_mutex);
        if (Find(canonical, node))
            return S_FALSE; // another thread was first; ours goes away
        m_items.emplace(canonical, Entry{created, false});
        node = created;
        return S_OK;
    }

    // Searches by pointer, since one ID may have several entries. A node that was never filed here
    // counts as not removed.
    bool IsRemoved(IUnknown* node)
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, entry] : m_items)
            if (entry.node.Get() == node)
                return entry.removed;
        return false;
    }

    std::size_t ItemCount()
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    // The entries are swapped out and destroyed after m_mutex is released, because the last
    // release of a node calls ReleaseLeafHandle on the namespace.
    void Clear()
    {
        std::multimap<std::u16string, Entry> items;
        {
            std::lock_guard lock(m_mutex);
            items.swap(m_items);
        }
    }

    std::vector<std::u16string> reports;

private:
    // The caller must hold m_mutex, which is not recursive. Removed entries are passed over, and
    // node is left untouched when nothing live is found.
    bool Find(const std::u16string& canonical, zrl::ComPtr<IUnknown>& node)
    {
        auto [first, last] = m_items.equal_range(canonical);
        for (auto it = first; it != last; ++it) {
            if (!it->second.removed) {
                node = it->second.node;
                return true;
            }
        }
        return false;
    }

    std::mutex m_mutex;
    std::multimap<std::u16string, Entry> m_items;
};

// A runtime item node reduced to what the namespace sets up.
class FakeItemNode : public zrl::ComObjectRoot, public IOPCItemNodeSetup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNodeSetup)
    ZRL_END_INTERFACE_MAP()

    ~FakeItemNode() override
    {
        // m_nameSpace is set by Attach alone, so a node that was never attached has no leaf handle
        // to give back.
        if (m_nameSpace)
            m_nameSpace->ReleaseLeafHandle(m_leaf);
    }

    HRESULT SetLockPointer(IUnknown*) override { return S_OK; }
    HRESULT SetItemID(LPCWSTR itemID) override
    {
        itemIDText = itemID;
        return S_OK;
    }
    HRESULT SetAccessPath(LPCWSTR) override { return S_OK; }
    HRESULT Attach(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                   COPCLeafHandle* leaf) override
    {
        // The path stays the namespace's; only the leaf handle is kept.
        if (nameSpace == nullptr || (count != 0 && path == nullptr))
            return E_INVALIDARG;
        // The reference keeps the namespace alive until the destructor has returned the leaf
        // handle to it.
        m_nameSpace = nameSpace;
        m_leaf = leaf;
        return S_OK;
    }
    HRESULT SetConversionStrictness(DWORD) override { return S_OK; }
    HRESULT Initialize(IOPCNameSpaceInternal*, DWORD, COPCBranchHandle**, COPCLeafHandle*) override
    {
        return failInitialize ? E_FAIL : S_OK;
    }

    std::u16string itemIDText;
    // Static because the namespace creates the nodes itself and a test has no instance to set it
    // on. It acts on every FakeItemNode until it is reset.
    static inline std::atomic<bool> failInitialize{false};

private:
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    COPCLeafHandle* m_leaf = nullptr;
};

class TestNameSpace : public COPCNameSpace
{
public:
    // Removals go to the runtime and return its answer; other kinds are logged in notified.
    // Without a runtime nothing is recorded and the answer is S_OK.
    HRESULT ReportItemChange(DWORD kind, LPCWSTR itemID, const VARIANT*) override
    {
        if (runtime == nullptr)
            return S_OK;
        if (kind == kItemChangeRemoved)
            return runtime->RemoveItem(itemID);
        std::lock_guard lock(notifyMutex);
        notified.push_back(itemID);
        return S_OK;
    }
    HRESULT CreateItemNode(IUnknown** itemNode) override
    {
        zrl::ComObject<FakeItemNode>* node = nullptr;
        const HRESULT hr = zrl::CreateObject(&node);
        *itemNode = static_cast<IOPCItemNodeSetup*>(node);
        return hr;
    }

    // Not owned: the runtime must outlive every report this namespace makes.
    FakeRuntime* runtime = nullptr;
    std::mutex notifyMutex;
    std::vector<std::u16string> notified;
};

using NameSpacePtr = zrl::ComPtr<zrl::ComObject<TestNameSpace>>;

// The case rule and the runtime are in place before Initialize and before a test adds its first
// node.
inline NameSpacePtr MakeNameSpace(BOOL caseSensitive, FakeRuntime* runtime = nullptr)
{
    NameSpacePtr ns;
    EXPECT_EQ(zrl::CreateObject(ns), S_OK);
    ns->SetNamesCaseSensitive(caseSensitive);
    ns->runtime = runtime;
    EXPECT_EQ(ns->Initialize(), S_OK);
    return ns;
}

inline zrl::ComPtr<IOPCBranchElement> RootOf(TestNameSpace* ns)
{
    zrl::ComPtr<IOPCRootFolder> root;
    ns->GetRoot(&root);
    zrl::ComPtr<IOPCBranchElement> element;
    root.As(element);
    return element;
}

// The name is set before the attach, because the parent files the child under it. EXPECT is used
// as ASSERT cannot return from a function with a result.
inline zrl::ComPtr<IOPCBranchElement> AddFolder(IOPCBranchElement* parent, const std::u16string& name)
{
    zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
    EXPECT_EQ(zrl::CreateObject(folder), S_OK);
    folder->SetName(name.c_str());
    zrl::ComPtr<IOPCBranchElement> element(static_cast<IOPCBranchElement*>(folder.Get()));
    EXPECT_EQ(parent->AddBranch(element.Get()), S_OK);
    return element;
}

// Works like AddFolder for leaves; the template argument lets a test attach a tag class of its
// own.
template <class Tag = COPCDataTag>
zrl::ComPtr<IOPCLeafElement> AddTag(IOPCBranchElement* parent, const std::u16string& name)
{
    zrl::ComPtr<zrl::ComObject<Tag>> tag;
    EXPECT_EQ(zrl::CreateObject(tag), S_OK);
    tag->SetName(name.c_str());
    zrl::ComPtr<IOPCLeafElement> element(static_cast<IOPCLeafElement*>(tag.Get()));
    EXPECT_EQ(parent->AddLeaf(element.Get()), S_OK);
    return element;
}

inline DWORD FlagsOf(IOPCBranchElement* branch)
{
    DWORD flags = 0;
    EXPECT_EQ(branch->GetBrowseFlags(&flags), S_OK);
    return flags;
}

inline DWORD FlagsOf(IOPCLeafElement* leaf)
{
    DWORD flags = 0;
    EXPECT_EQ(leaf->GetBrowseFlags(&flags), S_OK);
    return flags;
}

// A folder with an item-ID syntax of its own: its children are written "<folder>/[<leaf>]" and
// "<folder>:<branch>".
class BracketFolder : public COPCFolder
{
public:
    // A leaf "T" in a folder "S" of this class is thus written "S/[T]", and a branch "B" in it
    // "S:B".
    HRESULT GetLeafSeparator(LPWSTR* text) override { return WStringToCoTaskMem(u"/", text); }
    HRESULT GetLeafPrefix(LPWSTR* text) override { return WStringToCoTaskMem(u"[", text); }
    HRESULT GetLeafSuffix(LPWSTR* text) override { return WStringToCoTaskMem(u"]", text); }
    HRESULT GetBranchSeparator(LPWSTR* text) override { return WStringToCoTaskMem(u":", text); }
};

} // namespace nstest
