/*
 * Supplies the sensor server's item namespace on top of the general one: it makes sensor item
 * nodes by default and loads the address-space tables through an exchange object. That object is
 * created at the first load and kept, together with the per-table nodes and marks, so that later
 * loads can build on them.
 */
#include "Runtime/ZRLItemNamespace.h"

#include "Runtime/DBExchange.h"
#include "Runtime/ZRLItemNode.h"
#include "Runtime/ZRLRecords.h"
#include "Runtime/ZRLStatisticsNode.h"

namespace {

// The order must follow ZRLAddressSpaceTable, whose values are the indexes.
constexpr const char16_t* kTableNames[kZRLTableCount] = {
    u"Devices",    u"Folders1",   u"Folders2",   u"Folders3",   u"InspectionStatisticsFolders",
    u"DataItems1", u"DataItems2", u"DataItems3", u"DataItems4", u"InspectionStatisticsDataItems",
};

} // namespace

const char16_t* ZRLTableName(DWORD table) noexcept
{
    return table < kZRLTableCount ? kTableNames[table] : nullptr;
}

ZRLItemNamespace::ZRLItemNamespace() = default;

ZRLItemNamespace::~ZRLItemNamespace()
{
    // Done first, while the tables and the root branch still exist.
    if (m_exchange)
        m_exchange->Clear();
    // Last table first, so items go before their folders and devices.
    for (auto it = m_leafTables.rbegin(); it != m_leafTables.rend(); ++it)
        it->nodes.clear();
    for (auto it = m_branchTables.rbegin(); it != m_branchTables.rend(); ++it)
        it->nodes.clear();
    m_rootBranch.Release();
}

void ZRLRegisterNameSpaceHooks() noexcept
{
    RegisterNameSpaceRuntimeHooks();
    // Hands over the two creator functions, so the lower layer can make sensor nodes without
    // depending on this module.
    SetZRLItemNodeCreators(&CreateZRLItemNode, &CreateZRLInspStatItemNode);
}

HRESULT ZRLItemNamespace::Create(IOPCNameSpaceInternal** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    *nameSpace = nullptr;
    return zrl::CreateComInstance<ZRLItemNamespace>(nullptr, IOPCNameSpaceInternal::kIID,
                                                    reinterpret_cast<void**>(nameSpace));
}

HRESULT ZRLItemNamespace::CreateItemNode(IUnknown** itemNode)
{
    const HRESULT hr = CreateZRLItemNode(itemNode);
    return FAILED(hr) ? hr : S_OK;
}

std::u16string ZRLItemNamespace::GetValidFirstNameChars()
{
    return COPCNameSpace::GetValidFirstNameChars();
}

std::u16string ZRLItemNamespace::GetValidNameChars()
{
    return COPCNameSpace::GetValidNameChars();
}

HRESULT ZRLItemNamespace::DBExchange(CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental)
{
    if (!m_exchange) {
        // The non-throwing new turns a lack of memory into a return code.
        m_exchange.reset(new (std::nothrow) ZRLDBExchange());
        if (!m_exchange)
            return E_OUTOFMEMORY;
    }
    return m_exchange->DBExchange(static_cast<IOPCNameSpaceInternal*>(this), dataSource, mode, reserved, incremental);
}
