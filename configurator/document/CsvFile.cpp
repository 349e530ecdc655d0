/*
 * Converts records of typed VARIANT values to lines of delimited text and back, over a C stdio
 * stream. Opening turns the header line into a map holding, for each field of the file, its
 * one-based column or 0 for an unknown one, and records are read and written by that map. A read
 * joins physical lines while a quote is open, splits off the fields and converts each by its
 * column's type; a write goes the other way. The stream position, line counter and writing flag
 * are shared, and a seek must separate reads from writes. Conversion failures start as
 * CsvValueError and leave record handling as CCsvFileException.
 */
#include "configurator/document/CsvFile.h"

#include "configurator/document/DocStrings.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/registry/text.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr LCID kEnglishUs = 0x0409;
constexpr char kDoubleQuote = '"';

std::string Utf16ToText(std::u16string_view text)
{
    std::string out;
    if (!zrl::registry::Utf16ToUtf8(text, out))
        throw CsvValueError(DISP_E_TYPEMISMATCH, "the text is not valid Unicode");
    return out;
}

// Folds the letters A to Z only, byte by byte and without the process locale. Non-ASCII letters in
// UTF-8 must therefore match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A scalar element of an array as a VARIANT that borrows nothing.
VARIANT ElementAt(SAFEARRAY* psa, VARTYPE vt, LONG index)
{
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = S_OK;
    if (vt == VT_VARIANT) {
        hr = SafeArrayGetElement(psa, &index, &v);
    } else if (vt == VT_BSTR) {
        // SafeArrayGetElement hands out a new copy of the string, so the returned VARIANT owns it
        // and the caller has to clear it.
        BSTR b = nullptr;
        hr = SafeArrayGetElement(psa, &index, &b);
        if (SUCCEEDED(hr)) {
            v.vt = VT_BSTR;
            v.bstrVal = b;
        }
    } else if (vt == VT_DECIMAL) {
        hr = SafeArrayGetElement(psa, &index, &v.decVal);
        // A DECIMAL overlays the whole VARIANT, its type field included, so the type has to be set
        // after the element has been copied in, not before.
        v.vt = VT_DECIMAL;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        hr = DISP_E_TYPEMISMATCH;
    } else {
        // The plain value members of the VARIANT union start at the same address, so the element's
        // bytes land in the right member whatever its size, up to eight bytes.
        hr = SafeArrayGetElement(psa, &index, &v.llVal);
        if (SUCCEEDED(hr))
            v.vt = vt;
    }
    if (FAILED(hr))
        throw CsvValueError(hr, "an array element cannot be read");
    return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------

CCsvFileException::CCsvFileException(CsvError code, std::string fileName, long line, std::string detail)
    : std::runtime_error("CSV file error"), m_code(code), m_fileName(std::move(fileName)), m_line(line),
      m_detail(std::move(detail))
{}

std::string CCsvFileException::GetErrorMessage() const
{
    const std::string name = m_fileName.empty() ? cfgdoc::LoadDocString(61446) : m_fileName;
    std::string text = cfgdoc::FormatDocString(40310 + static_cast<unsigned>(m_code), name);
    if (m_line > 0) {
        if (!text.empty() && text.back() != ' ')
            text += ' ';
        text += "Line " + std::to_string(m_line) + ".";
    }
    if (!m_detail.empty()) {
        if (!text.empty() && text.back() != ' ')
            text += ' ';
        text += m_detail;
    }
    return text;
}

void ThrowCsvFileException(CsvError code, const std::string& fileName, long line, const std::string& detail)
{
    throw CCsvFileException(code, fileName, line, detail);
}

// The base class is initialised before the members, so fileName is still intact when the message
// is built and may be moved into m_fileName afterwards.
CsvIoError::CsvIoError(int error, std::string fileName)
    : std::runtime_error(std::string("Can't access file '") + fileName + "': " + std::strerror(error)), m_error(error),
      m_fileName(std::move(fileName))
{}

CsvValueError::CsvValueError(HRESULT hr, std::string what)
    : std::runtime_error(what.empty() ? "value conversion failed" : what), m_hr(hr)
{}

CsvRecord::CsvRecord(std::size_t columns)
{
    Resize(columns);
}

CsvRecord::~CsvRecord()
{
    Clear();
}

void CsvRecord::Resize(std::size_t columns)
{
    // The old values must be released first: VariantInit below only marks a value as empty and
    // would leak a string or array still held.
    Clear();
    m_values.resize(columns);
    for (auto& v : m_values)
        VariantInit(&v);
}

// Releases what the values own but keeps their number; each is VT_EMPTY afterwards, so a second
// call does no harm.
void CsvRecord::Clear() noexcept
{
    for (auto& v : m_values)
        VariantClear(&v);
}

// ---------------------------------------------------------------------------------------------

CCsvFile::~CCsvFile()
{
    Close();
}

void CCsvFile::Close() noexcept
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

// Takes a one-based column number and tells whether the header of the open file named that column.
bool CCsvFile::IsColumnInFile(unsigned column) const noexcept
{
    for (unsigned k : m_map)
        if (k == column)
            return true;
    return false;
}

void CCsvFile::Open(const std::string& name, CsvOpen mode)
{
    Close();
    // The hook gets a pointer to the local mode, and the value it leaves there is the one that
    // OpenFile uses and m_mode records.
    if (mode == CsvOpen::Read)
        OnBeforeOpenForRead(&mode);
    else
        OnBeforeOpenForWrite(&mode);
    // The path must be set before OpenFile, because the line reader and the header parser take the
    // file name for their errors from m_path.
    m_path = name;
    m_atEnd = false;
    m_writing = false;
    OpenFile(m_file, name, mode, m_map, m_line);
    m_headerText = m_lastHeader;
    m_mode = mode;
}

void CCsvFile::OpenFile(std::FILE*& file, const std::string& name, CsvOpen mode, std::vector<unsigned>& map, long& line)
{
    std::FILE* f = nullptr;
    if (mode == CsvOpen::Read) {
        f = std::fopen(name.c_str(), "rb");
    } else {
        // Opening with r+b keeps existing content, so writing to an existing file appends. The
        // file is created with w+b only if it does not exist; after any other failure, such as
        // denied access, nothing is created.
        f = std::fopen(name.c_str(), "r+b");
        if (f == nullptr && errno == ENOENT)
            f = std::fopen(name.c_str(), "w+b");
    }
    if (f == nullptr)
        throw CsvIoError(errno, name);
    // The handle is passed to the caller before the header is handled, so that an exception below
    // leaves it with an owner that can close it.
    file = f;
    line = 0;
    if (mode != CsvOpen::Read) {
        std::fseek(f, 0, SEEK_END);
        if (std::ftell(f) == 0) {
            // Only an empty file gets a header. It is flushed at once, which both reports a write
            // failure here and allows the read that follows on the same stream.
            const std::string header = BuildHeader() + GetLineSeparator();
            if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0)
                throw CsvIoError(errno, name);
        }
    }
    map.clear();
    if (HasHeader()) {
        // The header is read back in write mode too. A file that already exists thus sets the
        // column order of the records appended to it, even where it differs from GetColumnNames.
        std::fseek(f, 0, SEEK_SET);
        std::string header;
        if (ReadLine(f, header, line) == LineResult::End)
            ThrowCsvFileException(CsvError::NoHeader, name);
        m_lastHeader = header;
        ParseHeader(header, map);
    } else {
        ParseHeader({}, map);
    }
}

