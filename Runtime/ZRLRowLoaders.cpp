/*
 * Turns configuration rows into nodes of the address space and keeps them in step when rows change
 * or disappear. ZRLRowLoader::OnRow looks a row up by table and ID, then refreshes the node in
 * place, builds a replacement for a renamed or moved one, or adds a new one;
 * ZRLDeletedRowLoader::OnRow hides the node of a deleted row. Both work on the per-table ID maps
 * of the load context's name space, which must agree with the tree. Parents are found in those
 * same maps, so a parent's row has to be loaded before the rows below it.
 */
#include "Runtime/ZRLRowLoaders.h"

#include "Runtime/ZRLStatistics.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/variant.h"

#include <map>
#include <memory>
#include <string>

namespace {

// Indexed by table number, so the entries must stay in the order of the kZRLTable constants.
// Following them upward gives the path to the root: DataItems3, Folders2, Folders1, Devices, -1.
// An entry left out at the end would become 0 rather than -1.
constexpr int kParentTables[kZRLTableCount] = {
    -1,                       // Devices: the root
    kZRLTableDevices,         // Folders1
    kZRLTableFolders1,        // Folders2
    kZRLTableFolders2,        // Folders3
    kZRLTableDevices,         // InspectionStatisticsFolders
    kZRLTableDevices,         // DataItems1
    kZRLTableFolders1,        // DataItems2
    kZRLTableFolders2,        // DataItems3
    kZRLTableFolders3,        // DataItems4
    kZRLTableInspStatFolders, // InspectionStatisticsDataItems
};

std::u16string Number(LONG value)
{
    return AnsiToWString(std::to_string(value));
}

// Hides a node: with `recursive` everything below it as well, otherwise only the node (its
// items are reported removed, since their item IDs change).
void RemoveNode(IUnknown* element, BOOL recursive)
{
    // An element with neither interface is left alone.
    if (auto branch = QueryInterfaceAs<IOPCBranchElement>(element))
        branch->Remove(recursive, TRUE);
    else if (auto leaf = QueryInterfaceAs<IOPCLeafElement>(element))
        leaf->Remove(recursive, TRUE);
}

// Rows come in Sequence order, which on a full load is mostly the order of their IDs: an ID past
// the highest kept is answered, or filed at the end, without a search of the tree.
template <class Element>
const zrl::ComPtr<Element>* FindByID(const std::map<LONG, zrl::ComPtr<Element>>& nodes, LONG id)
{
    // The last key of a map is its highest. With IDs 3, 7 and 9 kept, 12 is answered at once,
    // while 5 needs the search below.
    if (nodes.empty() || nodes.rbegin()->first < id)
        return nullptr;
    const auto it = nodes.find(id);
    return it != nodes.end() ? &it->second : nullptr;
}

template <class Element>
void StoreByID(std::map<LONG, zrl::ComPtr<Element>>& nodes, LONG id, zrl::ComPtr<Element> node)
{
    // The hinted insertion does not overwrite an existing key, which is why it is used only for an
    // ID above all others. The other path assigns, so a replacement node takes over the entry of
    // the node it replaces.
    if (nodes.empty() || nodes.rbegin()->first < id)
        nodes.emplace_hint(nodes.end(), id, std::move(node));
    else
        nodes[id] = std::move(node);
}

// Compares the implementation objects, because two interface pointers to one node need not be
// equal. Two elements without a COPCNode do not count as the same.
bool SameNode(IUnknown* a, IUnknown* b)
{
    COPCNode* left = COPCNode::FromUnknown(a);
    return left != nullptr && left == COPCNode::FromUnknown(b);
}

} // namespace

// A number past the last table also gives -1, the answer for the top-level table.
int ZRLParentTable(DWORD table) noexcept
{
    return table < kZRLTableCount ? kParentTables[table] : -1;
}

// ---- ZRLLoadContext --------------------------------------------------------------------------

zrl::ComPtr<IUnknown> ZRLLoadContext::FindNode(DWORD table, LONG id) const
{
    // Stays empty without a name space, for a table number out of range and for an ID not loaded.
    // Leaf and branch tables keep different interface types, so both are brought to IUnknown here.
    zrl::ComPtr<IUnknown> found;
    if (nameSpace == nullptr || table >= kZRLTableCount)
        return found;
    if (ZRLIsLeafTable(table)) {
        if (const auto* node = FindByID(nameSpace->LeafTable(table).nodes, id))
            found = static_cast<IUnknown*>(node->Get());
    } else if (const auto* node = FindByID(nameSpace->BranchTable(table).nodes, id))
        found = static_cast<IUnknown*>(node->Get());
    return found;
}

