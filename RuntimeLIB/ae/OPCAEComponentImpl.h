// The AE component that the server component creates: the generic layer plus the binding of the
// configured alarms to the items of the address space. Its start creates one condition instance
// for every condition of every data item that generates alarms, one alarm source per alarm
// definition (a DA client of the component's own DA server object) and hands every alarm item to
// the sources of its definitions; its stop disconnects the sources and lets go of everything the
// start built.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/ae/OPCAEComponent.h"
#include "RuntimeLIB/ae/OPCAlarmSource.h"

#include <map>
#include <string>

struct IOPCDeviceTag;

class COPCAEComponentImpl : public COPCAEComponent
{
public:
    // The creator for SetSubComponentCreator(kUserKindAE, ...): refuses aggregation, creates
    // and sets up the component and asks it for `riid`; a failure destroys it.
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

    COPCAEComponentImpl();
    ~COPCAEComponentImpl() override;

    // Runs StartAlarms; a failure stops the component again and is returned.
    HRESULT OnStart() override;
    HRESULT OnStop() override;
    HRESULT RegisterSourceConditions() override;

    // The component's own operations.
    // One alarm source per definition of the configuration store; a definition whose source
    // cannot be made, configured or connected is left out.
    virtual HRESULT CreateAlarmSources();
    // Opens a batch on every source, attaches all alarm items, commits the batches.
    virtual HRESULT AttachAlarmItems();
    virtual HRESULT RegisterBranchSourceConditions(COPCBranchHandle* branch);
    virtual HRESULT RegisterItemSourceConditions(COPCLeafHandle* item);
    virtual HRESULT AttachBranchAlarms(COPCBranchHandle* branch);
    virtual HRESULT AttachItemAlarms(COPCLeafHandle* item);
    // The item's alarm definition of one kind; S_FALSE when the node is no data item, its alarm
    // switch is off or it refers to no definition of that kind.
    virtual HRESULT GetItemThirdDefinition(COPCLeafHandle* item, IUnknown** definition);
    virtual HRESULT GetItemDigitalDefinition(COPCLeafHandle* item, IUnknown** definition);
    virtual HRESULT GetItemLimitDefinition(COPCLeafHandle* item, IUnknown** definition);
    // TRUE: BeginUpdate of every source; FALSE: CommitUpdate of every source. Always S_OK.
    virtual HRESULT SetAlarmSourceBatch(BOOL begin);
    virtual HRESULT DisconnectAlarmSources();
    virtual HRESULT StartAlarms();

    // The names of the branches that contain the leaf, nearest first, up to but not including
    // the root, joined by line feeds; empty for a leaf directly below the root.
    HRESULT BuildAreaList(COPCLeafHandle* item, std::u16string& areas);

    // For tests and diagnostics.
    bool IsBound() const noexcept { return m_nameSpace != nullptr; }
    // The alarm source of a definition ID, by kind (0 digital, 1 limit, 2 third); null when none.
    zrl::ComPtr<IOPCAlarmSource> FindAlarmSource(DWORD kind, DWORD definitionId);
    std::size_t AlarmSourceCount();

private:
    using SourceMap = std::map<DWORD, zrl::ComPtr<IOPCAlarmSource>>;

    // The configuration store of the host.
    HRESULT GetStore(zrl::ComPtr<IOPCConfiguration>& configuration);
    // The address-space walk shared by the registration and the attachment.
    HRESULT WalkBranch(COPCBranchHandle* branch, HRESULT (COPCAEComponentImpl::*itemStep)(COPCLeafHandle*));
    HRESULT AddAlarmSource(IUnknown* definition, SourceMap& map);
    HRESULT AttachItem(COPCLeafHandle* item, IUnknown* definition, SourceMap& map);
    // The item's data-tag record; S_FALSE when the node is no data item.
    HRESULT GetItemRecord(COPCLeafHandle* item, zrl::ComPtr<IOPCDeviceTag>& record);
    HRESULT RegisterItemCondition(COPCLeafHandle* item, LPCWSTR conditionName);
    // The record of an alarm-generating item: S_FALSE for no data item or the switch off.
    HRESULT GetAlarmRecord(COPCLeafHandle* item, zrl::ComPtr<IOPCDeviceTag>& record);
    HRESULT GetItemDefinition(COPCLeafHandle* item, HRESULT (IOPCDeviceTag::*get)(IUnknown**), IUnknown** definition);

    // Set by OnStart and dropped by OnStop, which the server component runs under its lifecycle
    // lock; used without a lock of ours in between.
    zrl::ComPtr<IOPCServer> m_server;
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    zrl::ComPtr<IOPCNameSpaceLoader> m_nameSpaceLoader;
    COPCBranchHandle* m_root = nullptr;
    // Alarm sources by definition ID, one map per kind of definition (digital, limit, third).
    // The binding lock is taken before the registry lock.
    SourceMap m_digitalSources ZRL_GUARDED_BY(m_bindingLock);
    SourceMap m_limitSources ZRL_GUARDED_BY(m_bindingLock);
    SourceMap m_thirdSources ZRL_GUARDED_BY(m_bindingLock);
    CRITICAL_SECTION m_bindingLock;
};