// Appends one line to text without its line end and returns false only when no character was left.
// A last line without a line feed still counts as a line. The counter goes up once per line
// started, so it names the current line in errors.
bool CCsvFile::ReadPhysicalLine(std::FILE* file, std::string& text, long& line)
{
    int c = std::getc(file);
    if (c == EOF) {
        if (std::ferror(file))
            throw CsvIoError(errno, m_path);
        return false;
    }
    ++line;
    while (c != EOF && c != '\n') {
        text += static_cast<char>(c);
        if (text.size() > kMaxRecordBytes)
            ThrowCsvFileException(CsvError::BadStructure, m_path, line, "The record is too long.");
        c = std::getc(file);
    }
    if (c == EOF && std::ferror(file))
        throw CsvIoError(errno, m_path);
    // Files written on Windows end their lines with CR LF.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return true;
}

// Reads one logical record, which may span lines when a quoted field contains line breaks. End
// means nothing was left; Partial means the file ended inside an open quote. A blank line is a
// Complete record with empty text.
CCsvFile::LineResult CCsvFile::ReadLine(std::FILE* file, std::string& record, long& line)
{
    record.clear();
    std::size_t quotes = 0;
    bool any = false;
    std::string physical;
    for (;;) {
        physical.clear();
        if (!ReadPhysicalLine(file, physical, line))
            return any ? LineResult::Partial : LineResult::End;
        if (any)
            record += '\n';
        any = true;
        record += physical;
        if (record.size() > kMaxRecordBytes)
            ThrowCsvFileException(CsvError::BadStructure, m_path, line, "The record is too long.");
        // An even number of quotes so far means that no quoted field is open, and a doubled quote
        // inside a field adds two and changes nothing. For example, a first line "a has one quote,
        // so the next line b" is joined to it; the count is then 2 and the record ends.
        for (char ch : physical)
            if (ch == kDoubleQuote)
                ++quotes;
        if (quotes % 2 == 0)
            return LineResult::Complete;
    }
}

