/*
 * Builds a version resource block and answers the Windows version queries from it.
 * BuildVersionBlock nests nodes through BlockWriter, which fills in a node's length once its
 * contents are written. On the reading side a caller asks for the size, has the block copied into
 * its own buffer and passes that buffer to VerQueryValueW, which descends one path segment at a
 * time with ReadNode. Writer and reader share one layout: three 16-bit words, a zero-terminated
 * UTF-16 key, then value and children on four-byte boundaries.
 */
#include "platform/service/version.h"

#include "platform/base/lasterror.h"
#include "platform/registry/text.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

constexpr WORD kBinary = 0;
constexpr WORD kText = 1;
constexpr LONG kErrorResourceTypeNotFound = 1813;

std::size_t Align4(std::size_t n) noexcept
{
    return (n + 3) & ~std::size_t{3};
}

// One node: header, key, value, children; lengths patched once the children are written.
class BlockWriter
{
public:
    // Returns an offset, not a pointer, because later appends may move the buffer. Both lengths
    // start at zero, so a node that gets no Value, such as StringFileInfo, keeps valueLength 0.
    std::size_t Begin(std::u16string_view key, WORD type)
    {
        const std::size_t at = m_bytes.size();
        Put(WORD{0});
        Put(WORD{0});
        Put(type);
        m_bytes.append(reinterpret_cast<const char*>(key.data()), key.size() * 2);
        Put(WORD{0});
        Pad();
        return at;
    }
    // Must follow Begin before any child is written, since the data goes to the end of the buffer.
    // valueLength counts bytes for kBinary and UTF-16 units for kText: "1.0" with its terminator
    // is 8 bytes but has length 4.
    void Value(std::size_t node, const void* data, std::size_t bytes, WORD valueLength)
    {
        std::memcpy(m_bytes.data() + node + 2, &valueLength, 2);
        m_bytes.append(static_cast<const char*>(data), bytes);
        Pad();
    }
    // Close children before their parent, as the length covers all that was appended since Begin,
    // padding included. For Translation, header and key take 6 + 24 = 30 bytes, padded to 32; the
    // 4-byte value makes 36.
    void End(std::size_t node)
    {
        const auto length = static_cast<WORD>(m_bytes.size() - node);
        std::memcpy(m_bytes.data() + node, &length, 2);
    }
    std::string Take() { return std::move(m_bytes); }

private:
    void Put(WORD w) { m_bytes.append(reinterpret_cast<const char*>(&w), 2); }
    void Pad() { m_bytes.resize(Align4(m_bytes.size()), '\0'); }
    std::string m_bytes;
};

// Text that cannot be converted becomes an empty string, not a partial one.
std::u16string Wide(std::string_view text)
{
    std::u16string out;
    if (!zrl::registry::Utf8ToUtf16(text, out))
        out.clear();
    return out;
}

// The pointers and the key refer to the block being read, so a Node is usable only while that
// block lives.
struct Node
{
    std::u16string_view key;
    WORD type = 0;
    const BYTE* value = nullptr;
    std::size_t valueBytes = 0;
    WORD valueLength = 0;
    const BYTE* children = nullptr;
    const BYTE* end = nullptr;
};

// Reads the node at `p`, which must lie within [p, limit); false when it does not fit.
bool ReadNode(const BYTE* p, const BYTE* limit, Node& node)
{
    if (limit - p < 6)
        return false;
    WORD length = 0, valueLength = 0;
    std::memcpy(&length, p, 2);
    std::memcpy(&valueLength, p + 2, 2);
    std::memcpy(&node.type, p + 4, 2);
    // The minimum of 6 also guarantees that a walk over siblings moves forward with each node.
    if (length < 6 || length > limit - p)
        return false;
    node.end = p + length;
    const auto* key = reinterpret_cast<const char16_t*>(p + 6);
    std::size_t chars = 0;
    for (;; ++chars) {
        // Checks that the next character lies inside the node before reading it, so a key without
        // a terminator gives false.
        if (p + 6 + (chars + 1) * 2 > node.end)
            return false;
        char16_t c;
        std::memcpy(&c, key + chars, 2);
        if (c == 0)
            break;
    }
    node.key = std::u16string_view(key, chars);
    const BYTE* value = p + Align4(6 + (chars + 1) * 2);
    node.valueLength = valueLength;
    node.valueBytes = node.type == kText ? std::size_t{valueLength} * 2 : valueLength;
    if (value > node.end || node.valueBytes > static_cast<std::size_t>(node.end - value))
        return false;
    node.value = value;
    // The stated length may leave out the padding after the value, so the start of the children is
    // held at the node's end.
    node.children = std::min(node.end, value + Align4(node.valueBytes));
    return true;
}

