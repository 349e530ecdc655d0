/*
 * Loads five definition tables from a database into one registry per table and answers look-ups in
 * them by table name or row ID. Each registry carries a mark, the highest Sequence read so far,
 * from which an incremental load continues. LoadTables opens one session and runs LoadTable for
 * each table in turn, passing a creator that turns a row into an object or refreshes the one
 * already held. The store lock covers a whole load and the public look-ups, so a reader does not
 * see a load midway. The server component makes this store and the device runtime.
 */
#include "Runtime/ZRLConfiguration.h"

#include "Runtime/ZRLItemNamespace.h"
#include "Runtime/ZRLRuntime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/db/provider.h"

#include <algorithm>
#include <string>

ZRLConfiguration::ZRLConfiguration() : m_factory(std::make_unique<ZRLServerDefinitionFactory>()) {}

ZRLConfiguration::~ZRLConfiguration() = default;

HRESULT ZRLConfiguration::Create(IOPCConfiguration** configuration)
{
    if (configuration == nullptr)
        return E_POINTER;
    *configuration = nullptr;
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    HRESULT hr = zrl::CreateObject(store);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // The query takes a reference for the caller. The local pointer then drops its own, and the
    // caller's reference keeps the store alive.
    return store->QueryInterface(IOPCConfiguration::kIID, reinterpret_cast<void**>(configuration));
}

// Empties the one registry this class holds itself, under the store lock. The inner scope gives
// the lock up before the base class runs its own release.
void ZRLConfiguration::FinalRelease() noexcept
{
    {
        const zrl::CriticalSectionLock lock(StoreLock());
        m_deviceParameters.Clear();
    }
    COPCConfiguration::FinalRelease();
}

void ZRLConfiguration::SetDefinitionFactory(std::unique_ptr<IZRLDefinitionFactory> factory)
{
    const zrl::CriticalSectionLock lock(StoreLock());
    // A null factory is ignored, so m_factory is never null and LoadTables can dereference it
    // without a check.
    if (factory)
        m_factory = std::move(factory);
}

// Brings one registry up to date; the caller holds the store lock. With a mark of 40 and 43 as the
// highest issued number, an incremental load opens the table with the bounds 40 and 43. With 40
// issued it returns at once and does not open the table.
template <class Row>
HRESULT ZRLConfiguration::LoadTable(CSession& session, const char16_t* table, COPCDefinitionRegistry& registry,
                                    bool incremental, typename ZRLDefinitionLoader<Row>::Creator creator)
{
    LONG issued = 0;
    if (FAILED(GetSequenceValue((u"$" + std::u16string(table)).c_str(), &issued)))
        issued = 0; // no series: a full load still reads the table, an incremental one skips it
    LONG upper = issued;
    // The registry is emptied and its mark zeroed before any row is read. If the full load then
    // fails, the mark stays 0 and the next incremental load starts from the beginning.
    if (!incremental) {
        upper = kZRLWholeTable;
        registry.Clear();
        registry.mark = 0;
    }
    if (upper <= registry.mark)
        return S_OK;

    ZRLDefinitionLoader<Row> loader(registry, std::move(creator));
    loader.SetTrace([this](DWORD level, const std::u16string& text) { Trace(level, text, __FILE__, __LINE__); });
    HRESULT hr = loader.OpenRows(session, table, registry.mark, upper);
    if (FAILED(hr))
        return hr;
    hr = loader.ReadRows();
    // On failure the mark is not advanced, so the next incremental load asks for the same rows
    // again.
    if (FAILED(hr)) {
        if (loader.GetRefusedId() != 0)
            Trace(800,
                  u"Row " + AnsiToWString(std::to_string(loader.GetRefusedId())) + u" of \"" + std::u16string(table) +
                      u"\" was refused in ZRLConfiguration::LoadTables.",
                  __FILE__, __LINE__);
        return hr;
    }
    // The highest Sequence actually read, not the highest issued: a row whose number was issued
    // but not yet committed when the table was read is taken by the next load.
    registry.mark = std::max(registry.mark, loader.GetHighestSequence());
    return S_OK;
}

