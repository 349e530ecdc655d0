/*
 * Converts between UTF-8, UTF-16 and strings owned by the COM task allocator. DecodeUtf8 is the
 * shared core: AnsiToWString and FindNextSwitch step through their text by the byte count it
 * reports, which is at least one, so their loops end even on broken input. The helpers that return
 * an HRESULT count a failed allocation, while those that build a std::u16string can throw.
 */
#include "RuntimeLIB/framework/OPCStrings.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/alloc.h"

#include <cstring>
#include <limits>

namespace {

// Lies above U+10FFFF, the last code point, so no decoded character can equal it.
constexpr char32_t kInvalidCodePoint = 0xFFFFFFFFu;

// Decodes the code point at text[pos]; `length` receives the bytes taken. An invalid sequence
// gives kInvalidCodePoint and takes its longest valid-looking start (at least one byte).
char32_t DecodeUtf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned b0 = byte(pos);
    length = 1;
    if (b0 < 0x80)
        return b0;

    std::size_t need = 0;
    // low and high bound the second byte only. Narrowing them for some lead bytes keeps out
    // overlong forms, surrogates and values above U+10FFFF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return kInvalidCodePoint;
    }

    // E2 82 AC runs through 0x02 and 0x82 to 0x20AC. With the third byte missing, length stays at
    // 2 and the caller resumes after the valid start.
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= text.size())
            return kInvalidCodePoint;
        const unsigned b = byte(pos + k);
        const unsigned lo = k == 1 ? low : 0x80;
        const unsigned hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return kInvalidCodePoint;
        cp = (cp << 6) | (b & 0x3F);
        length = k + 1;
    }
    return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        // U+1F600 becomes 0xF600 here; its upper bits give 0xD83D and its lower ten 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

} // namespace

// ---- Task-allocator strings ---------------------------------------------------------------

HRESULT WStringToCoTaskMem(std::u16string_view text, LPWSTR* out, bool nullForEmpty) noexcept
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (nullForEmpty && text.empty())
        return S_OK;
    // The bound leaves room for the terminator, so neither the addition nor the multiplication
    // below can wrap.
    if (text.size() >= std::numeric_limits<std::size_t>::max() / sizeof(WCHAR))
        return CountOutOfMemory(E_OUTOFMEMORY);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    // An empty view may carry a null data pointer, which memcpy must not be given.
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = u'\0';
    *out = copy;
    return S_OK;
}

HRESULT ReplaceCoTaskMemString(std::u16string_view text, LPWSTR* inOut) noexcept
{
    if (inOut == nullptr)
        return E_INVALIDARG;
    // The old string goes only once the copy exists, so a failure leaves it in place.
    LPWSTR copy = nullptr;
    // nullForEmpty stays false, so an empty text is stored as an allocated string holding just the
    // terminator.
    const HRESULT hr = WStringToCoTaskMem(text, &copy);
    if (FAILED(hr))
        return hr;
    CoTaskMemFree(*inOut);
    *inOut = copy;
    return S_OK;
}

std::u16string CoTaskMemToWString(LPWSTR text)
{
    std::u16string result(text);
    CoTaskMemFree(text);
    return result;
}

void CoTaskMemToWString(std::u16string& out, LPWSTR text)
{
    out = CoTaskMemToWString(text);
}

std::u16string AnsiToWString(const char* text)
{
    return text == nullptr ? std::u16string{} : AnsiToWString(std::string_view(text));
}

std::u16string AnsiToWString(std::string_view text)
{
    std::u16string result;
    // No sequence yields more UTF-16 units than it has bytes, so one reservation is enough.
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t cp = DecodeUtf8(text, pos, length);
        AppendUtf16(result, cp == kInvalidCodePoint ? U'\uFFFD' : cp);
        pos += length;
    }
    return result;
}

std::u16string ConcatWString(const WCHAR* text, const std::u16string& tail)
{
    std::u16string result = text != nullptr ? std::u16string(text) : std::u16string{};
    result += tail;
    return result;
}

const char* FindNextSwitch(const char* text, const char* set) noexcept
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    const std::string_view t(text);
    const std::string_view s(set);
    for (std::size_t pos = 0; pos < t.size();) {
        std::size_t length = 0;
        const char32_t cp = DecodeUtf8(t, pos, length);
        // Invalid bytes in the text are skipped, because invalid bytes in the set decode to the
        // same value and would match them.
        if (cp != kInvalidCodePoint) {
            for (std::size_t k = 0; k < s.size();) {
                std::size_t setLength = 0;
                // For the text "ab/c" and the set "-/" the result points at "c".
                if (DecodeUtf8(s, k, setLength) == cp)
                    return text + pos + length;
                k += setLength;
            }
        }
        pos += length;
    }
    return nullptr;
}
