// One item of a DA group as the client added it: its identity (handles, requested type, item
// ID, active flag, own deadband), its item node, and the last value record it accepted from the
// node with a changed flag. UpdateValue decides whether a delivery is a change for the client.
//
// Locks: the item lock guards the identity and links, the value lock the value record, the
// changed flag, the deadband and a copy of the identity that deliveries read, written under
// both. UpdateValue takes the value lock alone when the value needs no conversion and no
// deadband, else the item lock and then the value lock, one after the other, never both; it
// queues the change in the runtime group with neither held. LoadValue and the identity's
// setters take the value lock inside the item lock.
#pragma once

#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/service/sync.h"

#include <string>

class COPCGroupItem : public zrl::ComObjectRoot,
                      public IOPCInternalGroupItem,
                      public IOPCItemSink,
                      public IOPCClientElement
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCGroupItem)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroupItem)
    ZRL_INTERFACE_ENTRY(IOPCItemSink)
    ZRL_INTERFACE_ENTRY(IOPCClientElement)
    ZRL_END_INTERFACE_MAP()

    COPCGroupItem();
    ~COPCGroupItem() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    // A new item as its private interface.
    static HRESULT CreateInstance(IOPCInternalGroupItem** item);

    // IOPCInternalGroupItem (IOPCItemSink::UpdateValue, IOPCClientElement::GetItemNode and
    // GetRequestedDataType are the same operations)
    HRESULT SetActive(BOOL active) override;
    HRESULT SetClientHandle(OPCHANDLE handle) override;
    HRESULT GetCanonicalDataType(VARTYPE* vt) override;
    HRESULT SetRequestedDataType(VARTYPE vt) override;
    HRESULT SetItemNode(IOPCItemNode* node) override;
    HRESULT GetAccessRights(DWORD* rights) override;
    HRESULT IsActive() override;
    HRESULT GetClientHandle(OPCHANDLE* handle) override;
    HRESULT GetAccessPath(LPWSTR* accessPath) override;
    HRESULT GetEUInfo(VARIANT* info) override;
    HRESULT GetEURange(double* span) override;
    HRESULT GetEUType(DWORD* type) override;
    HRESULT GetItemID(LPWSTR* itemID) override;
    HRESULT GetItemAttributes(OPCITEMATTRIBUTES* attributes) override;
    HRESULT GetItemNode(IOPCItemNode** node) override;
    HRESULT GetRequestedDataType(VARTYPE* vt) override;
    HRESULT UpdateValue(HRESULT* result, FILETIME* updateTime, FILETIME* timestamp, WORD* quality,
                        VARIANT* value) override;
    HRESULT Attach(IOPCInternalGroup* group) override;
    HRESULT GetServerHandle(OPCHANDLE* handle) override;
    HRESULT SetPropertyID(DWORD propertyID) override;
    HRESULT GetPropertyID(DWORD* propertyID) override;
    HRESULT SetItemID(LPCWSTR itemID) override;
    HRESULT GetGroup(IOPCInternalGroup** group) override;
    HRESULT SetServerHandle(OPCHANDLE handle) override;
    HRESULT SetLastUpdateTime(FILETIME* time) override;
    HRESULT GetChangedFlag(BOOL* changed) override;
    HRESULT TakeValues(DWORD* count, VARIANT** values, WORD** qualities, FILETIME** timestamps,
                       HRESULT** results) override;
    HRESULT TakeValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result) override;
    HRESULT ReadValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result) override;
    HRESULT Unused1(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Unused2(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Unused3(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Unused4(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT GetPercentDeadband(FLOAT* deadband) override;
    HRESULT SetPercentDeadband(FLOAT deadband) override;
    HRESULT ReadIfFresh(FILETIME now, DWORD maxAgeMs, VARIANT* value, WORD* quality, FILETIME* timestamp,
                        HRESULT* result) override;
    HRESULT SetRuntimeGroup(IOPCInternalRuntimeGroup* runtimeGroup) override;
    HRESULT LoadValue() override;

    // IOPCClientElement: the element key is the property id.
    HRESULT GetElementKey(DWORD* key) override;

    static LONG GetLiveCount() noexcept;
    static LONG GetCreatedCount() noexcept;

private:
    // Item lock held.
    HRESULT GetEUTypeLocked(DWORD* type);
    HRESULT GetEURangeLocked(double* span);
    // The deadband test of an analog value (value lock held): true when the change exceeds it or
    // the values cannot be compared.
    bool ExceedsDeadband(const VARIANT& value, double deadband, double span) const;

    // What a delivery reads of the identity: a copy kept under the value lock, so that a value
    // that needs no conversion and no deadband is stored under that lock alone.
    struct Delivery
    {
        IOPCInternalRuntimeGroup* runtimeGroup = nullptr; // not counted
        OPCHANDLE clientHandle = 0;
        DWORD mode = kSubscriptionModeQueue;
        VARTYPE requestedType = VT_EMPTY;
        bool forceUpdate = false;
        bool updateTimestamp = true;
        bool plain = false; // engineering units known, not analog
    };
    // Item lock held: copies the identity that deliveries read (takes the value lock).
    void PublishDeliverySettings() ZRL_REQUIRES(m_itemCs);
    // Value lock held: decides whether the value is a change and stores it; true when it was.
    bool StoreIfChanged(const Delivery& settings, HRESULT result, const FILETIME& timestamp, WORD quality,
                        const VARIANT& value, bool analog, double deadband, double span) ZRL_REQUIRES(m_valueCs);

    // Members are ordered to leave no padding, and the counter takes no room: a group keeps one
    // of these per item.
    [[no_unique_address]] COPCInstanceCount<kCountGroupItem> m_instanceCount;

    // Item lock.
    CRITICAL_SECTION m_itemCs;
    IOPCInternalGroup* m_group = nullptr; // not counted
    std::u16string m_itemID;
    zrl::ComPtr<IOPCItemNode> m_node;
    IOPCInternalRuntimeGroup* m_runtimeGroup = nullptr; // not counted
    // The node's engineering units for the property, as UpdateValue last asked them (with
    // m_euKnown and m_euAnalog).
    double m_euSpan = 0.0;
    LCID m_locale = 0;
    DWORD m_propertyID = 0;
    OPCHANDLE m_clientHandle = 0;
    OPCHANDLE m_serverHandle = 0;
    DWORD m_subscriptionMode = kSubscriptionModeQueue;
    BOOL m_forceUpdate = FALSE;
    BOOL m_updateTimestamp = TRUE;
    BOOL m_active = FALSE;
    VARTYPE m_requestedType = VT_EMPTY;
    bool m_euKnown = false;
    bool m_euAnalog = false;

    // Value lock.
    CRITICAL_SECTION m_valueCs ZRL_ACQUIRED_AFTER(m_itemCs);
    zrl::UniqueVariant m_value;
    FILETIME m_timestamp{};
    FILETIME m_lastUpdateTime{};
    FLOAT m_deadband = -1.0f;
    HRESULT m_result = E_FAIL;
    BOOL m_changed = FALSE;
    WORD m_quality = 0;
    Delivery m_delivery ZRL_GUARDED_BY(m_valueCs);
};
