// Private set-up interfaces of the DA enumerators: the item-ID browse enumerator, the group
// enumerator and the item-attributes enumerator. The server object and the groups create an
// enumerator, fill it through these interfaces and then query it for the client's interface.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"

struct IOPCDAComponent;
struct IOPCInternalServer;
struct IOPCInternalGroup;
struct IOPCInternalGroupItem;

// The item-ID browse enumerator (IEnumString over the address space). Every setter except
// SetHost restarts the walk and answers the restart's result.
struct IOPCEnumItemIDInit : IUnknown
{
    ZRL_IID(0x0697AAE1, 0x4D6D, 0x11D2, 0x89, 0xE2, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    // Every bit of a non-zero filter must be among an item's rights.
    virtual HRESULT SetAccessRightsFilter(DWORD rights) = 0;
    // Takes one reference; E_* from the namespace's organisation leaves everything unchanged.
    virtual HRESULT SetNameSpace(IOPCNameSpaceInternal* nameSpace) = 0;
    // OPC_BRANCH, OPC_LEAF or OPC_FLAT, else E_INVALIDARG; a flat namespace always browses leaves.
    virtual HRESULT SetBrowseFilterType(DWORD type) = 0;
    // VT_EMPTY: no filter.
    virtual HRESULT SetDataTypeFilter(VARTYPE vt) = 0;
    // Copied; null is taken as empty.
    virtual HRESULT SetFilterCriteria(LPCWSTR criteria) = 0;
    // Lent for the call: the enumerator walks from a copy of its own (taken once the namespace
    // is set), so the creator may give its reference back at any time.
    virtual HRESULT SetPosition(COPCBranchHandle* position) = 0;
    virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Reset() = 0;
    // Kept without a reference.
    virtual HRESULT SetHost(IOPCDAComponent* component) = 0;

protected:
    ~IOPCEnumItemIDInit() = default;
};

// The group enumerator (IEnumUnknown and IEnumString over one snapshot of a server's groups).
struct IOPCEnumGroupInit : IUnknown
{
    ZRL_IID(0xC25C16E1, 0x4F30, 0x11D2, 0x89, 0xE4, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    // Null accepted; the enumerator holds one reference.
    virtual HRESULT SetServer(IOPCInternalServer* server) = 0;
    // Replaces the snapshot (groups named "$$..." are left out); the caller keeps its array.
    virtual HRESULT SetGroups(LONG count, IOPCInternalGroup** groups) = 0;
    virtual HRESULT SetPosition(LONG position) = 0;
    // OPCENUMSCOPE 1 to 6, else E_INVALIDARG with the scope unchanged.
    virtual HRESULT SetScope(DWORD scope) = 0;

protected:
    ~IOPCEnumGroupInit() = default;
};

// The item-attributes enumerator (IEnumOPCItemAttributes over one snapshot of a group's items).
struct IOPCEnumItemAttributesInit : IUnknown
{
    ZRL_IID(0xBCCE6541, 0x4E42, 0x11D2, 0x89, 0xE4, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    // Replaces the snapshot and goes back to the start; the caller keeps its array.
    virtual HRESULT SetItems(LONG count, IOPCInternalGroupItem** items) = 0;
    virtual HRESULT SetPosition(LONG position) = 0;
    // The enumerator holds one reference (used to make clones).
    virtual HRESULT SetGroup(IOPCInternalGroup* group) = 0;
    // Kept without a reference.
    virtual HRESULT SetHost(IOPCDAComponent* component) = 0;

protected:
    ~IOPCEnumItemAttributesInit() = default;
};

inline constexpr IID IID_IOPCEnumItemIDInit = IOPCEnumItemIDInit::kIID;
inline constexpr IID IID_IOPCEnumGroupInit = IOPCEnumGroupInit::kIID;
inline constexpr IID IID_IOPCEnumItemAttributesInit = IOPCEnumItemAttributesInit::kIID;

// Counter indexes of the enumerators in the DA component's call statistics.
inline constexpr DWORD kStatEnumItemIDNext = 42;
inline constexpr DWORD kStatEnumItemIDSkip = 43;
inline constexpr DWORD kStatEnumItemIDReset = 44;
inline constexpr DWORD kStatEnumItemIDClone = 45;
inline constexpr DWORD kStatEnumItemAttributesNext = 108;
inline constexpr DWORD kStatEnumItemAttributesSkip = 109;
inline constexpr DWORD kStatEnumItemAttributesReset = 110;
inline constexpr DWORD kStatEnumItemAttributesClone = 111;
