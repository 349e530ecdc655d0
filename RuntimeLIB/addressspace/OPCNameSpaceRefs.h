// Branch and item references: cursors over a branch's child collections that continue into
// the branch's provider after its own children. A reference is a 32-bit key of a process-wide
// handle table; it belongs to whoever received it and is used by one caller at a time.
#pragma once

#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCInstanceCount.h"

#include <memory>

class COPCNodeRefObject
{
public:
    COPCNodeRefObject(IOPCNameSpaceLoader* owner, COPCBranch* branch, OPCNODEREF parentRef, bool leaf);
    virtual ~COPCNodeRefObject();
    COPCNodeRefObject(const COPCNodeRefObject&) = delete;
    COPCNodeRefObject& operator=(const COPCNodeRefObject&) = delete;

    // Moves to the next visible child of the own collection; under the address-space lock.
    virtual void Advance() = 0;
    virtual bool AtEnd() const = 0;
    virtual std::unique_ptr<COPCNodeRefObject> CloneOwnPosition() const = 0;

    IOPCNameSpaceLoader* owner;
    zrl::ComPtr<IOPCNodeObject> branchHold; // keeps the branch (and so its collections) alive
    COPCBranch* branch;
    OPCNODEREF parentRef;
    zrl::ComPtr<IOPCBranchElement> provider;
    BOOL providerMode = FALSE;
    OPCNODEREF providerRef = 0;
    const bool isLeaf;
};

class COPCNodeRef final : public COPCNodeRefObject
{
public:
    COPCNodeRef(IOPCNameSpaceLoader* owner, COPCBranch* branch, OPCNODEREF parentRef, COPCBranch::BranchPosition pos);
    ~COPCNodeRef() override;
    void Advance() override;
    bool AtEnd() const override;
    std::unique_ptr<COPCNodeRefObject> CloneOwnPosition() const override;

    COPCBranch::BranchPosition position;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountNodeRef>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountNodeRef>::Total(); }

private:
    COPCInstanceCount<kCountNodeRef> m_instanceCount;
};

class COPCNodeRef2 final : public COPCNodeRefObject
{
public:
    COPCNodeRef2(IOPCNameSpaceLoader* owner, COPCBranch* branch, OPCNODEREF parentRef, COPCBranch::LeafPosition pos);
    ~COPCNodeRef2() override;
    void Advance() override;
    bool AtEnd() const override;
    std::unique_ptr<COPCNodeRefObject> CloneOwnPosition() const override;

    COPCBranch::LeafPosition position;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountNodeRef2>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountNodeRef2>::Total(); }

private:
    COPCInstanceCount<kCountNodeRef2> m_instanceCount;
};

// Settles a new reference (at the end of its own collection it moves into the provider's
// first child) and enters it into the table. On failure the object is destroyed and nothing
// is handed out: OPC_E_NS_NOMOREELEMENTS at the end without a provider.
HRESULT SettleAndRegisterNodeRef(std::unique_ptr<COPCNodeRefObject> object, OPCNODEREF* ref);
// Enters a reference that already points into the provider.
HRESULT RegisterProviderNodeRef(IOPCNameSpaceLoader* owner, COPCBranch* branch, OPCNODEREF parentRef, bool leaf,
                                OPCNODEREF providerRef, OPCNODEREF* ref);
COPCNodeRefObject* FindNodeRef(OPCNODEREF ref);
void DestroyNodeRef(OPCNODEREF ref);
// A new reference at the same place (0 for 0).
HRESULT CopyNodeRef(OPCNODEREF ref, OPCNODEREF* copy);
// A new reference at the next visible place after ref; ref itself does not move.
HRESULT NextNodeRef(OPCNODEREF ref, OPCNODEREF* next);
// The element a reference stands on, with a reference.
HRESULT GetNodeRefBranchElement(OPCNODEREF ref, IOPCBranchElement** element);
HRESULT GetNodeRefLeafElement(OPCNODEREF ref, IOPCLeafElement** element);
// The parent reference a reference was made with.
OPCNODEREF GetNodeRefParent(OPCNODEREF ref);