// Compares file identity rather than spelling, so a relative path or a link to the program matches
// too.
bool IsOwnProgram(LPCSTR fileName)
{
    char self[4096];
    if (fileName == nullptr || GetModuleFileNameA(nullptr, self, sizeof self) >= sizeof self)
        return false;
    std::error_code ec;
    return std::filesystem::equivalent(fileName, self, ec) && !ec;
}

} // namespace

namespace {

// The file's block, or nullopt with the last error set: only the program's own file has one.
std::optional<std::string_view> BlockOf(LPCSTR fileName)
{
    std::error_code ec;
    if (fileName == nullptr || !std::filesystem::exists(fileName, ec)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    auto block =
        IsOwnProgram(fileName) ? zrl::FindResourceData(zrl::kVersionResource, zrl::kVersionInfoId) : std::nullopt;
    if (!block || block->empty()) {
        SetLastError(kErrorResourceTypeNotFound);
        return std::nullopt;
    }
    return block;
}

} // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, DWORD* handle) noexcept
{
    if (handle != nullptr)
        *handle = 0;
    const auto block = BlockOf(fileName);
    return block ? static_cast<DWORD>(block->size()) : 0;
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD size, LPVOID data) noexcept
{
    const auto block = data != nullptr ? BlockOf(fileName) : std::nullopt;
    if (!block)
        return FALSE;
    std::memcpy(data, block->data(), std::min<std::size_t>(size, block->size()));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) noexcept
{
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr)
        return FALSE;
    const auto* start = static_cast<const BYTE*>(block);
    WORD total = 0;
    std::memcpy(&total, start, 2);
    Node node;
    if (!ReadNode(start, start + total, node))
        return FALSE;
    std::u16string_view path(subBlock);
    // Leading and repeated backslashes are skipped, so "\" leaves the root node selected.
    while (!path.empty()) {
        if (path.front() == u'\\') {
            path.remove_prefix(1);
            continue;
        }
        const std::size_t cut = std::min(path.find(u'\\'), path.size());
        const std::u16string_view name = path.substr(0, cut);
        path.remove_prefix(cut);
        Node child;
        bool found = false;
        // Siblings start on four-byte boundaries, so the step rounds the child's length up: 38
        // bytes advance by 40. A damaged sibling ahead of the match fails the whole query.
        for (const BYTE* p = node.children; p < node.end; p += Align4(static_cast<std::size_t>(child.end - p))) {
            if (!ReadNode(p, node.end, child))
                return FALSE;
            if (child.key == name) {
                found = true;
                break;
            }
        }
        if (!found)
            return FALSE;
        node = child;
    }
    // Pure containers such as StringFileInfo have no value and so cannot be queried themselves.
    // Otherwise the result points into the caller's block; nothing is copied.
    if (node.valueBytes == 0)
        return FALSE;
    *buffer = const_cast<BYTE*>(node.value);
    *length = node.valueLength;
    return TRUE;
}

namespace zrl {

std::string BuildVersionBlock(const VS_FIXEDFILEINFO& fixed, WORD language, WORD codePage,
                              const std::vector<std::pair<std::string, std::string>>& strings)
{
    BlockWriter w;
    const std::size_t root = w.Begin(u"VS_VERSION_INFO", kBinary);
    w.Value(root, &fixed, sizeof fixed, sizeof fixed);

    const std::size_t stringInfo = w.Begin(u"StringFileInfo", kText);
    char tableKey[9];
    // Four lowercase hex digits each: 0x0409 and 0x04B0 give "040904b0". Keys are compared
    // exactly, so a query must use the same case.
    std::snprintf(tableKey, sizeof tableKey, "%04x%04x", language, codePage);
    const std::size_t table = w.Begin(Wide(tableKey), kText);
    for (const auto& [name, text] : strings) {
        const std::u16string value = Wide(text);
        const std::size_t entry = w.Begin(Wide(name), kText);
        w.Value(entry, value.c_str(), (value.size() + 1) * 2, static_cast<WORD>(value.size() + 1));
        w.End(entry);
    }
    w.End(table);
    w.End(stringInfo);

    const std::size_t varInfo = w.Begin(u"VarFileInfo", kText);
    const std::size_t translation = w.Begin(u"Translation", kBinary);
    const WORD pair[2] = {language, codePage};
    w.Value(translation, pair, sizeof pair, sizeof pair);
    w.End(translation);
    w.End(varInfo);
    w.End(root);
    return w.Take();
}

} // namespace zrl
