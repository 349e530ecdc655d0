/*
 * Loads an OPC server's configuration from a database file or a data link and answers lookups on
 * what was read. A load opens the source, reads the sequence numbers and table ids, runs the hook
 * for the definition tables, closes the source and then has the namespace load itself by name. The
 * sequence numbers of the last complete load are kept, and a later change check rereads the table
 * and compares the two sets to choose between no reload, an incremental one and a full one. One
 * store lock guards the shared state and is taken again by nested calls, so it has to be
 * re-entrant. Calls to the server component are made outside that lock, which is why traces are
 * queued first and sent later.
 */
#include "RuntimeLIB/addressspace/OPCConfiguration.h"

#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"
#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCTrace.h"

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/db/data_link.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "platform/db/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The interfaces of conversions and signals, asked for by their documented ids so that the store
// does not depend on the classes that implement them.
constexpr IID kIID_IOPCConversion{0x811E5261, 0xCCA4, 0x11D2, {0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59}};
constexpr IID kIID_IOPCSimulationSignal{0xA1DE0590, 0xFAF1, 0x11D1, {0x9C, 0x26, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48}};

constexpr WCHAR kSequenceTable[] = u"IDSequences";
constexpr WCHAR kTableIDsTable[] = u"TableIDs";

// Turns a null COM string into an empty one, because building a std::u16string from a null pointer
// is undefined. The load and lookup paths pass their arguments through here, so a null name
// behaves like an empty one.
std::u16string Text(LPCOLESTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

std::filesystem::path ToPath(const std::u16string& name)
{
    return std::filesystem::path(zrl::db::Utf16ToUtf8(name));
}

// Folds ASCII letters only: "Plant.mdb" equals "PLANT.MDB", while two spellings that differ in the
// case of an accented letter count as different. The change check uses it, so a source respelled
// in ASCII case does not force a full reload.
bool EqualNoCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y)
            return false;
    }
    return true;
}

// Buffer for one fetched record, bound by column position. The query selects *, so the positions
// in the binding table must follow the column order of the database table, and status needs one
// slot for each bound column.
struct SequenceRow
{
    COPCTextColumn<50> name;
    LONG id;
    DBSTATUS status[2];
};
constexpr COPCColumnBinding kSequenceColumns[] = {
    OPC_TEXT_COLUMN(SequenceRow, 1, name, false),
    OPC_COLUMN(SequenceRow, 2, DBTYPE_I4, id, false),
};
const COPCRowLayout kSequenceLayout{kSequenceColumns, sizeof(SequenceRow), offsetof(SequenceRow, status)};

// Same scheme as SequenceRow, but here the id is column 1 and the name column 2. Swapping the two
// bindings would read a text column as a number.
struct TableIDRow
{
    LONG id;
    COPCTextColumn<50> name;
    DBSTATUS status[2];
};
constexpr COPCColumnBinding kTableIDColumns[] = {
    OPC_COLUMN(TableIDRow, 1, DBTYPE_I4, id, false),
    OPC_TEXT_COLUMN(TableIDRow, 2, name, false),
};
const COPCRowLayout kTableIDLayout{kTableIDColumns, sizeof(TableIDRow), offsetof(TableIDRow, status)};

// Fills in the table for %s and then the method for %m, giving for example: Failed opening loader
// for "IDSequences" in COPCConfiguration::ReadSequenceIDTable. The pattern must hold both marks,
// since replace throws when find returns npos.
std::u16string Format(const char* pattern, const WCHAR* table, const char* method)
{
    std::string text = pattern;
    const std::string name = zrl::db::Utf16ToUtf8(table);
    text.replace(text.find("%s"), 2, name);
    text.replace(text.find("%m"), 2, method);
    return AnsiToWString(text);
}

} // namespace

// ---- Registries ------------------------------------------------------------------------------

HRESULT COPCDefinitionRegistry::Find(DWORD id, REFIID riid, void** object) const
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // An unknown id and an entry without an object both give E_FAIL. An object that lacks the
    // requested interface gives the error of its own QueryInterface instead, and on success that
    // call has counted the caller's reference.
    const auto it = objects.find(id);
    if (it == objects.end() || !it->second)
        return E_FAIL;
    return it->second->QueryInterface(riid, object);
}

