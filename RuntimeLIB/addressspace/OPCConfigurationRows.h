// Reading configuration tables into fixed row buffers, bound by column position.
//
// Every column is bound with a status, so that one odd value never ends a table: a NULL reads as
// 0 or the empty text, a value that cannot be converted reads as 0, and a text longer than its
// column's width (counted in characters, never splitting one) is cut to the width. Each of these
// is traced and the row is delivered. Text is UTF-8.
#pragma once

#include "platform/com/types.h"
#include "platform/db/command.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A text column of at most Width characters; UTF-8 needs up to 4 bytes per character.
template <std::size_t Width>
struct COPCTextColumn
{
    static constexpr std::size_t kWidth = Width;
    static constexpr std::size_t kBytes = Width * 4 + 1;
    char value[kBytes];

    std::string_view View() const noexcept { return std::string_view(value, ::strnlen(value, kBytes)); }
    std::u16string Wide() const;
};

std::u16string OPCUtf8ToWide(std::string_view text);

template <std::size_t Width>
std::u16string COPCTextColumn<Width>::Wide() const
{
    return OPCUtf8ToWide(View());
}

// One column of a row layout. For text, width is the column's width in characters and the value
// is a COPCTextColumn<width>.
struct COPCColumnBinding
{
    DBORDINAL ordinal;
    DBTYPE type;
    std::size_t valueOffset;
    std::size_t width;
    bool nullable; // a NULL here is normal and not traced
    const char* name;
};

// A row layout: the bindings and where the row keeps one DBSTATUS per binding.
struct COPCRowLayout
{
    std::span<const COPCColumnBinding> columns;
    std::size_t rowSize;
    std::size_t statusOffset;
};

// No configuration table comes near this many rows; a load that reaches it (a view yielding
// rows without end, say) stops with a traced failure rather than reading for ever.
inline constexpr ULONG kOPCMaxTableRows = 1'000'000;

// Fills one row buffer from a query, one row at a time.
class COPCRowReader
{
public:
    using TraceFunction = std::function<void(DWORD level, const std::u16string& text)>;

    COPCRowReader(const COPCRowLayout& layout, void* row) noexcept;
    COPCRowReader(const COPCRowReader&) = delete;
    COPCRowReader& operator=(const COPCRowReader&) = delete;
    virtual ~COPCRowReader();

    // Runs the query and binds the layout; `context` names the table in traces.
    HRESULT Open(CSession& session, std::string_view sql, const CParameters* parameters = nullptr,
                 std::string_view context = {});
    // Fetches the next row into the row buffer, every byte the row does not fill zero (as if the
    // buffer were cleared first): S_OK, DB_S_ENDOFROWSET after the last
    // row, or the failure of the fetch; DB_E_ABORTLIMITREACHED (traced) for a row beyond
    // kOPCMaxTableRows.
    HRESULT Fetch();
    void Close();
    bool IsOpen() const noexcept { return m_command.HasRowset(); }

    void SetTrace(TraceFunction trace) { m_trace = std::move(trace); }
    // Columns delivered other than as stored (cut, NULL where none was expected, unconvertible).
    ULONG GetAdjustedColumnCount() const noexcept { return m_adjusted; }
    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_command.GetErrorInfo(); }

protected:
    const COPCRowLayout& Layout() const noexcept { return m_layout; }
    void* RowBuffer() const noexcept { return m_row; }

private:
    void Clear();
    void ClearStaleText();
    void Adjust();
    void Report(const COPCColumnBinding& column, const char* what);

    const COPCRowLayout& m_layout;
    void* m_row;
    CCommand m_command;
    CAccessor m_accessor;
    std::string m_context;
    TraceFunction m_trace;
    ULONG m_adjusted = 0;
    ULONG m_fetched = 0;
    // Per column, how many leading bytes of its text may be other than zero; empty while the
    // buffer's content is unknown. A row is several KB of mostly unused text room, so only what
    // the last row wrote is cleared.
    std::vector<std::size_t> m_textExtent;
};

// Cuts UTF-8 text in place to at most `width` characters on a character boundary; answers
// whether it was cut.
bool OPCCutToWidth(char* text, std::size_t capacity, std::size_t width) noexcept;
// Characters (code points) of UTF-8 text.
std::size_t OPCCountCharacters(std::string_view text) noexcept;

#define OPC_COLUMN(Row, ordinal, type, member, nullable)                                                               \
    COPCColumnBinding                                                                                                  \
    {                                                                                                                  \
        ordinal, type, offsetof(Row, member), 0, nullable, #member                                                     \
    }
#define OPC_TEXT_COLUMN(Row, ordinal, member, nullable)                                                                \
    COPCColumnBinding                                                                                                  \
    {                                                                                                                  \
        ordinal, DBTYPE_STR, offsetof(Row, member), decltype(Row::member)::kWidth, nullable, #member                   \
    }
