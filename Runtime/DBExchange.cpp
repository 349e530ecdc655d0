#include "Runtime/DBExchange.h"

#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "platform/db/provider.h"

#include <algorithm>
#include <string>

class ZRLExchangeRun
{
public:
    ZRLExchangeRun(ZRLItemNamespace& nameSpace, ZRLDBExchange& owner) : m_owner(owner), m_trace(owner.m_trace)
    {
        m_context.nameSpace = &nameSpace;
    }

    HRESULT Run(CDataSource& dataSource, DWORD mode, DWORD incremental);

private:
    void Trace(DWORD level, const std::u16string& text) const;
    LONG Sequence(const std::u16string& name) const;
    LONG& RowMark(DWORD table);
    LONG& DeletedMark(DWORD table);
    HRESULT DeletedPass(CSession& session, DWORD table, bool incremental);
    HRESULT RowPass(CSession& session, DWORD table, bool incremental);

    ZRLDBExchange& m_owner;
    ZRLLoadContext m_context;
    ZRLLoadContext::TraceFunction m_trace;
};

void ZRLExchangeRun::Trace(DWORD level, const std::u16string& text) const
{
    if (m_trace) {
        m_trace(level, text);
        return;
    }
    // The store holds messages until its lock is left, so nothing is called under it.
    if (auto* store = dynamic_cast<COPCConfiguration*>(m_context.store)) {
        store->Trace(level, text, __FILE__, __LINE__);
        return;
    }
    COPCComponentHost* host = COPCComponentHost::GetInstance();
    zrl::ComPtr<IOPCServerComponent> component;
    if (host != nullptr && SUCCEEDED(host->GetComponent(0, &component)) && component)
        component->Trace(text.c_str(), static_cast<WORD>(level));
}

LONG ZRLExchangeRun::Sequence(const std::u16string& name) const
{
    LONG value = 0;
    if (m_context.store == nullptr || FAILED(m_context.store->GetSequenceValue(name.c_str(), &value)))
        return 0; // no such series
    return value;
}

LONG& ZRLExchangeRun::RowMark(DWORD table)
{
    return ZRLIsLeafTable(table) ? m_context.nameSpace->LeafTable(table).rowMark
                                 : m_context.nameSpace->BranchTable(table).rowMark;
}

LONG& ZRLExchangeRun::DeletedMark(DWORD table)
{
    return ZRLIsLeafTable(table) ? m_context.nameSpace->LeafTable(table).deletedMark
                                 : m_context.nameSpace->BranchTable(table).deletedMark;
}

HRESULT ZRLExchangeRun::Run(CDataSource& dataSource, DWORD mode, DWORD incremental)
{
    ZRLItemNamespace& nameSpace = *m_context.nameSpace;
    zrl::ComPtr<IOPCConfiguration> store;
    nameSpace.GetOwner(&store);
    m_context.store = store.Get();
    m_context.loader = static_cast<IOPCNameSpaceLoader*>(&nameSpace);
    m_context.trace = [this](DWORD level, const std::u16string& text) { Trace(level, text); };

    // A full load that did not run to its end left hidden nodes in the maps and stale marks,
    // which only another full load repairs.
    const bool full = incremental == 0 || m_owner.m_fullLoadPending;
    if (full) {
        nameSpace.HideAll();
        m_owner.m_fullLoadPending = true;
    }
    if (mode != 0)
        return E_NOTIMPL;

    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr)) {
        Trace(800, u"Failed opening session in DBExchange.");
        return hr;
    }
    zrl::ComPtr<IOPCRootFolder> root;
    hr = nameSpace.GetRoot(&root);
    m_context.root = QueryInterfaceAs<IOPCBranchElement>(root.Get());
    nameSpace.RootBranch() = m_context.root;
    if (FAILED(hr) || !m_context.root) {
        Trace(800, u"Failed getting the root of the address space in DBExchange.");
        return FAILED(hr) ? hr : E_FAIL;
    }

    for (DWORD table = 0; table < kZRLTableCount; ++table) {
        hr = DeletedPass(session, table, !full);
        if (SUCCEEDED(hr))
            hr = RowPass(session, table, !full);
        if (FAILED(hr))
            return hr;
    }
    if (full)
        m_owner.m_fullLoadPending = false;
    return S_OK;
}

