#include "logviewer/log_data.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zrl::lorimel {

bool TraceLog::Load(const std::filesystem::path& path)
{
    m_children.clear();
    version.reset();
    moduleName.reset();
    moduleVersion.reset();
    // Blank text between elements is not a node of the log, as for a DOM that drops whitespace.
    if (!m_document.LoadFile(path, nullptr, xml::LoadOptions{.dropBlankText = true}))
        return false;
    const xml::Node trace = m_document.TopLevelElement("Trace");
    if (!trace)
        return false;
    for (xml::Node child : trace.Children())
        m_children.push_back(child);
    if (m_children.empty()) {
        // No child at all: N would be -1; such a log shows no entries.
        m_children.push_back(xml::Node());
    }
    const int n = NumEntries();
    for (int position = 0; position < n; ++position) {
        const xml::Node child = m_children[static_cast<std::size_t>(position)];
        if (child.IsElement() && child.Name() == "info") {
            version = child.Attribute("version");
            moduleName = child.Attribute("ModuleName");
            moduleVersion = child.Attribute("ModuleVersion");
            break;
        }
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> Fields(xml::Node entry)
{
    std::vector<std::pair<std::string, std::string>> fields = entry.Attributes();
    for (xml::Node child : entry.Children())
        fields.emplace_back(child.Name(), child.Text());
    return fields;
}

double LeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    std::string_view rest = text.substr(i);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Only digits and a decimal point start a number ("inf" and "nan" do not).
    if (rest.empty() || !((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '.'))
        return 0;
    // from_chars takes the longest prefix that is a number, in the C locale.
    double value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range)
        return negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    if (ec != std::errc() || end == rest.data())
        return 0;
    // Allow an exponent too: scientific form is tried on the same prefix.
    double scientific = 0;
    const auto [send, sec] = std::from_chars(rest.data(), rest.data() + rest.size(), scientific);
    if (sec == std::errc() && send > end)
        value = scientific;
    return negative ? -value : value;
}

long long Severity(std::string_view text)
{
    const double value = std::nearbyint(LeadingNumber(text));
    if (value >= 9.0e18)
        return std::numeric_limits<long long>::max();
    if (value <= -9.0e18)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

} // namespace zrl::lorimel
