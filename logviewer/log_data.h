// The trace log as the viewer reads it: the "Trace" element's children by position (entry k is
// child k, child 0 being "info"), the "info" attributes, and the fields of one entry.
#pragma once

#include "platform/xml/xml.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrl::lorimel {

class TraceLog
{
public:
    // False when the file is not a well-formed document or has no top-level "Trace".
    bool Load(const std::filesystem::path& path);

    // N: children of "Trace" minus one (at least 0 once loaded).
    int NumEntries() const { return m_children.empty() ? 0 : static_cast<int>(m_children.size()) - 1; }
    // Entry k, 1 <= k <= N.
    xml::Node Entry(int k) const { return m_children[static_cast<std::size_t>(k)]; }
    bool Loaded() const { return !m_children.empty(); }

    std::optional<std::string> version;
    std::optional<std::string> moduleName;
    std::optional<std::string> moduleVersion;

private:
    xml::Document m_document;
    std::vector<xml::Node> m_children;
};

// The fields of an entry: each attribute (name, value), then each child node (name, text).
std::vector<std::pair<std::string, std::string>> Fields(xml::Node entry);

// The leading number of a text as Basic's Val reads it (0 when there is none).
double LeadingNumber(std::string_view text);
// The leading number rounded to a whole number, half to even.
long long Severity(std::string_view text);

} // namespace zrl::lorimel
