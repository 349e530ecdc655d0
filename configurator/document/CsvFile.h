// Delimited text files of records: one header line naming the columns, then one record per line.
// Shared by the table exchange, the import results file and the CE export. The text is UTF-8 (the
// "ANSI code page" of this build); values are written and read as locale 0x409 does it, whatever
// the process locale is.
#pragma once

#include "platform/com/types.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The CSV failure codes; each has its text in the string table (40310 + code).
enum class CsvError : int
{
    None = 0,
    NoHeader = 1,
    BadStructure = 2,
    BadValue = 3,
};

class CCsvFileException : public std::runtime_error
{
public:
    // line is the 1-based physical line where the failing record starts; 0 when not tied to one.
    CCsvFileException(CsvError code, std::string fileName, long line = 0, std::string detail = {});

    CsvError Code() const noexcept { return m_code; }
    const std::string& FileName() const noexcept { return m_fileName; }
    long Line() const noexcept { return m_line; }
    const std::string& Detail() const noexcept { return m_detail; }
    // The user's text: the code's message with the file name, then the line and the detail.
    std::string GetErrorMessage() const;

private:
    CsvError m_code;
    std::string m_fileName;
    long m_line;
    std::string m_detail;
};

[[noreturn]] void ThrowCsvFileException(CsvError code, const std::string& fileName, long line = 0,
                                        const std::string& detail = {});

// A file that cannot be opened or read (the system's error number and the name).
class CsvIoError : public std::runtime_error
{
public:
    CsvIoError(int error, std::string fileName);
    int Error() const noexcept { return m_error; }
    const std::string& FileName() const noexcept { return m_fileName; }

private:
    int m_error;
    std::string m_fileName;
};

// A VARIANT conversion that failed while a value was turned into text or back.
class CsvValueError : public std::runtime_error
{
public:
    explicit CsvValueError(HRESULT hr, std::string what = {});
    HRESULT Result() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
};

// Open modes of a CSV file.
enum class CsvOpen
{
    Read,      // existing file, read only
    ReadWrite, // existing or new file; a new (empty) file gets the header first
};

// One record in memory: a VARIANT per internal column, owned and cleared by the holder.
class CsvRecord
{
public:
    explicit CsvRecord(std::size_t columns = 0);
    ~CsvRecord();
    CsvRecord(const CsvRecord&) = delete;
    CsvRecord& operator=(const CsvRecord&) = delete;

    void Resize(std::size_t columns);
    void Clear() noexcept;
    std::size_t Size() const noexcept { return m_values.size(); }
    VARIANT* Data() noexcept { return m_values.data(); }
    const VARIANT* Data() const noexcept { return m_values.data(); }
    VARIANT& operator[](std::size_t i) noexcept { return m_values[i]; }
    const VARIANT& operator[](std::size_t i) const noexcept { return m_values[i]; }

private:
    std::vector<VARIANT> m_values;
};

class CCsvFile
{
public:
    CCsvFile() = default;
    virtual ~CCsvFile();
    CCsvFile(const CCsvFile&) = delete;
    CCsvFile& operator=(const CCsvFile&) = delete;

    virtual int GetColumnCount() const = 0;
    virtual std::vector<std::string> GetColumnNames() const = 0;
    virtual std::vector<VARTYPE> GetColumnTypes() const = 0;
    // Empty: no column is required.
    virtual std::vector<int> GetRequiredColumns() const { return {}; }
    virtual bool AllowUnknownColumns() const { return false; }
    virtual char GetDelimiter() const { return ','; }
    virtual void OnBeforeOpenForRead(CsvOpen*) {}
    virtual void OnBeforeOpenForWrite(CsvOpen*) {}
    virtual bool HasHeader() const { return true; }
    // True: an unquoted empty field, or one missing at the end of a record, stays VT_EMPTY (no
    // value), while a quoted empty field is an empty text.
    virtual bool EmptyFieldIsMissing() const { return false; }
    virtual std::string VariantToText(const VARIANT& value) const;
    // The caller owns the result (cleared by CsvRecord).
    virtual VARIANT TextToVariant(const std::string& text, VARTYPE vt) const;

    // Opens name with the mode; a new file opened for writing gets the header line. The column map
    // is built from the file's header.
    void Open(const std::string& name, CsvOpen mode);
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_file != nullptr; }
    const std::string& FilePath() const noexcept { return m_path; }

    // Records from the current position to the end; then Rewind.
    int CountRecords();
    void Rewind();
    // Fields converted: 0 at the end of the file and for an empty line (AtEnd tells them apart).
    int ReadRecord(CsvRecord& values);
    bool AtEnd() const noexcept { return m_atEnd; }
    // The physical line on which the last record read started (1-based; the header is line 1).
    long RecordLine() const noexcept { return m_recordLine; }
    // The text of the last record read, and whether the reader has moved past all of it, so that
    // a record that failed to parse can be reported and the next one read.
    const std::string& RecordText() const noexcept { return m_recordText; }
    // The header line of the open file as it stands there.
    const std::string& HeaderText() const noexcept { return m_headerText; }
    bool RecordConsumed() const noexcept { return m_recordConsumed; }
    int WriteRecord(const CsvRecord& values);
    // The files are read on Windows devices and spreadsheet programs too.
    static std::string GetLineSeparator() { return "\r\n"; }

    // The file's column map: per header field, the 1-based internal column or 0.
    const std::vector<unsigned>& ColumnMap() const noexcept { return m_map; }
    bool IsColumnInFile(unsigned column) const noexcept;

    // Field operations (public for the exchange classes that split their own texts).
    // quoted, when given, tells whether the field was enclosed in quotes.
    static bool SplitField(std::string& field, std::string& line, char delimiter, char quote, bool* quoted = nullptr);
    static bool UnquoteField(std::string& field, char quote);
    static std::string QuoteField(std::string_view text, char quote);
    std::string BuildHeader() const;

    // The longest record text accepted, so a file without line ends cannot exhaust memory.
    static constexpr std::size_t kMaxRecordBytes = 16u * 1024u * 1024u;

protected:
    // Opens a second file that follows this file's columns (the invalid-records file).
    void OpenFile(std::FILE*& file, const std::string& name, CsvOpen mode, std::vector<unsigned>& map, long& line);
    void ParseHeader(const std::string& line, std::vector<unsigned>& map) const;
    unsigned FindColumn(const std::string& name) const;
    int FormatRecord(std::string& line, const CsvRecord& values, const std::vector<unsigned>& map) const;
    int ParseRecord(std::string line, CsvRecord& values, const std::vector<unsigned>& map) const;
    // Writes one formatted record at file's current position.
    int WriteRecordTo(std::FILE* file, const CsvRecord& values, const std::vector<unsigned>& map);
    std::string ScalarToText(const VARIANT& value) const;
    VARIANT ScalarFromText(const std::string& text, VARTYPE vt) const;

private:
    enum class LineResult
    {
        Complete,
        Partial,
        End
    };
    LineResult ReadLine(std::FILE* file, std::string& record, long& line);
    bool ReadPhysicalLine(std::FILE* file, std::string& text, long& line);

    std::FILE* m_file = nullptr;
    std::string m_path;
    std::vector<unsigned> m_map;
    CsvOpen m_mode = CsvOpen::Read;
    long m_line = 0;       // physical lines read so far
    long m_recordLine = 0; // where the last record started
    std::string m_recordText;
    std::string m_headerText;
    std::string m_lastHeader;
    bool m_recordConsumed = false;
    bool m_atEnd = false;
    bool m_writing = false; // the last operation on m_file was a write at its end
};
