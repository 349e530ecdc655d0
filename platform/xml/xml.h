// A small DOM over libxml2: load a file or buffer safely, walk elements and attributes, query
// with XPath, build a document and serialise it.
//
// Loading never reaches outside the document: no network, no external entities or DTDs, and
// libxml2's default limits on entity expansion, depth and node sizes. Whitespace between elements
// is kept unless the load options drop it.
//
//     zrl::xml::Document doc;
//     zrl::xml::Error error;
//     if (!doc.LoadFile("trace.xml", &error))
//         report(error.line, error.reason);
//     for (zrl::xml::Node child : doc.Root().Children())
//         if (child.IsElement() && child.Name() == "record") ...
//
// Nodes are handles into their document: they stay valid while the document lives and the node
// has not been removed. A Document is movable, not copyable. Text is UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace zrl::xml {

// Why a load, save or query failed. `code` is libxml2's error number (xmlParserErrors), `line`
// and `column` count from 1 and are 0 when unknown, `reason` is the library's message.
struct Error
{
    int code = 0;
    int line = 0;
    int column = 0;
    std::string reason;
};

struct LoadOptions
{
    // Drop text nodes made of whitespace only (outside xml:space="preserve"), as DOMs that do
    // not preserve whitespace show a document.
    bool dropBlankText = false;
};

struct SaveOptions
{
    // Indent child elements (libxml2's formatting); off writes the tree exactly as built.
    bool indent = false;
};

class Node;

// Children of a node, in document order, as an input range.
class ChildRange
{
public:
    class iterator
    {
    public:
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(_xmlNode* node) : m_node(node) {}
        Node operator*() const;
        iterator& operator++();
        iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return m_node == other.m_node; }

    private:
        _xmlNode* m_node = nullptr;
    };

    explicit ChildRange(_xmlNode* first) : m_first(first) {}
    iterator begin() const { return iterator(m_first); }
    iterator end() const { return iterator(); }

private:
    _xmlNode* m_first;
};

class Node
{
public:
    Node() = default;
    explicit Node(_xmlNode* node) : m_node(node) {}

    explicit operator bool() const { return m_node != nullptr; }
    bool operator==(const Node& other) const { return m_node == other.m_node; }

    bool IsElement() const;
    bool IsText() const; // text or CDATA
    bool IsComment() const;

    // The name as written, prefix included ("xsl:template"); "#text", "#comment" and
    // "#cdata-section" for those nodes, the target for a processing instruction.
    std::string Name() const;
    std::string LocalName() const;
    // The namespace the element or attribute is in; empty when none.
    std::string NamespaceUri() const;
    // All text inside the node, entity references resolved as text.
    std::string Text() const;

    Node Parent() const;
    Node FirstChild() const;
    Node Next() const;
    ChildRange Children() const;
    // The first child element whose name (as written) is `name`; null when there is none.
    Node Child(std::string_view name) const;

    // Attributes of an element, in document order, as (name as written, value).
    std::vector<std::pair<std::string, std::string>> Attributes() const;
    // The attribute whose name as written is `name`.
    std::optional<std::string> Attribute(std::string_view name) const;
    // Typed values: nullopt when the attribute is missing or is not entirely of the type
    // (surrounding whitespace allowed). Numbers are read in the C locale; booleans are "1",
    // "0", "true" or "false".
    std::optional<std::int64_t> IntAttribute(std::string_view name) const;
    std::optional<double> DoubleAttribute(std::string_view name) const;
    std::optional<bool> BoolAttribute(std::string_view name) const;

    // Building. Each returns the new node (null only when memory runs out). Attributes keep the
    // order in which they are first set; setting one again replaces its value in place. A name
    // with a prefix ("dt:type", "xmlns:dt") is written as given.
    Node AppendElement(std::string_view name);
    Node AppendText(std::string_view text);
    Node AppendComment(std::string_view text);
    Node InsertElementBefore(std::string_view name); // a new sibling element before this node
    bool SetAttribute(std::string_view name, std::string_view value);
    // Replaces the children of the element by one text node.
    bool SetText(std::string_view text);
    // Unlinks and frees the node and its subtree; the handle becomes null.
    void Remove();

    _xmlNode* Raw() const { return m_node; }

private:
    _xmlNode* m_node = nullptr;
};

using Namespaces = std::vector<std::pair<std::string, std::string>>; // (prefix, URI)

class Document
{
public:
    Document();
    ~Document();
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Replace the current document. False and the error (the first one libxml2 met) when the
    // input is not a well-formed document; the previous document is then gone too.
    bool LoadFile(const std::filesystem::path& path, Error* error = nullptr, const LoadOptions& options = {});
    bool LoadBuffer(std::string_view text, Error* error = nullptr, const LoadOptions& options = {});

    // Starts an empty document. `declaration` is what the "xml" declaration holds between
    // "<?xml " and "?>", written exactly as given by Serialise and SaveFile.
    void Create(std::string_view declaration = R"(version="1.0" encoding="UTF-8")");

    bool Loaded() const { return m_doc != nullptr; }
    // The document element; null when there is none.
    Node Root() const;
    // Top-level nodes (comments, processing instructions, the document element) in order.
    ChildRange TopLevel() const;
    // The first top-level element named `name` (as written).
    Node TopLevelElement(std::string_view name) const;

    // Top-level building, for a created or loaded document. SetRoot replaces the document
    // element, keeping its place among the top-level nodes.
    Node SetRoot(std::string_view name);
    Node AppendComment(std::string_view text);
    // A target of "xml" is the declaration: it replaces what Create was given and makes no node
    // (the result is then null).
    Node AppendProcessingInstruction(std::string_view target, std::string_view data);

    // The document as text: the declaration (the one given to Create, or rebuilt from what a
    // loaded document declared), a line break, then the nodes in UTF-8.
    std::string Serialise(const SaveOptions& options = {}) const;
    // Writes Serialise's text to a temporary file beside `path` and renames it over `path`.
    bool SaveFile(const std::filesystem::path& path, Error* error = nullptr, const SaveOptions& options = {}) const;

    _xmlDoc* Raw() const { return m_doc; }

private:
    bool Adopt(_xmlDoc* doc, const LoadOptions& options);
    void Free();

    _xmlDoc* m_doc = nullptr;
    std::string m_declaration;
};

// Evaluates an XPath 1.0 expression at `context` (a node of a loaded or built document).
// Prefixes used in the expression are bound by `namespaces`. False and the error for an
// expression that does not compile or evaluate; node-set results fill `nodes`.
bool Select(Node context, std::string_view expression, std::vector<Node>& nodes, const Namespaces& namespaces = {},
            Error* error = nullptr);
// The expression's value converted to a string, as XPath's string() does.
bool SelectString(Node context, std::string_view expression, std::string& value, const Namespaces& namespaces = {},
                  Error* error = nullptr);

} // namespace zrl::xml