// Counts from the current position to the end and then rewinds, so the next read returns the first
// record whatever was read before. Blank lines are counted, a record cut off inside a quote is
// not.
int CCsvFile::CountRecords()
{
    if (m_file == nullptr)
        return 0;
    if (m_writing) {
        std::fseek(m_file, 0, SEEK_CUR);
        m_writing = false;
    }
    int count = 0;
    std::string record;
    // Counting advances a copy of the line number; Rewind sets the member itself.
    long line = m_line;
    while (ReadLine(m_file, record, line) == LineResult::Complete)
        ++count;
    Rewind();
    return count;
}

void CCsvFile::Rewind()
{
    if (m_file == nullptr)
        return;
    // Clears the end-of-file and error marks that reading to the end left on the stream.
    std::clearerr(m_file);
    std::fseek(m_file, 0, SEEK_SET);
    m_writing = false;
    m_line = 0;
    m_atEnd = false;
    // The header is read again only to move past it and keep m_line right; the column map from
    // opening stays in force.
    if (HasHeader()) {
        std::string header;
        if (ReadLine(m_file, header, m_line) == LineResult::End)
            ThrowCsvFileException(CsvError::NoHeader, m_path);
    }
}

// Returns the number of fields taken over. 0 can mean the end of the file or a blank line; m_atEnd
// tells them apart. The values are reset first, so at the end the caller finds empty ones rather
// than those of the previous record.
int CCsvFile::ReadRecord(CsvRecord& values)
{
    values.Resize(static_cast<std::size_t>(GetColumnCount()));
    if (m_file == nullptr) {
        m_atEnd = true;
        return 0;
    }
    if (m_writing) {
        // A read after a write needs a positioning call in between.
        std::fseek(m_file, 0, SEEK_CUR);
        m_writing = false;
    }
    m_recordText.clear();
    m_recordConsumed = false;
    // Taken before reading, because a record with line breaks moves m_line on to its last line
    // while errors should name its first.
    m_recordLine = m_line + 1;
    if (ReadLine(m_file, m_recordText, m_line) == LineResult::End) {
        m_atEnd = true;
        return 0;
    }
    // Set before parsing: if ParseRecord throws, the stream already stands behind the bad record,
    // and reading can go on with the next one.
    m_recordConsumed = true;
    return ParseRecord(m_recordText, values, m_map);
}

