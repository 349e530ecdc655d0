/*
 * Runs a query and delivers its rows one at a time into a single buffer that the caller supplies,
 * bound by a layout of column positions and offsets. Open must succeed before Fetch; a fetched row
 * is first cleared of old text and then checked by column status, where odd values are cut, zeroed
 * or reported. The buffer is reused, so a row must be used or copied before the next Fetch. The
 * text helpers work in characters, because column widths are characters while buffers are bytes.
 */
#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"

#include "platform/db/text.h"

#include <algorithm>
#include <string>

std::u16string OPCUtf8ToWide(std::string_view text)
{
    return zrl::db::Utf8ToUtf16(text);
}

std::size_t OPCCountCharacters(std::string_view text) noexcept
{
    // Continuation bytes have the bit pattern 10xxxxxx, so only bytes that begin a character
    // count: the two bytes of "é", C3 A9, give 1.
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

bool OPCCutToWidth(char* text, std::size_t capacity, std::size_t width) noexcept
{
    const std::size_t bytes = ::strnlen(text, capacity);
    if (bytes <= width)
        return false; // fewer bytes than characters allowed: nothing to count
    // With width 3, the five bytes of "aébc" hold four characters: a, é and b are counted, then
    // the c at byte 4 finds the count at 3 and is overwritten with the terminator.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters == width) {
            text[i] = 0;
            return true;
        }
        ++characters;
    }
    // The provider may have cut the text inside its buffer already; it did so on a boundary.
    return false;
}

COPCRowReader::COPCRowReader(const COPCRowLayout& layout, void* row) noexcept : m_layout(layout), m_row(row) {}

COPCRowReader::~COPCRowReader() = default;

HRESULT COPCRowReader::Open(CSession& session, std::string_view sql, const CParameters* parameters,
                            std::string_view context)
{
    Close();
    m_fetched = 0;
    // An empty extent list marks the buffer's content as unknown, so the first Fetch after an Open
    // zeroes all of it.
    m_textExtent.clear();
    m_context.assign(context);
    HRESULT hr = m_command.Open(session, sql, parameters);
    if (FAILED(hr))
        return hr;
    m_accessor = CAccessor(m_row);
    for (std::size_t i = 0; i < m_layout.columns.size(); ++i) {
        const COPCColumnBinding& c = m_layout.columns[i];
        // Four bytes per character plus the terminator, as in COPCTextColumn: width 50 binds 201
        // bytes. Statuses lie in binding order, which Adjust relies on when it reads status[i].
        const DBLENGTH capacity = c.type == DBTYPE_STR ? c.width * 4 + 1 : 0;
        m_accessor.ColumnWithStatus(c.ordinal, c.type, c.valueOffset, m_layout.statusOffset + i * sizeof(DBSTATUS),
                                    capacity);
    }
    hr = m_command.Bind(m_accessor);
    if (FAILED(hr))
        m_command.Close();
    return hr;
}

HRESULT COPCRowReader::Fetch()
{
    if (m_textExtent.empty())
        Clear();
    const HRESULT hr = m_command.MoveNext();
    // Column failures are reported per column by status; the row itself was read.
    if (hr == S_OK || hr == DB_S_ERRORSOCCURRED || hr == DB_E_ERRORSOCCURRED) {
        // Only a row beyond the cap stops the load: a table of exactly the cap ends normally.
        if (m_fetched >= kOPCMaxTableRows) {
            Clear();
            if (m_trace)
                m_trace(800, OPCUtf8ToWide("Table \"" + m_context + "\" has more than " +
                                           std::to_string(kOPCMaxTableRows) + " rows; its load stops."));
            return DB_E_ABORTLIMITREACHED;
        }
        ++m_fetched;
        // This must come before Adjust: the extent then covers the text as fetched, so bytes left
        // behind a cut are still cleared on the next row.
        ClearStaleText();
        Adjust();
        return S_OK;
    }
    Clear();
    return hr;
}

void COPCRowReader::Clear()
{
    std::memset(m_row, 0, m_layout.rowSize);
    m_textExtent.assign(m_layout.columns.size(), 0);
}

// A fetch writes every value and status in full except text, which ends at its terminator: what
// a longer text of an earlier row left behind it is cleared here.
void COPCRowReader::ClearStaleText()
{
    auto* base = static_cast<char*>(m_row);
    for (std::size_t i = 0; i < m_layout.columns.size(); ++i) {
        const COPCColumnBinding& c = m_layout.columns[i];
        if (c.type != DBTYPE_STR)
            continue;
        char* value = base + c.valueOffset;
        const std::size_t capacity = c.width * 4 + 1;
        // The terminator counts as used. If the earlier row wrote "abcdefgh" (9 bytes) and this
        // one "abc" (4), bytes 4 to 8 are zeroed.
        const std::size_t used = std::min(::strnlen(value, capacity) + 1, capacity);
        if (m_textExtent[i] > used)
            std::memset(value + used, 0, m_textExtent[i] - used);
        m_textExtent[i] = used;
    }
}

void COPCRowReader::Close()
{
    m_command.Close();
}

void COPCRowReader::Adjust()
{
    auto* base = static_cast<BYTE*>(m_row);
    const auto* status = reinterpret_cast<const DBSTATUS*>(base + m_layout.statusOffset);
    for (std::size_t i = 0; i < m_layout.columns.size(); ++i) {
        const COPCColumnBinding& c = m_layout.columns[i];
        BYTE* value = base + c.valueOffset;
        switch (status[i]) {
        case DBSTATUS_S_OK:
        case DBSTATUS_S_TRUNCATED:
            if (c.type == DBTYPE_STR && OPCCutToWidth(reinterpret_cast<char*>(value), c.width * 4 + 1, c.width))
                Report(c, "text longer than the column's width, cut");
            break;
        case DBSTATUS_S_ISNULL:
            if (!c.nullable)
                Report(c, "NULL, read as 0 or empty");
            break;
        default: {
            const std::size_t size = c.type == DBTYPE_STR  ? c.width * 4 + 1
                                     : c.type == DBTYPE_R8 ? sizeof(double)
                                     : c.type == DBTYPE_I4 ? sizeof(LONG)
                                                           : sizeof(SHORT);
            std::memset(value, 0, size);
            Report(c, "value that cannot be read, read as 0 or empty");
            break;
        }
        }
    }
}

void COPCRowReader::Report(const COPCColumnBinding& column, const char* what)
{
    // Counted even without a trace function. Open does not reset it, so the count runs on across
    // queries.
    ++m_adjusted;
    if (!m_trace)
        return;
    std::string text = "Column " + std::to_string(column.ordinal) + " (" + column.name + ")";
    if (!m_context.empty())
        text += " of \"" + m_context + "\"";
    // A first binding of type LONG is taken as the row's ID, so the column order of a layout
    // decides what traces show.
    const COPCColumnBinding& first = m_layout.columns.front();
    if (first.type == DBTYPE_I4) {
        LONG id = 0;
        std::memcpy(&id, static_cast<const BYTE*>(m_row) + first.valueOffset, sizeof id);
        text += ", row " + std::to_string(id);
    }
    text += ": ";
    text += what;
    text += ".";
    m_trace(200, OPCUtf8ToWide(text));
}