HRESULT COPCDefinitionRegistry::GetIDs(DWORD* count, DWORD** ids) const
{
    if (count == nullptr || ids == nullptr)
        return E_POINTER;
    *count = 0;
    *ids = nullptr;
    // An empty registry is a success with count 0 and a null list, so callers must test the count
    // before they touch the list.
    if (objects.empty())
        return S_OK;
    // The list passes to the caller, who frees it with CoTaskMemFree. The outputs are set only
    // once it is filled, so a failed allocation leaves them at 0 and null.
    auto* list = static_cast<DWORD*>(CoTaskMemAlloc(objects.size() * sizeof(DWORD)));
    if (list == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    std::size_t i = 0;
    for (const auto& entry : objects)
        list[i++] = entry.first;
    *count = static_cast<DWORD>(objects.size());
    *ids = list;
    return S_OK;
}

// ---- Data-link tear-off ----------------------------------------------------------------------

HRESULT COPCConfigurationDataLink::GetClassID(CLSID*)
{
    return E_NOTIMPL;
}

// S_FALSE is the IPersistFile answer for "no unsaved changes".
HRESULT COPCConfigurationDataLink::IsDirty()
{
    return S_FALSE;
}

// The configuration has its own IPersistFile for database files; this second one takes data link
// files. Both feed the same store, but each keeps its own current name.
HRESULT COPCConfigurationDataLink::Load(LPCOLESTR fileName, DWORD)
{
    return GetOwner()->LoadDataLink(fileName);
}

HRESULT COPCConfigurationDataLink::Save(LPCOLESTR, BOOL)
{
    const zrl::CriticalSectionLock lock(GetOwner()->StoreLock());
    return E_NOTIMPL;
}

HRESULT COPCConfigurationDataLink::SaveCompleted(LPCOLESTR)
{
    return S_OK;
}

HRESULT COPCConfigurationDataLink::GetCurFile(LPOLESTR* fileName)
{
    return GetOwner()->GetCurDataLink(fileName);
}

// ---- Construction ----------------------------------------------------------------------------

COPCConfiguration::COPCConfiguration() = default;

COPCConfiguration::~COPCConfiguration() = default;

HRESULT COPCConfiguration::FinalConstruct() noexcept
{
    m_sourceKind = kNoSource;
    m_idTotal = 0;
    m_incremental = 0;
    return S_OK;
}

// Empties the store under the lock but lets go of the namespace after it, because dropping the
// last reference runs the namespace's own cleanup, which should not happen while the store is
// locked.
void COPCConfiguration::FinalRelease() noexcept
{
    IOPCNameSpaceInternal* nameSpace = nullptr;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        nameSpace = std::exchange(m_nameSpace, nullptr);
        m_sequences.clear();
        m_tableIds.clear();
        m_fileName.clear();
        m_dataLinkName.clear();
        for (COPCDefinitionRegistry& registry : m_registries)
            registry.Clear();
    }
    ReleaseNameSpace(nameSpace);
    m_dataLinkTearOff.Reset();
}

// ---- IPersistFile ----------------------------------------------------------------------------

HRESULT COPCConfiguration::GetClassID(CLSID*)
{
    return E_NOTIMPL;
}

HRESULT COPCConfiguration::IsDirty()
{
    return S_FALSE;
}

// Returns S_FALSE, a success code, when the source could not be opened, and the real result once
// it was open. A caller that tests only with SUCCEEDED therefore cannot tell a missing database
// from a finished load.
HRESULT COPCConfiguration::Load(LPCOLESTR fileName, DWORD)
{
    bool opened = false;
    HRESULT hr = S_OK;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        hr = LoadFromFile(fileName);
        // Copied while the lock is still held: m_opened is shared by both load paths, and another
        // thread's load could overwrite it as soon as the lock is gone.
        opened = m_opened;
        // Recorded also when it could not be opened, so that the configuration check can retry it.
        m_fileName = Text(fileName);
        m_sourceKind = kDatabaseFile;
    }
    // Must stay after the locked block, since it calls the component, which may hold its own lock
    // while it waits for the store.
    FlushTraces();
    return opened ? hr : S_FALSE;
}

HRESULT COPCConfiguration::Save(LPCOLESTR, BOOL)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return E_NOTIMPL;
}

HRESULT COPCConfiguration::SaveCompleted(LPCOLESTR)
{
    return S_OK;
}

// Follows the GetCurFile convention: S_OK with the recorded name, or S_FALSE with the default
// filter when nothing has been recorded yet. The string is allocated with the COM task allocator
// for the caller to free.
HRESULT COPCConfiguration::GetCurrent(const std::u16string& name, const std::u16string& filter, LPOLESTR* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    const bool recorded = !name.empty();
    const HRESULT hr = WStringToCoTaskMem(recorded ? name : filter, out);
    if (FAILED(hr))
        return hr;
    return recorded ? S_OK : S_FALSE;
}

HRESULT COPCConfiguration::GetCurFile(LPOLESTR* fileName)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return GetCurrent(m_fileName, GetDefaultFileFilter(), fileName);
}