int CCsvFile::WriteRecord(const CsvRecord& values)
{
    // Records always go to the end; seeking only after a read keeps the stream's buffer between
    // consecutive writes.
    if (m_file != nullptr && !m_writing) {
        std::fseek(m_file, 0, SEEK_END);
        m_writing = true;
    }
    return WriteRecordTo(m_file, values, m_map);
}

int CCsvFile::WriteRecordTo(std::FILE* file, const CsvRecord& values, const std::vector<unsigned>& map)
{
    std::string line;
    const int fields = FormatRecord(line, values, map);
    line += GetLineSeparator();
    // Without an open file the write fails with EBADF, the same kind of exception as any other
    // failed write.
    if (file == nullptr)
        throw CsvIoError(EBADF, m_path);
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size())
        throw CsvIoError(errno, m_path);
    return fields;
}

// ---------------------------------------------------------------------------------------------

bool CCsvFile::UnquoteField(std::string& field, char quote)
{
    // Expects the text between the outer quotes. Each quote in it must be followed by a second one
    // and the pair becomes one, so a""b gives a"b. A single quote makes it return false and leaves
    // the field unchanged.
    if (field.find(quote) == std::string::npos)
        return true;
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == quote) {
            if (i + 1 >= field.size() || field[i + 1] != quote)
                return false;
            ++i;
        }
        out += field[i];
    }
    field = std::move(out);
    return true;
}

bool CCsvFile::SplitField(std::string& field, std::string& line, char delimiter, char quote, bool* quoted)
{
    // Reported separately because an empty quoted field and one left empty both yield an empty
    // text, and ParseRecord has to tell them apart.
    if (quoted != nullptr)
        *quoted = !line.empty() && line[0] == quote;
    // An exhausted line yields empty fields without an error, which lets a record have fewer
    // fields than the header.
    if (line.empty()) {
        field.clear();
        return true;
    }
    if (line[0] == quote) {
        // Finds the closing quote by stepping over doubled ones. In "a""b",c the quote at index 2
        // is followed by another, so the search goes on from 4 and stops at 5. The field becomes
        // a"b and c stays in the line.
        std::size_t close = std::string::npos;
        std::size_t i = line.find(quote, 1);
        while (i != std::string::npos) {
            if (i + 1 >= line.size() || line[i + 1] != quote) {
                close = i;
                break;
            }
            i = line.find(quote, i + 2);
        }
        if (close == std::string::npos)
            return false;
        // Searching from the closing quote ignores delimiters inside the quoted text.
        std::size_t e = line.find(delimiter, close);
        if (e == std::string::npos)
            e = line.size();
        // Only white space may stand between the closing quote and the delimiter.
        for (std::size_t k = close + 1; k < e; ++k) {
            const char c = line[k];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                return false;
        }
        field.assign(line, 1, close - 1);
        line.erase(0, e < line.size() ? e + 1 : line.size());
    } else {
        std::size_t e = line.find(delimiter);
        const bool hasDelimiter = e != std::string::npos;
        if (!hasDelimiter)
            e = line.size();
        // Unquoted fields lose trailing blanks and line ends but keep leading blanks. Text whose
        // trailing blanks matter has to be quoted.
        std::size_t end = e;
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' '))
            --end;
        field.assign(line, 0, end);
        line.erase(0, hasDelimiter ? e + 1 : line.size());
    }
    return UnquoteField(field, quote);
}

// The counterpart of UnquoteField: doubles each quote inside the text and adds the outer pair, so
// an empty text becomes two quotes.
std::string CCsvFile::QuoteField(std::string_view text, char quote)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (char c : text) {
        if (c == quote)
            out += quote;
        out += c;
    }
    out += quote;
    return out;
}

