// Texts of the document and data exchange, by string id, in the built-in language.
#pragma once

#include <string>

namespace cfgdoc {

// The text of a string id; empty when the id is not one of ours.
const char* LoadDocString(unsigned id) noexcept;
// The text with each %1 and %2 replaced by the inserts.
std::string FormatDocString(unsigned id, const std::string& insert1 = {}, const std::string& insert2 = {});
std::string FormatMessage2(const std::string& pattern, const std::string& insert1, const std::string& insert2);

} // namespace cfgdoc
