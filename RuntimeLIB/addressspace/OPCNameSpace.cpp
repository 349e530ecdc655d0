/*
 * Answers the namespace's reference and item ID questions by finding the COM element behind a
 * reference or handle and passing the question to it, with the base class as fallback in several
 * places. Reference 0 stands for the root folder, which Initialize creates, so the tree calls
 * depend on that having succeeded. Item IDs are first tried by a direct walk over the namespace's
 * own branches and otherwise go through the general parser, whose handles are released again here.
 * The root pointer, the named nodes and the incremental load flag are shared between threads and
 * are used under COPCAddressSpaceLock until destruction. Loading opens a data source through the
 * owning configuration store and hands it to DBExchange.
 */
#include "RuntimeLIB/addressspace/OPCNameSpace.h"

#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/variant.h"
#include "platform/db/data_source.h"

#include <cmath>
#include <new>
#include <utility>

namespace {

// The node allocates the text and TakeCoTaskText takes it over. On failure name keeps its old
// content.
HRESULT NameOf(IUnknown* element, std::u16string& name)
{
    zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(element);
    if (!node)
        return E_NOINTERFACE;
    LPWSTR text = nullptr;
    const HRESULT hr = node->GetName(&text);
    if (SUCCEEDED(hr))
        name = TakeCoTaskText(text);
    return hr;
}

// The element builds the path itself from the reference of its parent and the reference to stop
// at. On failure id is left as it was.
HRESULT ItemPathOf(IUnknown* element, OPCNODEREF parentRef, OPCNODEREF stopRef, std::u16string& id)
{
    zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(element);
    if (!node)
        return E_NOINTERFACE;
    LPWSTR text = nullptr;
    const HRESULT hr = node->GetItemPath(parentRef, stopRef, &text);
    if (SUCCEEDED(hr))
        id = TakeCoTaskText(text);
    return hr;
}

// Child searches report a missing name with the code that ends an enumeration; callers of the
// namespace expect an unknown item ID instead. Any other code, success included, passes unchanged.
HRESULT MapNotFound(HRESULT hr)
{
    return hr == OPC_E_NS_NOMOREELEMENTS ? OPC_E_UNKNOWNITEMID : hr;
}

} // namespace

COPCNameSpace::~COPCNameSpace()
{
    zrl::ComPtr<IOPCBranchElement> root;
    {
        // The lock covers only the fetching of the pointer; the children are removed after it is
        // dropped.
        COPCAddressSpaceLock lock;
        root = QueryInterfaceAs<IOPCBranchElement>(m_root.Get());
    }
    if (root)
        root->RemoveAllChildren();
    // This local pointer is a second reference to the root. Letting it go first means it no longer
    // keeps the root alive when m_root is released.
    root.Release();
    m_root.Release();
    m_namedNodes.clear();
}

HRESULT COPCNameSpace::CreateRoot(IOPCRootFolder** root)
{
    return CountOutOfMemory(CreateRootFolder(nullptr, IOPCRootFolder::kIID, reinterpret_cast<void**>(root)));
}

// The base class is set up first, then the root is made, stored and given this namespace as its
// owner. If SetOwner fails the root stays in m_root, so a failed call does not mean that there is
// no root.
HRESULT COPCNameSpace::Initialize()
{
    HRESULT hr = COPCNameSpaceBase::Initialize();
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCRootFolder> root;
    hr = CreateRoot(&root);
    if (FAILED(hr))
        return hr;
    {
        COPCAddressSpaceLock lock;
        m_root = root;
    }
    zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(root.Get());
    return node ? node->SetOwner(this) : E_NOINTERFACE;
}

// The owner's settings are read before the root is told to read its case setting; if the first
// step fails the root is not touched.
HRESULT COPCNameSpace::RefreshNameCase()
{
    HRESULT hr = ReadOwnerSettings();
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCBranchElement> root;
    {
        COPCAddressSpaceLock lock;
        // The pointer is copied under the lock and used after it. The copy holds its own
        // reference, so the element stays alive during the call even if m_root changes meanwhile.
        root = QueryInterfaceAs<IOPCBranchElement>(m_root.Get());
    }
    return root ? root->ReadCaseSetting() : E_FAIL;
}

HRESULT COPCNameSpace::HideAllNodes()
{
    zrl::ComPtr<IOPCRootFolder> root;
    {
        COPCAddressSpaceLock lock;
        root = m_root;
    }
    return root ? root->HideAllChildren() : E_FAIL;
}