std::string CCsvFile::BuildHeader() const
{
    std::string header;
    const auto names = GetColumnNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0)
            header += GetDelimiter();
        header += QuoteField(names[i], kDoubleQuote);
    }
    return header;
}

// Returns the one-based position, which leaves 0 free for "not found". If two names differ only in
// case, the first one wins.
unsigned CCsvFile::FindColumn(const std::string& name) const
{
    const auto names = GetColumnNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EqualNoCase(names[i], name))
            return static_cast<unsigned>(i + 1);
    return 0;
}

// With the columns A, B, C the header C,X,A gives the map 3, 0, 1 if unknown columns are allowed.
// An empty header, also a blank first line, maps the fields to the columns in their defined order.
void CCsvFile::ParseHeader(const std::string& header, std::vector<unsigned>& map) const
{
    map.clear();
    const int count = GetColumnCount();
    if (header.empty()) {
        for (int k = 1; k <= count; ++k)
            map.push_back(static_cast<unsigned>(k));
        return;
    }
    std::string line = header;
    std::string field;
    while (!line.empty()) {
        if (!SplitField(field, line, GetDelimiter(), kDoubleQuote))
            ThrowCsvFileException(CsvError::BadStructure, m_path, 1, "The header line is not well formed.");
        const unsigned k = FindColumn(field);
        if (k == 0 && !AllowUnknownColumns())
            ThrowCsvFileException(CsvError::BadStructure, m_path, 1, "Unknown column '" + field + "'.");
        map.push_back(k);
    }
    // The required list runs parallel to the columns: a nonzero entry at index i demands that
    // column i + 1 occurs in the map.
    const auto required = GetRequiredColumns();
    const auto names = GetColumnNames();
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (required[i] == 0)
            continue;
        bool found = false;
        for (unsigned k : map)
            found = found || k == i + 1;
        if (!found)
            ThrowCsvFileException(CsvError::BadStructure, m_path, 1,
                                  "The column '" + (i < names.size() ? names[i] : std::string()) + "' is missing.");
    }
}

// The record must hold a value for each column that the map names, as k - 1 is used directly as
// its index. Returns the number of fields written.
int CCsvFile::FormatRecord(std::string& line, const CsvRecord& values, const std::vector<unsigned>& map) const
{
    line.clear();
    int fields = 0;
    for (unsigned k : map) {
        if (k == 0)
            continue;
        std::string text;
        try {
            text = VariantToText(values[k - 1]);
        } catch (const CsvValueError& e) {
            ThrowCsvFileException(CsvError::BadValue, m_path, 0, e.what());
        } catch (const std::bad_alloc&) {
            ThrowCsvFileException(CsvError::BadValue, m_path, 0, "Out of memory.");
        }
        // Every field after the first gets its delimiter, also when the fields before it are
        // empty, so that an empty leading value does not shift the others.
        if (fields != 0)
            line += GetDelimiter();
        // Strings are quoted even when empty, so an empty string is written as "" and a value
        // without text as nothing. Arrays of strings arrive here already quoted by VariantToText
        // and have a different type, so they are not quoted twice.
        if (values[k - 1].vt == VT_BSTR)
            line += QuoteField(text, kDoubleQuote);
        else
            line += text;
        ++fields;
    }
    return fields;
}