// A leaf table gives an empty result, since its nodes cannot be parents.
zrl::ComPtr<IOPCBranchElement> ZRLLoadContext::FindBranch(DWORD table, LONG id) const
{
    zrl::ComPtr<IOPCBranchElement> found;
    if (nameSpace == nullptr || table >= kZRLTableCount || ZRLIsLeafTable(table))
        return found;
    if (const auto* node = FindByID(nameSpace->BranchTable(table).nodes, id))
        found = *node;
    return found;
}

// ---- ZRLRowLoader ----------------------------------------------------------------------------

ZRLRowLoader::ZRLRowLoader(ZRLLoadContext& context, DWORD table, const COPCRowLayout& layout, void* row,
                           std::ptrdiff_t sequenceOffset) noexcept
    : ZRLTableReader(layout, row, sequenceOffset), m_context(context), m_table(table)
{}

// A top-level table ignores `parentId` and uses the context's root. Otherwise the ID is looked up
// in the one table that can hold the parent, so equal IDs in other tables do not matter.
HRESULT ZRLRowLoader::FindParent(LONG parentId, zrl::ComPtr<IOPCBranchElement>& parent) const
{
    const int parentTable = ZRLParentTable(m_table);
    parent = parentTable < 0 ? m_context.root : m_context.FindBranch(static_cast<DWORD>(parentTable), parentId);
    return parent ? S_OK : E_FAIL;
}

// Creates the node and asks it for the interface its table kind needs; `element` is set only on
// success. The node is not yet filled, in the tree or in the ID map: OnRow does that next.
HRESULT ZRLRowLoader::MakeNode(zrl::ComPtr<IUnknown>& element)
{
    zrl::ComPtr<IOPCNode> node;
    HRESULT hr = CreateNode(node);
    if (SUCCEEDED(hr)) {
        if (ZRLIsLeafTable(m_table))
            element = QueryInterfaceAs<IOPCLeafElement>(node.Get());
        else
            element = QueryInterfaceAs<IOPCBranchElement>(node.Get());
        // A node without the interface could be neither attached nor stored, so it counts as a
        // failed creation.
        if (!element)
            hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        element.Release();
        m_context.Trace(800, u"Failed creating node in DBExchange.");
        return CountOutOfMemory(hr);
    }
    node->SetOwner(m_context.loader);
    node->SetTableName(ZRLTableName(m_table));
    return S_OK;
}

// `parent` must not be null. E_NOINTERFACE remains the result when the element is not of the
// table's kind.
HRESULT ZRLRowLoader::Attach(IOPCBranchElement* parent, IUnknown* element)
{
    HRESULT hr = E_NOINTERFACE;
    if (ZRLIsLeafTable(m_table)) {
        if (auto leaf = QueryInterfaceAs<IOPCLeafElement>(element))
            hr = parent->AddLeaf(leaf.Get());
    } else if (auto branch = QueryInterfaceAs<IOPCBranchElement>(element))
        hr = parent->AddBranch(branch.Get());
    if (FAILED(hr))
        m_context.Trace(800, u"Failed adding node in DBExchange.");
    return hr;
}

// Requires a name space in the context. For an ID already present, the map drops its reference to
// the old node.
void ZRLRowLoader::Store(LONG id, IUnknown* element)
{
    if (ZRLIsLeafTable(m_table))
        StoreByID(m_context.nameSpace->LeafTable(m_table).nodes, id, QueryInterfaceAs<IOPCLeafElement>(element));
    else
        StoreByID(m_context.nameSpace->BranchTable(m_table).nodes, id, QueryInterfaceAs<IOPCBranchElement>(element));
}

