// Validation of an XML document against an XML-Data Reduced schema.
//
// The rules checked:
// - every element needs an ElementType declaration, except where an open content model lets
//   foreign elements in (they are then not checked);
// - content "textOnly" holds no child elements, "eltOnly" no text but white space, "empty"
//   nothing; "mixed" holds text and its listed elements in any order and number;
// - in "eltOnly" content the listed elements follow the order (seq, one, many) with their
//   minOccurs/maxOccurs; a closed model admits no other element and no undeclared attribute,
//   the open model (the default) admits both;
// - attribute values match their dt:type (integers with their ranges, reals, number, boolean
//   "0"/"1", date, dateTime and dateTime.tz, id, idref; any other type is text); an empty value is
//   allowed except for id and idref; required="yes" attributes are present;
// - id values are unique in the document and every idref names one of them.
#pragma once

#include "platform/xml/xml.h"

#include <map>
#include <string>
#include <vector>

namespace cfgdoc {

// Where and why a document failed: the line (0 when unknown), the node's path and the reason.
struct XdrIssue
{
    int line = 0;
    std::string node;
    std::string reason;

    std::string Describe() const;
};

class XdrSchema
{
public:
    // Reads the declarations of an XDR schema document. False and the issue when it is not one.
    bool Load(const zrl::xml::Document& schema, XdrIssue* issue = nullptr);

    // True when the document's root and everything below it satisfy the schema; else the first
    // failure.
    bool Validate(const zrl::xml::Document& data, XdrIssue* issue = nullptr) const;

    // The dt:type of the attribute `attribute` of elements `element`; "string" when the schema
    // declares it without a type, empty when it is not declared.
    std::string AttributeDataType(const std::string& element, const std::string& attribute) const;

private:
    struct Attribute
    {
        std::string type = "string";
        bool required = false;
    };
    struct Child
    {
        std::string type;
        int minOccurs = 1;
        int maxOccurs = 1; // -1: unbounded
    };
    struct ElementType
    {
        std::string content = "mixed";
        bool open = true;
        std::string order; // seq, one or many
        std::map<std::string, Attribute> attributes;
        std::vector<Child> children;
    };
    struct State;

    bool ValidateElement(zrl::xml::Node element, const ElementType& type, State& state) const;
    bool CheckContent(zrl::xml::Node element, const ElementType& type, State& state) const;

    std::map<std::string, Attribute> m_attributeTypes;
    std::map<std::string, ElementType> m_elementTypes;
};

// Checks `value` against an XDR data type; false with the reason when it does not match.
bool CheckXdrValue(const std::string& type, const std::string& value, std::string* reason = nullptr);

} // namespace cfgdoc
