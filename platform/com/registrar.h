// The registrar: applies and removes registry scripts in the class library's text form.
//
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {C628E37B-5FF0-4B45-94B0-611D760100AC} = s 'OPCServerDA'
//             {
//                 val AppID = s '%APPID%'
//                 LocalServer32 = s '%MODULE%'
//             }
//         }
//     }
//
// Roots: HKCR, HKCU, HKLM, HKU or their HKEY_ names. A key is a name (quoted with '...' when it
// holds blanks; '' is a quote), optionally "= <type> <data>" for its default value and a braced
// body of subkeys and "val <name> = <type> <data>" values. Types: s text, d number (decimal or
// 0x hex), b hex bytes, m texts separated by \0. Tokens are separated by white space.
// Key flags: NoRemove (unregistering keeps the key but still handles what the script names
// below it), ForceRemove (registering first deletes the key's tree; unregistering deletes the
// tree), Delete (registering deletes the key; unregistering leaves it).
// Unregistering deletes the values the script names and each key it names, once no subkeys are
// left in it; a key that does not exist is skipped.
// %NAME% is replaced inside names and data by the caller's replacements (names compare without
// regard to case; %% is one %). A replacement is taken literally, never parsed, so a path that
// holds a quote or a brace is safe.
// The whole script is parsed before the registry is touched: a script with an error changes
// nothing and answers DISP_E_EXCEPTION, with the line and the reason in LastErrorText.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CRegistrar
{
public:
    // Adds or replaces the text for %key%.
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item);

    // Registers (bRegister true) or unregisters the script text.
    HRESULT ResourceRegisterSz(LPCOLESTR script, bool bRegister = true);
    HRESULT ResourceUnregisterSz(LPCOLESTR script) { return ResourceRegisterSz(script, false); }
    HRESULT StringRegister(LPCOLESTR script) { return ResourceRegisterSz(script, true); }
    HRESULT StringUnregister(LPCOLESTR script) { return ResourceRegisterSz(script, false); }
    // The same for a UTF-8 script.
    HRESULT ResourceRegisterSz(std::string_view script, bool bRegister = true);
    HRESULT ResourceUnregisterSz(std::string_view script) { return ResourceRegisterSz(script, false); }

    // Why the last call failed ("line 4: expected '{'", or the registry's explanation).
    const std::string& LastErrorText() const noexcept { return m_lastError; }

private:
    HRESULT Apply(std::u16string_view script, bool bRegister);

    std::vector<std::pair<std::u16string, std::u16string>> m_replacements;
    std::string m_lastError;
};