// This calls Remove on the root itself, while HideAllNodes asks the root to hide its children. The
// error for an unusable root differs too: E_NOINTERFACE here, E_FAIL there.
HRESULT COPCNameSpace::HideAll()
{
    zrl::ComPtr<IOPCBranchElement> root;
    {
        COPCAddressSpaceLock lock;
        root = QueryInterfaceAs<IOPCBranchElement>(m_root.Get());
    }
    if (!root)
        return E_NOINTERFACE;
    return root->Remove(TRUE, FALSE);
}

// Turns a branch reference into its element, which the caller must release. Reference 0 is
// answered from m_root and never reaches the node reference lookup; without a root it gives
// E_FAIL. The output pointer must not be null, which GetBranchRefElement checks for outside
// callers.
HRESULT COPCNameSpace::ElementOfBranchRef(OPCNODEREF ref, IOPCBranchElement** element)
{
    *element = nullptr;
    if (ref == 0) {
        COPCAddressSpaceLock lock;
        zrl::ComPtr<IOPCBranchElement> root = QueryInterfaceAs<IOPCBranchElement>(m_root.Get());
        return root ? root.CopyTo(element) : E_FAIL;
    }
    return GetNodeRefBranchElement(ref, element);
}

HRESULT COPCNameSpace::GetBranchRefElement(OPCNODEREF ref, IOPCBranchElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    return ElementOfBranchRef(ref, element);
}

// Leaf references have no special value like the root's 0, so they go straight to the node
// reference lookup.
HRESULT COPCNameSpace::GetItemRefElement(OPCNODEREF ref, IOPCLeafElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    return GetNodeRefLeafElement(ref, element);
}

// The parent reference is used twice: to find the element that is searched, and as an argument of
// the search itself.
HRESULT COPCNameSpace::FindChildBranchRef(OPCNODEREF ref, const std::u16string& name, OPCNODEREF* child)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    if (FAILED(hr))
        return hr;
    return MapNotFound(element->FindBranch(ref, name.c_str(), child));
}

HRESULT COPCNameSpace::FindChildItemRef(OPCNODEREF ref, const std::u16string& name, OPCNODEREF* child)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    if (FAILED(hr))
        return hr;
    return MapNotFound(element->FindLeaf(ref, name.c_str(), child));
}

HRESULT COPCNameSpace::GetBranchRefName(OPCNODEREF ref, std::u16string& name)
{
    zrl::ComPtr<IOPCBranchElement> element;
    const HRESULT hr = ElementOfBranchRef(ref, &element);
    return FAILED(hr) ? hr : NameOf(element.Get(), name);
}

HRESULT COPCNameSpace::GetBranchRefItemID(OPCNODEREF stopRef, OPCNODEREF ref, std::u16string& id)
{
    // A path from a branch to itself has no parts, so the text is emptied and S_FALSE tells this
    // apart from a real path. For example, stopRef 0 with ref 0 ends here without looking up an
    // element.
    if (stopRef == ref) {
        id.clear();
        return S_FALSE;
    }
    zrl::ComPtr<IOPCBranchElement> element;
    const HRESULT hr = ElementOfBranchRef(ref, &element);
    return FAILED(hr) ? hr : ItemPathOf(element.Get(), GetNodeRefParent(ref), stopRef, id);
}

HRESULT COPCNameSpace::GetBranchRefFlags(OPCNODEREF ref, DWORD* flags)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    return FAILED(hr) ? hr : element->GetBrowseFlags(flags);
}

HRESULT COPCNameSpace::GetFirstChildBranchRef(OPCNODEREF ref, OPCNODEREF* child)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    return FAILED(hr) ? hr : element->FirstBranch(ref, child);
}

// Siblings are followed from the reference alone; no element is looked up, unlike for the first
// child.
HRESULT COPCNameSpace::GetNextSiblingBranchRef(OPCNODEREF ref, OPCNODEREF* next)
{
    return NextNodeRef(ref, next);
}

// Branch and item references are destroyed, copied and advanced by the same node reference calls.
// The result is S_OK whatever reference is given.
HRESULT COPCNameSpace::ReleaseBranchRef(OPCNODEREF ref)
{
    DestroyNodeRef(ref);
    return S_OK;
}

HRESULT COPCNameSpace::CopyBranchRef(OPCNODEREF ref, OPCNODEREF* copy)
{
    return CopyNodeRef(ref, copy);
}

