// The row loaders of the ten address-space tables: each turns a row into a record node, attaches
// it under the node of its parent row and keeps its table's map (in the sensor namespace) from row
// ID to node up to date; a row read again updates its node, or replaces it when its name or its
// parent changed. The deleted-row loader hides the node of a DeletedObjects record.
#pragma once

#include "Runtime/ZRLItemNamespace.h"
#include "Runtime/ZRLRecords.h"
#include "Runtime/ZRLTableReader.h"

#include <functional>
#include <memory>
#include <string>

// The table whose rows are the parents of a table's rows; -1 for Devices (the root).
int ZRLParentTable(DWORD table) noexcept;
inline bool ZRLIsLeafTable(DWORD table) noexcept
{
    return table >= kZRLFirstLeafTable;
}

// What every loader of one exchange shares.
struct ZRLLoadContext
{
    using TraceFunction = std::function<void(DWORD level, const std::u16string& text)>;

    ZRLItemNamespace* nameSpace = nullptr; // holds the tables' maps and marks
    zrl::ComPtr<IOPCBranchElement> root;   // the root's branch interface for this exchange
    IOPCNameSpaceLoader* loader = nullptr; // the nodes' owner; no reference
    IOPCConfiguration* store = nullptr;    // no reference
    TraceFunction trace;

    void Trace(DWORD level, const std::u16string& text) const
    {
        if (trace)
            trace(level, text);
    }
    // The node of a row (its branch or leaf element), null when the table's map has none.
    zrl::ComPtr<IUnknown> FindNode(DWORD table, LONG id) const;
    zrl::ComPtr<IOPCBranchElement> FindBranch(DWORD table, LONG id) const;
};

// The loader of one table: binds the table's row layout and handles each fetched row.
class ZRLRowLoader : public ZRLTableReader
{
public:
    ZRLRowLoader(ZRLLoadContext& context, DWORD table, const COPCRowLayout& layout, void* row,
                 std::ptrdiff_t sequenceOffset) noexcept;

protected:
    HRESULT OnRow(void* argument) override;

    // The row's ID, ParentID and Name.
    virtual LONG RowID() const = 0;
    virtual LONG RowParentID() const = 0;
    virtual std::u16string RowName() const = 0;
    // A new node of the table's record class (its IOPCNode).
    virtual HRESULT CreateNode(zrl::ComPtr<IOPCNode>& node) = 0;
    // The record's fill from the row.
    virtual void Fill(IUnknown* node) = 0;
    // False (traced) for a row that must not become a node.
    virtual bool RowUsable() const { return true; }

    ZRLLoadContext& m_context;
    DWORD m_table;

private:
    HRESULT FindParent(LONG parentId, zrl::ComPtr<IOPCBranchElement>& parent) const;
    HRESULT MakeNode(zrl::ComPtr<IUnknown>& element);
    HRESULT Attach(IOPCBranchElement* parent, IUnknown* element);
    void Store(LONG id, IUnknown* element);
    static void HandOverChildren(IUnknown* from, IUnknown* to);
};

// Rows of every table but one become nodes as they are.
template <class Row>
bool ZRLRowUsable(const Row&, const ZRLLoadContext&)
{
    return true;
}
// An inspection-statistics item only with a letter the sensor protocol defines.
bool ZRLRowUsable(const ZRLInspectionStatisticsItemRow& row, const ZRLLoadContext& context);

template <class Row, class Record>
class ZRLTableRowLoader final : public ZRLRowLoader
{
public:
    ZRLTableRowLoader(ZRLLoadContext& context, DWORD table) noexcept
        : ZRLRowLoader(context, table, Row::Layout(), &m_row, offsetof(Row, Sequence))
    {}

protected:
    LONG RowID() const override { return m_row.ID; }
    LONG RowParentID() const override { return m_row.ParentID; }
    std::u16string RowName() const override { return m_row.Name.Wide(); }
    HRESULT CreateNode(zrl::ComPtr<IOPCNode>& node) override
    {
        zrl::ComPtr<zrl::ComObject<Record>> record;
        const HRESULT hr = zrl::CreateObject(record);
        if (FAILED(hr))
            return hr;
        node = static_cast<IOPCNode*>(record.Get());
        return S_OK;
    }
    bool RowUsable() const override { return ZRLRowUsable(m_row, m_context); }
    void Fill(IUnknown* node) override
    {
        auto* record = dynamic_cast<Record*>(COPCNode::FromUnknown(node));
        if (record != nullptr)
            record->SetFromRecord(m_row, m_context.store);
    }

private:
    Row m_row{};
};

// Hides the node of each DeletedObjects record of one table; the argument of ReadDeletedRows is
// the context. A record whose row has no node (never loaded, or gone already) is refused, and
// the reader skips it and goes on.
class ZRLDeletedRowLoader final : public ZRLTableReader
{
public:
    explicit ZRLDeletedRowLoader(DWORD table) noexcept;

    ULONG GetRemovedCount() const noexcept { return m_removed; }

protected:
    HRESULT OnRow(void* argument) override;

private:
    DWORD m_table;
    ZRLDeletedObjectRow m_row{};
    ULONG m_removed = 0;
};

// The loader of a table, by index.
std::unique_ptr<ZRLRowLoader> ZRLCreateRowLoader(ZRLLoadContext& context, DWORD table);
