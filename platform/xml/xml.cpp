/*
 * Wraps libxml2 trees in a Document that owns the tree and light Node handles that point into it.
 * A load parses through a parser context, then Adopt takes the tree over, keeps its declaration as
 * text and may drop blank text; Serialise puts that declaration in front of the nodes again. Node
 * methods accept an empty handle and give an empty result, so lookups can be chained without tests
 * in between. Freeing the tree or removing a node leaves other handles to it dangling. XPath
 * queries go through Evaluate, whose result becomes a list of nodes or a string.
 */
#include "platform/xml/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

namespace zrl::xml {

namespace {

// No network, no external subset, entities kept as references (their text is read through
// them); errors go to the caller, not to stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The pointer borrows the string's buffer. A temporary passed in lives until the end of the full
// expression, which is enough because the libxml2 calls here copy what they keep.
const xmlChar* X(const std::string& text)
{
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

std::string S(const xmlChar* text)
{
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

struct XmlFree
{
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// The static local makes the initialisation run once, even when several threads create their first
// Document together.
void EnsureInitialised()
{
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

// Prefers libxml2's own error and uses the fallback when there is none or its code is zero. A
// libxml2 error with an empty message keeps its code and position but takes the fallback reason. A
// null `error` means the caller does not want details.
void Fill(Error* error, const xmlError* from, int fallbackCode, std::string fallbackReason)
{
    if (error == nullptr)
        return;
    *error = Error{};
    if (from != nullptr && from->code != 0) {
        error->code = from->code;
        error->line = from->line;
        error->column = from->int2;
        error->reason = S(reinterpret_cast<const xmlChar*>(from->message));
        // libxml2 messages usually end in a newline, which would break up a caller's own message.
        while (!error->reason.empty() && (error->reason.back() == '\n' || error->reason.back() == ' '))
            error->reason.pop_back();
        if (error->reason.empty())
            error->reason = std::move(fallbackReason);
    } else {
        error->code = fallbackCode;
        error->reason = std::move(fallbackReason);
    }
}

// Gives the name as it is written in the document, such as "a:item". The type test comes first
// because `ns` is read only for elements and attributes.
std::string QualifiedName(const xmlNode* node)
{
    std::string name = S(node->name);
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns != nullptr &&
        node->ns->prefix != nullptr)
        name = S(node->ns->prefix) + ":" + name;
    return name;
}

bool IsBlank(const xmlChar* text)
{
    if (text == nullptr)
        return true;
    for (; *text != 0; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    return true;
}

// Removes whitespace-only text below `node`: in "<a>\n  <b/>\n</a>" both text nodes go and b is
// the only child left. CDATA sections stay, even blank ones. A child under xml:space="preserve" is
// skipped with its whole subtree.
void DropBlankText(xmlNode* node)
{
    xmlNode* child = node->children;
    while (child != nullptr) {
        // Taken before the child may be freed, as its `next` is gone afterwards.
        xmlNode* next = child->next;
        if (child->type == XML_TEXT_NODE && IsBlank(child->content)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (child->type == XML_ELEMENT_NODE && xmlNodeGetSpacePreserve(child) != 1) {
            DropBlankText(child);
        }
        child = next;
    }
}

// The cast works because xmlAttr and xmlNode begin with the same fields, up to and including `ns`;
// fields after that must not be read through it.
xmlAttr* FindAttribute(const xmlNode* node, std::string_view name)
{
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return nullptr;
    for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next)
        if (QualifiedName(reinterpret_cast<const xmlNode*>(attr)) == name)
            return attr;
    return nullptr;
}

// The view points into `text`, so callers keep the string in a local variable while they use it.
std::string_view Trimmed(const std::string& text)
{
    std::string_view view(text);
    const auto first = view.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = view.find_last_not_of(" \t\r\n");
    return view.substr(first, last - first + 1);
}

// Builds the text that belongs between "<?xml " and "?>". libxml2 uses negative `standalone`
// values when the document does not state it, and then the attribute is left out.
std::string DeclarationOf(const xmlDoc* doc)
{
    std::string declaration = "version=\"" + (doc->version != nullptr ? S(doc->version) : std::string("1.0")) + "\"";
    if (doc->encoding != nullptr)
        declaration += " encoding=\"" + S(doc->encoding) + "\"";
    if (doc->standalone == 1)
        declaration += " standalone=\"yes\"";
    else if (doc->standalone == 0)
        declaration += " standalone=\"no\"";
    return declaration;
}

} // namespace

// --- Node ---------------------------------------------------------------------------------

Node ChildRange::iterator::operator*() const
{
    return Node(m_node);
}

ChildRange::iterator& ChildRange::iterator::operator++()
{
    // Reads the link from the current node, so a loop that removes the node it stands on must
    // fetch Next() first and walk by hand.
    m_node = m_node->next;
    return *this;
}

bool Node::IsElement() const
{
    return m_node != nullptr && m_node->type == XML_ELEMENT_NODE;
}

// CDATA sections count as text here, though Name() tells the two apart.
bool Node::IsText() const
{
    return m_node != nullptr && (m_node->type == XML_TEXT_NODE || m_node->type == XML_CDATA_SECTION_NODE);
}

bool Node::IsComment() const
{
    return m_node != nullptr && m_node->type == XML_COMMENT_NODE;
}

// Text, CDATA and comments get fixed names with "#", which cannot clash with an element name.
// Other nodes give their qualified name.
std::string Node::Name() const
{
    if (m_node == nullptr)
        return {};
    switch (m_node->type) {
    case XML_TEXT_NODE:
        return "#text";
    case XML_CDATA_SECTION_NODE:
        return "#cdata-section";
    case XML_COMMENT_NODE:
        return "#comment";
    default:
        return QualifiedName(m_node);
    }
}

// Returns libxml2's stored name without a prefix, so a text node gives "text" here and not
// "#text".
std::string Node::LocalName() const
{
    return m_node != nullptr ? S(m_node->name) : std::string();
}

std::string Node::NamespaceUri() const
{
    if (m_node == nullptr || (m_node->type != XML_ELEMENT_NODE && m_node->type != XML_ATTRIBUTE_NODE) ||
        m_node->ns == nullptr)
        return {};
    return S(m_node->ns->href);
}

// For an element this joins the text of all its descendants, with entity references replaced:
// <a>x<b>y</b></a> gives "xy". libxml2 allocates the string, and XmlString frees it.
std::string Node::Text() const
{
    if (m_node == nullptr)
        return {};
    const XmlString content(xmlNodeGetContent(m_node));
    return S(content.get());
}

// libxml2 makes the document the parent of top-level nodes. It is filtered out here, so a climb
// through Parent() ends with an empty Node after the root.
Node Node::Parent() const
{
    return Node(m_node != nullptr && m_node->parent != nullptr && m_node->parent->type != XML_DOCUMENT_NODE
                    ? m_node->parent
                    : nullptr);
}

// The child of an entity reference is the shared entity declaration, not part of this tree, so
// walking into it would leave the content. Children() starts here and follows the same rule.
Node Node::FirstChild() const
{
    return Node(m_node != nullptr && m_node->type != XML_ENTITY_REF_NODE ? m_node->children : nullptr);
}

Node Node::Next() const
{
    return Node(m_node != nullptr ? m_node->next : nullptr);
}

ChildRange Node::Children() const
{
    return ChildRange(FirstChild().Raw());
}

// Looks at direct children only and returns the first match by qualified name.
Node Node::Child(std::string_view name) const
{
    for (Node child : Children())
        if (child.IsElement() && child.Name() == name)
            return child;
    return Node();
}

// Lists attributes in tree order. Namespace declarations are missing from it, because libxml2
// keeps them apart from the properties.
std::vector<std::pair<std::string, std::string>> Node::Attributes() const
{
    std::vector<std::pair<std::string, std::string>> result;
    if (m_node == nullptr || m_node->type != XML_ELEMENT_NODE)
        return result;
    for (xmlAttr* attr = m_node->properties; attr != nullptr; attr = attr->next)
        result.emplace_back(QualifiedName(reinterpret_cast<const xmlNode*>(attr)),
                            Node(reinterpret_cast<xmlNode*>(attr)).Text());
    return result;
}

// An absent attribute gives nullopt, a present but empty one gives an empty string.
std::optional<std::string> Node::Attribute(std::string_view name) const
{
    xmlAttr* attr = FindAttribute(m_node, name);
    if (attr == nullptr)
        return std::nullopt;
    return Node(reinterpret_cast<xmlNode*>(attr)).Text();
}

// The whole trimmed text must be a number in range: " +42 " gives 42, while "42px", an empty value
// and an overflow give nullopt, the same as an absent attribute.
std::optional<std::int64_t> Node::IntAttribute(std::string_view name) const
{
    const auto text = Attribute(name);
    if (!text)
        return std::nullopt;
    std::string_view view = Trimmed(*text);
    // std::from_chars does not accept a leading plus sign.
    if (!view.empty() && view.front() == '+')
        view.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size() || view.empty())
        return std::nullopt;
    return value;
}

// std::from_chars ignores the locale, so "1.5" parses everywhere, while "1,5" stops at the comma
// and gives nullopt.
std::optional<double> Node::DoubleAttribute(std::string_view name) const
{
    const auto text = Attribute(name);
    if (!text)
        return std::nullopt;
    const std::string_view view = Trimmed(*text);
    double value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size() || view.empty())
        return std::nullopt;
    return value;
}

// Accepts four spellings, case-sensitive. Others, such as "TRUE" or "yes", give nullopt, so a
// caller's default then applies as if the attribute were absent.
std::optional<bool> Node::BoolAttribute(std::string_view name) const
{
    const auto text = Attribute(name);
    if (!text)
        return std::nullopt;
    const std::string_view view = Trimmed(*text);
    if (view == "1" || view == "true")
        return true;
    if (view == "0" || view == "false")
        return false;
    return std::nullopt;
}

// The name is stored as given and no namespace is attached: after "a:item", Name() and LocalName()
// both return "a:item" and NamespaceUri() is empty. The prefix is resolved only when the saved
// text is parsed again.
Node Node::AppendElement(std::string_view name)
{
    if (m_node == nullptr)
        return Node();
    xmlNode* element = xmlNewDocNode(m_node->doc, nullptr, X(std::string(name)), nullptr);
    if (element == nullptr)
        return Node();
    return Node(xmlAddChild(m_node, element));
}

// The text is taken literally and escaped on saving, so "a & b" needs no preparation. Appending
// "x" and then "y" leaves one node "xy", and both calls return a handle to that same node.
Node Node::AppendText(std::string_view text)
{
    if (m_node == nullptr)
        return Node();
    xmlNode* node =
        xmlNewDocTextLen(m_node->doc, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
    if (node == nullptr)
        return Node();
    // xmlAddChild merges adjacent text nodes and may free the new one.
    xmlNode* added = xmlAddChild(m_node, node);
    return Node(added);
}

Node Node::AppendComment(std::string_view text)
{
    if (m_node == nullptr)
        return Node();
    xmlNode* node = xmlNewDocComment(m_node->doc, X(std::string(text)));
    if (node == nullptr)
        return Node();
    return Node(xmlAddChild(m_node, node));
}

// The new element becomes a sibling directly in front of this node, under the same parent.
Node Node::InsertElementBefore(std::string_view name)
{
    if (m_node == nullptr)
        return Node();
    xmlNode* element = xmlNewDocNode(m_node->doc, nullptr, X(std::string(name)), nullptr);
    if (element == nullptr)
        return Node();
    return Node(xmlAddPrevSibling(m_node, element));
}

// Replaces the value in place when the qualified name already exists, so the attribute keeps its
// position and namespace; otherwise it adds one at the end.
bool Node::SetAttribute(std::string_view name, std::string_view value)
{
    if (m_node == nullptr || m_node->type != XML_ELEMENT_NODE)
        return false;
    const std::string text(value);
    if (xmlAttr* existing = FindAttribute(m_node, name)) {
        // xmlNodeSetContent reads its argument as markup with entity references, so it only
        // empties the attribute here. The value goes in as a text node, which keeps an "&"
        // literal.
        xmlNodeSetContent(reinterpret_cast<xmlNode*>(existing), nullptr);
        xmlNode* child = xmlNewDocText(m_node->doc, X(text));
        if (child == nullptr)
            return false;
        xmlAddChild(reinterpret_cast<xmlNode*>(existing), child);
        return true;
    }
    // A plain attribute keeps the name as written and its place in the order of setting.
    xmlAttr* attr = xmlNewProp(m_node, X(std::string(name)), nullptr);
    if (attr == nullptr)
        return false;
    xmlNode* child = xmlNewDocText(m_node->doc, X(text));
    if (child == nullptr)
        return false;
    xmlAddChild(reinterpret_cast<xmlNode*>(attr), child);
    return true;
}

// Drops all children, elements included, so handles to them dangle afterwards. Attributes stay. As
// in SetAttribute, the text is added as a node of its own and not parsed for entities.
bool Node::SetText(std::string_view text)
{
    if (m_node == nullptr || m_node->type != XML_ELEMENT_NODE)
        return false;
    xmlNodeSetContent(m_node, nullptr);
    return static_cast<bool>(AppendText(text));
}

// Frees the node with its whole subtree. Only this handle is reset; copies of it and handles to
// descendants must not be used again.
void Node::Remove()
{
    if (m_node == nullptr)
        return;
    xmlUnlinkNode(m_node);
    xmlFreeNode(m_node);
    m_node = nullptr;
}

// --- Document -----------------------------------------------------------------------------

Document::Document()
{
    EnsureInitialised();
}

Document::~Document()
{
    Free();
}

// The source is left without a tree, so its destructor frees nothing. Node handles stay valid, as
// the tree itself does not move.
Document::Document(Document&& other) noexcept
    : m_doc(std::exchange(other.m_doc, nullptr)), m_declaration(std::move(other.m_declaration))
{}

Document& Document::operator=(Document&& other) noexcept
{
    // Without this test a self-assignment would free the tree it is about to take.
    if (this != &other) {
        Free();
        m_doc = std::exchange(other.m_doc, nullptr);
        m_declaration = std::move(other.m_declaration);
    }
    return *this;
}

// Resets the pointer as well, so it can be called repeatedly. Every handle into the old tree is
// invalid afterwards.
void Document::Free()
{
    if (m_doc != nullptr)
        xmlFreeDoc(m_doc);
    m_doc = nullptr;
    m_declaration.clear();
}

// Takes ownership of `doc`, so callers must not free it. The result is always true, which lets the
// load functions return it directly as their success.
bool Document::Adopt(_xmlDoc* doc, const LoadOptions& options)
{
    m_doc = doc;
    m_declaration = DeclarationOf(doc);
    if (options.dropBlankText)
        for (xmlNode* node = doc->children; node != nullptr; node = node->next)
            if (node->type == XML_ELEMENT_NODE && xmlNodeGetSpacePreserve(node) != 1)
                DropBlankText(node);
    return true;
}

// The old tree is released before parsing, so a failed load leaves the Document empty and not with
// its former content.
bool Document::LoadFile(const std::filesystem::path& path, Error* error, const LoadOptions& options)
{
    Free();
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) {
        Fill(error, nullptr, XML_ERR_NO_MEMORY, "out of memory");
        return false;
    }
    xmlDoc* doc = xmlCtxtReadFile(context, path.c_str(), nullptr, kParseOptions);
    if (doc == nullptr || context->wellFormed == 0) {
        // The last error belongs to the parser context, so it has to be copied out before the
        // context is freed below.
        Fill(error, xmlCtxtGetLastError(context), XML_IO_LOAD_ERROR, "cannot read " + path.string());
        if (doc != nullptr)
            xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
        return false;
    }
    xmlFreeParserCtxt(context);
    return Adopt(doc, options);
}

bool Document::LoadBuffer(std::string_view text, Error* error, const LoadOptions& options)
{
    Free();
    // libxml2 takes the size as an int, so anything larger is refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        Fill(error, nullptr, XML_ERR_INTERNAL_ERROR, "document too large");
        return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) {
        Fill(error, nullptr, XML_ERR_NO_MEMORY, "out of memory");
        return false;
    }
    xmlDoc* doc =
        xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
    if (doc == nullptr || context->wellFormed == 0) {
        Fill(error, xmlCtxtGetLastError(context), XML_ERR_DOCUMENT_EMPTY, "not a well-formed document");
        if (doc != nullptr)
            xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
        return false;
    }
    xmlFreeParserCtxt(context);
    return Adopt(doc, options);
}

// Leaves a document without a root; SetRoot adds it. `declaration` is the bare text between "<?xml
// " and "?>", for example version="1.0", and is written out unchanged.
void Document::Create(std::string_view declaration)
{
    Free();
    m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    m_declaration = std::string(declaration);
}

Node Document::Root() const
{
    return Node(m_doc != nullptr ? xmlDocGetRootElement(m_doc) : nullptr);
}

// Covers comments and processing instructions beside the root element.
ChildRange Document::TopLevel() const
{
    return ChildRange(m_doc != nullptr ? m_doc->children : nullptr);
}

Node Document::TopLevelElement(std::string_view name) const
{
    for (Node node : TopLevel())
        if (node.IsElement() && node.Name() == name)
            return node;
    return Node();
}

// A former root is replaced at its place, so comments around it stay where they are. Without one,
// the new root goes after the existing top-level nodes.
Node Document::SetRoot(std::string_view name)
{
    if (m_doc == nullptr)
        return Node();
    xmlNode* element = xmlNewDocNode(m_doc, nullptr, X(std::string(name)), nullptr);
    if (element == nullptr)
        return Node();
    // libxml2 only unlinks the former root and hands it back, so it must be freed here or it would
    // leak. Handles into it dangle from then on.
    xmlNode* old = xmlDocSetRootElement(m_doc, element);
    if (old != nullptr)
        xmlFreeNode(old);
    return Node(element);
}

// Adds the comment after the present top-level nodes: called before SetRoot on a new document it
// ends up above the root, called later below it.
Node Document::AppendComment(std::string_view text)
{
    if (m_doc == nullptr)
        return Node();
    xmlNode* node = xmlNewDocComment(m_doc, X(std::string(text)));
    if (node == nullptr)
        return Node();
    return Node(xmlAddChild(reinterpret_cast<xmlNode*>(m_doc), node));
}

Node Document::AppendProcessingInstruction(std::string_view target, std::string_view data)
{
    if (m_doc == nullptr)
        return Node();
    // The XML declaration looks like a processing instruction but is not a node. It is kept as
    // text, so the empty Node returned here does not mean failure.
    if (target == "xml") {
        m_declaration = std::string(data);
        return Node();
    }
    xmlNode* node = xmlNewDocPI(m_doc, X(std::string(target)), X(std::string(data)));
    if (node == nullptr)
        return Node();
    return Node(xmlAddChild(reinterpret_cast<xmlNode*>(m_doc), node));
}

// Writes the declaration and then each top-level node on a line of its own, so a lone empty root
// gives <?xml version="1.0"?>, a newline, <a/> and a newline. Without a tree the result is empty.
std::string Document::Serialise(const SaveOptions& options) const
{
    if (m_doc == nullptr)
        return {};
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr)
        return {};
    int flags = XML_SAVE_NO_DECL;
    // libxml2 does not indent inside an element that has text children. Blank text kept from
    // loading therefore preserves the old layout; dropBlankText makes room for a new one.
    if (options.indent)
        flags |= XML_SAVE_FORMAT;
    std::string text = "<?xml " + m_declaration + "?>\n";
    if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", flags)) {
        // Top-level nodes one by one: the document form would write its own declaration.
        for (xmlNode* node = m_doc->children; node != nullptr; node = node->next) {
            xmlSaveTree(save, node);
            // The save context holds output back, so it must be flushed before the buffer is read.
            // The buffer is emptied after each node, or the next round would append this node
            // again.
            xmlSaveFlush(save);
            text.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                        static_cast<std::size_t>(xmlBufferLength(buffer)));
            text += '\n';
            xmlBufferEmpty(buffer);
        }
        xmlSaveClose(save);
    }
    xmlBufferFree(buffer);
    return text;
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old file as it was. The same directory keeps the rename within one file system.
bool Document::SaveFile(const std::filesystem::path& path, Error* error, const SaveOptions& options) const
{
    if (m_doc == nullptr) {
        Fill(error, nullptr, XML_ERR_DOCUMENT_EMPTY, "no document");
        return false;
    }
    const std::string text = Serialise(options);
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    // The process id separates processes and the counter separates saves within one, as in
    // "a.xml.4711.0.tmp", so concurrent saves do not share a temporary file.
    temporary += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        Fill(error, nullptr, XML_IO_EACCES, "cannot create " + temporary.string() + ": " + std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes buffered data and can fail by itself, for instance on a full disk. It stands
    // apart from the write test so that the file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (!written || !closed) {
        std::filesystem::remove(temporary, ec);
        Fill(error, nullptr, XML_IO_WRITE, "cannot write " + path.string());
        return false;
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        Fill(error, nullptr, XML_IO_WRITE, "cannot replace " + path.string() + ": " + ec.message());
        return false;
    }
    return true;
}