// The default item of a branch is the provider text of its element. On failure text is left
// unchanged.
HRESULT COPCNameSpace::GetBranchRefDefaultItem(OPCNODEREF ref, std::u16string& text)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    if (FAILED(hr))
        return hr;
    LPWSTR value = nullptr;
    hr = element->GetProviderText(&value);
    if (SUCCEEDED(hr))
        text = TakeCoTaskText(value);
    return hr;
}

HRESULT COPCNameSpace::GetItemRefName(OPCNODEREF ref, std::u16string& name)
{
    zrl::ComPtr<IOPCLeafElement> element;
    const HRESULT hr = GetNodeRefLeafElement(ref, &element);
    return FAILED(hr) ? hr : NameOf(element.Get(), name);
}

HRESULT COPCNameSpace::GetItemRefItemID(OPCNODEREF stopRef, OPCNODEREF ref, std::u16string& id)
{
    zrl::ComPtr<IOPCLeafElement> element;
    const HRESULT hr = GetNodeRefLeafElement(ref, &element);
    return FAILED(hr) ? hr : ItemPathOf(element.Get(), GetNodeRefParent(ref), stopRef, id);
}

HRESULT COPCNameSpace::GetItemRefAccessRights(OPCNODEREF ref, DWORD* rights)
{
    zrl::ComPtr<IOPCLeafElement> element;
    HRESULT hr = GetNodeRefLeafElement(ref, &element);
    return FAILED(hr) ? hr : element->GetAccessRights(rights);
}

HRESULT COPCNameSpace::GetItemRefDataType(OPCNODEREF ref, DWORD device, VARTYPE* vt)
{
    zrl::ComPtr<IOPCLeafElement> element;
    HRESULT hr = GetNodeRefLeafElement(ref, &element);
    return FAILED(hr) ? hr : element->GetDataType(device, vt);
}

HRESULT COPCNameSpace::GetItemRefFlags(OPCNODEREF ref, DWORD mask, DWORD* flags)
{
    zrl::ComPtr<IOPCLeafElement> element;
    HRESULT hr = GetNodeRefLeafElement(ref, &element);
    return FAILED(hr) ? hr : element->GetItemFlags(mask, flags);
}

HRESULT COPCNameSpace::GetItemRefScanRate(OPCNODEREF ref, float* rate)
{
    zrl::ComPtr<IOPCLeafElement> element;
    HRESULT hr = GetNodeRefLeafElement(ref, &element);
    if (FAILED(hr))
        return hr;
    hr = element->GetScanRate(rate);
    if (FAILED(hr))
        return hr;
    // A rate of 0 or NaN counts as no rate of the leaf's own, and the base class answers instead.
    // NaN needs its own test because it compares unequal to everything, 0 included. A rate of 250
    // is returned as it is.
    if (*rate == 0.0f || std::isnan(*rate))
        return COPCNameSpaceBase::GetItemRefScanRate(ref, rate);
    return hr;
}

HRESULT COPCNameSpace::GetFirstChildItemRef(OPCNODEREF ref, OPCNODEREF* child)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    return FAILED(hr) ? hr : element->FirstLeaf(ref, child);
}

HRESULT COPCNameSpace::GetNextSiblingItemRef(OPCNODEREF ref, OPCNODEREF* next)
{
    return NextNodeRef(ref, next);
}

HRESULT COPCNameSpace::ReleaseItemRef(OPCNODEREF ref)
{
    DestroyNodeRef(ref);
    return S_OK;
}

HRESULT COPCNameSpace::CopyItemRef(OPCNODEREF ref, OPCNODEREF* copy)
{
    return CopyNodeRef(ref, copy);
}

// Offers the making of the item node to the leaf, then to the branches of the path from the
// innermost outwards, and last to the base class. E_NOTIMPL means that an element passes the
// request on; any other result, a failure included, ends the search.
HRESULT COPCNameSpace::CreateItemNodeFor(DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf,
                                         IUnknown** itemNode)
{
    zrl::ComPtr<IOPCLeafElement> leafElement;
    HRESULT hr = GetLeafElement(leaf, &leafElement);
    if (FAILED(hr))
        return hr;
    hr = leafElement->CreateItemNode(count, path, itemNode);
    if (hr != E_NOTIMPL)
        return hr;
    // The counter runs one above the index because a DWORD cannot go below 0 to end the loop. With
    // count 3 the branches at index 2, 1 and 0 are asked in that order.
    for (DWORD i = count; i > 0; --i) {
        zrl::ComPtr<IOPCBranchElement> branch;
        hr = GetBranchElement(path[i - 1], &branch);
        if (FAILED(hr))
            return hr;
        // The index tells the branch at which level of the path it stands.
        hr = branch->CreateItemNodeFor(count, path, leaf, i - 1, itemNode);
        if (hr != E_NOTIMPL)
            return hr;
    }
    return COPCNameSpaceBase::CreateItemNodeFor(count, path, leaf, itemNode);
}

