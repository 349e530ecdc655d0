#include "configurator/data/Messages.h"

#include "platform/service/process.h"

#include <charconv>
#include <mutex>

void AddDataLayerMessages();

namespace {

void EnsureDataLayerMessages()
{
    static std::once_flag once;
    std::call_once(once, [] { AddDataLayerMessages(); });
}

} // namespace

CMessageTable::CMessageTable(const CMessageEntry* entries, std::size_t count)
{
    AddMessages(entries, count);
}

void AddMessages(const CMessageEntry* entries, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        zrl::RegisterResource(zrl::kStringResource, entries[i].id, entries[i].text);
}

CString LoadMessage(UINT id)
{
    EnsureDataLayerMessages();
    auto data = zrl::FindResourceData(zrl::kStringResource, id);
    return data ? CString(*data) : CString();
}

bool HasMessage(UINT id)
{
    EnsureDataLayerMessages();
    return zrl::FindResourceData(zrl::kStringResource, id).has_value();
}

CString FormatInserts(std::string_view pattern, std::initializer_list<std::string_view> inserts)
{
    CString out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9')
        {
            std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (n < inserts.size())
                out += *(inserts.begin() + n);
            ++i;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

CString FormatMessageText(UINT id, std::initializer_list<std::string_view> inserts)
{
    return FormatInserts(LoadMessage(id), inserts);
}

bool IsResourceIdText(std::string_view text, UINT* id)
{
    if (text.substr(0, kResourceIdPrefix.size()) != kResourceIdPrefix)
        return false;
    std::string_view digits = text.substr(kResourceIdPrefix.size());
    UINT value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return false;
    if (id)
        *id = value;
    return true;
}

CString ResolveResourceIdText(std::string_view text)
{
    UINT id = 0;
    if (!IsResourceIdText(text, &id))
        return CString(text);
    if (!HasMessage(id))
        return "Error - string not found";
    return LoadMessage(id);
}
