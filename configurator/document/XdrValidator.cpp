/*
 * Reads an XML-Data Reduced schema into maps of attribute and element declarations, then walks a
 * document against them and stops at the first failure. Load fills the maps and must have
 * succeeded before Validate runs, because the walk relies on each listed child type being
 * declared. Validate starts at the root; ValidateElement checks attributes and hands over to
 * CheckContent, which checks the children and calls ValidateElement again for them. One State
 * travels through that recursion and gathers ids and references, which are matched after the walk.
 * Attribute values go through CheckXdrValue, and failures in Load and the walk leave through Fail,
 * which fills the caller's issue.
 */
#include "configurator/document/XdrValidator.h"

#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

namespace cfgdoc {

namespace {

constexpr const char* kXdrNamespace = "urn:schemas-microsoft-com:xml-data";
constexpr const char* kDatatypesNamespace = "urn:schemas-microsoft-com:datatypes";

// A null node gives 0, which Describe takes as an unknown line and leaves out.
int LineOf(zrl::xml::Node node)
{
    return node ? static_cast<int>(xmlGetLineNo(node.Raw())) : 0;
}

std::string PathOf(zrl::xml::Node node)
{
    if (!node)
        return {};
    // libxml2 allocates the path string for the caller, so it is copied and then released with
    // xmlFree. When no path can be built, the node's name stands in for it.
    xmlChar* path = xmlGetNodePath(node.Raw());
    if (path == nullptr)
        return node.Name();
    std::string out(reinterpret_cast<const char*>(path));
    xmlFree(path);
    return out;
}

bool Fail(XdrIssue* issue, zrl::xml::Node node, std::string reason)
{
    if (issue != nullptr) {
        issue->line = LineOf(node);
        issue->node = PathOf(node);
        issue->reason = std::move(reason);
    }
    return false;
}

// The value of an attribute in the datatypes namespace, whatever its prefix.
std::optional<std::string> TypeAttribute(zrl::xml::Node node)
{
    // Reads the raw attribute list because the match is on namespace URI and local name, so a
    // schema that binds another prefix to the datatypes namespace still works. The node must be an
    // element, since the properties list belongs to elements.
    for (xmlAttr* a = node.Raw()->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr && a->ns->href != nullptr &&
            std::string_view(reinterpret_cast<const char*>(a->ns->href)) == kDatatypesNamespace &&
            std::string_view(reinterpret_cast<const char*>(a->name)) == "type") {
            // The returned string is owned here and may be null for an attribute without content;
            // that becomes an empty string, and xmlFree accepts the null.
            xmlChar* value = xmlNodeListGetString(node.Raw()->doc, a->children, 1);
            std::string out = value ? reinterpret_cast<const char*>(value) : "";
            xmlFree(value);
            return out;
        }
    }
    // Reached when no attribute in the datatypes namespace was found; the lookup by the literal
    // name is the last resort.
    return node.Attribute("dt:type");
}

// Absent text gives the fallback, "*" gives -1 for unbounded, and "0" or "1" give their number.
// Anything else, such as "2", returns false and leaves out untouched.
bool ParseOccurs(const std::optional<std::string>& text, int fallback, int& out)
{
    if (!text) {
        out = fallback;
        return true;
    }
    if (*text == "*") {
        out = -1;
        return true;
    }
    if (*text == "0" || *text == "1") {
        out = *text == "1" ? 1 : 0;
        return true;
    }
    return false;
}

// Empty text counts as blank. The four characters tested are the white space characters of XML.
bool IsBlank(std::string_view text)
{
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

// Looks at the first count characters and ignores what follows. Text that is too short fails
// before any indexing.
bool AllDigits(std::string_view text, std::size_t count)
{
    if (text.size() < count)
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Does no checking of its own: callers pass two characters that AllDigits has already accepted, so
// the result stays within 0 to 99. "07" gives 0, then 0 * 10 + 7 = 7.
int Number(std::string_view text)
{
    int n = 0;
    for (char c : text)
        n = n * 10 + (c - '0');
    return n;
}

// Consumes a leading YYYY-MM-DD from the view, so the caller can go on with the rest:
// "2024-05-01T10:00:00" leaves "T10:00:00". What remains is for the caller to judge.
bool CheckDate(std::string_view& text)
{
    // The length test must come before text[4] and the substr calls, which would otherwise read or
    // start past the end of a short value.
    if (!AllDigits(text, 4) || text.size() < 10 || text[4] != '-' || !AllDigits(text.substr(5), 2) || text[7] != '-' ||
        !AllDigits(text.substr(8), 2))
        return false;
    const int month = Number(text.substr(5, 2));
    const int day = Number(text.substr(8, 2));
    text.remove_prefix(10);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Consumes hh:mm:ss and an optional fraction, leaving the rest in the view as CheckDate does.
// "10:20:30.25+01:00" leaves "+01:00" for CheckZone.
bool CheckTime(std::string_view& text)
{
    if (text.size() < 8 || !AllDigits(text, 2) || text[2] != ':' || !AllDigits(text.substr(3), 2) || text[5] != ':' ||
        !AllDigits(text.substr(6), 2))
        return false;
    if (Number(text.substr(0, 2)) > 23 || Number(text.substr(3, 2)) > 59 || Number(text.substr(6, 2)) > 59)
        return false;
    text.remove_prefix(8);
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        std::size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9')
            ++n;
        // A point must be followed by at least one digit, so "10:20:30." fails.
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

// Gets what CheckTime left over and must match all of it. Empty text passes, which makes the zone
// optional for the .tz types.
bool CheckZone(std::string_view text)
{
    if (text.empty())
        return true;
    if (text == "Z")
        return true;
    return text.size() == 6 && (text[0] == '+' || text[0] == '-') && AllDigits(text.substr(1), 2) && text[3] == ':' &&
           AllDigits(text.substr(4), 2);
}

// All integer types share this 64-bit parse and differ in their bounds: "300" parses, but fails
// for ui1 because it is above 255. Digits beyond the 64-bit range make from_chars report an error,
// so they fail too instead of wrapping.
bool CheckInteger(std::string_view text, std::int64_t low, std::int64_t high)
{
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test rejects trailing characters: "12x" parses as 12 but stops before the x.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value >= low && value <= high;
}

bool CheckReal(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

std::string XdrIssue::Describe() const
{
    std::string out = reason;
    if (!node.empty())
        out += " (" + node + (line > 0 ? ", line " + std::to_string(line) : std::string()) + ")";
    return out;
}

bool CheckXdrValue(const std::string& type, const std::string& value, std::string* reason)
{
    // Returns false after writing the reason, so "check || bad(...)" yields the check's result and
    // builds a message just on failure. The quoted value is cut at 80 characters to keep messages
    // short.
    auto bad = [&](const char* what) {
        if (reason != nullptr)
            *reason = "'" + value.substr(0, 80) + "' is not " + what;
        return false;
    };
    // Must stay ahead of the empty-value shortcut below, since an empty id or idref is an error
    // while other types accept empty text.
    if (type == "id" || type == "idref") {
        if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos)
            return bad(type == "id" ? "an id" : "an id reference");
        return true;
    }
    if (value.empty())
        return true;
    if (type == "i1")
        return CheckInteger(value, -128, 127) || bad("an i1 integer");
    if (type == "i2")
        return CheckInteger(value, -32768, 32767) || bad("an i2 integer");
    if (type == "i4" || type == "int")
        return CheckInteger(value, INT32_MIN, INT32_MAX) || bad("an i4 integer");
    if (type == "i8")
        return CheckInteger(value, INT64_MIN, INT64_MAX) || bad("an i8 integer");
    if (type == "ui1")
        return CheckInteger(value, 0, 255) || bad("a ui1 integer");
    if (type == "ui2")
        return CheckInteger(value, 0, 65535) || bad("a ui2 integer");
    if (type == "ui4")
        return CheckInteger(value, 0, UINT32_MAX) || bad("a ui4 integer");
    if (type == "r4" || type == "r8" || type == "float" || type == "number" || type == "fixed.14.4")
        return CheckReal(value) || bad("a number");
    if (type == "boolean")
        return value == "0" || value == "1" || bad("a boolean (0 or 1)");
    if (type == "date") {
        // The checks shorten this view, not the value, so the message can still quote the full
        // text. Requiring an empty rest rejects a date followed by a time.
        std::string_view v = value;
        return (CheckDate(v) && v.empty()) || bad("a date");
    }
    if (type == "dateTime" || type == "dateTime.tz") {
        std::string_view v = value;
        if (!CheckDate(v))
            return bad("a date and time");
        // A date alone is accepted for both types. Otherwise "T" and a time must follow; dateTime
        // allows nothing after the time, while dateTime.tz passes the rest to CheckZone.
        if (!v.empty()) {
            if (v.front() != 'T')
                return bad("a date and time");
            v.remove_prefix(1);
            if (!CheckTime(v) || (type == "dateTime" ? !v.empty() : !CheckZone(v)))
                return bad("a date and time");
        }
        return true;
    }
    if (type == "time" || type == "time.tz") {
        std::string_view v = value;
        return (CheckTime(v) && (type == "time" ? v.empty() : CheckZone(v))) || bad("a time");
    }
    // Types not named above are treated as text, so their values pass unchecked.
    return true;
}

bool XdrSchema::Load(const zrl::xml::Document& schema, XdrIssue* issue)
{
    // Emptied first so that loading a second schema does not mix its declarations with those of
    // the first.
    m_attributeTypes.clear();
    m_elementTypes.clear();
    zrl::xml::Node root = schema.Root();
    if (!root || root.LocalName() != "Schema" || root.NamespaceUri() != kXdrNamespace)
        return Fail(issue, root, "The schema document is not an XML-Data Reduced schema.");

    // Shared by schema-level and element-level AttributeType declarations, so both get the same
    // defaults: type "string" and not required.
    auto readAttributeType = [&](zrl::xml::Node node, Attribute& out) {
        out.type = TypeAttribute(node).value_or("string");
        out.required = node.Attribute("required").value_or("no") == "yes";
    };

    for (zrl::xml::Node node : root.Children()) {
        if (!node.IsElement())
            continue;
        const std::string kind = node.LocalName();
        const auto name = node.Attribute("name");
        if (kind == "AttributeType") {
            if (!name)
                return Fail(issue, node, "An AttributeType has no name.");
            // Stored while the schema is read in a single pass, so a schema-level AttributeType
            // must stand before the ElementType whose attribute refers to it.
            readAttributeType(node, m_attributeTypes[*name]);
        } else if (kind == "ElementType") {
            if (!name)
                return Fail(issue, node, "An ElementType has no name.");
            ElementType& type = m_elementTypes[*name];
            type.content = node.Attribute("content").value_or("mixed");
            if (type.content != "mixed" && type.content != "eltOnly" && type.content != "textOnly" &&
                type.content != "empty")
                return Fail(issue, node, "Unknown content '" + type.content + "'.");
            // Any value other than "closed" means an open model.
            type.open = node.Attribute("model").value_or("open") != "closed";
            // The default depends on the content read just above: "many" for mixed, "seq" for the
            // others. CheckContent consults the order for eltOnly content.
            type.order = node.Attribute("order").value_or(type.content == "mixed" ? "many" : "seq");
            if (type.order != "seq" && type.order != "one" && type.order != "many")
                return Fail(issue, node, "Unknown order '" + type.order + "'.");
            // Holds the AttributeTypes declared inside this ElementType. They are invisible to
            // other element types and take precedence over schema-level ones of the same name.
            std::map<std::string, Attribute> local;
            for (zrl::xml::Node part : node.Children()) {
                if (!part.IsElement())
                    continue;
                const std::string partKind = part.LocalName();
                if (partKind == "AttributeType") {
                    const auto localName = part.Attribute("name");
                    if (!localName)
                        return Fail(issue, part, "An AttributeType has no name.");
                    readAttributeType(part, local[*localName]);
                } else if (partKind == "attribute") {
                    const auto typeName = part.Attribute("type");
                    if (!typeName)
                        return Fail(issue, part, "An attribute declaration has no type.");
                    Attribute a;
                    if (auto it = local.find(*typeName); it != local.end())
                        a = it->second;
                    else if (auto global = m_attributeTypes.find(*typeName); global != m_attributeTypes.end())
                        a = global->second;
                    else
                        return Fail(issue, part, "The attribute '" + *typeName + "' is not declared.");
                    // Works on a copy, so an override here, in either direction, applies to this
                    // element type and leaves the shared AttributeType as it was.
                    if (auto required = part.Attribute("required"))
                        a.required = *required == "yes";
                    type.attributes[*typeName] = a;
                } else if (partKind == "element") {
                    Child child;
                    const auto typeName = part.Attribute("type");
                    if (!typeName)
                        return Fail(issue, part, "An element declaration has no type.");
                    child.type = *typeName;
                    // A missing minOccurs means 1. A missing maxOccurs means 1 as well, except in
                    // mixed content, where it means unbounded.
                    if (!ParseOccurs(part.Attribute("minOccurs"), 1, child.minOccurs) ||
                        !ParseOccurs(part.Attribute("maxOccurs"), type.content == "mixed" ? -1 : 1, child.maxOccurs))
                        return Fail(issue, part, "Bad minOccurs or maxOccurs.");
                    type.children.push_back(child);
                } else if (partKind != "description" && partKind != "datatype") {
                    return Fail(issue, part, "Unsupported declaration '" + partKind + "'.");
                }
            }
        } else if (kind != "description") {
            return Fail(issue, node, "Unsupported declaration '" + kind + "'.");
        }
    }
    // Runs after all declarations are read, so an element type may list one declared later, or
    // itself. CheckContent depends on this check when it uses the declaration of a listed child
    // without testing for its absence.
    for (const auto& [name, type] : m_elementTypes)
        for (const Child& child : type.children)
            if (m_elementTypes.find(child.type) == m_elementTypes.end())
                return Fail(issue, root,
                            "The element type '" + child.type + "' used by '" + name + "' is not declared.");
    return true;
}

// An unknown element and an undeclared attribute both give an empty string, so the caller cannot
// tell the two apart.
std::string XdrSchema::AttributeDataType(const std::string& element, const std::string& attribute) const
{
    auto type = m_elementTypes.find(element);
    if (type == m_elementTypes.end())
        return {};
    auto a = type->second.attributes.find(attribute);
    return a == type->second.attributes.end() ? std::string() : a->second.type;
}

// Lives for one Validate call, which keeps the schema itself const and prevents ids of one
// document from clashing with those of the next.
struct XdrSchema::State
{
    XdrIssue* issue = nullptr;
    std::set<std::string> ids;
    std::vector<std::pair<std::string, zrl::xml::Node>> references;
};

bool XdrSchema::Validate(const zrl::xml::Document& data, XdrIssue* issue) const
{
    zrl::xml::Node root = data.Root();
    if (!root)
        return Fail(issue, root, "The document has no root element.");
    // The root must be declared; the leniency of an open model applies to elements below it.
    auto type = m_elementTypes.find(root.Name());
    if (type == m_elementTypes.end())
        return Fail(issue, root, "The element '" + root.Name() + "' is not declared.");
    State state;
    state.issue = issue;
    if (!ValidateElement(root, type->second, state))
        return false;
    // Done after the whole walk because an idref may come before the element that carries its id.
    for (const auto& [id, node] : state.references)
        if (state.ids.find(id) == state.ids.end())
            return Fail(issue, node, "The reference '" + id + "' names no id in the document.");
    return true;
}

bool XdrSchema::ValidateElement(zrl::xml::Node element, const ElementType& type, State& state) const
{
    const std::string name = element.Name();
    for (const auto& [attrName, value] : element.Attributes()) {
        // Namespace declarations are not data, and a closed model would otherwise reject them as
        // undeclared. The rfind with position 0 tests for the prefix at the start.
        if (attrName == "xmlns" || attrName.rfind("xmlns:", 0) == 0)
            continue;
        auto declared = type.attributes.find(attrName);
        if (declared == type.attributes.end()) {
            if (!type.open)
                return Fail(state.issue, element,
                            "The attribute '" + attrName + "' is not declared for '" + name + "'.");
            continue;
        }
        std::string reason;
        if (!CheckXdrValue(declared->second.type, value, &reason))
            return Fail(state.issue, element, "Attribute '" + attrName + "': " + reason + ".");
        if (declared->second.type == "id") {
            // The set spans the whole document, so two elements of different types may not share
            // an id either.
            if (!state.ids.insert(value).second)
                return Fail(state.issue, element, "The id '" + value + "' is used twice.");
        } else if (declared->second.type == "idref") {
            state.references.emplace_back(value, element);
        }
    }
    // A separate pass over the declarations, since the loop above sees just the attributes that
    // are present.
    for (const auto& [attrName, declared] : type.attributes)
        if (declared.required && !element.Attribute(attrName))
            return Fail(state.issue, element, "The required attribute '" + attrName + "' is missing.");
    return CheckContent(element, type, state);
}

bool XdrSchema::CheckContent(zrl::xml::Node element, const ElementType& type, State& state) const
{
    const std::string name = element.Name();
    // Runs parallel to type.children: counts[i] is how often the i-th listed child has been seen
    // so far.
    std::vector<int> counts(type.children.size(), 0);
    std::size_t position = 0; // seq: the declaration the next listed child must match from
    int chosen = -1;          // one: the declaration chosen
    for (zrl::xml::Node child : element.Children()) {
        if (child.IsText()) {
            if ((type.content == "eltOnly" || type.content == "empty") && !IsBlank(child.Text()))
                return Fail(state.issue, element, "'" + name + "' may hold no text (content " + type.content + ").");
            continue;
        }
        if (!child.IsElement())
            continue;
        const std::string childName = child.Name();
        // Comes before the open-model test, so even an open model admits no child elements in
        // textOnly or empty content.
        if (type.content == "textOnly" || type.content == "empty")
            return Fail(state.issue, child,
                        "'" + name + "' may hold no element (content " + type.content + "), found '" + childName +
                            "'.");
        int listed = -1;
        for (std::size_t i = 0; i < type.children.size(); ++i)
            if (type.children[i].type == childName) {
                listed = static_cast<int>(i);
                break;
            }
        auto declared = m_elementTypes.find(childName);
        if (listed < 0) {
            if (!type.open)
                return Fail(state.issue, child, "'" + childName + "' is not allowed in '" + name + "'.");
            // An unlisted child in an open model is still validated if the schema declares it;
            // otherwise it is skipped with everything below it. Either way it touches neither
            // counts nor position, so it may stand between ordered children.
            if (declared != m_elementTypes.end() && !ValidateElement(child, declared->second, state))
                return false;
            continue;
        }
        if (type.content == "eltOnly" && type.order == "seq") {
            // Take A (minimum 1), B (minimum 0) and C (minimum 1). After A, a C moves position
            // from 0 to 2, passing A with count 1 and B with minimum 0. A later B has index 1,
            // below 2, and is out of order. A C without an A before it fails because counts[0] is
            // 0.
            if (static_cast<std::size_t>(listed) < position)
                return Fail(state.issue, child, "'" + childName + "' is out of order in '" + name + "'.");
            for (std::size_t i = position; i < static_cast<std::size_t>(listed); ++i)
                if (counts[i] < type.children[i].minOccurs)
                    return Fail(state.issue, child,
                                "'" + type.children[i].type + "' is missing before '" + childName + "'.");
            // Stays on the matched declaration rather than moving past it, so the same element can
            // repeat up to its maxOccurs.
            position = static_cast<std::size_t>(listed);
        } else if (type.content == "eltOnly" && type.order == "one") {
            // Repeats of the chosen kind pass here and are limited by maxOccurs below; a second
            // kind fails.
            if (chosen >= 0 && chosen != listed)
                return Fail(state.issue, child, "'" + name + "' may hold only one of its element kinds.");
            chosen = listed;
        }
        const int max = type.content == "mixed" ? -1 : type.children[static_cast<std::size_t>(listed)].maxOccurs;
        // The increment must stay on the left of the && so that unbounded children are counted
        // too. With the max test first, a child with maxOccurs "*" would keep count 0 and fail the
        // minimum check at the end.
        if (++counts[static_cast<std::size_t>(listed)] > max && max >= 0)
            return Fail(state.issue, child, "Too many '" + childName + "' elements in '" + name + "'.");
        if (!ValidateElement(child, declared->second, state))
            return false;
    }
    if (type.content == "eltOnly" && type.order == "one") {
        // One listed kind must have appeared, unless the type lists none at all.
        if (chosen < 0 && !type.children.empty())
            return Fail(state.issue, element, "'" + name + "' lacks one of its elements.");
    } else if (type.content == "eltOnly") {
        // For seq this catches what the loop could not: with A and C required, a document that
        // ends after A never reaches a later child that would reveal the gap. For many it is the
        // sole minimum check. Mixed content has no minimum.
        for (std::size_t i = 0; i < type.children.size(); ++i)
            if (counts[i] < type.children[i].minOccurs)
                return Fail(state.issue, element, "'" + name + "' lacks its '" + type.children[i].type + "' element.");
    }
    return true;
}

} // namespace cfgdoc