// The base class sets up the node first, then the simulation, conversion, manual value and range
// of a device tag are copied into it. Only the base call receives handlesTaken, and a later step
// can still fail, so the caller has to look at that flag even when the result is a failure.
HRESULT COPCNameSpace::InitializeItemNode(IUnknown* itemNode, IUnknown* owner, const std::u16string& accessPath,
                                          const std::u16string& itemID, DWORD count, COPCBranchHandle** path,
                                          COPCLeafHandle* leaf, bool* handlesTaken)
{
    HRESULT hr =
        COPCNameSpaceBase::InitializeItemNode(itemNode, owner, accessPath, itemID, count, path, leaf, handlesTaken);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCLeafElement> element;
    if (FAILED(hr = GetLeafElement(leaf, &element)))
        return hr;
    zrl::ComPtr<IOPCDeviceTag> tag;
    // A leaf that is not a device tag has nothing more to copy, and the base set-up is enough.
    if (FAILED(element->QueryInterface(IOPCDeviceTag::kIID, tag.ReleaseAndGetVoidAddress())) || !tag)
        return S_OK;

    // The answer is in the result code: S_OK means simulated, any other success code means not
    // simulated.
    const HRESULT simulated = tag->IsSimulated();
    if (FAILED(simulated))
        return simulated;
    zrl::ComPtr<IOPCSimulationSignal> signal;
    zrl::ComPtr<IOPCConversion> conversion;
    LONG useConversion = 0;
    LONG manual = 0;
    zrl::UniqueVariant manualValue;
    // These settings are all read from the tag before the first is written to the node, so a
    // failed read leaves the node without half of them. The chain stops at the first failure and
    // hr holds its code.
    if (FAILED(hr = tag->GetSimulationSignal(&signal)) || FAILED(hr = tag->GetUseConversion(&useConversion)) ||
        FAILED(hr = tag->GetConversion(&conversion)) || FAILED(hr = tag->GetManualMode(&manual)) ||
        FAILED(hr = tag->GetManualValue(manualValue.get())))
        return hr;

    zrl::ComPtr<IOPCItemNode> node;
    if (FAILED(hr = itemNode->QueryInterface(IOPCItemNode::kIID, node.ReleaseAndGetVoidAddress())))
        return hr;
    // The conversion is switched on and set before the manual value is converted further down, so
    // that ConvertFromDevice runs with the node's settings in place.
    if (FAILED(hr = node->SetSimulated(simulated == S_OK ? TRUE : FALSE)) ||
        FAILED(hr = node->SetSignal(signal.Get())) ||
        FAILED(hr = node->SetConversionEnabled(useConversion != 0 ? TRUE : FALSE)) ||
        FAILED(hr = node->SetConversion(conversion.Get())) || FAILED(hr = node->SetForced(manual != 0 ? TRUE : FALSE)))
        return hr;
    // The tag's manual value is in device terms and is converted before it is stored. An empty one
    // is skipped: the node is then forced but gets no value here.
    if (manual != 0 && manualValue->vt != VT_EMPTY) {
        zrl::UniqueVariant converted;
        node->ConvertFromDevice(kItemKeyValue, manualValue.get(), converted.get()); // a failed conversion stores empty
        hr = node->SetForcedValue(converted.get());
        if (FAILED(hr))
            return hr;
    }
    double low = 0.0;
    double high = 0.0;
    if (FAILED(hr = tag->GetEURange(&low, &high)))
        return hr;
    // A conversion may scale downwards (EU high below low); the item's range is still the
    // ordered pair, and an empty span gives no range rather than an item that cannot be made.
    if (hr == S_OK && low > high)
        std::swap(low, high);
    // Only S_OK from GetEURange brings a range; other success codes mean there is none. Limits of
    // 100 and 0 arrive here as 0 and 100 and are set, while 50 and 50 set nothing. A NaN limit
    // fails both comparisons and sets nothing either.
    if (hr == S_OK && high > low && FAILED(hr = node->SetEURange(low, high)))
        return hr;
    // hr may still hold a success code other than S_OK from GetEURange, which is not passed on to
    // the caller.
    return S_OK;
}

