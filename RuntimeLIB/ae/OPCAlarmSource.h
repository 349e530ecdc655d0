// An alarm source watches the items of one alarm definition as an ordinary DA client of the
// server's own DA server object: one group per definition (the definition's update rate and
// deadband), one group item per watched item, and its own IOPCDataCallback, through which each
// value goes to the condition that owns the item (the item's client handle names the condition).
#pragma once

#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/opc/opc_da.h"

#include <map>
#include <string>

struct IOPCAlarmCondition;

struct IOPCAlarmSource : IUnknown
{
    ZRL_IID(0x63693301, 0x06EE, 0x11D3, 0xAF, 0xF1, 0x00, 0xA0, 0x24, 0x9E, 0x35, 0x2D);
    // Makes, wires and queues the condition of one item; the item joins the group at the next
    // CommitUpdate. `condition` may be null; else it receives the condition (IOPCAlarmCondition).
    virtual HRESULT AddItem(IUnknown* itemNode, LPCWSTR itemID, LPCWSTR sourceName, LPCWSTR areas,
                            LPCWSTR conditionName, IUnknown** condition) = 0;
    virtual HRESULT GetComponent(IOPCAEComponentPrivate** component) = 0;
    virtual HRESULT GetDefinition(IOPCAlarmDefinition** definition) = 0;
    virtual HRESULT BeginUpdate() = 0;
    // Kept without a reference: the component outlives its sources.
    virtual HRESULT SetComponent(IOPCAEComponentPrivate* component) = 0;
    virtual HRESULT SetDefinition(IOPCAlarmDefinition* definition) = 0;
    // Percent.
    virtual HRESULT SetDeadband(double deadband) = 0;
    virtual HRESULT SetLocaleID(DWORD locale) = 0;
    virtual HRESULT SetServer(IOPCServer* server) = 0;
    // Seconds.
    virtual HRESULT SetUpdateRate(double rate) = 0;
    virtual HRESULT Connect() = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT CommitUpdate() = 0;
    virtual HRESULT WriteValue(IUnknown* condition, VARIANT* value, HRESULT* itemResult) = 0;

protected:
    ~IOPCAlarmSource() = default;
};

// Identifies the sources that carry a message format; no operations of its own.
struct IOPCAlarmSourceFormatted : IUnknown
{
    ZRL_IID(0x5B7CF921, 0x220C, 0x11D5, 0xB0, 0xEA, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);

protected:
    ~IOPCAlarmSourceFormatted() = default;
};

class COPCAlarmSource : public zrl::ComObjectRoot, public IOPCAlarmSource, public IOPCDataCallback
{
public:
    // ---- IOPCAlarmSource
    HRESULT AddItem(IUnknown* itemNode, LPCWSTR itemID, LPCWSTR sourceName, LPCWSTR areas, LPCWSTR conditionName,
                    IUnknown** condition) override;
    HRESULT GetComponent(IOPCAEComponentPrivate** component) override;
    HRESULT GetDefinition(IOPCAlarmDefinition** definition) override;
    HRESULT BeginUpdate() override;
    HRESULT SetComponent(IOPCAEComponentPrivate* component) override;
    HRESULT SetDefinition(IOPCAlarmDefinition* definition) override;
    HRESULT SetDeadband(double deadband) override;
    HRESULT SetLocaleID(DWORD locale) override;
    HRESULT SetServer(IOPCServer* server) override;
    HRESULT SetUpdateRate(double rate) override;
    HRESULT Connect() override;
    HRESULT Disconnect() override;
    HRESULT CommitUpdate() override;
    HRESULT WriteValue(IUnknown* condition, VARIANT* value, HRESULT* itemResult) override;

    // ---- IOPCDataCallback
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                         DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                         FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                           DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                           FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override;
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;

    // The factory of the item conditions; E_FAIL here.
    virtual HRESULT CreateCondition(IOPCAlarmCondition** condition);
    virtual HRESULT InitializeCondition(IOPCAlarmCondition* condition, IUnknown* itemNode, LPCWSTR itemID,
                                        LPCWSTR sourceName, LPCWSTR areas, LPCWSTR conditionName)
        ZRL_REQUIRES(ObjectCriticalSection());

    void FinalRelease() noexcept;

    // For tests and diagnostics.
    bool IsConnected() const;
    std::size_t PendingCount() const;
    std::size_t ActiveCount() const;

protected:
    COPCAlarmSource() = default;

    // The data-callback interface that the source advises on its group.
    virtual IUnknown* GetCallbackUnknown() noexcept = 0;

private:
    IOPCAEComponentPrivate* m_component ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    zrl::ComPtr<IOPCServer> m_server ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::ComPtr<IOPCAlarmDefinition> m_definition ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_locale ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    double m_updateRate ZRL_GUARDED_BY(ObjectCriticalSection()) = 0.0;
    double m_deadband ZRL_GUARDED_BY(ObjectCriticalSection()) = 0.0;
    OPCHANDLE m_groupHandle ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    zrl::ComPtr<IOPCItemMgt> m_group ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::ComPtr<IConnectionPoint> m_connectionPoint ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_cookie ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    BOOL m_connected ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    BOOL m_batchOpen ZRL_GUARDED_BY(ObjectCriticalSection()) = FALSE;
    // Client handles of the item conditions: numbered per source, so they fit in 32 bits and are
    // unique within the one group.
    OPCHANDLE m_nextHandle ZRL_GUARDED_BY(ObjectCriticalSection()) = 1;
    std::map<OPCHANDLE, zrl::ComPtr<IOPCAlarmCondition>> m_pending ZRL_GUARDED_BY(ObjectCriticalSection());
    std::map<OPCHANDLE, zrl::ComPtr<IOPCAlarmCondition>> m_active ZRL_GUARDED_BY(ObjectCriticalSection());
};

// The sources that hand the server's alarm message format to their conditions.
class COPCAlarmSourceImpl : public COPCAlarmSource, public IOPCAlarmSourceFormatted
{
public:
    // Fetches the message format from the component, then connects.
    HRESULT Connect() override;
    HRESULT InitializeCondition(IOPCAlarmCondition* condition, IUnknown* itemNode, LPCWSTR itemID, LPCWSTR sourceName,
                                LPCWSTR areas, LPCWSTR conditionName) override ZRL_REQUIRES(ObjectCriticalSection());

protected:
    COPCAlarmSourceImpl() = default;
    IUnknown* GetCallbackUnknown() noexcept override { return static_cast<IOPCDataCallback*>(this); }

private:
    std::u16string m_messageFormat ZRL_GUARDED_BY(ObjectCriticalSection());
};

class COPCDigitalAlarmSource : public COPCAlarmSourceImpl
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDigitalAlarmSource)
    ZRL_INTERFACE_ENTRY(IOPCAlarmSource)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_INTERFACE_ENTRY(IOPCAlarmSourceFormatted)
    ZRL_END_INTERFACE_MAP()

    // A new source with one reference (its IOPCAlarmSource).
    static HRESULT CreateInstance(IOPCAlarmSource** source);

    HRESULT CreateCondition(IOPCAlarmCondition** condition) override;
};

class COPCLimitAlarmSource : public COPCAlarmSourceImpl
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCLimitAlarmSource)
    ZRL_INTERFACE_ENTRY(IOPCAlarmSource)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_INTERFACE_ENTRY(IOPCAlarmSourceFormatted)
    ZRL_END_INTERFACE_MAP()

    static HRESULT CreateInstance(IOPCAlarmSource** source);

    HRESULT CreateCondition(IOPCAlarmCondition** condition) override;
};