HRESULT ZRLExchangeRun::DeletedPass(CSession& session, DWORD table, bool incremental)
{
    LONG& mark = DeletedMark(table);
    const std::u16string name = ZRLTableName(table);
    const LONG issued = Sequence(u"$Del$" + name);
    if (!incremental || issued <= mark) {
        // A full load has nothing to hide; a series that went down was realigned. The series
        // may name the next number to issue rather than the last one issued, so the record at
        // its value is left to the next exchange (read again, it finds no node and is skipped).
        mark = std::max(issued - 1, LONG{0});
        return S_OK;
    }

    LONG tableId = 0;
    HRESULT hr = m_context.store->GetTableID(name.c_str(), &tableId);
    if (FAILED(hr)) {
        Trace(800, u"Failed reading table ID for table \"" + name + u"\" in DBExchange.");
        return hr;
    }
    ZRLDeletedRowLoader loader(table);
    loader.SetTrace(m_context.trace);
    hr = loader.OpenDeleted(session, tableId, mark + 1, issued);
    if (FAILED(hr)) {
        Trace(800, u"Failed opening deleted loader for \"" + name + u"\" in DBExchange.");
        return hr;
    }
    // Records of rows that have no node (never loaded) are skipped; the pass goes on to the end.
    hr = loader.ReadDeletedRows(&m_context);
    if (FAILED(hr)) {
        // The mark stays, so the next exchange reads the same records again.
        Trace(800, u"Failed loading deleted rows of \"" + name + u"\" in DBExchange.");
        return hr;
    }
    // Only the records actually read count: one whose number was issued but not yet committed
    // is taken by the next exchange.
    mark = std::max(mark, loader.GetHighestSequence());
    return S_OK;
}

HRESULT ZRLExchangeRun::RowPass(CSession& session, DWORD table, bool incremental)
{
    LONG& mark = RowMark(table);
    const std::u16string name = ZRLTableName(table);
    LONG upper = Sequence(u"$" + name);
    if (!incremental) {
        upper = kZRLWholeTable;
        if (ZRLIsLeafTable(table))
            m_context.nameSpace->LeafTable(table).nodes.clear();
        else
            m_context.nameSpace->BranchTable(table).nodes.clear();
        mark = 0;
    }
    if (upper <= mark)
        return S_OK;

    std::unique_ptr<ZRLRowLoader> loader = ZRLCreateRowLoader(m_context, table);
    if (!loader)
        return E_UNEXPECTED;
    loader->SetTrace(m_context.trace);
    HRESULT hr = loader->OpenRows(session, name, mark, upper);
    if (FAILED(hr)) {
        Trace(800, u"Failed opening loader for \"" + name + u"\" in DBExchange.");
        return hr;
    }
    hr = loader->ReadRows();
    if (FAILED(hr)) {
        Trace(800, u"Failed loading rows in DBExchange.");
        return hr;
    }
    // The highest Sequence actually read, not the highest issued: a row whose number was issued
    // but not yet committed when the table was read is taken by the next load.
    mark = std::max(mark, loader->GetHighestSequence());
    return S_OK;
}

HRESULT ZRLDBExchange::DBExchange(IUnknown* nameSpace, CDataSource& dataSource, DWORD mode, DWORD, DWORD incremental)
{
    auto* sensorNameSpace = dynamic_cast<ZRLItemNamespace*>(QueryInterfaceAs<IOPCNameSpaceInternal>(nameSpace).Get());
    if (sensorNameSpace == nullptr)
        return E_INVALIDARG;
    ZRLExchangeRun run(*sensorNameSpace, *this);
    return run.Run(dataSource, mode, incremental);
}