// --- XPath --------------------------------------------------------------------------------

namespace {

// Owns what Evaluate creates. Either pointer may still be null when an evaluation stops early, and
// the object is released before its context.
struct XPathResult
{
    xmlXPathContextPtr context = nullptr;
    xmlXPathObjectPtr object = nullptr;
    ~XPathResult()
    {
        if (object != nullptr)
            xmlXPathFreeObject(object);
        if (context != nullptr)
            xmlXPathFreeContext(context);
    }
};

// Fills a result owned by the caller, so each early return leaves cleanup to its destructor.
// Relative expressions start at `context`. In XPath an unprefixed name matches only elements
// without a namespace, so a document with a default namespace needs a prefix bound through
// `namespaces`.
bool Evaluate(Node context, std::string_view expression, const Namespaces& namespaces, Error* error,
              XPathResult& result)
{
    if (!context || context.Raw()->doc == nullptr) {
        Fill(error, nullptr, XML_XPATH_INVALID_CTXT_SIZE, "no context node");
        return false;
    }
    result.context = xmlXPathNewContext(context.Raw()->doc);
    if (result.context == nullptr) {
        Fill(error, nullptr, XML_ERR_NO_MEMORY, "out of memory");
        return false;
    }
    result.context->node = context.Raw();
    for (const auto& [prefix, uri] : namespaces) {
        if (xmlXPathRegisterNs(result.context, X(prefix), X(uri)) != 0) {
            Fill(error, nullptr, XML_XPATH_INVALID_CTXT_SIZE, "cannot bind the prefix " + prefix);
            return false;
        }
    }
    // Starts from a clean slot, so the error read after a failure comes from this expression.
    xmlResetError(&result.context->lastError);
    // Errors are recorded in the context; silence the default channel meanwhile.
    result.context->error = [](void*, xmlErrorPtr) {};
    result.object = xmlXPathEvalExpression(X(std::string(expression)), result.context);
    if (result.object == nullptr) {
        Fill(error, &result.context->lastError, XML_XPATH_EXPR_ERROR, "invalid expression " + std::string(expression));
        return false;
    }
    return true;
}

} // namespace

