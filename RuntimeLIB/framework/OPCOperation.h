// Device operations: one read or one write over a fixed list of items, carried out against the
// items' nodes. The sensor plug-in derives its own operations from the two kinds and overrides
// SetItems and Perform.
#pragma once

#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <map>
#include <string>
#include <vector>

// Write tracking modes.
inline constexpr DWORD kTrackingOff = 0;
inline constexpr DWORD kTrackingEvents = 1;
inline constexpr DWORD kTrackingSimpleEvents = 2;
// Equals kTrackingEvents | kTrackingSimpleEvents (1 | 2 = 3), so a bit test for either mode also
// matches this one. A new mode has to keep clear of both bits.
inline constexpr DWORD kTrackingBoth = 3;

inline constexpr DWORD kCategoryAdvancedControl = 0xEC00000A;
inline constexpr DWORD kCategorySystemMessage = 0xEC000007;

// Item reads and writes that reach a node's device access are counted process-wide by the
// layer that owns the item nodes; it registers its counters here (null: not counted).
using OPCItemAccessCounter = void (*)() noexcept;
// noexcept is part of the callback type, so a counter that may throw doesn't convert to it and is
// rejected when compiled.
void SetItemAccessCounters(OPCItemAccessCounter addRead, OPCItemAccessCounter addWrite) noexcept;

// The common part of both kinds. Every operation that touches the item lists or the target map
// holds the operation lock, so one object performs one request at a time.
class COPCOperation : public zrl::ComObjectRoot
{
public:
    COPCOperation();
    ~COPCOperation() override;

    // 2, 3 and 4 (value, quality, timestamp) all address the item's value.
    static DWORD MapKey(DWORD key) noexcept { return key >= 2 && key <= 4 ? 0 : key; }

    virtual HRESULT SetRuntime(IOPCRuntime* runtime);
    virtual HRESULT SetName(LPCWSTR name);
    virtual DWORD GetRequestTag();
    virtual HRESULT GetRuntime(IOPCRuntime** runtime);
    virtual HRESULT AddTarget(IOPCClientElement* element, DWORD index);
    virtual HRESULT ResolveTarget(IOPCItemNode* target, DWORD key, std::vector<DWORD>** list);
    virtual HRESULT ResolveTargetEx(IOPCItemNode* target, DWORD key);
    // Pure virtual, as is GetPerformInterface: a new kind of operation must supply both before it
    // can be instantiated.
    virtual HRESULT PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys) = 0;
    // nodes and keys are parallel arrays of count entries: item i is element keys[i] of nodes[i].
    // No item source or handles are involved, unlike in SetItems.
    virtual HRESULT SetItemsDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys);
    virtual HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options);
    virtual HRESULT SetItemListDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys);
    virtual HRESULT SetItemList(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options);
    virtual HRESULT GetLocale(LCID* locale);

    const std::u16string& GetNameForTesting() const noexcept { return m_name; }

protected:
    struct Target
    {
        // Owns a reference to the same node whose raw address is the key in m_targets. While the
        // entry exists the node can't be freed, so its address can't be reused by another node and
        // match this entry by mistake.
        zrl::ComPtr<IOPCItemNode> node;
        // Element key -> indices of the items that read or write it.
        std::map<DWORD, std::vector<DWORD>> keys;
    };

    // The perform interface handed to the nodes.
    virtual IUnknown* GetPerformInterface() noexcept = 0;
    HRESULT PreparationPass(HRESULT result);

    // Declared before the data it guards, so it is destroyed after them. It is mutable so that
    // const methods can lock it too. A critical section may be entered again by the thread that
    // owns it, so a method holding it can call another that takes it.
    mutable CRITICAL_SECTION m_operationCs;
    zrl::ComPtr<IOPCRuntime> m_runtime ZRL_GUARDED_BY(m_operationCs);
    std::u16string m_name ZRL_GUARDED_BY(m_operationCs);
    zrl::ComPtr<IOPCItemSource> m_source ZRL_GUARDED_BY(m_operationCs);
    LCID m_locale ZRL_GUARDED_BY(m_operationCs) = 0;
    // Items are known by position, and Target::keys stores those positions. Removing or reordering
    // items without rebuilding m_targets would leave its indices pointing at the wrong ones.
    std::vector<OPCHANDLE> m_clientHandles ZRL_GUARDED_BY(m_operationCs);
    std::vector<zrl::ComPtr<IOPCClientElement>> m_elements ZRL_GUARDED_BY(m_operationCs);
    std::vector<HRESULT> m_prepared ZRL_GUARDED_BY(m_operationCs);
    // One entry per node, however many items use it: if items 0 and 2 both address key 5 of one
    // node, its keys[5] holds {0, 2}. std::map doesn't move its entries on insertion, so a pointer
    // to an index list survives the adding of other nodes and keys, but not the erasing of its own
    // entry.
    std::map<IOPCItemNode*, Target> m_targets ZRL_GUARDED_BY(m_operationCs);
    DWORD m_requestTag ZRL_GUARDED_BY(m_operationCs) = 0;
};

// Joins the shared state and lock of COPCOperation with the COM interface that callers see.
class COPCReadOperation : public COPCOperation, public IOPCReadOperation
{
public:
    // IOPCOperation is reached through IOPCReadOperation, because COPCOperation, despite its name,
    // doesn't derive from that interface.
    ZRL_BEGIN_INTERFACE_MAP(COPCReadOperation)
    ZRL_INTERFACE_ENTRY(IOPCReadOperation)
    ZRL_INTERFACE_ENTRY2(IOPCOperation, IOPCReadOperation)
    ZRL_END_INTERFACE_MAP()

