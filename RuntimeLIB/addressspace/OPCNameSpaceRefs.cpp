/*
 * Keeps cursors over a branch's child branches and leaves in a handle table and hands them out as
 * numeric keys. A cursor starts on a position in the branch's own multimap. When that collection
 * is exhausted, Settle switches it to provider mode, and from then on the owner's loader does the
 * stepping, copying and element lookup. Copying and stepping leave the source cursor alone and
 * register a new object, which stays in the table until DestroyNodeRef removes its key. A cursor
 * in provider mode also owns a provider reference, which its destructor gives back.
 */
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"

#include "RuntimeLIB/addressspace/OPCHandles.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"

#include <atomic>

namespace {

COPCHandleTable<COPCNodeRefObject>& Table()
{
    // Built on the first call, so static constructors elsewhere cannot reach it unbuilt; C++11
    // makes this initialisation thread-safe.
    static COPCHandleTable<COPCNodeRefObject> table;
    return table;
}

HRESULT Register(std::unique_ptr<COPCNodeRefObject> object, OPCNODEREF* ref)
{
    const OPCNODEREF key = Table().Insert(std::move(object));
    // Key 0 means the insert failed. The same value stands for "no reference" throughout, so it
    // must not become a valid key.
    if (key == 0)
        return CountOutOfMemory(E_OUTOFMEMORY);
    *ref = key;
    return S_OK;
}

// At the end of the own collection: into the provider's first child.
HRESULT Settle(COPCNodeRefObject& object)
{
    if (!object.AtEnd())
        return S_OK;
    if (!object.provider)
        return OPC_E_NS_NOMOREELEMENTS;
    OPCNODEREF providerRef = 0;
    const HRESULT hr = object.isLeaf ? object.provider->FirstLeaf(object.parentRef, &providerRef)
                                     : object.provider->FirstBranch(object.parentRef, &providerRef);
    if (FAILED(hr))
        return hr;
    // The mode is set only once the provider has answered. After a failure the destructor
    // therefore does not try to release a provider reference that was never obtained.
    object.providerMode = TRUE;
    object.providerRef = providerRef;
    return S_OK;
}

} // namespace

// The cast picks one of the several IUnknown bases of COPCBranch for the counted hold; the raw
// branch pointer relies on that hold. The provider is read here once, so a later SetProvider on
// the branch does not reach this object, while a clone reads it afresh.
COPCNodeRefObject::COPCNodeRefObject(IOPCNameSpaceLoader* ownerLoader, COPCBranch* branchObject, OPCNODEREF parent,
                                     bool leaf)
    : owner(ownerLoader), branchHold(static_cast<IOPCNodeObject*>(branchObject)), branch(branchObject),
      parentRef(parent), provider(branchObject->GetProviderPointer()), isLeaf(leaf)
{}

COPCNodeRefObject::~COPCNodeRefObject()
{
    // The loader, not the provider element, takes provider references back, and branch and item
    // references go to different calls.
    if (providerMode && owner != nullptr) {
        if (isLeaf)
            owner->ReleaseItemRef(providerRef);
        else
            owner->ReleaseBranchRef(providerRef);
    }
}

COPCNodeRef::COPCNodeRef(IOPCNameSpaceLoader* ownerLoader, COPCBranch* branchObject, OPCNODEREF parent,
                         COPCBranch::BranchPosition pos)
    : COPCNodeRefObject(ownerLoader, branchObject, parent, false), position(pos)
{}

COPCNodeRef::~COPCNodeRef() = default;

void COPCNodeRef::Advance()
{
    branch->NextVisibleBranch(position);
}

bool COPCNodeRef::AtEnd() const
{
    COPCAddressSpaceLock lock;
    return position == branch->GetChildrenEnd();
}

std::unique_ptr<COPCNodeRefObject> COPCNodeRef::CloneOwnPosition() const
{
    // Copies only the own position, not providerMode or providerRef, so callers must deal with
    // provider mode first. A failed allocation gives null.
    return std::unique_ptr<COPCNodeRefObject>(new (std::nothrow) COPCNodeRef(owner, branch, parentRef, position));
}

COPCNodeRef2::COPCNodeRef2(IOPCNameSpaceLoader* ownerLoader, COPCBranch* branchObject, OPCNODEREF parent,
                           COPCBranch::LeafPosition pos)
    : COPCNodeRefObject(ownerLoader, branchObject, parent, true), position(pos)
{}

COPCNodeRef2::~COPCNodeRef2() = default;

void COPCNodeRef2::Advance()
{
    branch->NextVisibleLeaf(position);
}

bool COPCNodeRef2::AtEnd() const
{
    COPCAddressSpaceLock lock;
    return position == branch->GetChildrenEnd2();
}

std::unique_ptr<COPCNodeRefObject> COPCNodeRef2::CloneOwnPosition() const
{
    return std::unique_ptr<COPCNodeRefObject>(new (std::nothrow) COPCNodeRef2(owner, branch, parentRef, position));
}

HRESULT SettleAndRegisterNodeRef(std::unique_ptr<COPCNodeRefObject> object, OPCNODEREF* ref)
{
    *ref = 0;
    // Testing for the end and entering the provider happen under one hold, so no child can be
    // attached in between. A nested hold by NextNodeRef is fine.
    COPCAddressSpaceLock lock;
    const HRESULT hr = Settle(*object);
    if (FAILED(hr))
        return hr;
    return Register(std::move(object), ref);
}

