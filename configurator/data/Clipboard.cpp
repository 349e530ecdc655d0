/*
 * Turns rows and levels into a byte payload for the clipboard and rebuilds the records from such
 * bytes. CDataStorage collects records through BuildFrom while the document is at hand, and Save
 * writes them with a CArchiveWriter; Load reads them back with a CArchiveReader. References leave
 * as location paths, which ValuesForTable turns into IDs of the receiving database. Serialize and
 * Deserialize of a class must handle the same fields in the same order, since nothing in the
 * format marks where a field begins. CDescDataStorage lists the accessor names of the top records,
 * enough to decide whether a paste fits.
 */
#include "configurator/data/Clipboard.h"

#include "configurator/data/DataAccess.h"
#include "configurator/data/DataHooks.h"
#include "configurator/data/TablesDef.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Utilities.h"
#include "platform/db/text.h"

#include <algorithm>
#include <cstring>

// Layout (little-endian): magic "TWRP", version 1, then the root record. Texts are a 32-bit byte
// count and UTF-8 bytes; values a 16-bit type and the value (I2, I4, R4, R8, DATE, BOOL, UI1,
// BSTR; EMPTY and NULL carry nothing).
class CArchiveWriter
{
public:
    void U8(BYTE v) { m_bytes.push_back(v); }
    void U16(WORD v) { Raw(&v, 2); }
    void U32(DWORD v) { Raw(&v, 4); }
    void I32(LONG v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void F32(float v) { Raw(&v, 4); }
    void Text(std::string_view text)
    {
        // The reader applies the same limit, so failing here keeps Save from making a payload that
        // Load would refuse.
        if (text.size() > kClipboardMaxText)
            throw CClipboardFormatError("a text is too long for the clipboard");
        U32(static_cast<DWORD>(text.size()));
        Raw(text.data(), text.size());
    }
    // Writes the type first, then the value in the width CArchiveReader::Value expects for that
    // type. A type added here needs its counterpart there, or the reader refuses it.
    void Value(const VARIANT& v)
    {
        switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            U16(v.vt);
            break;
        // A 16-bit number is widened with its sign to four bytes: -2 goes out as 0xFFFFFFFE, and
        // the reader narrows it to -2 again.
        case VT_I2:
            U16(v.vt);
            U32(static_cast<DWORD>(static_cast<LONG>(v.iVal)));
            break;
        case VT_I4:
            U16(v.vt);
            I32(v.lVal);
            break;
        case VT_BOOL:
            U16(v.vt);
            U32(v.boolVal ? 1u : 0u);
            break;
        case VT_UI1:
            U16(v.vt);
            U32(v.bVal);
            break;
        case VT_R4:
            U16(v.vt);
            F32(v.fltVal);
            break;
        case VT_R8:
            U16(v.vt);
            F64(v.dblVal);
            break;
        case VT_DATE:
            U16(v.vt);
            F64(v.date);
            break;
        // The cast holds only while the caller passes a COleVariant, as the elements of m_values
        // are.
        case VT_BSTR:
            U16(v.vt);
            Text(static_cast<const COleVariant&>(v).GetText());
            break;
        default:
            throw CClipboardFormatError("a value of this type cannot go to the clipboard");
        }
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::vector<BYTE> Take() { return std::move(m_bytes); }

private:
    // Appends the bytes as they lie in memory. No byte order is converted, so the little-endian
    // layout relies on a little-endian machine.
    void Raw(const void* data, std::size_t n)
    {
        const auto* p = static_cast<const BYTE*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
    }
    std::vector<BYTE> m_bytes;
};

// Walks through a buffer it does not copy, so the data must outlive the reader. Each advance of
// m_at follows a test against Remaining(), which keeps m_at at or below m_size and the subtraction
// in Remaining() from wrapping.
class CArchiveReader
{
public:
    CArchiveReader(const BYTE* data, std::size_t size) : m_data(data), m_size(size) {}
    BYTE U8()
    {
        BYTE v;
        Raw(&v, 1);
        return v;
    }
    WORD U16()
    {
        WORD v;
        Raw(&v, 2);
        return v;
    }
    DWORD U32()
    {
        DWORD v;
        Raw(&v, 4);
        return v;
    }
    LONG I32()
    {
        LONG v;
        Raw(&v, 4);
        return v;
    }
    double F64()
    {
        double v;
        Raw(&v, 8);
        return v;
    }
    float F32()
    {
        float v;
        Raw(&v, 4);
        return v;
    }
    CString Text()
    {
        DWORD n = U32();
        // Both tests come before the bytes are touched: a length of 100 with 40 bytes left throws
        // instead of reading past the end.
        if (n > kClipboardMaxText || n > Remaining())
            throw CClipboardFormatError("a text length does not fit the bytes present");
        CString text(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return text;
    }
    // A count of elements of at least minBytes each, checked against what is left.
    DWORD Count(std::size_t limit, std::size_t minBytes)
    {
        DWORD n = U32();
        // Bounds loops and allocations before they start. With 100 bytes left and minBytes 20, a
        // count of 5 passes and 6 throws. The limit is tested first, which also keeps the product
        // small.
        if (n > limit || static_cast<std::size_t>(n) * minBytes > Remaining())
            throw CClipboardFormatError("a count does not fit the bytes present");
        return n;
    }
    COleVariant Value()
    {
        COleVariant v;
        WORD vt = U16();
        switch (vt) {
        case VT_EMPTY:
            break;
        case VT_NULL:
            v.vt = VT_NULL;
            break;
        case VT_I2:
            v.vt = VT_I2;
            v.iVal = static_cast<SHORT>(static_cast<LONG>(U32()));
            break;
        case VT_I4:
            v.vt = VT_I4;
            v.lVal = I32();
            break;
        case VT_BOOL:
            v.vt = VT_BOOL;
            v.boolVal = U32() ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_UI1: {
            DWORD b = U32();
            // The number travels in four bytes, so 300 could arrive; it is refused rather than cut
            // down to 44.
            if (b > 255)
                throw CClipboardFormatError("a byte value is out of range");
            v.vt = VT_UI1;
            v.bVal = static_cast<BYTE>(b);
            break;
        }
        case VT_R4:
            v.vt = VT_R4;
            v.fltVal = F32();
            break;
        case VT_R8:
            v.vt = VT_R8;
            v.dblVal = F64();
            break;
        case VT_DATE:
            v.vt = VT_DATE;
            v.date = F64();
            break;
        case VT_BSTR:
            // The temporary text lives until the end of this statement, long enough for the view
            // to be read.
            v = COleVariant(std::string_view(Text()));
            break;
        // The switch compares the whole 16-bit type, so a known type combined with an array or
        // reference flag ends up here too.
        default:
            throw CClipboardFormatError("a value has a type that is not accepted (objects, arrays, references)");
        }
        return v;
    }
    std::size_t Remaining() const noexcept { return m_size - m_at; }

private:
    void Raw(void* out, std::size_t n)
    {
        if (n > Remaining())
            throw CClipboardFormatError("the payload ends early");
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
    }
    const BYTE* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

namespace {

// Stored low byte first, the number becomes the bytes 54 57 52 50, which read as the text beside
// it.
constexpr DWORD kMagic = 0x50525754;     // "TWRP"
// Differs from kMagic so that a descriptor handed to CDataStorage::Load, or a payload handed to
// CDescDataStorage::Load, fails at its first four bytes.
constexpr DWORD kDescMagic = 0x44525754; // "TWRD"
constexpr DWORD kVersion = 1;

} // namespace

// Adds to the count already held for the name, which starts at 0. Records without a table name,
// such as a storage root that was not built from a row, are not counted.
void CIDSizeInfo::Add(std::string_view tableName, int count)
{
    if (!tableName.empty())
        m_counts[CString(tableName)] += count;
}

// Copies the row's names, location and column values, so the record no longer needs the row
// afterwards. The row must not be null; without a table the record has empty names and no columns.
void CDataItem::BuildFrom(CTagItem* row, IDataDocument* document)
{
    CDataAccessBase* table = row->GetTable();
    m_tableName = table ? table->m_tableName : CString();
    m_location = document ? document->GetItemLocation(row) : CString();
    m_accessorName = table ? table->m_accessorName : CString();
    m_sqlTableName = table ? table->GetEffectiveTableName() : CString();
    m_sourceObjectId = row->GetObjectId();
    int n = 0;
    CDABColumnInfo* columns = table ? table->GetColumns(&n) : nullptr;
    m_values.clear();
    m_columnNames.clear();
    for (int i = 0; columns && i < n; ++i) {
        const CDABColumnInfo& c = columns[i];
        COleVariant value = row->GetValue(i);
        // IDs have meaning in one database only, hence the path. Without a document the raw value
        // is kept instead, and ValuesForTable later makes a reference that is not text EMPTY.
        if (c.role == kColumnRoleReference && document && table) {
            // A reference travels as the location path of the row it names.
            CString path;
            if (CDataAccessBase* target =
                    row->GetDatabase() ? row->GetDatabase()->GetConnection().GetTables().FindTable(c.refTableName)
                                       : nullptr)
                if (CTagItem* referenced =
                        row->GetDatabase()->m_index.FindByID(target->m_tableName, VariantToLong(value, 0)))
                    path = document->GetItemLocation(referenced);
            // A reference to a row that is not found, or whose location is empty, is stored as
            // EMPTY.
            value = path.empty() ? COleVariant() : COleVariant(std::string_view(path));
        }
        // Both lists grow together, so index i names the column of value i; Serialize and
        // ValuesForTable depend on it.
        m_values.push_back(std::move(value));
        m_columnNames.push_back(c.name);
    }
}

// The column count stands between the location and the accessor name, not directly before the
// columns. m_sourceObjectId is not written, so a loaded record has 0 there.
void CDataItem::Serialize(CArchiveWriter& archive) const
{
    archive.Text(m_tableName);
    archive.Text(m_location);
    archive.U32(static_cast<DWORD>(m_values.size()));
    archive.Text(m_accessorName);
    archive.Text(m_sqlTableName);
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        archive.Value(m_values[i]);
        archive.Text(i < m_columnNames.size() ? m_columnNames[i] : CString());
    }
}

// Reads in the order of Serialize. The depth is of no use here, because a plain record has nothing
// nested in it.
void CDataItem::Deserialize(CArchiveReader& archive, int)
{
    m_tableName = archive.Text();
    m_location = archive.Text();
    // Each column takes at least a type (2 bytes) and a name length (4 bytes).
    DWORD count = archive.Count(kClipboardMaxColumns, 6);
    m_accessorName = archive.Text();
    m_sqlTableName = archive.Text();
    m_values.clear();
    m_columnNames.clear();
    for (DWORD i = 0; i < count; ++i) {
        m_values.push_back(archive.Value());
        m_columnNames.push_back(archive.Text());
    }
}

// Fills the level's own fields first, then, if asked, its items and child levels recursively.
// Without children m_complete stays FALSE, which tells such a record from a level copied whole.
void CDataLevel::BuildFrom(CTagLevel* level, BOOL withChildren, IDataDocument* document, CProgressSink* progress)
{
    CDataItem::BuildFrom(level, document);
    if (progress)
        progress->SetText(m_location);
    if (!withChildren)
        return;
    // A CUserException part way through drops the rows gathered so far and goes on to the caller.
    // Each enclosing call does the same, so no half-filled level remains.
    try {
        level->LoadChildren();
        for (CTagItem* item : level->m_items) {
            auto record = std::make_unique<CDataItem>();
            record->BuildFrom(item, document);
            if (progress)
                progress->SetText(record->m_location);
            m_items.push_back(std::move(record));
        }
        for (CTagLevel* child : level->m_levels) {
            // A level in the new edit state is left out together with all that lies below it.
            if (child->GetEditState() == kEditStateNew)
                continue;
            auto record = std::make_unique<CDataLevel>();
            record->BuildFrom(child, TRUE, document, progress);
            m_levels.push_back(std::move(record));
        }
        // Set last, so that it is TRUE only if the loading and both loops ran to their end.
        m_complete = TRUE;
    } catch (const CUserException&) {
        m_items.clear();
        m_levels.clear();
        throw;
    }
}

// Both counts and the flag precede the children, so the reader can check the counts before it
// creates a record. The qualified call avoids the virtual dispatch that would lead back here.
void CDataLevel::Serialize(CArchiveWriter& archive) const
{
    CDataItem::Serialize(archive);
    archive.U32(static_cast<DWORD>(m_items.size()));
    archive.U32(static_cast<DWORD>(m_levels.size()));
    archive.U32(m_complete ? 1u : 0u);
    for (const auto& item : m_items)
        item->Serialize(archive);
    for (const auto& level : m_levels)
        level->Serialize(archive);
}

void CDataLevel::Deserialize(CArchiveReader& archive, int depth)
{
    // Tested before anything is read, which bounds the recursion. The root has depth 0, so levels
    // down to depth 64 are read and one at depth 65 is refused.
    if (depth > kClipboardMaxDepth)
        throw CClipboardFormatError("the payload nests too deeply");
    CDataItem::Deserialize(archive, depth);
    // A record takes at least 4 texts and a count: 20 bytes.
    DWORD items = archive.Count(kClipboardMaxRecords, 20);
    DWORD levels = archive.Count(kClipboardMaxRecords, 20);
    if (static_cast<std::size_t>(items + levels) * 20 > archive.Remaining() + 4)
        throw CClipboardFormatError("the record counts do not fit the bytes present");
    DWORD complete = archive.U32();
    if (complete > 1)
        throw CClipboardFormatError("a flag has a value other than 0 or 1");
    m_complete = complete;
    m_items.clear();
    m_levels.clear();
    // Items come before levels, as written. A throw in either loop leaves this object partly
    // filled; Load then discards the whole tree.
    for (DWORD i = 0; i < items; ++i) {
        auto record = std::make_unique<CDataItem>();
        record->Deserialize(archive, depth + 1);
        m_items.push_back(std::move(record));
    }
    for (DWORD i = 0; i < levels; ++i) {
        auto record = std::make_unique<CDataLevel>();
        record->Deserialize(archive, depth + 1);
        m_levels.push_back(std::move(record));
    }
}

// Counts the rows below this level, not the level itself. Three items and one child level holding
// two items give 3 + 1 + 2 = 6.
int CDataLevel::GetTotalCount() const
{
    int count = static_cast<int>(m_items.size() + m_levels.size());
    for (const auto& level : m_levels)
        count += level->GetTotalCount();
    return count;
}

void CDataLevel::CollectNames(CIDSizeInfo& info) const
{
    info.Add(m_sqlTableName);
    for (const auto& item : m_items)
        info.Add(item->m_sqlTableName);
    for (const auto& level : m_levels)
        level->CollectNames(info);
}

BOOL CDataLevel::MatchesTable(CDataAccessBase* table) const
{
    return RecordMatchesTable(*this, table);
}

BOOL CDataLevel::RecordMatchesTable(const CDataItem& record, CDataAccessBase* table)
{
    int n = 0;
    CDABColumnInfo* columns = table ? table->GetColumns(&n) : nullptr;
    // The counts must agree before the names are compared by index below. A null table has no
    // columns and so does not match.
    if (!columns || static_cast<std::size_t>(n) != record.m_columnNames.size() ||
        record.m_values.size() != record.m_columnNames.size())
        return FALSE;
    for (int i = 0; i < n; ++i)
        if (!zrl::db::EqualsNoCase(columns[i].name, record.m_columnNames[static_cast<std::size_t>(i)]))
            return FALSE;
    return TRUE;
}

// The result follows the table's column order. For a table with columns A, B, C and a record with
// B and X, it is EMPTY, the value of B, EMPTY; X is dropped. If a name occurs twice in the record,
// the first one counts.
std::vector<COleVariant> CDataLevel::ValuesForTable(const CDataItem& record, CDataAccessBase* table,
                                                    IDataDocument* document)
{
    int n = 0;
    CDABColumnInfo* columns = table ? table->GetColumns(&n) : nullptr;
    std::vector<COleVariant> values(static_cast<std::size_t>(n));
    bool any = false;
    for (int i = 0; columns && i < n; ++i) {
        const CDABColumnInfo& c = columns[i];
        // A nameless table column would otherwise match a nameless column of the record; its value
        // stays EMPTY.
        if (c.name.empty())
            continue;
        for (std::size_t j = 0; j < record.m_columnNames.size(); ++j) {
            if (!zrl::db::EqualsNoCase(record.m_columnNames[j], c.name))
                continue;
            any = true;
            COleVariant value = record.m_values[j];
            // Only a text can be a location path. Any other value, an unknown table or a path that
            // leads to no row gives EMPTY, so no foreign ID gets through.
            if (c.role == kColumnRoleReference) {
                CTagItem* target = nullptr;
                if (value.vt == VT_BSTR && document)
                    if (CDataAccessBase* referenced =
                            table && document->GetDocDatabase()
                                ? document->GetDocDatabase()->GetConnection().GetTables().FindTable(c.refTableName)
                                : nullptr)
                        target = document->FindItemByPath(referenced, value.GetText());
                value = target ? target->GetID() : COleVariant();
            }
            values[static_cast<std::size_t>(i)] = std::move(value);
            break;
        }
    }
    // An empty result means that no column matched. A matched column counts even if its reference
    // could not be resolved.
    if (!any)
        values.clear();
    return values;
}

std::vector<COleVariant> CDataLevel::GetValuesForTable(CDataAccessBase* table, IDataDocument* document) const
{
    return ValuesForTable(*this, table, document);
}

// The document is not owned; it must stay alive as long as AddItem or AddLevel may be called. A
// payload made by Load has none, so ValuesForTable takes the document as an argument.
CDataStorage::CDataStorage(IDataDocument* document, BOOL move, BOOL flag)
    : m_move(move), m_flag(flag), m_document(document)
{
    if (document)
        m_sourceDatabase = document->GetPathName();
}

// The record joins the payload only after the progress text is set, so an exception from there
// leaves the payload as it was.
BOOL CDataStorage::AddItem(CTagItem* row, CProgressSink* progress)
{
    auto record = std::make_unique<CDataItem>();
    record->BuildFrom(row, m_document);
    if (progress)
        progress->SetText(record->m_location);
    m_items.push_back(std::move(record));
    return TRUE;
}

BOOL CDataStorage::AddLevel(CTagLevel* level, BOOL withChildren, CProgressSink* progress)
{
    // Built apart from m_levels for the same reason: a cancelled build throws before the record is
    // added.
    auto record = std::make_unique<CDataLevel>();
    record->BuildFrom(level, withChildren, m_document, progress);
    m_levels.push_back(std::move(record));
    return TRUE;
}

// The storage's own fields follow the whole tree, so they can be read only after all records.
void CDataStorage::Serialize(CArchiveWriter& archive) const
{
    CDataLevel::Serialize(archive);
    archive.U32(m_flag ? 1u : 0u);
    archive.U32(m_move ? 1u : 0u);
    archive.Text(m_sourceDatabase);
}

void CDataStorage::Deserialize(CArchiveReader& archive, int depth)
{
    CDataLevel::Deserialize(archive, depth);
    // Declarators are initialised from left to right, which makes the flag come off the archive
    // before the move mark, as written.
    DWORD flag = archive.U32(), move = archive.U32();
    if (flag > 1 || move > 1)
        throw CClipboardFormatError("a flag has a value other than 0 or 1");
    m_flag = flag;
    m_move = move;
    m_sourceDatabase = archive.Text();
}

// An empty payload without a source name takes 52 bytes: 8 for magic and version, 20 for the item
// part, 12 for the counts and m_complete, and 12 for the two flags and the empty text.
std::vector<BYTE> CDataStorage::Save() const
{
    CArchiveWriter archive;
    archive.U32(kMagic);
    archive.U32(kVersion);
    Serialize(archive);
    return archive.Take();
}

// The magic is tested before the version, so foreign data and another format version get different
// messages. The object is handed out only after the last test; an exception before that frees it.
std::unique_ptr<CDataStorage> CDataStorage::Load(const BYTE* data, std::size_t size)
{
    if (!data)
        throw CClipboardFormatError("the clipboard holds no rows");
    CArchiveReader archive(data, size);
    if (archive.U32() != kMagic)
        throw CClipboardFormatError("the clipboard data are not rows of this program");
    if (archive.U32() != kVersion)
        throw CClipboardFormatError("the clipboard rows come from another version of the program");
    auto payload = std::make_unique<CDataStorage>();
    payload->Deserialize(archive, 0);
    if (archive.Remaining() != 0)
        throw CClipboardFormatError("the payload has bytes after its end");
    return payload;
}

// Gathers each accessor name once, from the top records only, because those are the ones that
// would become children of the target level. Returns the number of distinct names.
int CDescDataStorage::Describe(const CDataStorage& payload)
{
    m_names.clear();
    auto add = [&](const CString& name) {
        if (std::find(m_names.begin(), m_names.end(), name) == m_names.end())
            m_names.push_back(name);
    };
    for (const auto& item : payload.m_items)
        add(item->m_accessorName);
    for (const auto& level : payload.m_levels)
        add(level->m_accessorName);
    return static_cast<int>(m_names.size());
}

std::vector<BYTE> CDescDataStorage::Save() const
{
    CArchiveWriter archive;
    archive.U32(kDescMagic);
    archive.U32(static_cast<DWORD>(m_names.size()));
    for (const CString& name : m_names)
        archive.Text(name);
    return archive.Take();
}

CDescDataStorage CDescDataStorage::Load(const BYTE* data, std::size_t size)
{
    if (!data)
        throw CClipboardFormatError("the clipboard holds no rows");
    CArchiveReader archive(data, size);
    if (archive.U32() != kDescMagic)
        throw CClipboardFormatError("the clipboard data are not rows of this program");
    CDescDataStorage desc;
    // Each name needs at least its 4-byte length, so the count is checked against that before any
    // text is read.
    DWORD n = archive.Count(kClipboardMaxColumns, 4);
    for (DWORD i = 0; i < n; ++i)
        desc.m_names.push_back(archive.Text());
    if (archive.Remaining() != 0)
        throw CClipboardFormatError("the payload has bytes after its end");
    return desc;
}

// Looks up the table's node in the table tree and compares the names with its children. A table
// that is not found, or whose node is not a CDABBranch, cannot take children and gives FALSE.
BOOL CDescDataStorage::CanPasteOn(CTagLevel* level) const
{
    if (!level || !level->GetTable() || !level->GetDatabase())
        return FALSE;
    auto* branch = dynamic_cast<CDABBranch*>(
        level->GetDatabase()->GetConnection().GetTables().LookupTableNode(level->GetTable()->m_tableName));
    if (!branch)
        return FALSE;
    // One name without a matching child refuses the paste as a whole.
    for (const CString& name : m_names) {
        bool found = false;
        for (CDABLeaf* child : branch->GetChildren())
            if (child->GetTable()->m_accessorName == name)
                found = true;
        if (!found)
            return FALSE;
    }
    return TRUE;
}
