// Definitions of a group and of its items apart from any server object: plain data until a
// definition is instantiated, which makes an ordinary group on a server object through its
// IOPCServer and IOPCItemMgt, as a client would. Background polling keeps its groups this way.
// No operation takes a lock: a definition is used by one thread at a time.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <map>
#include <string>

class COPCPublicItemDef : public zrl::ComObjectRoot, public IOPCPublicItemDef
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCPublicItemDef)
    ZRL_INTERFACE_ENTRY(IOPCPublicItemDef)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetAccessPath(LPWSTR* accessPath) override;
    HRESULT GetItemID(LPWSTR* itemID) override;
    HRESULT GetActive(BOOL* active) override;
    HRESULT GetRequestedDataType(VARTYPE* type) override;
    HRESULT SetAccessPath(LPCWSTR accessPath) override;
    HRESULT SetItemID(LPCWSTR itemID) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetRequestedDataType(VARTYPE type) override;

private:
    std::u16string m_accessPath;
    std::u16string m_itemID;
    BOOL m_active = TRUE;
    VARTYPE m_requestedType = VT_EMPTY;
};

class COPCPublicGroupDef : public zrl::ComObjectRoot, public IOPCPublicGroupDef
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCPublicGroupDef)
    ZRL_INTERFACE_ENTRY(IOPCPublicGroupDef)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetRemovable(BOOL* removable) override;
    HRESULT GetUpdateRate(DWORD* rateMs) override;
    HRESULT GetActive(BOOL* active) override;
    HRESULT GetTimeBias(LONG* bias) override;
    HRESULT GetPercentDeadband(FLOAT* deadband) override;
    HRESULT GetLCID(DWORD* locale) override;
    HRESULT AddItem(IOPCPublicItemDef* item) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT SetRemovable(BOOL removable) override;
    HRESULT SetUpdateRate(DWORD rateMs) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetTimeBias(LONG bias) override;
    HRESULT SetPercentDeadband(FLOAT deadband) override;
    HRESULT SetLCID(DWORD locale) override;
    HRESULT Instantiate(IOPCServer* server, OPCHANDLE* serverGroup, IUnknown** group) override;
    HRESULT GetBackgroundPoll(BOOL* backgroundPoll) override;
    HRESULT SetBackgroundPoll(BOOL backgroundPoll) override;

    HRESULT AddGroupToServer(IOPCServer* server, OPCHANDLE* serverGroup, IOPCItemMgt** group);
    HRESULT AddItemsToGroup(IOPCItemMgt* group);

private:
    std::u16string m_name;
    BOOL m_removable = TRUE;
    DWORD m_updateRate = 1000;
    BOOL m_active = TRUE;
    LONG m_timeBias = 0;
    FLOAT m_percentDeadband = 0.0f;
    DWORD m_locale = 0x800;
    // Keyed by the definition object's identity.
    std::map<IOPCPublicItemDef*, zrl::ComPtr<IOPCPublicItemDef>> m_items;
    BOOL m_backgroundPoll = FALSE;
};