HRESULT RegisterProviderNodeRef(IOPCNameSpaceLoader* owner, COPCBranch* branch, OPCNODEREF parentRef, bool leaf,
                                OPCNODEREF providerRef, OPCNODEREF* ref)
{
    *ref = 0;
    std::unique_ptr<COPCNodeRefObject> object;
    // The own position is parked at the end, because a provider cursor has already passed all own
    // children.
    if (leaf)
        object.reset(new (std::nothrow) COPCNodeRef2(owner, branch, parentRef, branch->GetChildrenEnd2()));
    else
        object.reset(new (std::nothrow) COPCNodeRef(owner, branch, parentRef, branch->GetChildrenEnd()));
    // No object exists yet whose destructor could release providerRef, so it is released by hand.
    // Once the two fields below are set, the object owns it.
    if (!object) {
        if (owner != nullptr)
            leaf ? owner->ReleaseItemRef(providerRef) : owner->ReleaseBranchRef(providerRef);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    object->providerMode = TRUE;
    object->providerRef = providerRef;
    // Registered without settling: with the position at the end, Settle would fetch the provider's
    // first child again and overwrite providerRef.
    return Register(std::move(object), ref);
}

COPCNodeRefObject* FindNodeRef(OPCNODEREF ref)
{
    // The pointer is borrowed from the table and is valid only until DestroyNodeRef is called for
    // the same key.
    return ref == 0 ? nullptr : Table().Find(ref);
}

void DestroyNodeRef(OPCNODEREF ref)
{
    if (ref != 0)
        Table().Remove(ref); // destroyed here, outside the table's lock
}

OPCNODEREF GetNodeRefParent(OPCNODEREF ref)
{
    const COPCNodeRefObject* object = FindNodeRef(ref);
    return object == nullptr ? 0 : object->parentRef;
}

HRESULT CopyNodeRef(OPCNODEREF ref, OPCNODEREF* copy)
{
    if (copy == nullptr)
        return E_INVALIDARG;
    *copy = 0;
    // Copying "no reference" succeeds and gives 0, whereas a nonzero key that is not in the table
    // is E_INVALIDARG.
    if (ref == 0)
        return S_OK;
    COPCNodeRefObject* object = FindNodeRef(ref);
    if (object == nullptr)
        return E_INVALIDARG;
    if (object->providerMode) {
        // The copy needs a provider reference of its own, since each object releases the one it
        // holds.
        OPCNODEREF providerCopy = 0;
        const HRESULT hr = object->isLeaf ? object->owner->CopyItemRef(object->providerRef, &providerCopy)
                                          : object->owner->CopyBranchRef(object->providerRef, &providerCopy);
        if (FAILED(hr))
            return hr;
        return RegisterProviderNodeRef(object->owner, object->branch, object->parentRef, object->isLeaf, providerCopy,
                                       copy);
    }
    std::unique_ptr<COPCNodeRefObject> clone = object->CloneOwnPosition();
    if (!clone || !zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    return SettleAndRegisterNodeRef(std::move(clone), copy);
}

HRESULT NextNodeRef(OPCNODEREF ref, OPCNODEREF* next)
{
    if (next == nullptr)
        return E_INVALIDARG;
    *next = 0;
    COPCNodeRefObject* object = FindNodeRef(ref);
    if (object == nullptr)
        return E_INVALIDARG;
    if (object->providerMode) {
        OPCNODEREF providerNext = 0;
        const HRESULT hr = object->isLeaf ? object->owner->GetNextSiblingItemRef(object->providerRef, &providerNext)
                                          : object->owner->GetNextSiblingBranchRef(object->providerRef, &providerNext);
        if (FAILED(hr))
            return hr;
        return RegisterProviderNodeRef(object->owner, object->branch, object->parentRef, object->isLeaf, providerNext,
                                       next);
    }
    std::unique_ptr<COPCNodeRefObject> moved = object->CloneOwnPosition();
    if (!moved || !zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    COPCAddressSpaceLock lock;
    // With own branches A and B and a provider whose first branch is P, stepping from A gives B.
    // Stepping from B reaches the end, so Settle returns a cursor on P in provider mode, and the
    // next step goes through the loader.
    moved->Advance();
    return SettleAndRegisterNodeRef(std::move(moved), next);
}

HRESULT GetNodeRefBranchElement(OPCNODEREF ref, IOPCBranchElement** element)
{
    *element = nullptr;
    COPCNodeRefObject* object = FindNodeRef(ref);
    if (object == nullptr || object->isLeaf)
        return E_INVALIDARG;
    // Must come before the position test: in provider mode the own position is at the end and
    // would answer E_FAIL.
    if (object->providerMode)
        return object->owner->GetBranchRefElement(object->providerRef, element);
    COPCAddressSpaceLock lock;
    // The isLeaf test above makes this cast valid, because COPCNodeRef passes false to the base
    // and COPCNodeRef2 passes true.
    auto& position = static_cast<COPCNodeRef*>(object)->position;
    if (position == object->branch->GetChildrenEnd())
        return E_FAIL;
    return position->second.CopyTo(element);
}

HRESULT GetNodeRefLeafElement(OPCNODEREF ref, IOPCLeafElement** element)
{
    *element = nullptr;
    COPCNodeRefObject* object = FindNodeRef(ref);
    if (object == nullptr || !object->isLeaf)
        return E_INVALIDARG;
    if (object->providerMode)
        return object->owner->GetItemRefElement(object->providerRef, element);
    COPCAddressSpaceLock lock;
    auto& position = static_cast<COPCNodeRef2*>(object)->position;
    if (position == object->branch->GetChildrenEnd2())
        return E_FAIL;
    return position->second.CopyTo(element);
}