// Counterpart of Load for data links. It records the name and kind even after a failed open, so
// that Reopen has a source to try at the next check.
HRESULT COPCConfiguration::LoadDataLink(LPCOLESTR dataLinkName)
{
    bool opened = false;
    HRESULT hr = S_OK;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        hr = LoadFromDataLink(dataLinkName);
        opened = m_opened;
        m_dataLinkName = Text(dataLinkName);
        m_sourceKind = kDataLinkFile;
    }
    FlushTraces();
    return opened ? hr : S_FALSE;
}

HRESULT COPCConfiguration::GetCurDataLink(LPOLESTR* dataLinkName)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return GetCurrent(m_dataLinkName, GetDefaultDataLinkFilter(), dataLinkName);
}

// ---- Loading ---------------------------------------------------------------------------------

HRESULT COPCConfiguration::LoadTables(CDataSource&, DWORD, LONG, DWORD)
{
    return S_OK;
}

// Hands m_opened to the common load as its output, so the public method can read there whether the
// source was reached, apart from the result code.
HRESULT COPCConfiguration::LoadFromFile(LPCOLESTR fileName)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return Load(kDatabaseFile, fileName, m_opened);
}

HRESULT COPCConfiguration::LoadFromDataLink(LPCOLESTR dataLinkName)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return Load(kDataLinkFile, dataLinkName, m_opened);
}

// Common path of both load kinds. It stops at the first failing step and records the new totals
// and sequence snapshot only after the last one, so a load that breaks off leaves the values of
// the previous complete load in place.
HRESULT COPCConfiguration::Load(DWORD kind, LPCOLESTR nameText, bool& opened)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    const std::u16string name = Text(nameText);
    const char* method = kind == kDatabaseFile ? "LoadFromFile" : "LoadFromDataLink";
    // The incremental flag applies to one load: whatever path the next load takes, it is full
    // unless the flag is set for it again.
    const BOOL incremental = std::exchange(m_incremental, 0);
    // The namespace takes the flag for its own step only (below); until then, and whatever way
    // this load ends, it stays at full.
    if (incremental != 0)
        PassIncrementalLoad(m_nameSpace, FALSE);

    CDataSource dataSource;
    opened = false;
    HRESULT hr = OpenSource(kind, name, dataSource);
    if (FAILED(hr)) {
        // Prefers the provider's own description, which the open step left in m_openFailure, and
        // falls back to the formatted result code when there is none.
        const std::u16string cause = m_openFailure.empty() ? AnsiToWString(FormatHResult(hr)) : m_openFailure;
        TraceForOperator(u"Failed opening the configuration \"" + name + u"\" in COPCConfiguration::" +
                             AnsiToWString(method) + u". " + cause,
                         u"the configuration \"" + name + u"\" cannot be loaded: " + cause, __FILE__, __LINE__);
        return hr;
    }
    opened = true;

    // The sequence numbers are read before the definitions. Records added while the load runs then
    // raise the numbers above this snapshot, and the next check reports them instead of missing
    // them. A table that cannot be opened gives S_FALSE, which passes the FAILED test below, so
    // the load goes on.
    hr = ReadSequenceIDTable(dataSource);
    if (SUCCEEDED(hr))
        hr = ReadTableIDsTable(dataSource);
    if (FAILED(hr))
        return hr; // traced by the reader

    // Held in locals until the load is complete; they become the comparison base of the change
    // check only at the end.
    const LONG idTotal = m_sequenceTotal;
    const SequenceMap sequences = m_sequences;
    hr = LoadTables(dataSource, 0, idTotal, incremental != 0 ? 1u : 0u);
    if (FAILED(hr)) {
        Trace(800,
              u"Failed loading the definition tables of \"" + name + u"\" in COPCConfiguration::" +
                  AnsiToWString(method) + u".",
              __FILE__, __LINE__);
        return hr;
    }
    // The namespace is given the name and not this connection, so the connection is closed before
    // the namespace step starts.
    dataSource.Close();

    hr = PassIncrementalLoad(m_nameSpace, incremental);
    if (SUCCEEDED(hr))
        hr = LoadNameSpace(m_nameSpace, kind, name);
    // Runs before the result is tested, so the namespace falls back to full loading even when its
    // step failed.
    if (incremental != 0)
        PassIncrementalLoad(m_nameSpace, FALSE);
    if (FAILED(hr)) {
        Trace(800,
              u"Failed loading the address space of \"" + name + u"\" in COPCConfiguration::" + AnsiToWString(method) +
                  u".",
              __FILE__, __LINE__);
        return hr;
    }
    m_idTotal = idTotal;
    m_loadedSequences = sequences;
    m_loaded = true;
    return hr;
}

namespace {

// The descriptions of a failure, on one line.
std::u16string Describe(const CDBErrorInfo& errors)
{
    std::string text;
    for (const CDBErrorRecord& record : errors.Records()) {
        if (record.description.empty())
            continue;
        if (!text.empty())
            text += " ";
        text += record.description;
    }
    return OPCUtf8ToWide(text);
}

} // namespace

