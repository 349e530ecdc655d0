// Loading the address space from the ten address-space tables, in full or incrementally. A full
// load hides everything below the root and rebuilds it; an incremental one first hides the nodes
// of the rows recorded as deleted since the last exchange, then reads each table's rows above the
// highest Sequence read so far. The per-table maps and marks live in the sensor namespace; the
// namespace keeps one ZRLDBExchange for its life.
//
// Runs on the loading thread under the store lock. No lock is held across rows: every node
// operation takes the address-space lock for itself.
#pragma once

#include "Runtime/ZRLRowLoaders.h"

class CDataSource;

class ZRLDBExchange
{
public:
    using TraceFunction = ZRLLoadContext::TraceFunction;

    ZRLDBExchange() = default;
    ZRLDBExchange(const ZRLDBExchange&) = delete;
    ZRLDBExchange& operator=(const ZRLDBExchange&) = delete;

    // nameSpace: the sensor namespace (a ZRLItemNamespace, any of its interfaces). mode 0 reads
    // the database into the address space (any other: E_NOTIMPL); incremental 0 is a full load.
    // When the last full load did not run to its end (or none ran yet) the load is full whatever
    // the flag says. S_OK, or the first failure.
    HRESULT DBExchange(IUnknown* nameSpace, CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental);

    // Where messages go; by default the store's trace (written once the store lock is left).
    void SetTrace(TraceFunction trace) { m_trace = std::move(trace); }
    bool IsFullLoadPending() const noexcept { return m_fullLoadPending; }
    // The namespace is going away (its maps are dropped): the next exchange is a full load.
    void Clear() noexcept { m_fullLoadPending = true; }

private:
    friend class ZRLExchangeRun;
    TraceFunction m_trace;
    bool m_fullLoadPending = true;
};