// Cuts the next child name off text by the syntax of the branch behind ref; leaf selects between
// the leaf and the branch syntax. The name characters come from the namespace, the separator,
// prefix and suffix from the branch.
HRESULT COPCNameSpace::SplitText(OPCNODEREF ref, bool leaf, const std::u16string& text, std::u16string& part,
                                 std::u16string& rest)
{
    zrl::ComPtr<IOPCBranchElement> element;
    HRESULT hr = ElementOfBranchRef(ref, &element);
    if (FAILED(hr))
        return hr;
    const std::u16string_view first = leaf ? GetLeafFirstChars() : GetBranchFirstChars();
    const std::u16string_view others = leaf ? GetLeafNameChars() : GetBranchNameChars();
    // Our own branches keep their syntax texts; any other element answers copies.
    if (auto* branch = dynamic_cast<COPCBranch*>(element.Get())) {
        COPCBranch::ChildSyntax syntax;
        if (FAILED(hr = branch->GetChildSyntax(leaf, syntax)))
            return hr;
        // Without a prefix the separator alone is the text to skip, and no joined string has to be
        // built.
        if (syntax.prefix.empty())
            return SplitPart(text, syntax.separator, first, others, syntax.suffix, part, rest);
        // Separator and prefix are skipped as one text: a separator "." and a prefix "[" give ".["
        // as the required start.
        std::u16string start(syntax.separator);
        start += syntax.prefix;
        return SplitPart(text, start, first, others, syntax.suffix, part, rest);
    }
    LPWSTR separator = nullptr, prefix = nullptr, suffix = nullptr;
    if (FAILED(hr = leaf ? element->GetLeafSeparator(&separator) : element->GetBranchSeparator(&separator)))
        return hr;
    // Each text is taken over before the next one is asked for, so an early return does not leave
    // an allocated string behind.
    const std::u16string sep = TakeCoTaskText(separator);
    if (FAILED(hr = leaf ? element->GetLeafPrefix(&prefix) : element->GetBranchPrefix(&prefix)))
        return hr;
    const std::u16string pre = TakeCoTaskText(prefix);
    if (FAILED(hr = leaf ? element->GetLeafSuffix(&suffix) : element->GetBranchSuffix(&suffix)))
        return hr;
    const std::u16string end = TakeCoTaskText(suffix);
    return SplitPart(text, sep + pre, first, others, end, part, rest);
}

HRESULT COPCNameSpace::SplitBranchText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                       std::u16string& rest)
{
    return SplitText(ref, false, text, part, rest);
}

HRESULT COPCNameSpace::SplitLeafText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                     std::u16string& rest)
{
    return SplitText(ref, true, text, part, rest);
}

HRESULT COPCNameSpace::GetItemPropertyValue(OPCNODEREF ref, DWORD propertyID, LCID locale, VARIANT* value)
{
    const HRESULT hr = COPCNameSpaceBase::GetItemPropertyValue(ref, propertyID, locale, value);
    // Only an unknown property ID moves on to the leaf element. A base class success or any other
    // failure is final, so for an ID known to both the base class wins.
    if (hr != OPC_E_INVALID_PID)
        return hr;
    zrl::ComPtr<IOPCLeafElement> element;
    const HRESULT found = GetNodeRefLeafElement(ref, &element);
    return FAILED(found) ? found : element->GetPropertyValue(propertyID, locale, value);
}

// S_OK: the item has the property.
HRESULT COPCNameSpace::IsItemPropertyUnsupported(OPCNODEREF ref, DWORD propertyID)
{
    // The base class is asked first, as for the value, but here any answer other than S_OK,
    // failures included, leads on to the element.
    if (COPCNameSpaceBase::IsItemPropertyUnsupported(ref, propertyID) == S_OK)
        return S_OK;
    zrl::ComPtr<IOPCLeafElement> element;
    const HRESULT found = GetNodeRefLeafElement(ref, &element);
    return FAILED(found) ? found : element->IsPropertySupported(propertyID);
}

// ---- IOPCNameSpaceLoader ---------------------------------------------------------------------

HRESULT COPCNameSpace::GetBranchElement(COPCBranchHandle* handle, IOPCBranchElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    OPCNODEREF ref = 0;
    HRESULT hr = GetBranchReference(handle, &ref);
    return FAILED(hr) ? hr : ElementOfBranchRef(ref, element);
}

