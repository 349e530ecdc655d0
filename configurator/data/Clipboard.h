// The clipboard payload: records of rows (with the rows below a level) in a bounded binary form
// of our own. The data layer makes and reads the bytes; the user-interface layer puts them on the
// system clipboard. Bytes read come from another process: every length, count and nesting depth
// is checked against the bytes present, object-typed values are refused, and the first
// inconsistency refuses the whole payload.
#pragma once

#include "configurator/data/DataTypes.h"

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

class CDataAccessBase;
class CTagItem;
class CTagLevel;
class IDataDocument;
class CProgressSink;

// MIME types of the payload and its descriptor on the system clipboard.
inline constexpr std::string_view kClipboardDataMime = "application/x-tarnwick-rows";
inline constexpr std::string_view kClipboardDescMime = "application/x-tarnwick-rows-desc";

// Limits of what a payload may hold.
inline constexpr std::size_t kClipboardMaxText = 64 * 1024; // bytes of one text
inline constexpr std::size_t kClipboardMaxColumns = 1024;
inline constexpr std::size_t kClipboardMaxRecords = 10'000'000;
inline constexpr int kClipboardMaxDepth = 64;

// A payload that cannot be read.
class CClipboardFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Progress of a long payload build (the document's progress dialog); Step throws CUserException
// on cancel.
class CProgressSink
{
public:
    virtual ~CProgressSink() = default;
    virtual void SetText(std::string_view text) = 0;
};

class CArchiveWriter;
class CArchiveReader;

class CIDSizeInfo
{
public:
    void Add(std::string_view tableName, int count = 1);
    const std::map<CString, int>& Counts() const noexcept { return m_counts; }

private:
    std::map<CString, int> m_counts;
};

class CDataItem
{
public:
    CDataItem() = default;
    CDataItem(const CDataItem&) = delete;
    CDataItem& operator=(const CDataItem&) = delete;
    virtual ~CDataItem() = default;

    void BuildFrom(CTagItem* row, IDataDocument* document);
    virtual void Serialize(CArchiveWriter& archive) const;
    virtual void Deserialize(CArchiveReader& archive, int depth);

    const CString& GetAccessorName() const noexcept { return m_accessorName; }
    const CString& GetLocation() const noexcept { return m_location; }
    const CString& GetTableName() const noexcept { return m_tableName; }
    const CString& GetSqlTableName() const noexcept { return m_sqlTableName; }
    DWORD GetSourceObjectId() const noexcept { return m_sourceObjectId; }

    CString m_tableName;
    CString m_location;
    CString m_accessorName;
    CString m_sqlTableName;
    DWORD m_sourceObjectId = 0;
    std::vector<COleVariant> m_values;
    std::vector<CString> m_columnNames;
};

class CDataLevel : public CDataItem
{
public:
    void BuildFrom(CTagLevel* level, BOOL withChildren, IDataDocument* document, CProgressSink* progress);
    void Serialize(CArchiveWriter& archive) const override;
    void Deserialize(CArchiveReader& archive, int depth) override;

    const std::vector<std::unique_ptr<CDataItem>>& Items() const noexcept { return m_items; }
    const std::vector<std::unique_ptr<CDataLevel>>& Levels() const noexcept { return m_levels; }
    int GetTotalCount() const;
    void CollectNames(CIDSizeInfo& info) const;
    BOOL MatchesTable(CDataAccessBase* table) const;
    // The record's column names are the table's, in the table's order.
    static BOOL RecordMatchesTable(const CDataItem& record, CDataAccessBase* table);
    // One value per column of the table, matched by name; a reference's location path becomes the
    // ID of the row found there. Empty when the record has no column of the table.
    std::vector<COleVariant> GetValuesForTable(CDataAccessBase* table, IDataDocument* document) const;
    static std::vector<COleVariant> ValuesForTable(const CDataItem& record, CDataAccessBase* table,
                                                   IDataDocument* document);

    std::vector<std::unique_ptr<CDataItem>> m_items;
    std::vector<std::unique_ptr<CDataLevel>> m_levels;
    BOOL m_complete = FALSE;
};

class CDataStorage : public CDataLevel
{
public:
    CDataStorage() = default;
    CDataStorage(IDataDocument* document, BOOL move, BOOL flag);

    BOOL AddItem(CTagItem* row, CProgressSink* progress = nullptr);
    BOOL AddLevel(CTagLevel* level, BOOL withChildren, CProgressSink* progress = nullptr);
    BOOL IsMove() const noexcept { return m_move; }
    const CString& GetSourceDatabase() const noexcept { return m_sourceDatabase; }

    // The payload's bytes.
    std::vector<BYTE> Save() const;
    // Reads a payload; throws CClipboardFormatError on the first inconsistency (nothing is kept).
    static std::unique_ptr<CDataStorage> Load(const BYTE* data, std::size_t size);

    void Serialize(CArchiveWriter& archive) const override;
    void Deserialize(CArchiveReader& archive, int depth) override;

    BOOL m_move = FALSE;
    BOOL m_flag = FALSE;
    CString m_sourceDatabase;

private:
    IDataDocument* m_document = nullptr;
};

class CDescDataStorage
{
public:
    int Describe(const CDataStorage& payload);
    std::vector<BYTE> Save() const;
    static CDescDataStorage Load(const BYTE* data, std::size_t size);
    // Every class name is that of a child table of the level's table.
    BOOL CanPasteOn(CTagLevel* level) const;
    const std::vector<CString>& Names() const noexcept { return m_names; }

private:
    std::vector<CString> m_names;
};