// Takes the line by value because splitting uses it up from the front. Columns the file does not
// have stay VT_EMPTY, as do all of them for an empty line.
int CCsvFile::ParseRecord(std::string line, CsvRecord& values, const std::vector<unsigned>& map) const
{
    values.Resize(static_cast<std::size_t>(GetColumnCount()));
    if (line.empty())
        return 0;
    const auto types = GetColumnTypes();
    const auto names = GetColumnNames();
    int converted = 0;
    std::string field;
    std::size_t position = 0;
    const bool emptyIsMissing = EmptyFieldIsMissing();
    for (unsigned k : map) {
        ++position;
        bool quoted = false;
        if (!SplitField(field, line, GetDelimiter(), kDoubleQuote, &quoted))
            ThrowCsvFileException(CsvError::BadStructure, m_path, m_recordLine,
                                  "Field " + std::to_string(position) + " has an unbalanced quote.");
        // The field of an unknown column still has to be split off above, otherwise the fields
        // after it would go to the wrong columns.
        if (k == 0)
            continue;
        // The value stays VT_EMPTY but counts as converted. A quoted empty field goes on to
        // conversion instead.
        if (emptyIsMissing && !quoted && field.empty()) {
            ++converted;
            continue;
        }
        try {
            // Converted into a local first, so a failure leaves the record's value as it was. The
            // plain assignment below hands ownership to the record, which clears it later.
            const VARIANT parsed = TextToVariant(field, types.at(k - 1));
            // A column the header names twice keeps its last field.
            VariantClear(&values[k - 1]);
            values[k - 1] = parsed;
        } catch (const CsvValueError& e) {
            ThrowCsvFileException(CsvError::BadValue, m_path, m_recordLine,
                                  "Column '" + names.at(k - 1) + "': '" + field.substr(0, 80) + "' " + e.what() + ".");
        } catch (const std::bad_alloc&) {
            ThrowCsvFileException(CsvError::BadValue, m_path, m_recordLine, "Out of memory.");
        }
        ++converted;
    }
    // Text left after the last mapped field means surplus fields. A single trailing delimiter
    // passes, since the split of the last field removes it.
    if (!line.empty())
        ThrowCsvFileException(CsvError::BadStructure, m_path, m_recordLine,
                              "The record has more fields than the header (" + std::to_string(map.size()) + ").");
    return converted;
}

// ---------------------------------------------------------------------------------------------

std::string CCsvFile::ScalarToText(const VARIANT& value) const
{
    // Handled before the general conversion to fix the form as 1 or 0. Any nonzero value counts as
    // true, as VARIANT_TRUE is -1.
    if (value.vt == VT_BOOL)
        return value.boolVal != 0 ? "1" : "0";
    if (value.vt == VT_BSTR)
        return Utf16ToText(zrl::BstrView(value.bstrVal));
    zrl::UniqueVariant text;
    const HRESULT hr = VariantChangeTypeEx(text.get(), &value, kEnglishUs, VARIANT_NOUSEROVERRIDE, VT_BSTR);
    if (FAILED(hr))
        throw CsvValueError(hr, "cannot be written as text");
    return Utf16ToText(zrl::BstrView(text->bstrVal));
}

std::string CCsvFile::VariantToText(const VARIANT& value) const
{
    if ((value.vt & VT_ARRAY) == 0)
        return ScalarToText(value);
    if ((value.vt & VT_BYREF) != 0)
        throw CsvValueError(DISP_E_TYPEMISMATCH, "cannot be written as text");
    SAFEARRAY* psa = value.parray;
    // These bounds describe an empty array. With an upper bound of -1 the loop below does not run.
    LONG lower = 0;
    LONG upper = -1;
    if (psa == nullptr || SafeArrayGetDim(psa) != 1 || FAILED(SafeArrayGetLBound(psa, 1, &lower)) || lower != 0 ||
        FAILED(SafeArrayGetUBound(psa, 1, &upper)))
        throw CsvValueError(DISP_E_TYPEMISMATCH, "is not a one-dimensional array from 0");
    const VARTYPE vt = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    std::string out;
    for (LONG i = 0; i <= upper; ++i) {
        zrl::UniqueVariant element;
        *element = ElementAt(psa, vt, i);
        const std::string text = ScalarToText(*element);
        const bool isText = element->vt == VT_BSTR;
        if (!out.empty())
            out += ';';
        // Text elements get apostrophes so that a semicolon inside one does not split it. The
        // strings a and b'c become 'a';'b''c'.
        out += isText ? QuoteField(text, '\'') : text;
    }
    // The joined list is quoted once more as a whole, since its elements may contain the field
    // delimiter or line breaks.
    if (vt == VT_BSTR)
        out = QuoteField(out, kDoubleQuote);
    return out;
}

