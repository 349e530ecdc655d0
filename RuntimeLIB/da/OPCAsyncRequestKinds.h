// The ten kinds of asynchronous request: what each performs on the worker and which completion
// it hands to the runtime group. Made through CreateAsyncRequest (OPCAsyncRequest.h).
#pragma once

#include "RuntimeLIB/da/OPCAsyncRequest.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

// DA 1.0: completions go as data streams to one IDataObject advise.
class COPCAsyncRequestRead1 : public COPCAsyncRequest
{
public:
    // SetConnection depends on this answer: a refused format ends in CONNECT_E_NOCONNECTION.
    HRESULT IsFormatAccepted(CLIPFORMAT format) override;

protected:
    HRESULT PerformKind() override;
};

// Prepared with a connection and a source only; it has no item list of its own.
class COPCAsyncRequestRefresh1 : public COPCAsyncRequest
{
public:
    HRESULT IsFormatAccepted(CLIPFORMAT format) override;

protected:
    HRESULT PerformKind() override;
};

class COPCAsyncRequestWrite1 : public COPCAsyncRequest
{
public:
    HRESULT IsFormatAccepted(CLIPFORMAT format) override;

protected:
    HRESULT PerformKind() override;
};

// DA 2.0: completions go to the IOPCDataCallback connections.
class COPCAsyncRequestCancel2 : public COPCAsyncRequest
{
protected:
    // Runs inside Execute on the calling thread, so its E_FAIL goes straight to the caller and
    // nothing is queued.
    HRESULT BeforeQueue() override;
    HRESULT PerformKind() override;

private:
    // Written by BeforeQueue on the calling thread and read by PerformKind on a worker, hence
    // atomic.
    std::atomic<DWORD> m_targetClientTransactionID{0};
};

class COPCAsyncRequestRead2 : public COPCAsyncRequest
{
protected:
    HRESULT PerformKind() override;
};

class COPCAsyncRequestRefresh2 : public COPCAsyncRequest
{
protected:
    HRESULT PerformKind() override;
};

class COPCAsyncRequestWrite2 : public COPCAsyncRequest
{
protected:
    HRESULT PerformKind() override;
};

// DA 3.0: each adds a second interface for its own argument.
class COPCAsyncRequestReadMaxAge : public COPCAsyncRequest, public IOPCAsyncRequestReadMaxAge
{
public:
    // Lists the base's two interfaces again beside the new one, through which the caller reaches
    // SetMaxAges.
    ZRL_BEGIN_INTERFACE_MAP(COPCAsyncRequestReadMaxAge)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequest)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequestReadMaxAge)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetMaxAges(DWORD count, const HRESULT* results, const DWORD* maxAges) override;

protected:
    HRESULT PerformKind() override;
    void FreeExtra() noexcept override;

private:
    // One age per accepted item, at the same index as the item pointers in Work. FreeExtra empties
    // it.
    zrl::TaskMemPtr<DWORD> m_maxAges ZRL_GUARDED_BY(m_cs);
};

class COPCAsyncRequestWriteVQT : public COPCAsyncRequest, public IOPCAsyncRequestWriteVQT
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCAsyncRequestWriteVQT)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequest)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequestWriteVQT)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetVQTs(DWORD count, const HRESULT* results, const OPCITEMVQT* vqts) override;

protected:
    HRESULT PerformKind() override;
    void FreeExtra() noexcept override;

private:
    // Own copies, variants included, so the client may free its array once SetVQTs returns.
    // Indexed like the accepted server handles.
    zrl::TaskMemArray<OPCITEMVQT> m_vqts ZRL_GUARDED_BY(m_cs);
};

// Holds a single age for the whole group instead of a list, so it has no FreeExtra.
class COPCAsyncRequestRefreshMaxAge : public COPCAsyncRequest, public IOPCAsyncRequestRefreshMaxAge
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCAsyncRequestRefreshMaxAge)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequest)
    ZRL_INTERFACE_ENTRY(IOPCAsyncRequestRefreshMaxAge)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetMaxAge(DWORD maxAge) override;

protected:
    HRESULT PerformKind() override;

private:
    // Set while preparing and read on the worker without the request lock; stays 0 if SetMaxAge is
    // not called.
    std::atomic<DWORD> m_maxAge{0};
};
