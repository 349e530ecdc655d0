// The configuration store: opens the configuration database (a database file or a data-link
// file), reads its ID tables, lets the plug-in load its definition tables and the namespace its
// address space, answers look-ups of definitions, sequences and table IDs, and tells the server
// component whether the database changed since the last load.
//
// Load results (IPersistFile::Load and IOPCPersistDataLink::Load):
//   S_OK     loaded;
//   S_FALSE  the configuration could not be opened: nothing was loaded, the source is recorded
//            and the configuration check offers a full reload until it opens;
//   failure  the database was opened but could not be loaded (traced at level 800); what was
//            loaded before the failing step stays.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <map>
#include <string>
#include <vector>

class CDataSource;
class CDBErrorInfo;

// Change codes of IOPCConfiguration::CheckForUpdate.
inline constexpr WORD OPC_CONFIG_UNCHANGED = 0;
inline constexpr WORD OPC_CONFIG_INCREMENTAL = 1;
inline constexpr WORD OPC_CONFIG_FULL = 2;

// One definition registry: ID -> object, and the highest Sequence loaded from its table.
struct COPCDefinitionRegistry
{
    std::map<DWORD, zrl::ComPtr<IUnknown>> objects;
    LONG mark = 0;

    HRESULT Find(DWORD id, REFIID riid, void** object) const;
    HRESULT GetIDs(DWORD* count, DWORD** ids) const;
    void Clear() { objects.clear(); }
};

class COPCConfiguration;

// IOPCPersistDataLink shares its method names with IPersistFile, so it lives in a tear-off.
class COPCConfigurationDataLink : public zrl::TearOffRoot<COPCConfiguration>, public IOPCPersistDataLink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCConfigurationDataLink)
    ZRL_INTERFACE_ENTRY(IOPCPersistDataLink)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetClassID(CLSID* classId) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR fileName, DWORD mode) override;
    HRESULT Save(LPCOLESTR fileName, BOOL remember) override;
    HRESULT SaveCompleted(LPCOLESTR fileName) override;
    HRESULT GetCurFile(LPOLESTR* fileName) override;
};

class COPCConfiguration : public zrl::ComObjectRoot, public IPersistFile, public IOPCConfiguration
{
public:
    enum SourceKind : DWORD
    {
        kNoSource = 0,
        kDatabaseFile = 1,
        kDataLinkFile = 2,
    };
    enum RegistryIndex : std::size_t
    {
        kSimulationSignals = 0,
        kSpare1 = 1,
        kSpare2 = 2,
        kSpare3 = 3,
        kConversions = 4,
        kDigitalAlarmDefinitions = 5,
        kLimitAlarmDefinitions = 6,
        kSpare4 = 7,
        kRegistryCount = 8,
    };

    COPCConfiguration();
    ~COPCConfiguration() override;