HRESULT COPCConfiguration::OpenSource(DWORD kind, const std::u16string& name, CDataSource& dataSource)
{
    switch (kind) {
    case kDatabaseFile:
        return OpenDatabase(name.c_str(), dataSource);
    case kDataLinkFile:
        return OpenDataLink(name.c_str(), dataSource);
    default:
        return E_FAIL;
    }
}

// Opens read access with a share mode that depends on whether this process could write the file.
// The outcome is also kept in m_openFailure, which a successful open clears so that no old cause
// turns up in a later message.
HRESULT COPCConfiguration::OpenDatabase(LPCOLESTR fileName, CDataSource& dataSource)
{
    const std::filesystem::path path = ToPath(Text(fileName));
    // A file we could write is still only read; one we cannot write is read while others may not
    // write it either.
    LONG mode = DB_MODE_SHARE_DENY_WRITE;
    // Non-blocking: a FIFO in place of the database must not hold the open (it is refused below).
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The descriptor serves only as a test for write permission and is closed at once. Without
    // O_CREAT and O_TRUNC the probe neither creates a missing file nor changes an existing one.
    if (fd >= 0) {
        ::close(fd);
        mode = DB_MODE_READ;
    }
    dataSource.Close();
    const HRESULT hr = dataSource.Open(zrl::db::kJetProviderName, path, mode);
    const zrl::CriticalSectionLock lock(m_storeLock);
    m_openFailure = FAILED(hr) ? Describe(dataSource.GetErrorInfo()) : std::u16string();
    return hr;
}

// Reads the link file first and then opens what it names: a database server through the link
// itself, anything else as a file path.
HRESULT COPCConfiguration::OpenDataLink(LPCOLESTR dataLinkName, CDataSource& dataSource)
{
    const std::filesystem::path file = ToPath(Text(dataLinkName));
    CDataLink link;
    CDBErrorInfo errors;
    // Each result after this point leaves through this helper, also a successful one: it stores
    // the reason for a failure, clears it on success and passes the code on unchanged.
    const auto failed = [this](HRESULT hr, std::u16string why) {
        const zrl::CriticalSectionLock lock(m_storeLock);
        m_openFailure = FAILED(hr) ? std::move(why) : std::u16string();
        return hr;
    };
    HRESULT hr = zrl::db::LoadDataLinkFile(file, link, errors);
    if (FAILED(hr))
        return failed(hr, Describe(errors));
    // The server only reads, whatever mode the data link asks for.
    if (CDataSource::NamesDatabaseServer(link.Provider())) {
        hr = dataSource.OpenFromDataLink(link, DB_MODE_READ);
        return failed(hr, Describe(dataSource.GetErrorInfo()));
    }
    std::filesystem::path source(link.DataSource());
    if (source.empty())
        return failed(DB_E_NOTABLE, u"The data link names no data source.");
    // A relative source is taken from the folder of the link file, not from the working directory
    // of the process: "db/plant.mdb" in /data/plant.udl opens /data/db/plant.mdb.
    if (source.is_relative())
        source = file.parent_path() / source;
    dataSource.Close();
    // The server only reads, whatever mode the data link asks for.
    hr = dataSource.Open(link.Provider(), source, DB_MODE_READ);
    return failed(hr, Describe(dataSource.GetErrorInfo()));
}

// Opens the recorded source again for the change check. Unlike OpenSource it takes kind and name
// from the store, so it gives E_FAIL until a load has been tried.
HRESULT COPCConfiguration::Reopen(CDataSource& dataSource)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    switch (m_sourceKind) {
    case kDatabaseFile:
        return OpenDatabase(m_fileName.c_str(), dataSource);
    case kDataLinkFile:
        return OpenDataLink(m_dataLinkName.c_str(), dataSource);
    default:
        return E_FAIL;
    }
}

