/*
 * Ties the server framework to this program's own classes. Constructing the global application
 * object, during static initialisation and so before main calls ServerMain, installs the makers of
 * alarm definitions, DA and AE sub-components and runtime groups. The server component itself is
 * made on request by CreateComponent. COM classes take a separate path: main passes the object map
 * to ServerMain, and each entry joins a class id to its factory, registry script and category
 * list.
 */
#include "server/ZRLApplication.h"

#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLDefinitions.h"
#include "Runtime/ZRLItemNamespace.h"
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/ae/OPCEventServer.h"
#include "RuntimeLIB/da/OPCDAComponent.h"
#include "RuntimeLIB/da/OPCInternalServer.h"
#include "RuntimeLIB/da/OPCRuntimeGroup.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "platform/com/object.h"
#include "platform/opc/opc_categories.h"
#include "server/resource.h"

#include <array>

ZRLApplication theApp;

namespace {

// The sensor tables' alarm rows become the AE side's alarm definitions; a reload refills the
// object the store holds.
HRESULT CreateDigitalAlarm(const ZRLDigitalAlarmDefinitionRow& row, IUnknown** object)
{
    // Row and record are separate types joined only by these assignments, so a column added to the
    // row reaches the alarm definition only when it is also assigned here.
    COPCDigitalAlarmDefinitionRecord record;
    record.ID = row.ID;
    record.Name = row.Name.View();
    record.UpdateRate = row.UpdateRate;
    record.ReturnToNormalEnable = row.ReturnToNormalEnable;
    record.ReturnToNormalMessageBody = row.ReturnToNormalMessageBody.View();
    record.Enable = row.Enable;
    record.AlarmValue = row.AlarmValue;
    record.MessageBody = row.MessageBody.View();
    record.Severity = row.Severity;
    record.AckRequired = row.AckRequired;
    return COPCDigitalAlarmDefinition::CreateInstance(record, object);
}

HRESULT CreateLimitAlarm(const ZRLLimitAlarmDefinitionRow& row, IUnknown** object)
{
    COPCLimitAlarmDefinitionRecord record;
    record.ID = row.ID;
    record.Name = row.Name.View();
    record.UpdateRate = row.UpdateRate;
    record.ReturnToNormalEnable = row.ReturnToNormalEnable;
    record.ReturnToNormalMessageBody = row.ReturnToNormalMessageBody.View();
    record.Deadband = row.DeadBand;
    // The order of this list gives each index of Levels its meaning: 0 is LoLo, 1 Lo, 2 Hi and 3
    // HiHi, so row.Hi lands in Levels[2]. The loop runs to the size of Levels, which must
    // therefore not exceed these four entries.
    const ZRLLimitAlarmDefinitionRow::Limit* limits[] = {&row.LoLo, &row.Lo, &row.Hi, &row.HiHi};
    for (std::size_t level = 0; level < record.Levels.size(); ++level) {
        const ZRLLimitAlarmDefinitionRow::Limit& limit = *limits[level];
        // Filled by position: the five values must stay in the order of the level's members.
        record.Levels[level] = {limit.Enable, limit.Value, limit.MessageBody.View(), limit.Severity, limit.AckRequired};
    }
    return COPCLimitAlarmDefinition::CreateInstance(record, object);
}

} // namespace

// Every hook of the program is registered here, and nowhere else (docs/ARCHITECTURE.md lists them).
ZRLApplication::ZRLApplication()
{
    ZRLRegisterNameSpaceHooks();
    ZRLSetAlarmDefinitionCreators(&CreateDigitalAlarm, &CreateLimitAlarm);
    SetSubComponentCreator(kUserKindDA, &CreateDAComponent);
    SetSubComponentCreator(kUserKindAE, &COPCAEComponentImpl::CreateInstance);
    SetRuntimeGroupCreator(&zrl::CreateComInstance<COPCRuntimeGroup>);
}

HRESULT ZRLApplication::CreateComponent(DWORD id, IOPCServerComponent** component)
{
    // The id is tested first, so id 1 with a null pointer gives E_FAIL; E_POINTER is returned for
    // id 0 alone.
    if (id != 0)
        return E_FAIL;
    if (component == nullptr)
        return E_POINTER;
    // The result is the caller's to judge: this path does not count out-of-memory failures.
    return zrl::CreateComInstance<ZRLServerComponent>(nullptr, IOPCServerComponent::kIID,
                                                      reinterpret_cast<void**>(component));
}

namespace {

HRESULT CreateOPCServerDA(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCDAServerObject>(outer, riid, ppv);
}

HRESULT CreateOPCServerAE(IUnknown* outer, REFIID riid, void** ppv)
{
    return COPCEventServer::CreateInstance(outer, riid, ppv);
}

// Static storage keeps the spans handed out below valid after the functions return.
constexpr std::array<zrl::CategoryMapEntry, 2> kDACategories{{
    {zrl::CategoryKind::Implemented, &CATID_OPCDAServer10},
    {zrl::CategoryKind::Implemented, &CATID_OPCDAServer20},
}};

constexpr std::array<zrl::CategoryMapEntry, 1> kAECategories{{
    {zrl::CategoryKind::Implemented, &CATID_OPCAEServer10},
}};

std::span<const zrl::CategoryMapEntry> DACategories() noexcept
{
    return kDACategories;
}

std::span<const zrl::CategoryMapEntry> AECategories() noexcept
{
    return kAECategories;
}

// The count is explicit: raising it without adding a row would leave a zero-filled entry that
// GetServerObjectMap still hands out.
const std::array<zrl::ObjectMapEntry, 2> kObjectMap{{
    {&CLSID_OPCServerDA, &CreateOPCServerDA, IDR_OPCSERVERDA, nullptr, &DACategories},
    {&CLSID_OPCServerAE, &CreateOPCServerAE, IDR_OPCSERVERAE, nullptr, &AECategories},
}};

} // namespace

std::span<const zrl::ObjectMapEntry> GetServerObjectMap() noexcept
{
    return kObjectMap;
}