    ZRL_BEGIN_INTERFACE_MAP(COPCConfiguration)
    ZRL_INTERFACE_ENTRY(IPersistFile)
    ZRL_INTERFACE_ENTRY2(IPersist, IPersistFile)
    ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IOPCPersistDataLink, COPCConfigurationDataLink, m_dataLinkTearOff)
    ZRL_INTERFACE_ENTRY(IOPCConfiguration)
    ZRL_END_INTERFACE_MAP()

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IPersistFile
    HRESULT GetClassID(CLSID* classId) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR fileName, DWORD mode) override;
    HRESULT Save(LPCOLESTR fileName, BOOL remember) override;
    HRESULT SaveCompleted(LPCOLESTR fileName) override;
    HRESULT GetCurFile(LPOLESTR* fileName) override;

    // IOPCPersistDataLink (through the tear-off)
    HRESULT LoadDataLink(LPCOLESTR dataLinkName);
    HRESULT GetCurDataLink(LPOLESTR* dataLinkName);

    // The store's own operations.
    virtual HRESULT LoadTables(CDataSource& dataSource, DWORD reserved, LONG idTotal, DWORD incremental);
    virtual std::u16string GetDefaultFileFilter() const { return u"*.mdb"; }
    virtual std::u16string GetDefaultDataLinkFilter() const { return u"*.udl"; }
    virtual HRESULT LoadFromFile(LPCOLESTR fileName);
    virtual HRESULT LoadFromDataLink(LPCOLESTR dataLinkName);
    // A new item namespace (a COPCNameSpace here; the plug-in makes its own class). The store
    // sets its owner, owner settings and property table up (AttachNameSpace) before using it.
    virtual HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace);
    // A fresh manual-value signal for signal ID 0.
    virtual HRESULT CreateManualSignal(IOPCSimulationSignal** signal);

    // IOPCConfiguration
    HRESULT GetNameSpace(IOPCNameSpaceInternal** nameSpace) override;
    HRESULT GetConversion(DWORD id, IOPCConversion** conversion) override;
    HRESULT GetSimulationSignal(DWORD id, IOPCSimulationSignal** signal) override;
    HRESULT GetDigitalAlarmDefinition(DWORD id, IUnknown** definition) override;
    HRESULT GetLimitAlarmDefinition(DWORD id, IUnknown** definition) override;
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids) override;
    HRESULT GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids) override;
    HRESULT CheckForUpdate(WORD* changeCode) override;
    HRESULT SetServerComponent(IOPCServerComponent* component) override;
    HRESULT GetSpareDefinition1(DWORD id, IUnknown** definition) override;
    HRESULT GetSpareDefinition2(DWORD id, IUnknown** definition) override;
    HRESULT GetSpareDefinition3(DWORD id, IUnknown** definition) override;
    HRESULT GetSpareDefinition4IDs(DWORD* count, DWORD** ids) override;
    HRESULT GetSpareDefinition4(DWORD id, IUnknown** definition) override;
    HRESULT GetServerComponent(IOPCServerComponent** component) override;
    HRESULT SetIncrementalLoad(BOOL incremental) override;
    HRESULT GetSequenceValue(LPCWSTR name, LONG* value) override;
    HRESULT GetTableID(LPCWSTR tableName, LONG* id) override;

    // Opens a database file (read-only; DB_MODE_READ when the file is writable, else
    // DB_MODE_SHARE_DENY_WRITE) or the data source a data-link file names (always read-only).
    HRESULT OpenDatabase(LPCOLESTR fileName, CDataSource& dataSource);
    HRESULT OpenDataLink(LPCOLESTR dataLinkName, CDataSource& dataSource);
    HRESULT Reopen(CDataSource& dataSource);

    HRESULT ReadSequenceIDTable(CDataSource& dataSource);
    HRESULT ReadTableIDsTable(CDataSource& dataSource);

    // One message through the server component's trace context; nothing without a component.
    // Messages are written when the store lock is left (FlushTraces), never under it.
    void Trace(DWORD level, const std::u16string& text, const char* file, int line);
    // A failure the operator must act on: traced, and said on the console when it echoes
    // (SetConsoleEcho) in the operator's words.
    void TraceForOperator(const std::u16string& text, const std::u16string& console, const char* file, int line);
    void FlushTraces();

    // For diagnostics and tests.
    DWORD GetSourceKind() const;
    BOOL GetIncrementalLoad() const;
    LONG GetSequenceTotal() const;
    LONG GetLoadedIDTotal() const;

    CRITICAL_SECTION& StoreLock() const noexcept { return m_storeLock; }

protected:
    using SequenceMap = std::map<std::u16string, LONG>;

    COPCDefinitionRegistry& Registry(RegistryIndex index) noexcept { return m_registries[index]; }
    const COPCDefinitionRegistry& Registry(RegistryIndex index) const noexcept { return m_registries[index]; }

    // The namespace's part of a load (LoadAddressSpace or LoadAddressSpaceFromDataLink, under the
    // store lock) and of the incremental flag; without a namespace, or with one that has no
    // exchange step (E_NOTIMPL), there is nothing to do. Attach and Detach run without the store
    // lock.
    virtual HRESULT LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD sourceKind, const std::u16string& name);
    virtual HRESULT PassIncrementalLoad(IOPCNameSpaceInternal* nameSpace, BOOL incremental);
    virtual HRESULT AttachNameSpace(IOPCNameSpaceInternal* nameSpace);
    virtual void DetachNameSpace(IOPCNameSpaceInternal* nameSpace);

private:
    static void ReleaseNameSpace(IOPCNameSpaceInternal*& nameSpace) noexcept;
    HRESULT Load(DWORD kind, LPCOLESTR name, bool& opened);
    HRESULT OpenSource(DWORD kind, const std::u16string& name, CDataSource& dataSource);
    HRESULT GetConfiguredSource(DWORD& kind, std::u16string& name);
    // A table every configuration has could not be read.
    void TraceMissingTable(const char16_t* table, const CDBErrorInfo& errors);
    WORD CompareSequences() const;
    HRESULT GetCurrent(const std::u16string& name, const std::u16string& filter, LPOLESTR* out);

    COPCDefinitionRegistry m_registries[kRegistryCount];
    IOPCServerComponent* m_component = nullptr;   // no reference: the component owns the store
    IOPCNameSpaceInternal* m_nameSpace = nullptr; // one reference
    std::u16string m_fileName;
    std::u16string m_dataLinkName;
    DWORD m_sourceKind = kNoSource;
    LONG m_idTotal = 0;
    mutable CRITICAL_SECTION m_storeLock;
    BOOL m_incremental = 0;
    SequenceMap m_sequences;
    LONG m_sequenceTotal = 0;
    std::map<std::u16string, LONG> m_tableIds;
    SequenceMap m_loadedSequences; // the sequences as of the last successful load
    bool m_loaded = false;         // a load has succeeded
    bool m_opened = false;         // the last load opened its source
    std::u16string m_openFailure;  // why the last open of a source failed
    struct PendingTrace
    {
        DWORD level;
        std::u16string text;
        const char* file;
        int line;
        std::u16string console; // empty: not for the console
    };
    std::vector<PendingTrace> m_pendingTraces;
    zrl::TearOffCache<COPCConfigurationDataLink> m_dataLinkTearOff;
};