// Rereads the series whose names start with "$" and adds up their values. It serves both a load
// and the change check, so m_sequences can be newer than the data in use; m_loadedSequences is the
// set that belongs to that data.
HRESULT COPCConfiguration::ReadSequenceIDTable(CDataSource& dataSource)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr)) {
        Trace(
            800,
            Format("Failed opening loader for \"%s\" in COPCConfiguration::%m.", kSequenceTable, "ReadSequenceIDTable"),
            __FILE__, __LINE__);
        return hr;
    }
    SequenceRow row{};
    COPCRowReader reader(kSequenceLayout, &row);
    // The reader's messages go into the same queue, because this runs under the store lock and
    // must not call the component.
    reader.SetTrace([this](DWORD level, const std::u16string& text) { Trace(level, text, __FILE__, __LINE__); });
    const CParameters prefix{CDBValue::Text("$%")};
    hr = reader.Open(session, "SELECT * FROM [IDSequences] WHERE [IDSequences].[SeqName] LIKE ?", &prefix,
                     "IDSequences");
    if (FAILED(hr)) {
        TraceMissingTable(kSequenceTable, reader.GetErrorInfo());
        return S_FALSE;
    }

    m_sequences.clear();
    // Each fetch overwrites the same row buffer, so name and value are copied out before the next
    // one. The stored value is one below the column: 11 in the table is kept as 10, and a series
    // still at 1 is kept as 0.
    while ((hr = reader.Fetch()) == S_OK)
        m_sequences[row.name.Wide()] = row.id - 1;
    if (FAILED(hr)) {
        Trace(800,
              Format("Failed loading records for \"%s\" in COPCConfiguration::%m.", kSequenceTable,
                     "ReadSequenceIDTable"),
              __FILE__, __LINE__);
        return hr;
    }
    // Summed in 64 bits and then limited to the range of LONG: two series at 2,000,000,000 each
    // give 2,147,483,647 instead of wrapping to a negative total.
    LONGLONG total = 0;
    for (const auto& entry : m_sequences)
        total += entry.second;
    m_sequenceTotal = static_cast<LONG>(std::clamp<LONGLONG>(total, INT32_MIN, INT32_MAX));
    return S_OK;
}

// Reads the table ids once; a later load finds the map filled and returns at once. A table without
// records leaves the map empty and is therefore read again at the next load.
HRESULT COPCConfiguration::ReadTableIDsTable(CDataSource& dataSource)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    if (!m_tableIds.empty())
        return S_OK;
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr)) {
        Trace(800,
              Format("Failed opening loader for \"%s\" in COPCConfiguration::%m.", kTableIDsTable, "ReadTableIDsTable"),
              __FILE__, __LINE__);
        return hr;
    }
    TableIDRow row{};
    COPCRowReader reader(kTableIDLayout, &row);
    reader.SetTrace([this](DWORD level, const std::u16string& text) { Trace(level, text, __FILE__, __LINE__); });
    hr = reader.Open(session, "SELECT * FROM [TableIDs]", nullptr, "TableIDs");
    if (FAILED(hr)) {
        TraceMissingTable(kTableIDsTable, reader.GetErrorInfo());
        return S_FALSE;
    }
    // Kept only when read to the end: the map is read once per store, so a part of it would
    // stay for good and hide the other tables from later loads.
    std::map<std::u16string, LONG> tableIds;
    while ((hr = reader.Fetch()) == S_OK)
        tableIds[row.name.Wide()] = row.id;
    if (FAILED(hr)) {
        Trace(
            800,
            Format("Failed loading records for \"%s\" in COPCConfiguration::%m.", kTableIDsTable, "ReadTableIDsTable"),
            __FILE__, __LINE__);
        return hr;
    }
    m_tableIds = std::move(tableIds);
    return S_OK;
}

// ---- Change check ----------------------------------------------------------------------------

HRESULT COPCConfiguration::GetConfiguredSource(DWORD& kind, std::u16string& name)
{
    // Finds out which source the component is set to now, which may differ from the one loaded.
    // The reference is counted under the lock, so the component stays alive during the calls
    // below, which run without the lock.
    IOPCServerComponent* component = nullptr;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        if (m_component == nullptr)
            return E_POINTER;
        component = m_component;
        component->GetUnknown()->AddRef();
    }
    // The component prefers "DataLinkName" whenever it can be read; the check follows its choice.
    LPWSTR text = nullptr;
    HRESULT hr = component->GetDataLinkName(&text);
    if (SUCCEEDED(hr)) {
        kind = kDataLinkFile;
    } else {
        text = nullptr;
        hr = component->GetConfigurationFileName(&text);
        kind = kDatabaseFile;
    }
    component->GetUnknown()->Release();
    if (FAILED(hr))
        return hr;
    name = text != nullptr ? CoTaskMemToWString(text) : std::u16string();
    return S_OK;
}

WORD COPCConfiguration::CompareSequences() const
{
    // A series that went back (a compaction realigns them) or disappeared may hand out numbers
    // at or below what was loaded: only a full reload is safe then.
    WORD code = OPC_CONFIG_UNCHANGED;
    // With 10 loaded, a current value of 10 changes nothing, 12 asks for an incremental load and 9
    // for a full one. A full reload returns at once, while an incremental result is only noted,
    // because a later series may still have gone back.
    for (const auto& [name, loaded] : m_loadedSequences) {
        const auto it = m_sequences.find(name);
        if (it == m_sequences.end() || it->second < loaded)
            return OPC_CONFIG_FULL;
        if (it->second > loaded)
            code = OPC_CONFIG_INCREMENTAL;
    }
    // Series that were not there at the last load count only once their value is above 0. One
    // stored as 0 has handed out no number yet, so there is nothing new to read.
    for (const auto& [name, value] : m_sequences)
        if (value > 0 && m_loadedSequences.find(name) == m_loadedSequences.end())
            code = OPC_CONFIG_INCREMENTAL;
    return code;
}