HRESULT ZRLConfiguration::LoadTables(CDataSource& dataSource, DWORD reserved, LONG, DWORD incremental)
{
    if (reserved != 0)
        return E_NOTIMPL;
    // Held until all five tables are done. It also keeps the factory reference below valid,
    // because SetDefinitionFactory replaces the factory under the same lock.
    const zrl::CriticalSectionLock lock(StoreLock());
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr))
        return hr;
    const bool inc = incremental != 0;
    IZRLDefinitionFactory& factory = *m_factory;

    hr = LoadTable<ZRLConversionRow>(
        session, u"Conversions", Registry(kConversions), inc,
        [&factory](const ZRLConversionRow& row, IUnknown** object) { return factory.CreateConversion(row, object); });
    // Each further table is read only if the ones before it succeeded. A failure ends the sequence
    // but undoes nothing: tables already loaded keep their new objects and marks.
    if (SUCCEEDED(hr))
        hr = LoadTable<ZRLSimulationSignalRow>(session, u"SimulationSignals", Registry(kSimulationSignals), inc,
                                               [&factory](const ZRLSimulationSignalRow& row, IUnknown** object) {
                                                   return factory.CreateSimulationSignal(row, object);
                                               });
    if (SUCCEEDED(hr))
        hr = LoadTable<ZRLDigitalAlarmDefinitionRow>(
            session, u"DigitalAlarmDefinitions", Registry(kDigitalAlarmDefinitions), inc,
            [&factory](const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object) {
                return factory.CreateDigitalAlarmDefinition(row, object);
            });
    if (SUCCEEDED(hr))
        hr = LoadTable<ZRLLimitAlarmDefinitionRow>(
            session, u"LimitAlarmDefinitions", Registry(kLimitAlarmDefinitions), inc,
            [&factory](const ZRLLimitAlarmDefinitionRow& row, IUnknown** object) {
                return factory.CreateLimitAlarmDefinition(row, object);
            });
    if (SUCCEEDED(hr))
        hr = LoadTable<ZRLDeviceParametersRow>(
            session, u"DeviceParameters", m_deviceParameters, inc,
            [](const ZRLDeviceParametersRow& row, IUnknown** object) {
                zrl::ComPtr<IZRLDeviceParameters> record;
                // An object passed in is refreshed rather than replaced, so whoever already holds
                // that record sees the new values through the same pointer.
                if (*object != nullptr) {
                    const HRESULT qi =
                        (*object)->QueryInterface(IZRLDeviceParameters::kIID, reinterpret_cast<void**>(&record));
                    if (FAILED(qi))
                        return qi;
                }
                const HRESULT made = CreateDeviceParametersRecord(row, record.GetAddressOf());
                if (FAILED(made))
                    return made;
                // Only a new record is handed over. After a refresh the caller's reference stands
                // and the local one, taken by the query, is released.
                if (*object == nullptr)
                    *object = record.Detach();
                return S_OK;
            });
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZRLConfiguration::GetDeviceParameters(LONG id, IZRLDeviceParameters** record)
{
    if (record == nullptr)
        return E_POINTER;
    const zrl::CriticalSectionLock lock(StoreLock());
    zrl::ComPtr<IZRLDeviceParameters> found;
    // The result goes into a local pointer first, which leaves the caller's pointer untouched when
    // the ID is not found.
    const HRESULT hr =
        m_deviceParameters.Find(static_cast<DWORD>(id), IZRLDeviceParameters::kIID, reinterpret_cast<void**>(&found));
    if (FAILED(hr))
        return hr;
    *record = found.Detach();
    return S_OK;
}

// Names must match exactly, including case; any other name gives null. The answer points into the
// store itself, so callers keep the store lock while they use it.
const COPCDefinitionRegistry* ZRLConfiguration::FindRegistry(std::u16string_view table) const
{
    if (table == u"Conversions")
        return &Registry(kConversions);
    if (table == u"SimulationSignals")
        return &Registry(kSimulationSignals);
    if (table == u"DigitalAlarmDefinitions")
        return &Registry(kDigitalAlarmDefinitions);
    if (table == u"LimitAlarmDefinitions")
        return &Registry(kLimitAlarmDefinitions);
    if (table == u"DeviceParameters")
        return &m_deviceParameters;
    return nullptr;
}

LONG ZRLConfiguration::GetMark(std::u16string_view table) const
{
    const zrl::CriticalSectionLock lock(StoreLock());
    const COPCDefinitionRegistry* registry = FindRegistry(table);
    // An unknown table name answers 0, the same as a table from which no row has been read.
    return registry != nullptr ? registry->mark : 0;
}

std::size_t ZRLConfiguration::GetDefinitionCount(std::u16string_view table) const
{
    const zrl::CriticalSectionLock lock(StoreLock());
    const COPCDefinitionRegistry* registry = FindRegistry(table);
    return registry != nullptr ? registry->objects.size() : 0;
}

HRESULT ZRLConfiguration::GetDefinition(std::u16string_view table, DWORD id, IUnknown** object) const
{
    const zrl::CriticalSectionLock lock(StoreLock());
    const COPCDefinitionRegistry* registry = FindRegistry(table);
    // A wrong table name is told apart from a missing row here, since the latter gets its result
    // from Find.
    if (registry == nullptr)
        return E_INVALIDARG;
    return registry->Find(id, IUnknown::kIID, reinterpret_cast<void**>(object));
}

HRESULT ZRLServerComponent::CreateConfiguration(IOPCConfiguration** configuration)
{
    return ZRLConfiguration::Create(configuration);
}

HRESULT ZRLServerComponent::CreateRuntime(IOPCRuntime** runtime)
{
    if (runtime == nullptr)
        return E_POINTER;
    *runtime = nullptr;
    return CountOutOfMemory(CreateZRLRuntime(nullptr, IOPCRuntime::kIID, reinterpret_cast<void**>(runtime)));
}

HRESULT ZRLConfiguration::CreateNameSpace(IOPCNameSpaceInternal** nameSpace)
{
    return ZRLItemNamespace::Create(nameSpace);
}