    COPCReadOperation();
    ~COPCReadOperation() override;

    // IOPCOperation
    HRESULT SetRuntime(IOPCRuntime* runtime) override { return COPCOperation::SetRuntime(runtime); }
    // One override serves both the interface and the virtual of COPCOperation. The call must stay
    // qualified: an unqualified SetName would dispatch back here and recurse without end. The
    // other forwarders work the same way.
    HRESULT SetName(LPCWSTR name) override { return COPCOperation::SetName(name); }
    DWORD GetRequestTag() override { return COPCOperation::GetRequestTag(); }
    HRESULT GetRuntime(IOPCRuntime** runtime) override { return COPCOperation::GetRuntime(runtime); }
    // IOPCReadOperation
    HRESULT PerformNow(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                       HRESULT* errors) override;
    HRESULT PerformEx(DWORD requestTag, DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                      VARIANT* values, HRESULT* errors) override;
    HRESULT GetLocale(LCID* locale) override { return COPCOperation::GetLocale(locale); }
    HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) override
    {
        return COPCOperation::SetItems(source, count, handles, options);
    }
    HRESULT SetItemsDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys) override
    {
        return COPCOperation::SetItemsDirect(count, nodes, keys);
    }
    // Has no output arrays, unlike PerformNow, so the caller directly gets back only an HRESULT.
    HRESULT PerformAll() override;

    HRESULT PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys) override;
    virtual HRESULT Perform(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                            VARIANT* values, HRESULT* errors);
    // The outputs are single slots, not arrays: one call covers one node and key, and the index
    // list in Target::keys tells which items share that pair.
    virtual HRESULT ReadTarget(IOPCItemNode* target, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value);

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountReadOperation>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountReadOperation>::Total(); }

protected:
    // The cast selects the interface base as the source of the IUnknown pointer. No reference is
    // added, so whoever keeps the pointer beyond the call must add one.
    IUnknown* GetPerformInterface() noexcept override { return static_cast<IOPCReadOperation*>(this); }

private:
    // The template argument must match the one in the two static getters, or they would report
    // another type's figures.
    COPCInstanceCount<kCountReadOperation> m_instanceCount;
};

// Adds to the shared part the tracking mode and the per-item quality and timestamp arrays.
class COPCWriteOperation : public COPCOperation, public IOPCWriteOperation
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCWriteOperation)
    ZRL_INTERFACE_ENTRY(IOPCWriteOperation)
    ZRL_INTERFACE_ENTRY2(IOPCOperation, IOPCWriteOperation)
    ZRL_END_INTERFACE_MAP()

    COPCWriteOperation();
    ~COPCWriteOperation() override;

    // IOPCOperation
    HRESULT SetRuntime(IOPCRuntime* runtime) override { return COPCOperation::SetRuntime(runtime); }
    HRESULT SetName(LPCWSTR name) override { return COPCOperation::SetName(name); }
    DWORD GetRequestTag() override { return COPCOperation::GetRequestTag(); }
    HRESULT GetRuntime(IOPCRuntime** runtime) override { return COPCOperation::GetRuntime(runtime); }
    // IOPCWriteOperation
    HRESULT PerformNow(DWORD count, const VARIANT* values, const BOOL* qualityGiven, const WORD* qualities,
                       const BOOL* timestampGiven, const FILETIME* timestamps, HRESULT* errors) override;
    HRESULT PerformEx(DWORD requestTag, DWORD count, const VARIANT* values, const BOOL* qualityGiven,
                      const WORD* qualities, const BOOL* timestampGiven, const FILETIME* timestamps,
                      HRESULT* errors) override;
    HRESULT GetLocale(LCID* locale) override { return COPCOperation::GetLocale(locale); }
    HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) override
    {
        return COPCOperation::SetItems(source, count, handles, options);
    }
    HRESULT SetTrackingMode(DWORD mode) override;

    HRESULT PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys) override;
    // Receives only the values. The optional qualities and timestamps of the running request are
    // in the members below, so an override that needs them reads them there under the operation
    // lock.
    virtual HRESULT Perform(DWORD count, const VARIANT* values, HRESULT* errors);
    // Quality and timestamp carry no "given" flag here, so the caller must have settled both
    // beforehand, even for an item that came without them.
    virtual HRESULT WriteItem(IOPCItemNode* target, DWORD key, const FILETIME& timestamp, WORD quality,
                              const VARIANT* value);
    virtual HRESULT ReportWrite(IOPCItemNode* target, const char16_t* text, HRESULT result);

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountWriteOperation>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountWriteOperation>::Total(); }

protected:
    IUnknown* GetPerformInterface() noexcept override { return static_cast<IOPCWriteOperation*>(this); }

    // The VQT arrays of the perform in progress (empty when none was given).
    std::vector<BOOL> m_qualityGiven ZRL_GUARDED_BY(m_operationCs);
    // An entry counts only where the matching flag is set: with flags {TRUE, FALSE, TRUE}, items 0
    // and 2 bring their own quality and item 1 doesn't. Check for an empty vector before indexing.
    std::vector<WORD> m_qualities ZRL_GUARDED_BY(m_operationCs);
    std::vector<BOOL> m_timestampGiven ZRL_GUARDED_BY(m_operationCs);
    std::vector<FILETIME> m_timestamps ZRL_GUARDED_BY(m_operationCs);
    DWORD m_trackingMode ZRL_GUARDED_BY(m_operationCs) = kTrackingOff;

private:
    COPCInstanceCount<kCountWriteOperation> m_instanceCount;
};