// Compares the configured source with the recorded one and, if they agree, the current sequence
// numbers with the loaded ones. It loads nothing itself. When it fails, the change code is left
// unwritten, so callers must test the result first.
HRESULT COPCConfiguration::CheckForUpdate(WORD* changeCode)
{
    if (changeCode == nullptr)
        return E_POINTER;
    DWORD kind = kNoSource;
    std::u16string name;
    HRESULT hr = GetConfiguredSource(kind, name);
    if (FAILED(hr))
        return hr;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        const std::u16string& recorded = m_sourceKind == kDataLinkFile ? m_dataLinkName : m_fileName;
        // Another kind of source, another name or a store that was never completely loaded decides
        // for a full load without opening the database.
        if (kind != m_sourceKind || !EqualNoCase(name, recorded) || !m_loaded) {
            *changeCode = OPC_CONFIG_FULL;
            return S_OK;
        }
        CDataSource dataSource;
        hr = Reopen(dataSource);
        // A database server that went away is worth a line: the check fails until it is back.
        if (FAILED(hr))
            Trace(800, u"Failed opening the configuration \"" + recorded + u"\" in COPCConfiguration::CheckForUpdate.",
                  __FILE__, __LINE__);
        if (SUCCEEDED(hr))
            hr = ReadSequenceIDTable(dataSource);
        if (SUCCEEDED(hr))
            *changeCode = CompareSequences();
    }
    FlushTraces();
    // Turns the S_FALSE of an unreadable sequence table into S_OK, so callers see either S_OK or a
    // failure.
    return FAILED(hr) ? hr : S_OK;
}

// ---- IOPCConfiguration -----------------------------------------------------------------------

// The namespace interface derives from IUnknown alone, so its pointer is its IUnknown.
static IUnknown* AsUnknown(IOPCNameSpaceInternal* nameSpace) noexcept
{
    return reinterpret_cast<IUnknown*>(nameSpace);
}

// Clears the caller's pointer before releasing, so code that runs during the release cannot reach
// the object through it. Null is accepted, which spares the callers a test.
void COPCConfiguration::ReleaseNameSpace(IOPCNameSpaceInternal*& nameSpace) noexcept
{
    if (nameSpace != nullptr)
        AsUnknown(std::exchange(nameSpace, nullptr))->Release();
}

HRESULT COPCConfiguration::GetNameSpace(IOPCNameSpaceInternal** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_storeLock);
    *nameSpace = m_nameSpace;
    // Counted under the lock; otherwise SetServerComponent could swap the namespace out and
    // release it between the copy and the AddRef. Without a namespace the result is S_OK and a
    // null pointer.
    if (m_nameSpace != nullptr)
        AsUnknown(m_nameSpace)->AddRef();
    return S_OK;
}

// Find does the null test, the lookup and the reference counting. The lock is held for the whole
// call, so a load or cleanup cannot change the registry meanwhile.
HRESULT COPCConfiguration::GetConversion(DWORD id, IOPCConversion** conversion)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kConversions].Find(id, kIID_IOPCConversion, reinterpret_cast<void**>(conversion));
}

HRESULT COPCConfiguration::GetSimulationSignal(DWORD id, IOPCSimulationSignal** signal)
{
    if (signal == nullptr)
        return E_POINTER;
    // Id 0 stands for the manual signal, which is created here and not looked up, so it works with
    // an empty registry and needs no store lock.
    if (id == 0) {
        *signal = nullptr;
        return CreateManualSignal(signal); // counts its own out-of-memory failures
    }
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSimulationSignals].Find(id, kIID_IOPCSimulationSignal, reinterpret_cast<void**>(signal));
}

HRESULT COPCConfiguration::CreateManualSignal(IOPCSimulationSignal** signal)
{
    // The leading :: is needed: without it the name would resolve to this method and call itself
    // without end.
    return ::CreateManualSignal(signal);
}

HRESULT COPCConfiguration::GetDigitalAlarmDefinition(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kDigitalAlarmDefinitions].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetLimitAlarmDefinition(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kLimitAlarmDefinitions].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kDigitalAlarmDefinitions].GetIDs(count, ids);
}

HRESULT COPCConfiguration::GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kLimitAlarmDefinitions].GetIDs(count, ids);
}