HRESULT COPCNameSpace::GetLeafElement(COPCLeafHandle* leaf, IOPCLeafElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    OPCNODEREF ref = 0;
    // The handle is resolved to a reference first, so a handle refused here is never read by
    // HandleElement.
    HRESULT hr = GetLeafItemReference(leaf, &ref);
    if (FAILED(hr))
        return hr;
    IOPCLeafElement* held = HandleElement(leaf);
    if (held == nullptr)
        return GetNodeRefLeafElement(ref, element); // its answer for a reference on nothing
    // The pointer from HandleElement belongs to the handle; the caller gets a reference of its
    // own.
    held->AddRef();
    *element = held;
    return S_OK;
}

// Finds the element of a leaf handle once and keeps it in the handle, so later calls need no
// lookup. The returned pointer is borrowed: it carries no reference for the caller and must not be
// released. A failed lookup stores nothing, so the next call tries again.
IOPCLeafElement* COPCNameSpace::HandleElement(COPCLeafHandle* leaf)
{
    if (IOPCLeafElement* held = leaf->element.load())
        return held;
    zrl::ComPtr<IOPCLeafElement> found;
    if (FAILED(GetNodeRefLeafElement(leaf->itemRef, &found)) || !found)
        return nullptr;
    IOPCLeafElement* expected = nullptr;
    // Several threads may look up the element at once, and only the one that finds the slot still
    // null stores its pointer. Detach then leaves its reference with the handle. For the others
    // the exchange writes the stored pointer into expected, and their own reference is released on
    // return.
    if (leaf->element.compare_exchange_strong(expected, found.Get()))
        return found.Detach();
    return expected; // another thread was first; both found the same element
}

HRESULT COPCNameSpace::GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights)
{
    // Null arguments and handles that are not items get the base class's answer; this must come
    // before HandleElement, which reads the handle without a check.
    if (leaf == nullptr || rights == nullptr || !leaf->isItem)
        return COPCNameSpaceBase::GetLeafAccessRights(leaf, rights);
    IOPCLeafElement* element = HandleElement(leaf);
    return element != nullptr ? element->GetAccessRights(rights) : COPCNameSpaceBase::GetLeafAccessRights(leaf, rights);
}

HRESULT COPCNameSpace::GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt)
{
    if (leaf == nullptr || vt == nullptr || !leaf->isItem)
        return COPCNameSpaceBase::GetLeafDataType(leaf, device, vt);
    // The borrowed pointer is used only during this call, so no reference is taken for it.
    IOPCLeafElement* element = HandleElement(leaf);
    return element != nullptr ? element->GetDataType(device, vt) : COPCNameSpaceBase::GetLeafDataType(leaf, device, vt);
}