// Puts the children of a replaced branch under its replacement with names and objects unchanged,
// so their entries in the ID maps stay valid. Does nothing unless both elements are COPCBranch
// objects.
void ZRLRowLoader::HandOverChildren(IUnknown* from, IUnknown* to)
{
    auto* source = dynamic_cast<COPCBranch*>(COPCNode::FromUnknown(from));
    auto* target = dynamic_cast<COPCBranch*>(COPCNode::FromUnknown(to));
    zrl::ComPtr<IOPCBranchElement> targetElement = QueryInterfaceAs<IOPCBranchElement>(to);
    if (source == nullptr || target == nullptr || !targetElement)
        return;
    // Held to the end of the function, so that branches and leaves change parent under one lock.
    // The source's own child lists are only read, which keeps the iteration valid.
    COPCAddressSpaceLock lock;
    for (const auto& [name, child] : source->GetBranchChildren()) {
        target->InsertChild(name, child.Get());
        if (auto node = QueryInterfaceAs<IOPCNode>(child.Get()))
            node->SetParent(targetElement.Get());
    }
    for (const auto& [name, child] : source->GetLeafChildren()) {
        target->InsertChild2(name, child.Get());
        if (auto node = QueryInterfaceAs<IOPCNode>(child.Get()))
            node->SetParent(targetElement.Get());
    }
}

bool ZRLRowUsable(const ZRLInspectionStatisticsItemRow& row, const ZRLLoadContext& context)
{
    // The empty text is ruled out before front(), which is undefined on it. The cast keeps
    // characters above 127 from becoming negative. Further characters of the flag do not affect
    // the answer.
    const std::string_view flag = row.InspectFlag.View();
    // The first character is the letter; a '0' would end a request's list of letters early.
    if (!flag.empty() && ZRLIsRequestLetter(static_cast<unsigned char>(flag.front())))
        return true;
    context.Trace(200, u"Row " + AnsiToWString(std::to_string(row.ID)) +
                           u" of \"InspectionStatisticsDataItems\" has the unknown InspectFlag \"" +
                           row.InspectFlag.Wide() + u"\"; the item is not loaded.");
    return false;
}

HRESULT ZRLRowLoader::OnRow(void*)
{
    // Decided before any lookup, so an unusable row leaves a node already loaded under its ID
    // unchanged.
    if (!RowUsable())
        return S_FALSE;
    const LONG id = RowID();
    const LONG parentId = RowParentID();
    const zrl::ComPtr<IUnknown> existing = m_context.FindNode(m_table, id);
    zrl::ComPtr<IOPCBranchElement> parent;
    // A missing parent is not an error yet: a node already loaded can still be refreshed without
    // it.
    const bool parentFound = SUCCEEDED(FindParent(parentId, parent));

    if (existing) {
        COPCNode* node = COPCNode::FromUnknown(existing.Get());
        // A node that is not a COPCNode cannot be compared and so is treated as renamed.
        const bool sameName = node != nullptr && node->GetNameText() == RowName();
        // Top-level nodes share the root as parent and so cannot have moved.
        bool sameParent = ZRLParentTable(m_table) < 0;
        if (!sameParent && node != nullptr) {
            zrl::ComPtr<IOPCBranchElement> current;
            node->GetParent(&current);
            // A parent that is not loaded cannot be moved to: the node stays where it is.
            sameParent = !parentFound || SameNode(current.Get(), parent.Get());
        }
        // Nothing that affects item IDs has changed, so the node keeps its identity and its
        // children, and only its values are filled in again before the subtree is notified.
        if (sameName && sameParent) {
            Fill(existing.Get());
            zrl::ComPtr<IOPCNode> self = QueryInterfaceAs<IOPCNode>(existing.Get());
            VARIANT argument;
            VariantInit(&argument);
            argument.vt = VT_UNKNOWN;
            // Borrowed from `self`, without a reference of its own. VariantClear must therefore
            // not be called on the argument, and `self` has to live until the notification
            // returns.
            argument.punkVal = self.Get();
            if (auto branch = QueryInterfaceAs<IOPCBranchElement>(existing.Get()))
                branch->NotifySubtree(&argument);
            else if (auto leaf = QueryInterfaceAs<IOPCLeafElement>(existing.Get()))
                leaf->NotifySubtree(&argument);
            return S_OK;
        }
    }

    // A new node, or the replacement of a node whose row changed its name or its parent (a move
    // is handled like a rename: the old node is hidden and its children go to the replacement).
    if (!parentFound) {
        // A loaded node that was renamed also ends here when its parent is missing; it keeps its
        // old name and place. The result is S_OK, unlike that of a failed creation.
        m_context.Trace(200, u"Row " + Number(id) + u" of \"" + ZRLTableName(m_table) + u"\" names parent " +
                                 Number(parentId) + u", which is not loaded; the row is skipped in DBExchange.");
        return S_OK;
    }
    zrl::ComPtr<IUnknown> created;
    HRESULT hr = MakeNode(created);
    if (FAILED(hr))
        return hr;
    // Filled before it is attached, so the node enters the tree with its row's values.
    Fill(created.Get());
    // Attached before the old node goes, so that a failure leaves the old node and its children
    // as they were.
    hr = Attach(parent.Get(), created.Get());
    if (FAILED(hr))
        return hr;
    if (existing) {
        // Hidden while its children are still below it, so their old item IDs are reported.
        RemoveNode(existing.Get(), FALSE);
        if (!ZRLIsLeafTable(m_table))
            HandOverChildren(existing.Get(), created.Get());
    }
    // Done last, so the map names the old node until its replacement is complete. If row 12 of
    // Folders2 is renamed, the new folder is attached, the old one hidden, its children moved, and
    // only then does ID 12 lead to the new folder.
    Store(id, created.Get());
    return S_OK;
}

