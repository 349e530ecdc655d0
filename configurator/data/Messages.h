// The program's message catalogue: user texts by numeric string id, with %1 to %3 inserts.
//
// There is one catalogue, the program's string table (platform/service/process.h). Each layer
// adds its own texts from a source file of its own with a CMessageTable object; the texts of the
// data layer are always present once any text is loaded.
#pragma once

#include "configurator/data/DataTypes.h"

#include <cstddef>
#include <initializer_list>

struct CMessageEntry
{
    UINT id;
    const char* text; // UTF-8, lives for the whole run
};

// Adds a table of texts to the catalogue while the program's static objects are made (or at any
// later time). A text of an id already present replaces it.
class CMessageTable
{
public:
    CMessageTable(const CMessageEntry* entries, std::size_t count);
    template <std::size_t N>
    explicit CMessageTable(const CMessageEntry (&entries)[N]) : CMessageTable(entries, N)
    {}
};

void AddMessages(const CMessageEntry* entries, std::size_t count);

// The text of a string id; empty when the catalogue has none.
CString LoadMessage(UINT id);
// Whether the catalogue has a text for the id.
bool HasMessage(UINT id);
// The text with %1, %2 and %3 replaced by the inserts (a missing insert becomes empty).
CString FormatMessageText(UINT id, std::initializer_list<std::string_view> inserts = {});
// The same on a text given directly.
CString FormatInserts(std::string_view pattern, std::initializer_list<std::string_view> inserts);

// Message-box types and the third default button beside DataTypes.h's MB_ values (the Windows values).
inline constexpr UINT kMbOkCancel = 0x1;
inline constexpr UINT kMbYesNoCancel = 0x3;
inline constexpr UINT kMbDefButton3 = 0x200;
inline constexpr UINT kMbTypeMask = 0xF;
inline constexpr UINT kMbIconMask = 0xF0;
inline constexpr UINT kMbDefMask = 0xF00;

// The buttons, icon and default button a message is shown with; a message the table does not
// name gets an OK box with the stop icon (the program's errors).
UINT MessageBoxStyle(UINT id);

// "%RESOURCE_ID%=" followed by a number stands for that text of the catalogue.
inline constexpr std::string_view kResourceIdPrefix = "%RESOURCE_ID%=";
// Whether the text has that form; the id goes out.
bool IsResourceIdText(std::string_view text, UINT* id = nullptr);
// The catalogue's text for such a text ("Error - string not found" when it has none); any other
// text unchanged.
CString ResolveResourceIdText(std::string_view text);