// Sets the component and gives the store a new namespace that belongs to it; null takes both away.
// The component pointer is stored without an AddRef, so methods that use it outside the lock take
// their own reference first. If the new namespace cannot be set up, the earlier one stays in
// place.
HRESULT COPCConfiguration::SetServerComponent(IOPCServerComponent* component)
{
    IOPCNameSpaceInternal* old = nullptr;
    if (component == nullptr) {
        {
            const zrl::CriticalSectionLock lock(m_storeLock);
            old = std::exchange(m_nameSpace, nullptr);
            m_component = nullptr;
        }
        if (old != nullptr)
            DetachNameSpace(old);
        ReleaseNameSpace(old);
        return S_OK;
    }
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        m_component = component;
    }
    // The new namespace is made and set up without the store lock: it asks the component for
    // its settings, and the component may hold its own lock while it calls the store.
    IOPCNameSpaceInternal* created = nullptr;
    HRESULT hr = CreateNameSpace(&created);
    // A creation hook that succeeds without an object is accepted. The store then has no
    // namespace, and the load steps for it do nothing and succeed.
    if (SUCCEEDED(hr) && created != nullptr)
        hr = AttachNameSpace(created);
    if (FAILED(hr)) {
        if (created != nullptr)
            DetachNameSpace(created);
        ReleaseNameSpace(created);
        return hr;
    }
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        // Another component was set meanwhile: its namespace stays, ours goes.
        if (m_component == component)
            old = std::exchange(m_nameSpace, created);
        else
            old = created;
    }
    // Detached before the release, because others may still hold references from GetNameSpace: the
    // object can outlive this call and must not keep pointing to this store.
    if (old != nullptr)
        DetachNameSpace(old);
    ReleaseNameSpace(old);
    return S_OK;
}

HRESULT COPCConfiguration::GetSpareDefinition1(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSpare1].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetSpareDefinition2(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSpare2].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetSpareDefinition3(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSpare3].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetSpareDefinition4IDs(DWORD* count, DWORD** ids)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSpare4].GetIDs(count, ids);
}

HRESULT COPCConfiguration::GetSpareDefinition4(DWORD id, IUnknown** definition)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_registries[kSpare4].Find(id, IUnknown::kIID, reinterpret_cast<void**>(definition));
}

HRESULT COPCConfiguration::GetServerComponent(IOPCServerComponent** component)
{
    if (component == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_storeLock);
    *component = m_component;
    if (m_component != nullptr)
        m_component->GetUnknown()->AddRef();
    return S_OK;
}

// The namespace is asked first, and the flag is stored only if it agrees, so the two cannot
// disagree after a refusal. The setting lasts for one load, which resets it as it starts.
HRESULT COPCConfiguration::SetIncrementalLoad(BOOL incremental)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    const HRESULT hr = PassIncrementalLoad(m_nameSpace, incremental);
    if (FAILED(hr))
        return hr;
    m_incremental = incremental;
    return S_OK;
}

// Gives the stored value, one below the number in the table. An unknown series returns E_FAIL and
// leaves the output untouched. After a change check the value can be ahead of the data loaded.
HRESULT COPCConfiguration::GetSequenceValue(LPCWSTR name, LONG* value)
{
    if (value == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_storeLock);
    const auto it = m_sequences.find(Text(name));
    if (it == m_sequences.end())
        return E_FAIL;
    *value = it->second;
    return S_OK;
}

