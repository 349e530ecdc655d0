/*
 * Stores component categories, and the classes that belong to them, as keys under
 * HKEY_CLASSES_ROOT. A category is a key below Component Categories with one description value per
 * locale; a class names its categories as subkeys of its own CLSID key, in separate lists for
 * implemented and required ones. The methods share no state in memory: they build their paths
 * afresh, close the keys they open and turn Win32 codes into HRESULTs.
 */
#include "platform/com/catregister.h"

#include "platform/com/guid.h"
#include "platform/registry/registry.h"

#include <cstdio>
#include <new>
#include <string>

namespace zrl {

namespace {

constexpr const char16_t* kImplemented = u"Implemented Categories";
constexpr const char16_t* kRequired = u"Required Categories";

HRESULT FromWin32(LONG r) noexcept
{
    return HRESULT_FROM_WIN32(static_cast<std::uint32_t>(r));
}

// Keeps a std::bad_alloc from string building inside the noexcept methods. Another kind of
// exception would end the process, as Guarded is noexcept itself.
template <class F>
HRESULT Guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

LONG CreateKey(const std::u16string& path, HKEY& key)
{
    return RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                           nullptr, &key, nullptr);
}

// Makes one subkey per category and writes no value: the key's presence is the record. An existing
// key is just opened, so repeating a registration succeeds. A failure stops the loop and leaves
// the keys made before it.
HRESULT RegisterClassCategories(REFCLSID clsid, ULONG count, const CATID* catids, const char16_t* kind)
{
    if (count != 0 && catids == nullptr)
        return E_POINTER;
    const std::u16string base = u"CLSID\\" + GuidToWString(clsid) + u"\\" + kind + u"\\";
    for (ULONG i = 0; i < count; ++i) {
        HKEY key = nullptr;
        if (const LONG r = CreateKey(base + GuidToWString(catids[i]), key); r != ERROR_SUCCESS)
            return FromWin32(r);
        RegCloseKey(key);
    }
    return S_OK;
}

// Deletes the given categories from the class's list, then the list key once it is empty. With two
// categories listed, removing one leaves subkeys at 1 and the list stays; removing the other
// brings it to 0 and the list goes.
HRESULT UnregisterClassCategories(REFCLSID clsid, ULONG count, const CATID* catids, const char16_t* kind)
{
    if (count != 0 && catids == nullptr)
        return E_POINTER;
    const std::u16string listPath = u"CLSID\\" + GuidToWString(clsid) + u"\\" + kind;
    HKEY list = nullptr;
    LONG r = RegOpenKeyExW(HKEY_CLASSES_ROOT, listPath.c_str(), 0, KEY_READ | KEY_WRITE, &list);
    // No list means nothing to remove, so unregistering twice succeeds.
    if (r == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    HRESULT hr = S_OK;
    // A category missing from the list is skipped; another error ends the loop but still reaches
    // RegCloseKey below.
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        r = RegDeleteTreeW(list, GuidToWString(catids[i]).c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            hr = FromWin32(r);
    }
    // Start at 1 so that counts left unset do not look like an empty list.
    DWORD subkeys = 1, values = 1;
    const LONG info = RegQueryInfoKeyW(list, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr);
    RegCloseKey(list);
    if (SUCCEEDED(hr) && info == ERROR_SUCCESS && subkeys == 0 && values == 0) {
        r = RegDeleteKeyW(HKEY_CLASSES_ROOT, listPath.c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            hr = FromWin32(r);
    }
    return hr;
}

} // namespace

HRESULT ComponentCategoriesManager::RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) noexcept
{
    if (cCategories != 0 && rgCategoryInfo == nullptr)
        return E_POINTER;
    return Guarded([&]() -> HRESULT {
        for (ULONG i = 0; i < cCategories; ++i) {
            const CATEGORYINFO& info = rgCategoryInfo[i];
            // The description array may lack its NUL: never read past it.
            constexpr std::size_t kMax = sizeof info.szDescription / sizeof info.szDescription[0];
            std::size_t length = 0;
            while (length < kMax && info.szDescription[length] != u'\0')
                ++length;
            // With no NUL found, the last character is dropped, as if a terminator stood there.
            if (length == kMax)
                length = kMax - 1;
            const std::u16string description(info.szDescription, length);

            char locale[16];
            // The locale id in bare hex names the value: 1033 gives 409. Descriptions for other
            // locales are separate values of the same key and stay.
            std::snprintf(locale, sizeof locale, "%x", static_cast<unsigned>(info.lcid));
            const std::u16string valueName(locale, locale + std::char_traits<char>::length(locale));

            HKEY key = nullptr;
            if (const LONG r = CreateKey(u"Component Categories\\" + GuidToWString(info.catid), key);
                r != ERROR_SUCCESS)
                return FromWin32(r);
            // The size is in bytes and includes the NUL: three characters give 8.
            const LONG r =
                RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                               static_cast<DWORD>((description.size() + 1) * sizeof(char16_t)));
            // Closed before the result is tested, so a failed write does not leak the handle.
            RegCloseKey(key);
            if (r != ERROR_SUCCESS)
                return FromWin32(r);
        }
        return S_OK;
    });
}

HRESULT ComponentCategoriesManager::UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) noexcept
{
    if (cCategories != 0 && rgcatid == nullptr)
        return E_POINTER;
    return Guarded([&]() -> HRESULT {
        for (ULONG i = 0; i < cCategories; ++i) {
            const std::u16string path = u"Component Categories\\" + GuidToWString(rgcatid[i]);
            // Takes the category's descriptions in all locales with it; the class lists under
            // CLSID are not touched.
            const LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
            if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                return FromWin32(r);
        }
        return S_OK;
    });
}

// This method and the three after it differ only in the helper and list name they pass on; the
// helper checks rgcatid for null.
HRESULT ComponentCategoriesManager::RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                                CATID rgcatid[]) noexcept
{
    return Guarded([&] { return RegisterClassCategories(rclsid, cCategories, rgcatid, kImplemented); });
}

HRESULT ComponentCategoriesManager::UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                                  CATID rgcatid[]) noexcept
{
    return Guarded([&] { return UnregisterClassCategories(rclsid, cCategories, rgcatid, kImplemented); });
}

HRESULT ComponentCategoriesManager::RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                               CATID rgcatid[]) noexcept
{
    return Guarded([&] { return RegisterClassCategories(rclsid, cCategories, rgcatid, kRequired); });
}

HRESULT ComponentCategoriesManager::UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                                 CATID rgcatid[]) noexcept
{
    return Guarded([&] { return UnregisterClassCategories(rclsid, cCategories, rgcatid, kRequired); });
}

// Creating the object may throw std::bad_alloc, which must not leave a noexcept function.
HRESULT CreateComponentCategoriesManager(IUnknown* outer, REFIID riid, void** ppv) noexcept
{
    try {
        return CreateComInstance<ComponentCategoriesManager>(outer, riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace zrl