// ---- ZRLDeletedRowLoader ---------------------------------------------------------------------

ZRLDeletedRowLoader::ZRLDeletedRowLoader(DWORD table) noexcept
    : ZRLTableReader(ZRLDeletedObjectRow::Layout(), &m_row, offsetof(ZRLDeletedObjectRow, Sequence)), m_table(table)
{}

// Takes the load context from `argument`, where ZRLRowLoader uses the one it was built with. The
// table is the one given to the constructor; the row's TableID is not consulted here.
HRESULT ZRLDeletedRowLoader::OnRow(void* argument)
{
    auto* context = static_cast<ZRLLoadContext*>(argument);
    if (context == nullptr || context->nameSpace == nullptr)
        return E_INVALIDARG;
    const zrl::ComPtr<IUnknown> node = context->FindNode(m_table, m_row.ObjectID);
    // Also the answer to a second row for the same ObjectID, whose entry the first has erased.
    // Such rows are not counted in m_removed.
    if (!node)
        return E_INVALIDARG;
    // `node` keeps the object alive after its entry is gone, so it can still be hidden below.
    if (ZRLIsLeafTable(m_table))
        context->nameSpace->LeafTable(m_table).nodes.erase(m_row.ObjectID);
    else
        context->nameSpace->BranchTable(m_table).nodes.erase(m_row.ObjectID);
    // The node and everything below it are hidden whatever the runtime answers to the report.
    RemoveNode(node.Get(), TRUE);
    ++m_removed;
    return S_OK;
}

// ---- Factory ---------------------------------------------------------------------------------

std::unique_ptr<ZRLRowLoader> ZRLCreateRowLoader(ZRLLoadContext& context, DWORD table)
{
    // Tables of the same shape share one row and record pair; the table number passed along tells
    // them apart and selects parent table, ID map and table name. An unknown number gives null,
    // which the caller has to check.
    switch (table) {
    case kZRLTableDevices:
        return std::make_unique<ZRLTableRowLoader<ZRLDeviceRow, ZRLDeviceRecord>>(context, table);
    case kZRLTableFolders1:
    case kZRLTableFolders2:
    case kZRLTableFolders3:
        return std::make_unique<ZRLTableRowLoader<ZRLFolderRow, ZRLFolderRecord>>(context, table);
    case kZRLTableInspStatFolders:
        return std::make_unique<ZRLTableRowLoader<ZRLInspectionStatisticsFolderRow, ZRLInspStatFolderRecord>>(context,
                                                                                                              table);
    case kZRLTableDataItems1:
    case kZRLTableDataItems2:
    case kZRLTableDataItems3:
    case kZRLTableDataItems4:
        return std::make_unique<ZRLTableRowLoader<ZRLDataItemRow, ZRLDataItemRecord>>(context, table);
    case kZRLTableInspStatDataItems:
        return std::make_unique<ZRLTableRowLoader<ZRLInspectionStatisticsItemRow, ZRLInspStatDataItemRecord>>(context,
                                                                                                              table);
    default:
        return nullptr;
    }
}
