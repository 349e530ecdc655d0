// Element cleanups of the OPC structures, for zrl::TaskMemArray (platform/com/taskmem.h): each
// frees the structure's nested task memory (strings, blobs, VARIANTs, nested arrays) and leaves
// the structure zero-filled. Structures without nested task memory have an empty cleanup.
#pragma once

#include "platform/com/taskmem.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_da.h"

namespace zrl {

namespace detail {
// Takes the pointer by reference so that the structure's own field becomes null. A second cleanup
// then passes null to CoTaskMemFree, which ignores it, instead of freeing the block twice.
template <class T>
void FreeTaskMem(T*& block) noexcept
{
    CoTaskMemFree(block);
    block = nullptr;
}
} // namespace detail

// The types are listed by name, so each entry states that the structure owns nothing. One that
// gains an owning pointer has to leave this list and get its own specialization, or that memory
// leaks.
template <class T>
requires std::is_same_v<T, OPCITEMHEADER1> || std::is_same_v<T, OPCITEMHEADER2> ||
    std::is_same_v<T, OPCITEMHEADERWRITE> || std::is_same_v<T, OPCGROUPHEADER> || std::is_same_v<T, OPCGROUPHEADERWRITE>
struct TaskMemCleanup<T>
{
    static void Free(T&) noexcept {}
};

template <>
struct TaskMemCleanup<OPCITEMSTATE>
{
    // The VARIANT may own a string, an array or an interface reference. VariantClear releases
    // whichever its type tag names, which a plain CoTaskMemFree could not do.
    static void Free(OPCITEMSTATE& state) noexcept { VariantClear(&state.vDataValue); }
};

template <>
struct TaskMemCleanup<OPCITEMVQT>
{
    static void Free(OPCITEMVQT& value) noexcept { VariantClear(&value.vDataValue); }
};

template <>
struct TaskMemCleanup<OPCSERVERSTATUS>
{
    static void Free(OPCSERVERSTATUS& status) noexcept { detail::FreeTaskMem(status.szVendorInfo); }
};

template <>
struct TaskMemCleanup<OPCEVENTSERVERSTATUS>
{
    static void Free(OPCEVENTSERVERSTATUS& status) noexcept { detail::FreeTaskMem(status.szVendorInfo); }
};

template <>
struct TaskMemCleanup<OPCITEMDEF>
{
    static void Free(OPCITEMDEF& def) noexcept
    {
        detail::FreeTaskMem(def.szAccessPath);
        detail::FreeTaskMem(def.szItemID);
        detail::FreeTaskMem(def.pBlob);
        // Pointer and size describe one block; an old size beside a null pointer would promise
        // bytes that are gone.
        def.dwBlobSize = 0;
    }
};

template <>
struct TaskMemCleanup<OPCITEMATTRIBUTES>
{
    static void Free(OPCITEMATTRIBUTES& attributes) noexcept
    {
        detail::FreeTaskMem(attributes.szAccessPath);
        detail::FreeTaskMem(attributes.szItemID);
        detail::FreeTaskMem(attributes.pBlob);
        attributes.dwBlobSize = 0;
        VariantClear(&attributes.vEUInfo);
    }
};

template <>
struct TaskMemCleanup<OPCITEMRESULT>
{
    // Frees the blob alone. The server handle beside it is a plain number, so cleaning the result
    // does not remove the item from its group.
    static void Free(OPCITEMRESULT& result) noexcept
    {
        detail::FreeTaskMem(result.pBlob);
        result.dwBlobSize = 0;
    }
};

template <>
struct TaskMemCleanup<OPCITEMPROPERTY>
{
    static void Free(OPCITEMPROPERTY& property) noexcept
    {
        detail::FreeTaskMem(property.szItemID);
        detail::FreeTaskMem(property.szDescription);
        VariantClear(&property.vValue);
    }
};

template <>
struct TaskMemCleanup<OPCITEMPROPERTIES>
{
    static void Free(OPCITEMPROPERTIES& properties) noexcept
    {
        // The count is needed to reach the nested memory of the properties, so it is set to zero
        // after the array is freed.
        FreeTaskMemArray(properties.pItemProperties, properties.dwNumProperties);
        properties.dwNumProperties = 0;
    }
};

template <>
struct TaskMemCleanup<OPCBROWSEELEMENT>
{
    static void Free(OPCBROWSEELEMENT& element) noexcept
    {
        detail::FreeTaskMem(element.szName);
        detail::FreeTaskMem(element.szItemID);
        // ItemProperties is embedded in the element, not pointed to, so its contents are cleaned
        // in place. The specialization used here has to be declared above this one.
        TaskMemCleanup<OPCITEMPROPERTIES>::Free(element.ItemProperties);
    }
};

template <>
struct TaskMemCleanup<ONEVENTSTRUCT>
{
    static void Free(ONEVENTSTRUCT& event) noexcept
    {
        detail::FreeTaskMem(event.szSource);
        detail::FreeTaskMem(event.szMessage);
        detail::FreeTaskMem(event.szConditionName);
        detail::FreeTaskMem(event.szSubconditionName);
        detail::FreeTaskMem(event.szActorID);
        FreeTaskMemArray(event.pEventAttributes, event.dwNumEventAttrs);
        event.dwNumEventAttrs = 0;
    }
};

template <>
struct TaskMemCleanup<OPCCONDITIONSTATE>
{
    static void Free(OPCCONDITIONSTATE& state) noexcept
    {
        detail::FreeTaskMem(state.szActiveSubCondition);
        detail::FreeTaskMem(state.szASCDefinition);
        detail::FreeTaskMem(state.szASCDescription);
        detail::FreeTaskMem(state.szAcknowledgerID);
        detail::FreeTaskMem(state.szComment);
        // Three string arrays share dwNumSCs. Zeroing it before the third is freed would lose the
        // strings of the remaining ones.
        FreeTaskMemArray(state.pszSCNames, state.dwNumSCs);
        FreeTaskMemArray(state.pszSCDefinitions, state.dwNumSCs);
        FreeTaskMemArray(state.pszSCDescriptions, state.dwNumSCs);
        // The severities are plain numbers without nested memory, so freeing the block is enough;
        // the same holds for pErrors below.
        detail::FreeTaskMem(state.pdwSCSeverities);
        state.dwNumSCs = 0;
        FreeTaskMemArray(state.pEventAttributes, state.dwNumEventAttrs);
        detail::FreeTaskMem(state.pErrors);
        state.dwNumEventAttrs = 0;
    }
};

} // namespace zrl
