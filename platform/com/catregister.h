// The standard component-categories manager, registering categories as the system does:
//   HKCR\Component Categories\{catid}                      value "409" (the locale id in hex) = description
//   HKCR\CLSID\{clsid}\Implemented Categories\{catid}      (empty key)
//   HKCR\CLSID\{clsid}\Required Categories\{catid}         (empty key)
// Removing a class's last implemented (required) category also removes the then empty
// "Implemented Categories" ("Required Categories") key.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/object.h"

inline constexpr CLSID CLSID_StdComponentCategoriesMgr{
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace zrl {

class ComponentCategoriesManager : public ComObjectRoot, public ICatRegister
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ComponentCategoriesManager)
    ZRL_INTERFACE_ENTRY(ICatRegister)
    ZRL_END_INTERFACE_MAP()

    // Stops at the first failure, answering it (HRESULT_FROM_WIN32 of the registry error).
    HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) noexcept override;
    // Removes each category key with everything below it; a missing one is no failure.
    HRESULT UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) noexcept override;
    HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) noexcept override;
    HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) noexcept override;
    HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) noexcept override;
    HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) noexcept override;
};

// Creator of CLSID_StdComponentCategoriesMgr objects (the shape of IClassFactory::CreateInstance).
HRESULT CreateComponentCategoriesManager(IUnknown* outer, REFIID riid, void** ppv) noexcept;

} // namespace zrl