// Returns a VARIANT that the caller owns. Text and VT_VARIANT targets receive the string itself;
// other types go through the system conversion, and text that does not fit raises CsvValueError.
VARIANT CCsvFile::ScalarFromText(const std::string& text, VARTYPE vt) const
{
    std::u16string wide;
    if (!zrl::registry::Utf8ToUtf16(text, wide))
        throw CsvValueError(DISP_E_TYPEMISMATCH, "is not UTF-8 text");
    zrl::UniqueVariant source;
    source->vt = VT_BSTR;
    source->bstrVal = zrl::AllocBstr(wide);
    if (source->bstrVal == nullptr)
        throw std::bad_alloc();
    if (vt == VT_BSTR || vt == VT_VARIANT)
        return source.release();
    zrl::UniqueVariant out;
    const HRESULT hr = VariantChangeTypeEx(out.get(), source.get(), kEnglishUs, VARIANT_NOUSEROVERRIDE, vt);
    if (FAILED(hr))
        throw CsvValueError(hr, "cannot be read as a value of this column");
    return out.release();
}

VARIANT CCsvFile::TextToVariant(const std::string& text, VARTYPE vt) const
{
    if ((vt & VT_ARRAY) == 0)
        return ScalarFromText(text, vt);
    VARIANT out;
    VariantInit(&out);
    // An empty field gives VT_EMPTY, not an array without elements.
    if (text.empty())
        return out;
    const VARTYPE element = static_cast<VARTYPE>(vt & ~VT_ARRAY);
    // With the first apostrophe lost, a';'b' still ends in one, and putting it back gives 'a';'b'
    // again, which splits into a and b.
    std::string rest = text;
    // A spreadsheet program drops a leading apostrophe.
    if (element == VT_BSTR && rest.front() != '\'' && rest.back() == '\'')
        rest.insert(rest.begin(), '\'');
    std::vector<std::string> pieces;
    std::string piece;
    while (!rest.empty()) {
        if (!SplitField(piece, rest, ';', '\''))
            ThrowCsvFileException(CsvError::BadStructure, m_path, m_recordLine, "An array element is not well formed.");
        pieces.push_back(piece);
    }
    // The array is held by a plain pointer until it is returned, so each failure exit below has to
    // destroy it.
    SAFEARRAY* psa = SafeArrayCreateVector(element, 0, static_cast<ULONG>(pieces.size()));
    if (psa == nullptr)
        throw CsvValueError(DISP_E_TYPEMISMATCH, "cannot be read as an array");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        zrl::UniqueVariant v;
        try {
            *v = ScalarFromText(pieces[i], element);
        } catch (...) {
            SafeArrayDestroy(psa);
            throw CsvValueError(DISP_E_TYPEMISMATCH, "has an array element of the wrong type");
        }
        const LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement expects the string pointer itself for a BSTR and the address of the
        // value for other types. It stores a copy, so v can release its own at the end of each
        // round.
        const void* p = element == VT_BSTR      ? static_cast<const void*>(v->bstrVal)
                        : element == VT_VARIANT ? static_cast<const void*>(v.get())
                        : element == VT_DECIMAL ? static_cast<const void*>(&v->decVal)
                                                : static_cast<const void*>(&v->llVal);
        const HRESULT hr = SafeArrayPutElement(psa, &index, p);
        if (FAILED(hr)) {
            SafeArrayDestroy(psa);
            throw CsvValueError(DISP_E_TYPEMISMATCH, "has an array element of the wrong type");
        }
    }
    out.vt = vt;
    out.parray = psa;
    return out;
}