// The list is emptied first, so it is empty after a failure. No match is still success with an
// empty list, whereas an expression such as count(item) yields a number and fails.
bool Select(Node context, std::string_view expression, std::vector<Node>& nodes, const Namespaces& namespaces,
            Error* error)
{
    nodes.clear();
    XPathResult result;
    if (!Evaluate(context, expression, namespaces, error, result))
        return false;
    if (result.object->type != XPATH_NODESET) {
        Fill(error, nullptr, XML_XPATH_INVALID_TYPE, "not a node set: " + std::string(expression));
        return false;
    }
    // libxml2 may represent an empty set by a null pointer.
    if (xmlNodeSetPtr set = result.object->nodesetval)
        for (int i = 0; i < set->nodeNr; ++i)
            nodes.emplace_back(set->nodeTab[i]);
    return true;
}

// Accepts any result type: count(item) over three items gives "3", a comparison gives "true" or
// "false", and a node set gives the text of its first node. An empty set gives true with an empty
// value, so use Select to tell a missing node from an empty one.
bool SelectString(Node context, std::string_view expression, std::string& value, const Namespaces& namespaces,
                  Error* error)
{
    value.clear();
    XPathResult result;
    if (!Evaluate(context, expression, namespaces, error, result))
        return false;
    const XmlString text(xmlXPathCastToString(result.object));
    value = S(text.get());
    return true;
}

} // namespace zrl::xml
