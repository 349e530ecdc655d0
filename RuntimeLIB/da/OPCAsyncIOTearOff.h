// The group's IOPCAsyncIO (DA 1.0 asynchronous reads, writes and refreshes whose results go as
// data streams to the group's IDataObject advises). A tear-off made on the first request for
// the interface and kept by the group: it has the group's identity and reference count and works
// under the group's locks.
#pragma once

#include "RuntimeLIB/da/OPCAsyncRequest.h"
#include "platform/opc/opc_da.h"

class COPCGroup;

class COPCAsyncIOTearOff : public IOPCAsyncIO
{
public:
    explicit COPCAsyncIOTearOff(COPCGroup* group) noexcept : m_group(group) {}
    virtual ~COPCAsyncIOTearOff() = default;
    COPCAsyncIOTearOff(const COPCAsyncIOTearOff&) = delete;
    COPCAsyncIOTearOff& operator=(const COPCAsyncIOTearOff&) = delete;

    // IUnknown: the group's.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IOPCAsyncIO (entry points)
    HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, DWORD* pTransactionID,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD* pTransactionID,
                  HRESULT** ppErrors) override;
    HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
    HRESULT Cancel(DWORD dwTransactionID) override;

    // Implementations
    virtual HRESULT _Cancel(DWORD dwTransactionID);
    virtual HRESULT _Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                          DWORD* pTransactionID, HRESULT** ppErrors);
    virtual HRESULT _Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID);
    virtual HRESULT _Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                           DWORD* pTransactionID, HRESULT** ppErrors);

    // The request creators.
    virtual HRESULT CreateRead1Request(IOPCAsyncRequest** request);
    virtual HRESULT CreateRefresh1Request(IOPCAsyncRequest** request);
    virtual HRESULT CreateWrite1Request(IOPCAsyncRequest** request);

private:
    // Read or write (values given): state and item lock held.
    HRESULT QueueItems(IOPCAsyncRequest* request, DWORD connection, const DWORD* source, DWORD count,
                       OPCHANDLE* serverHandles, VARIANT* values, DWORD* transactionID, HRESULT** errors);

    COPCGroup* m_group; // not counted: the group owns this object
};
