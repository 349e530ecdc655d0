// The sensor server's item namespace: the node-based namespace with the plug-in's item-node
// factory and the per-table state that the address-space exchange keeps between loads.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpace.h"

#include <array>
#include <map>
#include <memory>

class CDataSource;
class ZRLDBExchange;

// The ten address-space tables, in loading order (every parent table before its children).
enum ZRLAddressSpaceTable : DWORD
{
    kZRLTableDevices = 0,
    kZRLTableFolders1,
    kZRLTableFolders2,
    kZRLTableFolders3,
    kZRLTableInspStatFolders,
    kZRLTableDataItems1,
    kZRLTableDataItems2,
    kZRLTableDataItems3,
    kZRLTableDataItems4,
    kZRLTableInspStatDataItems,
    kZRLTableCount
};
inline constexpr DWORD kZRLFirstLeafTable = kZRLTableDataItems1;

// The table's name in the database ("Devices", ..., "InspectionStatisticsDataItems"); null
// outside the range.
const char16_t* ZRLTableName(DWORD table) noexcept;

// What the exchange keeps of one table: the node of each row by the row's ID (one reference
// each), the highest Sequence read and the highest deleted-row Sequence handled.
template <class Element>
struct ZRLTableLoadState
{
    std::map<LONG, zrl::ComPtr<Element>> nodes;
    LONG rowMark = 0;
    LONG deletedMark = 0;
};
using ZRLBranchTableState = ZRLTableLoadState<IOPCBranchElement>;
using ZRLLeafTableState = ZRLTableLoadState<IOPCLeafElement>;

class ZRLItemNamespace : public COPCNameSpace
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLItemNamespace)
    ZRL_INTERFACE_ENTRY(IOPCNameSpaceLoader)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCNameSpace)
    ZRL_END_INTERFACE_MAP()

    ZRLItemNamespace();
    ~ZRLItemNamespace() override;

    // A new namespace as its IOPCNameSpaceInternal; also registers the item-node classes with
    // the data-item records.
    static HRESULT Create(IOPCNameSpaceInternal** nameSpace);

    // The default item node: a sensor item node. Any success code becomes S_OK.
    HRESULT CreateItemNode(IUnknown** itemNode) override;
    std::u16string GetValidFirstNameChars() override;
    std::u16string GetValidNameChars() override;
    // Reads the address-space tables into the tree (ZRLDBExchange, kept for the namespace's
    // life with its per-table marks).
    HRESULT DBExchange(CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental) override;

    // ---- State of the address-space exchange (used by the loaders only) ----
    // Devices .. InspectionStatisticsFolders; the index is a ZRLAddressSpaceTable below
    // kZRLFirstLeafTable.
    ZRLBranchTableState& BranchTable(DWORD table) { return m_branchTables.at(table); }
    // DataItems1 .. InspectionStatisticsDataItems; the index is a ZRLAddressSpaceTable from
    // kZRLFirstLeafTable on.
    ZRLLeafTableState& LeafTable(DWORD table) { return m_leafTables.at(table - kZRLFirstLeafTable); }
    // The root's branch interface as the exchange last took it.
    zrl::ComPtr<IOPCBranchElement>& RootBranch() noexcept { return m_rootBranch; }

private:
    std::array<ZRLBranchTableState, kZRLFirstLeafTable> m_branchTables;
    std::array<ZRLLeafTableState, kZRLTableCount - kZRLFirstLeafTable> m_leafTables;
    zrl::ComPtr<IOPCBranchElement> m_rootBranch;
    std::unique_ptr<ZRLDBExchange> m_exchange;
};

// The hooks through which the lower layers reach the sensor namespace: the runtime engine's
// namespace hooks and item access counters, and the makers of the sensor item nodes. A program
// registers them once at its start (the server in ZRLApplication's constructor).
void ZRLRegisterNameSpaceHooks() noexcept;