HRESULT COPCNameSpace::GetRoot(IOPCRootFolder** root)
{
    if (root == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *root = nullptr;
    // A missing root is not an error here: the result is S_OK with a null pointer, so callers must
    // test the pointer as well.
    return m_root ? m_root.CopyTo(root) : S_OK;
}

// Makes a node available by name for FindNamedNode and AttachProvider, and makes this namespace
// its owner. A null name counts as the empty name, and a name already taken gives E_FAIL before
// the node is touched.
HRESULT COPCNameSpace::RegisterNamedNode(LPCWSTR name, IUnknown* node)
{
    if (node == nullptr)
        return E_INVALIDARG;
    const std::u16string key = name == nullptr ? u"" : name;
    // The lock is held from the test for the name to the insertion; otherwise two threads could
    // both find the same name free.
    COPCAddressSpaceLock lock;
    if (m_namedNodes.count(key) != 0)
        return E_FAIL;
    zrl::ComPtr<IOPCNode> asNode = QueryInterfaceAs<IOPCNode>(node);
    if (!asNode)
        return E_NOINTERFACE;
    HRESULT hr = asNode->SetOwner(this);
    if (FAILED(hr))
        return hr;
    // Inserting can throw when memory runs out, and callers expect a result code instead.
    try {
        m_namedNodes.emplace(key, zrl::ComPtr<IUnknown>(node));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCNameSpace::FindNamedNode(LPCWSTR name, IUnknown** node)
{
    if (node == nullptr)
        return E_INVALIDARG;
    *node = nullptr;
    COPCAddressSpaceLock lock;
    const auto it = m_namedNodes.find(name == nullptr ? u"" : name);
    if (it == m_namedNodes.end())
        return E_FAIL;
    // The copy is made under the lock, so the caller has its own reference before the map can
    // change.
    return it->second.CopyTo(node);
}

// Gives a branch a registered node as its provider, so the node has to be registered first. An
// unknown name gives E_FAIL, and a node that is no branch element gives E_NOINTERFACE.
HRESULT COPCNameSpace::AttachProvider(IOPCBranchElement* branch, LPCWSTR name)
{
    if (branch == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IUnknown> node;
    HRESULT hr = FindNamedNode(name, &node);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCBranchElement> provider = QueryInterfaceAs<IOPCBranchElement>(node.Get());
    if (!provider)
        return E_NOINTERFACE;
    return branch->SetProvider(provider.Get());
}

HRESULT COPCNameSpace::GetBranchElementByItemID(LPCWSTR itemID, IOPCBranchElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    HRESULT hr = ParseBranchPathString(itemID == nullptr ? u"" : itemID, &count, &path);
    if (FAILED(hr))
        return hr;
    // The last handle of the path is the branch the ID names; this needs a successful parse to
    // deliver at least one handle.
    COPCBranchHandle* last = path[count - 1];
    hr = last->isBranch ? GetBranchRefElement(last->branchRef, element) : E_FAIL;
    // The path is released only after the element is fetched, because the branch reference is read
    // from one of its handles.
    ReleasePath(count, path);
    return hr;
}

// Walks an item ID through the namespace's own branches without making handles or references.
// S_FALSE does not mean that the item is missing, only that the general parser must decide. Both
// outputs may be null. After S_FALSE itemPath can hold part of a path, so it counts only with
// S_OK.
HRESULT COPCNameSpace::FindOwnLeafElement(std::u16string_view itemID, IOPCLeafElement** element,
                                          std::u16string* itemPath)
{
    if (itemID.empty() || itemID.size() > kMaxItemIDLength)
        return S_FALSE;
    // The lock is held for the whole walk because it uses plain pointers to branches and positions
    // inside their child collections.
    COPCAddressSpaceLock lock;
    auto* const root = dynamic_cast<COPCBranch*>(m_root.Get());
    auto* const self = static_cast<IOPCNameSpaceLoader*>(this);
    // The item path as BuildItemPath writes it along the references of the general walk: below
    // the root, each child's name in its parent's separator, prefix and suffix.
    const auto appendPath = [&](const COPCBranch* parent, const COPCBranch::ChildSyntax& syntax,
                                const COPCNode* child) {
        if (itemPath == nullptr)
            return true;
        // At the root the text is started afresh and the separator left out, so the path begins
        // with the first child's prefix and name.
        if (parent == root)
            itemPath->clear();
        else
            itemPath->append(syntax.separator);
        itemPath->append(syntax.prefix);
        // A child that does not give its name for this owner ends the walk, and the general parser
        // builds the path.
        if (!child->AppendNameIfOwnedBy(self, *itemPath))
            return false;
        itemPath->append(syntax.suffix);
        return true;
    };
    COPCBranch* branch = root;
    std::u16string_view remaining = itemID;
    // Each level as ParseItemPathString takes it: the rest as a leaf's name, else the next
    // branch's name and on.
    while (branch != nullptr && !remaining.empty()) {
        COPCBranch::ChildSyntax syntax;
        std::u16string_view part, rest;
        // A leaf name must use up the whole rest. Take "A.B" with no separator at the root, "."
        // below it and no "." among the name characters: the first try leaves ".B" over, so A is
        // taken as a branch, and B then matches as a leaf of A.
        if (SUCCEEDED(branch->GetChildSyntax(true, syntax)) && remaining.starts_with(syntax.separator) &&
            SplitPartView(remaining.substr(syntax.separator.size()), syntax.prefix, GetLeafFirstChars(),
                          GetLeafNameChars(), syntax.suffix, part, rest) == S_OK &&
            rest.empty()) {
            COPCBranch::LeafPosition position;
            if (SUCCEEDED(branch->FindLeafPosition(part, &position))) {
                // The path can be written only for a COPCTag. When just the element is wanted, any
                // kind of leaf will do.
                if (itemPath != nullptr) {
                    const auto* tag = dynamic_cast<const COPCTag*>(position->second.Get());
                    if (tag == nullptr || !appendPath(branch, syntax, tag))
                        return S_FALSE;
                }
                return element != nullptr ? position->second.CopyTo(element) : S_OK;
            }
            // A branch with a provider may have leaves that are not in its own collection, so a
            // miss here settles nothing.
            if (branch->GetProviderPointer())
                return S_FALSE;
        }
        // The branch try starts again from remaining and overwrites syntax, part and rest of the
        // leaf try.
        if (FAILED(branch->GetChildSyntax(false, syntax)) || !remaining.starts_with(syntax.separator) ||
            SplitPartView(remaining.substr(syntax.separator.size()), syntax.prefix, GetBranchFirstChars(),
                          GetBranchNameChars(), syntax.suffix, part, rest) != S_OK)
            return S_FALSE;
        COPCBranch::BranchPosition position;
        if (FAILED(branch->FindBranchPosition(part, &position)))
            return S_FALSE;
        auto* const child = dynamic_cast<COPCBranch*>(position->second.Get());
        if (child == nullptr || !appendPath(branch, syntax, child))
            return S_FALSE;
        branch = child;
        // remaining is a view into the caller's text and is not copied. An ID that ends on a
        // branch leaves it empty, which ends the loop with S_FALSE.
        remaining = rest;
    }
    return S_FALSE;
}

// For an item found by the direct walk the canonical ID is made from the path as the nodes spell
// it, and the property ID stays 0. Everything else, a null ID included, is left to the base class.
HRESULT COPCNameSpace::ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID)
{
    if (canonicalID == nullptr || propertyID == nullptr)
        return E_INVALIDARG;
    *canonicalID = nullptr;
    *propertyID = 0;
    try {
        std::u16string path;
        if (itemID != nullptr && FindOwnLeafElement(itemID, nullptr, &path) == S_OK)
            return OutText(CanonicalItemID(std::move(path)), canonicalID);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return COPCNameSpaceBase::ResolveItemID(itemID, canonicalID, propertyID);
}

// Tries the direct walk first and parses the ID into handles only when that does not find the
// leaf. The caller receives a reference on the element.
HRESULT COPCNameSpace::GetLeafElementByItemID(LPCWSTR itemID, IOPCLeafElement** element)
{
    if (element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    if (itemID != nullptr && FindOwnLeafElement(itemID, element, nullptr) == S_OK)
        return S_OK;
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    HRESULT hr = ParseItemPathString(itemID == nullptr ? u"" : itemID, &count, &path, &leaf);
    if (FAILED(hr))
        return hr;
    // The element is fetched before the handles are released, since the item reference is read
    // from the leaf handle. A leaf that is not an item gives E_FAIL, but leaf and path are
    // released all the same.
    hr = leaf->isItem ? GetItemRefElement(leaf->itemRef, element) : E_FAIL;
    ReleaseLeafHandle(leaf);
    ReleasePath(count, path);
    return hr;
}

HRESULT COPCNameSpace::SetIncrementalLoad(DWORD incremental)
{
    COPCAddressSpaceLock lock;
    m_incremental = incremental;
    return S_OK;
}

DWORD COPCNameSpace::GetIncrementalLoad() const
{
    COPCAddressSpaceLock lock;
    return m_incremental;
}

// LoadFrom calls this with an open data source. This version reads nothing, so a load that ends
// here returns E_NOTIMPL.
HRESULT COPCNameSpace::DBExchange(CDataSource&, DWORD, DWORD, DWORD)
{
    return E_NOTIMPL;
}

HRESULT COPCNameSpace::LoadFrom(LPCWSTR fileName, bool dataLink)
{
    // The owner is the configuration store, which knows how to open its sources.
    zrl::ComPtr<IUnknown> owner = m_owner;
    auto* store = dynamic_cast<COPCConfiguration*>(reinterpret_cast<IOPCConfiguration*>(owner.Get()));
    if (store == nullptr)
        return E_UNEXPECTED;
    // A null file name is passed to the store as an empty text.
    const std::u16string name = fileName == nullptr ? u"" : fileName;
    CDataSource dataSource;
    HRESULT hr =
        dataLink ? store->OpenDataLink(name.c_str(), dataSource) : store->OpenDatabase(name.c_str(), dataSource);
    if (FAILED(hr))
        return hr;
    // The flag is read through its locking getter before the exchange starts, so this call holds
    // no lock while data is loaded. The source is closed before the result is returned, whether
    // the exchange succeeded or not.
    hr = DBExchange(dataSource, 0, 0, GetIncrementalLoad());
    dataSource.Close();
    return hr;
}

HRESULT COPCNameSpace::LoadAddressSpace(LPCWSTR fileName)
{
    return LoadFrom(fileName, false);
}

// The name is opened as a data link here, while LoadAddressSpace opens it as a database; the rest
// of the load is the same.
HRESULT COPCNameSpace::LoadAddressSpaceFromDataLink(LPCWSTR fileName)
{
    return LoadFrom(fileName, true);
}