// Differs from GetSequenceValue in its error: an unknown table is E_INVALIDARG. Until a load has
// read the id table, each name ends there.
HRESULT COPCConfiguration::GetTableID(LPCWSTR tableName, LONG* id)
{
    if (id == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(m_storeLock);
    const auto it = m_tableIds.find(Text(tableName));
    if (it == m_tableIds.end())
        return E_INVALIDARG;
    *id = it->second;
    return S_OK;
}

// ---- Namespace hooks -------------------------------------------------------------------------

HRESULT COPCConfiguration::CreateNameSpace(IOPCNameSpaceInternal** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    *nameSpace = nullptr;
    // The smart pointer holds the reference from the creation and QueryInterface adds the
    // caller's. When the local one goes, the caller's remains, or the object is destroyed if the
    // query failed.
    zrl::ComPtr<zrl::ComObject<COPCNameSpace>> object;
    HRESULT hr = zrl::CreateObject(object);
    if (SUCCEEDED(hr))
        hr = object->QueryInterface(IOPCNameSpaceInternal::kIID, reinterpret_cast<void**>(nameSpace));
    return CountOutOfMemory(hr);
}

HRESULT COPCConfiguration::LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD sourceKind, const std::u16string& name)
{
    if (nameSpace == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCNameSpaceLoader> loader = QueryInterfaceAs<IOPCNameSpaceLoader>(AsUnknown(nameSpace));
    if (!loader)
        return S_OK; // a namespace that loads nothing from the database
    const HRESULT hr = sourceKind == kDataLinkFile ? loader->LoadAddressSpaceFromDataLink(name.c_str())
                                                   : loader->LoadAddressSpace(name.c_str());
    // A namespace without an exchange step has no address-space tables to read.
    return hr == E_NOTIMPL ? S_OK : hr;
}

// Passes any nonzero BOOL on as exactly 1. A missing namespace, or one without a loader interface,
// counts as success, so Load can call this without tests of its own.
HRESULT COPCConfiguration::PassIncrementalLoad(IOPCNameSpaceInternal* nameSpace, BOOL incremental)
{
    if (nameSpace == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCNameSpaceLoader> loader = QueryInterfaceAs<IOPCNameSpaceLoader>(AsUnknown(nameSpace));
    return loader ? loader->SetIncrementalLoad(incremental != 0 ? 1u : 0u) : S_OK;
}

// The order matters: the settings are read through the owner, so the owner is set first, and
// Initialize comes last so that it finds them in place. A failure stops the chain and leaves the
// owner set, which is why the caller detaches before releasing.
HRESULT COPCConfiguration::AttachNameSpace(IOPCNameSpaceInternal* nameSpace)
{
    HRESULT hr = nameSpace->SetOwner(static_cast<IOPCConfiguration*>(this));
    if (SUCCEEDED(hr))
        hr = nameSpace->ReadOwnerSettings();
    if (SUCCEEDED(hr))
        hr = nameSpace->Initialize();
    return hr;
}

void COPCConfiguration::DetachNameSpace(IOPCNameSpaceInternal* nameSpace)
{
    nameSpace->SetOwner(nullptr);
}

// ---- Tracing and diagnostics -----------------------------------------------------------------

void COPCConfiguration::Trace(DWORD level, const std::u16string& text, const char* file, int line)
{
    // Only queues the text, as most callers hold the store lock here. The message goes out at the
    // next FlushTraces, so a public method that can trace has to flush after it unlocks.
    const zrl::CriticalSectionLock lock(m_storeLock);
    m_pendingTraces.push_back(PendingTrace{level, text, file, line, {}});
}

// Queues a trace of level 800 with a second, plainer text for the console. That text is what makes
// FlushTraces echo the entry; traces queued through Trace leave it empty.
void COPCConfiguration::TraceForOperator(const std::u16string& text, const std::u16string& console, const char* file,
                                         int line)
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    m_pendingTraces.push_back(PendingTrace{800, text, file, line, console});
}

void COPCConfiguration::TraceMissingTable(const char16_t* table, const CDBErrorInfo& errors)
{
    const std::u16string cause = Describe(errors);
    const std::u16string name = table;
    TraceForOperator(u"The configuration has no readable table \"" + name +
                         u"\": it is no configuration database, or not of this version. " + cause,
                     u"the configuration has no readable table \"" + name +
                         u"\" (no configuration database, or not of this version): " + cause,
                     __FILE__, __LINE__);
}

// Sends the queued messages in their order, with no lock held during the output. Swapping the
// queue out means that two threads flushing at once never send the same entry twice, and that
// traces added meanwhile wait for the next flush.
void COPCConfiguration::FlushTraces()
{
    std::vector<PendingTrace> traces;
    IOPCServerComponent* component = nullptr;
    {
        const zrl::CriticalSectionLock lock(m_storeLock);
        traces.swap(m_pendingTraces);
        if (m_component != nullptr && !traces.empty()) {
            component = m_component;
            component->GetUnknown()->AddRef();
        }
    }
    for (const PendingTrace& trace : traces)
        if (!trace.console.empty())
            EchoToConsole(trace.console);
    // Without a component the console texts have been shown by now and the taken entries are
    // dropped, not put back for a later one.
    if (component == nullptr)
        return;
    for (const PendingTrace& trace : traces)
        component->Trace(trace.text.c_str(), static_cast<WORD>(trace.level));
    component->GetUnknown()->Release();
}

DWORD COPCConfiguration::GetSourceKind() const
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_sourceKind;
}

// Tells whether the next load will be incremental. It is back at 0 once that load has started,
// whether or not it succeeds.
BOOL COPCConfiguration::GetIncrementalLoad() const
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_incremental;
}

// The total as last read from the database, also by a change check. If a load found 30 and a later
// check 32, this gives 32 while GetLoadedIDTotal stays at 30.
LONG COPCConfiguration::GetSequenceTotal() const
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_sequenceTotal;
}

// Moves only when a load has finished completely, so it matches the definitions in use and not the
// present state of the database.
LONG COPCConfiguration::GetLoadedIDTotal() const
{
    const zrl::CriticalSectionLock lock(m_storeLock);
    return m_idTotal;
}
