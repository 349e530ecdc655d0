/*
 * Turns configuration rows for devices, folders and tags into the records of the address space and
 * answers questions about them. A SetFromRecord call fetches what the row refers to from the store
 * first, then copies the row into the fields, and for data items derives the data types and
 * register counts from them. Names, flags and tag references are held under the address-space
 * lock, device and Modbus addressing fields under the record's own m_fieldsLock, and store
 * look-ups run with neither held. Changes to addressing raise a shared revision number, by which a
 * reader can tell that anything it derived earlier is out of date.
 */
#include "Runtime/ZRLRecords.h"

#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLStatisticsNode.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "RuntimeLIB/framework/OPCVarType.h"
#include "platform/base/critical_section.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// Both creators stay null until SetZRLItemNodeCreators has run; CreateItemNode answers E_NOTIMPL
// until then.
std::atomic<ZRLItemNodeCreator> g_dataItemNodeCreator{nullptr};
std::atomic<ZRLItemNodeCreator> g_inspStatItemNodeCreator{nullptr};
// Starts at 1, so that 0 can stand for "never read".
std::atomic<ULONGLONG> g_addressingRevision{1};

// Called after the fields are written.
void AddressingChanged() noexcept
{
    // Raising the number before the fields are written would let a reader note the new revision
    // while still copying old values, and it would then never look again.
    g_addressingRevision.fetch_add(1);
}

// Key, then the twelve limits of the block (the reserved word is 0).
struct LimitProfile
{
    LONG key;
    LONG values[12];
};

// The lookup falls back on the last entry, so type 8 must stay at the end; the order of the others
// does not matter because their keys are distinct.
constexpr std::array<LimitProfile, 11> kLimitProfiles = {{
    {1, {800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0}},
    {2, {800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0}},
    {3, {512, 512, 254, 254, 1, 1, 0, 0, 800, 60, 0, 0}},
    {4, {2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, -1, 0}},
    {5, {2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, -1, 32}},
    {7, {64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0}},
    {6, {2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0}},
    {9, {2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0}},
    {10, {2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0}},
    {11, {99, 99, 32, 32, 0, 0, 0, 0, 99, 32, 0, 0}},
    {8, {64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0}},
}};

// Limits block positions.
constexpr std::size_t kReadCoils = 1, kReadInputs = 2, kReadHolding = 3, kReadInputRegisters = 4, kWriteCoils = 9,
                      kWriteRegisters = 10;

constexpr LONG TrueAsAllOnes(VARIANT_BOOL value) noexcept
{
    return static_cast<LONG>(value); // sign-extended: a stored true reads as -1
}

// Hands out a COM reference that the caller must release. The member is passed by reference so
// that it is read only once the lock is held. An empty member gives a null pointer with S_OK, so
// callers must test the pointer as well as the result.
template <class I>
HRESULT CopyOut(const zrl::ComPtr<I>& member, I** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    // GetSimulationSignal already holds this lock when it calls here, so the lock has to allow the
    // same thread to enter it again.
    COPCAddressSpaceLock lock;
    *out = member.Get();
    // The reference is added before the lock is released; otherwise a setter on another thread
    // could drop the last one between the copy and the AddRef.
    if (*out != nullptr)
        (*out)->AddRef();
    return S_OK;
}

// A field of a tag, read under the address-space lock.
HRESULT ReadTagField(LONG* out, const LONG& field)
{
    if (out == nullptr)
        return E_INVALIDARG;
    // The field arrives as a reference, not a value, so the read happens here under the lock and
    // not at the call.
    COPCAddressSpaceLock lock;
    *out = field;
    return S_OK;
}

} // namespace

// The two pointers are stored one after the other, so a concurrent reader may see the first new
// and the second still old. Each is atomic on its own, and CreateItemNode loads just the one it
// needs.
void SetZRLItemNodeCreators(ZRLItemNodeCreator dataItem, ZRLItemNodeCreator inspStatItem) noexcept
{
    g_dataItemNodeCreator.store(dataItem);
    g_inspStatItemNodeCreator.store(inspStatItem);
}

// Fills the block with the key at position 0, the twelve limits at 1 to 12 and 0 in the last word.
// For type 3, limits[1] is 512 coils, limits[3] is 254 holding registers and limits[10] is 60
// registers per write.
void ZRLGetBuiltInLimits(LONG type, LONG limits[kZRLFunctionLimitCount]) noexcept
{
    // An unlisted type, including 0 for a custom device, keeps this default, and limits[0] then
    // reports 8 rather than the type asked for.
    const LimitProfile* profile = &kLimitProfiles.back();
    for (const LimitProfile& candidate : kLimitProfiles)
        if (candidate.key == type) {
            profile = &candidate;
            break;
        }
    limits[0] = profile->key;
    std::copy(std::begin(profile->values), std::end(profile->values), limits + 1);
    limits[kZRLFunctionLimitCount - 1] = 0;
}

void ZRLGetBuiltInDiagnosticCodes(LONG type, LONG codes[kZRLDiagnosticCodeCount]) noexcept
{
    // The range is narrower than that of the limits: types 9, 10 and 11 have limit profiles of
    // their own but take the codes of type 8 here.
    const LONG key = type >= 1 && type <= 8 ? type : 8;
    std::fill(codes, codes + kZRLDiagnosticCodeCount, 0);
    codes[0] = key;
    LONG* code = codes + 1; // DiagnosticCode00..20
    // Types 1 to 5 get codes 00 to 18 set and 19 and 20 left at 0. Type 8 matches neither branch,
    // so every code stays 0 behind its key.
    if (key <= 5)
        std::fill(code, code + 19, 1);
    else if (key == 6 || key == 7) {
        // Code 03 is skipped on purpose of the table: types 6 and 7 have 00, 01, 02 and 04, and
        // type 6 adds 19 and 20.
        code[0] = code[1] = code[2] = code[4] = 1;
        if (key == 6)
            code[19] = code[20] = 1;
    }
}

ULONGLONG ZRLAddressingRevision() noexcept
{
    return g_addressingRevision.load();
}

// ---- ZRLDeviceRecord -------------------------------------------------------------------------

void ZRLDeviceRecord::SetFromRecord(const ZRLDeviceRow& row, IOPCConfiguration* store)
{
    {
        COPCAddressSpaceLock lock;
        m_name = row.Name.Wide();
        m_id = row.Sequence;
        m_simulate = static_cast<DWORD>(TrueAsAllOnes(row.Simulate));
    }
    // Called once the address-space lock taken above has been released.
    InvalidateBrowseFlags();

    zrl::ComPtr<IZRLDeviceParameters> parameters;
    // The look-up can come back empty for several reasons: no store, a store without the sensor
    // interface, or a failed call. They are all treated alike below.
    if (row.Parameters != 0 && store != nullptr) {
        zrl::ComPtr<IZRLConfiguration> sensorStore = QueryInterfaceAs<IZRLConfiguration>(store);
        zrl::ComPtr<IZRLDeviceParameters> found;
        if (sensorStore && SUCCEEDED(sensorStore->GetDeviceParameters(row.Parameters, &found)))
            parameters = found;
    }

    // A failed look-up keeps the record held before; Parameters 0 names none.
    if (!parameters && row.Parameters != 0) {
        // Only the pointer is copied under the lock; the local reference keeps the object alive
        // while its methods are called further down without the lock.
        const zrl::CriticalSectionLock guard(m_fieldsLock);
        parameters = m_parameters;
    }

    // Everything the profile gives, asked before the fields are taken (nothing is called under
    // the record's lock). For a custom device the first failing call ends the step; what came
    // before it stays.
    LONG limits[kZRLFunctionLimitCount];
    LONG codes[kZRLDiagnosticCodeCount];
    // The built-in values are loaded for every type, so a custom device starts from the type 8
    // profile (64 coils, 32 holding registers, 4 input registers) and overwrites only what its
    // parameters supply.
    ZRLGetBuiltInLimits(row.Type, limits);
    ZRLGetBuiltInDiagnosticCodes(row.Type, codes);
    LONG wordSwap = 0, swapBits = 0;
    if (row.Type == 0 && !parameters) {
        // Kept running on the most restrictive profile rather than refused.
        if (auto* configuration = dynamic_cast<COPCConfiguration*>(store))
            configuration->Trace(kTraceLevelFailure,
                                 u"Custom device \"" + row.Name.Wide() +
                                     u"\" has no device parameters; the limits of type 8 are used.",
                                 __FILE__, __LINE__);
    }
    if (row.Type == 0 && parameters) {
        // Each call writes to a scratch array that is copied on success, so a call that fails
        // after writing part of its output cannot leave a mixed profile.
        LONG customLimits[kZRLFunctionLimitCount];
        LONG customCodes[kZRLDiagnosticCodeCount];
        if (SUCCEEDED(parameters->GetFunctionLimits(customLimits))) {
            std::copy(std::begin(customLimits), std::end(customLimits), limits);
            if (SUCCEEDED(parameters->GetDiagnosticCodes(customCodes))) {
                std::copy(std::begin(customCodes), std::end(customCodes), codes);
                LONG value = 0;
                // Word and bit swapping come only from custom parameters; for the numbered types
                // both stay 0.
                if (SUCCEEDED(parameters->GetWordSwap(&value))) {
                    wordSwap = value;
                    if (SUCCEEDED(parameters->GetSwapBits(&value)))
                        swapBits = value;
                }
            }
        }
    }

    // The fields are replaced together under one hold of the lock, so a getter that reads several
    // of them, such as GetReadLimits, never combines a new limit with an old merge gap.
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    m_parameters = parameters;
    m_ipAddress = row.IPAddress.Wide();
    m_tcpPort = static_cast<WORD>(row.TCPPort);
    m_address = static_cast<BYTE>(row.Address);
    m_type = row.Type;
    m_readTimeout = row.ReadTimeout;
    m_writeTimeout = row.WriteTimeout;
    m_timeoutsToSuspend = row.TimeoutsToSuspend;
    m_suspendPeriod = row.SuspendPeriod;
    m_suspendPeriodBeforeRead = row.SuspendPeriodBeforeRead;
    m_bitMergeGap = static_cast<WORD>(row.MaxMergeBits);
    // Halves the column and rounds up: 5 gives 2 + 1 = 3 and 4 gives 2. Adding the remainder
    // separately avoids the overflow that (n + 1) / 2 would have at the largest LONG.
    m_wordMergeGap = static_cast<WORD>(row.MaxMergeWords / 2 + row.MaxMergeWords % 2);
    m_eventLoggingPort = static_cast<WORD>(row.EventLoggingPort);
    m_eventLoggingEnabled = TrueAsAllOnes(row.EventLoggingEnabled);
    std::copy(limits, limits + kZRLFunctionLimitCount, m_limits);
    std::copy(codes, codes + kZRLDiagnosticCodeCount, m_diagnosticCodes);
    m_wordSwap = wordSwap;
    m_swapBits = swapBits;
    // The lock is still held here, so a reader that sees the new revision and then asks for a
    // field waits until the whole set is in place.
    AddressingChanged();
}

// Common body of the single-value getters. The field comes as a callable so that it is evaluated
// after the lock is taken; a value argument would be read before it.
template <class T, class F>
HRESULT ZRLDeviceRecord::Read(T* out, F field) const
{
    if (out == nullptr)
        return E_INVALIDARG;
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    *out = field();
    return S_OK;
}

HRESULT ZRLDeviceRecord::GetAddress(BYTE* address)
{
    return Read(address, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_address; });
}

// Gives the largest count for one read request and the gap across which neighbouring reads may be
// merged, in bits for locations 0 and 1 and in words for 3 and 4. Neither output is written for
// another location.
HRESULT ZRLDeviceRecord::GetReadLimits(LONG locationType, WORD* maximum, WORD* mergeGap)
{
    if (maximum == nullptr || mergeGap == nullptr)
        return E_INVALIDARG;
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    switch (locationType) {
    case 0:
        *maximum = static_cast<WORD>(m_limits[kReadCoils]);
        *mergeGap = m_bitMergeGap;
        return S_OK;
    case 1:
        *maximum = static_cast<WORD>(m_limits[kReadInputs]);
        *mergeGap = m_bitMergeGap;
        return S_OK;
    // The numbering crosses over: location 3 is input registers, whose limit is at block position
    // 4, while location 4 is holding registers at position 3. For a type 7 device that gives 4 and
    // 32, so swapping them would break its requests.
    case 3:
        *maximum = static_cast<WORD>(m_limits[kReadInputRegisters]);
        *mergeGap = m_wordMergeGap;
        return S_OK;
    case 4:
        *maximum = static_cast<WORD>(m_limits[kReadHolding]);
        *mergeGap = m_wordMergeGap;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

// Only coils (0) and holding registers (4) can be written; the others give E_INVALIDARG. The
// reserved output is zeroed even then, while the maximum is left alone.
HRESULT ZRLDeviceRecord::GetWriteLimit(LONG locationType, WORD* maximum, WORD* reserved)
{
    if (maximum == nullptr || reserved == nullptr)
        return E_INVALIDARG;
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    *reserved = 0;
    switch (locationType) {
    case 0:
        *maximum = static_cast<WORD>(m_limits[kWriteCoils]);
        return S_OK;
    case 4:
        *maximum = static_cast<WORD>(m_limits[kWriteRegisters]);
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

HRESULT ZRLDeviceRecord::GetReadTimeout(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_readTimeout; });
}
HRESULT ZRLDeviceRecord::GetWriteTimeout(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_writeTimeout; });
}
HRESULT ZRLDeviceRecord::GetWordSwap(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_wordSwap; });
}
HRESULT ZRLDeviceRecord::GetSwapBits(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_swapBits; });
}
HRESULT ZRLDeviceRecord::GetTimeoutsToSuspend(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_timeoutsToSuspend; });
}
HRESULT ZRLDeviceRecord::GetSuspendPeriod(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_suspendPeriod; });
}
HRESULT ZRLDeviceRecord::GetSuspendPeriodBeforeRead(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_suspendPeriodBeforeRead; });
}
HRESULT ZRLDeviceRecord::GetTCPPort(WORD* port)
{
    return Read(port, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_tcpPort; });
}
HRESULT ZRLDeviceRecord::GetEventLoggingPort(WORD* port)
{
    return Read(port, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_eventLoggingPort; });
}
HRESULT ZRLDeviceRecord::GetEventLoggingEnabled(LONG* enabled)
{
    return Read(enabled, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_eventLoggingEnabled; });
}

// Stores the number as given, whereas a row stores true as -1, so callers should test for
// non-zero. The next SetFromRecord replaces the value with the row's.
HRESULT ZRLDeviceRecord::SetEventLoggingEnabled(LONG enabled)
{
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    m_eventLoggingEnabled = enabled;
    return S_OK;
}

HRESULT ZRLDeviceRecord::GetIPAddress(LPWSTR* address)
{
    if (address == nullptr)
        return E_INVALIDARG;
    // The text is copied under the lock and the caller's COM task memory is allocated after it,
    // which keeps the allocation out of the locked section.
    std::u16string text;
    {
        const zrl::CriticalSectionLock guard(m_fieldsLock);
        text = m_ipAddress;
    }
    return WStringToCoTaskMem(text, address);
}

// ---- Folders ---------------------------------------------------------------------------------

void ZRLFolderRecord::SetFromRecord(const ZRLFolderRow& row, IOPCConfiguration*)
{
    {
        COPCAddressSpaceLock lock;
        m_name = row.Name.Wide();
        m_id = row.Sequence;
        // A folder keeps 1 for true, unlike devices and data items, which keep -1; compare with 0
        // only.
        m_simulate = row.Simulate != 0 ? 1 : 0; // as a plain folder keeps it
    }
    InvalidateBrowseFlags();
}

void ZRLInspStatFolderRecord::SetFromRecord(const ZRLInspectionStatisticsFolderRow& row, IOPCConfiguration*)
{
    {
        COPCAddressSpaceLock lock;
        m_name = row.Name.Wide();
        m_id = row.Sequence;
        // The row of a statistics folder has no simulation setting to carry over, so the folder
        // itself is never marked as simulated.
        m_simulate = 0;
    }
    InvalidateBrowseFlags();
}

// ---- ZRLTagRecord ----------------------------------------------------------------------------

ZRLTagRecord::ZRLTagRecord() noexcept = default;

ZRLTagRecord::~ZRLTagRecord() = default;

// Creates the tag's own manual signal on first request, so that tags whose signal is never asked
// for do not each pay for one. Check and creation share one hold of the lock, so two callers
// cannot make two signals.
HRESULT ZRLTagRecord::GetSimulationSignal(IOPCSimulationSignal** signal)
{
    if (signal == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    if (m_ownManualSignal) {
        // Cleared before the attempt: if creation fails, later calls return S_OK with a null
        // signal instead of trying again, until a re-read of the row sets the flag anew.
        m_ownManualSignal = false;
        zrl::ComPtr<IOPCSimulationSignal> made;
        if (SUCCEEDED(CreateManualSignal(&made))) // counts its own out-of-memory failures
            m_signal = made;
    }
    return CopyOut(m_signal, signal);
}

HRESULT ZRLTagRecord::GetConversion(IOPCConversion** conversion)
{
    return CopyOut(m_conversion, conversion);
}

HRESULT ZRLTagRecord::GetSimulate(LONG* simulate)
{
    return ReadTagField(simulate, m_simulate);
}

HRESULT ZRLTagRecord::GetUseConversion(LONG* useConversion)
{
    return ReadTagField(useConversion, m_useConversion);
}

// The tag's own flag decides first, then the parent folder is asked. A tag whose parent is absent
// or is not a folder counts as not simulated.
HRESULT ZRLTagRecord::IsSimulated()
{
    COPCAddressSpaceLock lock;
    if (m_simulate != 0)
        return S_OK;
    zrl::ComPtr<IOPCFolder> parent = QueryInterfaceAs<IOPCFolder>(m_parent);
    return parent ? parent->IsSimulated() : S_FALSE;
}

HRESULT ZRLTagRecord::SetConversion(IOPCConversion* conversion)
{
    COPCAddressSpaceLock lock;
    m_conversion = conversion;
    // The ranges are a second interface of the same conversion, so both members must change
    // together; it stays empty for a conversion that offers no ranges, and the range getters test
    // for that.
    m_ranges = QueryInterfaceAs<IOPCConversionRanges>(conversion);
    return S_OK;
}

HRESULT ZRLTagRecord::SetSimulationSignal(IOPCSimulationSignal* signal)
{
    COPCAddressSpaceLock lock;
    m_signal = signal;
    // A signal set from outside takes the place of the one the tag would make itself.
    // SetFromRecord therefore has to set this flag after calling here, not before.
    m_ownManualSignal = false;
    return S_OK;
}

// S_FALSE means that the tag has no usable range (no conversion in use, no ranges, or a type that
// is not numeric) and leaves both outputs unwritten; a failure code comes from the conversion
// itself.
HRESULT ZRLTagRecord::GetEURange(double* low, double* high)
{
    if (low == nullptr || high == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    if (m_useConversion == 0 || !m_ranges || !m_conversion)
        return S_FALSE;
    VARTYPE vt = VT_EMPTY;
    const HRESULT hr = m_conversion->GetCanonicalDataType(&vt);
    if (FAILED(hr))
        return hr;
    if (!IsNumericVarType(vt))
        return S_FALSE;
    return m_ranges->GetEURange(low, high);
}

// Shared by the setters of references that need no derived member; SetConversion and
// SetSimulationSignal have one to update and so do it themselves.
HRESULT ZRLTagRecord::ReplaceReference(zrl::ComPtr<IUnknown>& member, IUnknown* object)
{
    COPCAddressSpaceLock lock;
    member = object;
    return S_OK;
}

HRESULT ZRLTagRecord::SetDigitalAlarmDefinition(IUnknown* definition)
{
    return ReplaceReference(m_digitalAlarm, definition);
}

HRESULT ZRLTagRecord::SetLimitAlarmDefinition(IUnknown* definition)
{
    return ReplaceReference(m_limitAlarm, definition);
}

HRESULT ZRLTagRecord::SetAttachedObject(IUnknown* object)
{
    return ReplaceReference(m_attached, object);
}

HRESULT ZRLTagRecord::GetGenerateAlarms()
{
    COPCAddressSpaceLock lock;
    return m_generateAlarms != 0 ? S_OK : S_FALSE;
}

HRESULT ZRLTagRecord::GetMessagePrefix(LPWSTR* prefix)
{
    if (prefix == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    return WStringToCoTaskMem(m_messagePrefix, prefix);
}

HRESULT ZRLTagRecord::GetDigitalAlarmDefinition(IUnknown** definition)
{
    return CopyOut(m_digitalAlarm, definition);
}

HRESULT ZRLTagRecord::GetLimitAlarmDefinition(IUnknown** definition)
{
    return CopyOut(m_limitAlarm, definition);
}

HRESULT ZRLTagRecord::GetAttachedObject(IUnknown** object)
{
    return CopyOut(m_attached, object);
}

HRESULT ZRLTagRecord::GetManualMode(LONG* manual)
{
    return ReadTagField(manual, m_manualMode);
}

HRESULT ZRLTagRecord::GetManualValue(VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    // VariantCopy clears its destination first, so an uninitialised caller's VARIANT must be made
    // empty beforehand. Whatever the VARIANT owned before is not freed here.
    VariantInit(value);
    return VariantCopy(value, m_manualValue.get());
}

HRESULT ZRLTagRecord::GetVector(LONG* vector)
{
    return ReadTagField(vector, m_vector);
}

HRESULT ZRLTagRecord::GetVectorBounds(LONG* lowerBound, LONG* count)
{
    if (lowerBound == nullptr || count == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    // A scalar tag has no bounds, and the outputs are left as they were.
    if (m_vector == 0)
        return E_FAIL;
    *lowerBound = m_vectorLowerBound;
    *count = m_vectorCount;
    return S_OK;
}

HRESULT ZRLTagRecord::GetTagFlag()
{
    COPCAddressSpaceLock lock;
    return m_tagFlag != 0 ? S_OK : S_FALSE;
}

HRESULT ZRLTagRecord::GetTagValue(LONG* value)
{
    return ReadTagField(value, m_tagValue);
}

// Serves the four range getters: eu picks the engineering or the instrument range, high picks its
// end. A tag without conversion reports the property as unsupported, while one whose conversion
// has no ranges fails with E_FAIL.
HRESULT ZRLTagRecord::GetRangeEnd(bool eu, bool high, double* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    if (m_useConversion == 0)
        return GetPropertyUnsupported(value);
    if (!m_ranges)
        return E_FAIL;
    // Both ends are read into locals because the conversion returns them as a pair; the caller's
    // value is written only after success.
    double low = 0, top = 0;
    const HRESULT hr = eu ? m_ranges->GetEURange(&low, &top) : m_ranges->GetIRRange(&low, &top);
    if (FAILED(hr))
        return hr;
    *value = high ? top : low;
    return S_OK;
}

HRESULT ZRLTagRecord::GetHighEU(double* value)
{
    return GetRangeEnd(true, true, value);
}
HRESULT ZRLTagRecord::GetLowEU(double* value)
{
    return GetRangeEnd(true, false, value);
}
HRESULT ZRLTagRecord::GetHighIR(double* value)
{
    return GetRangeEnd(false, true, value);
}
HRESULT ZRLTagRecord::GetLowIR(double* value)
{
    return GetRangeEnd(false, false, value);
}

HRESULT ZRLTagRecord::GetBrowseFlags(DWORD* flags)
{
    // The base class sets the flags first and the two tag-specific bits are added to its result,
    // so calling it afterwards would lose them.
    const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
    if (FAILED(hr))
        return hr;
    COPCAddressSpaceLock lock;
    if (m_generateAlarms != 0)
        *flags |= kBrowseSubtreeB;
    if (m_tagFlag != 0)
        *flags |= kBrowseSubtreeA;
    return S_OK;
}

HRESULT ZRLTagRecord::IsPropertySupported(DWORD propertyID)
{
    // Answered before the base class is asked, in step with GetPropertyValue, which supplies
    // values for these two when the base class does not know them.
    if (propertyID == 5006 || propertyID == 5007)
        return S_OK;
    const HRESULT base = COPCDataTag::IsPropertySupported(propertyID);
    // The range ends need both a conversion in use and its ranges; without them the properties are
    // reported as absent even if the base class knows them.
    if (propertyID >= 102 && propertyID <= 105) {
        COPCAddressSpaceLock lock;
        return base == S_OK && m_useConversion != 0 && m_ranges ? S_OK : S_FALSE;
    }
    return base;
}

HRESULT ZRLTagRecord::GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value)
{
    const HRESULT hr = COPCDataTag::GetPropertyValue(propertyID, locale, value);
    // Only an unknown-property answer for 5006 or 5007 is replaced; a value or a different failure
    // from the base class goes through unchanged.
    if (hr != OPC_E_INVALID_PID || (propertyID != 5006 && propertyID != 5007))
        return hr;
    // No background-poll definition is kept with the tag: polling is off, at rate 0.
    ClearVariant(value);
    if (propertyID == 5006) {
        value->vt = VT_BOOL;
        value->boolVal = VARIANT_FALSE;
    } else {
        value->vt = VT_I4;
        value->lVal = 0;
    }
    return S_OK;
}

// ---- ZRLDataItemRecord -----------------------------------------------------------------------

namespace {

// The result is an OPC access mask: 1 is readable, 2 writeable, 3 both. Coils and holding
// registers can be written, but a bit field within a holding register is read-only. An unknown
// location gives no access at all.
DWORD AccessRightsOf(LONG locationType, bool bitField)
{
    switch (locationType) {
    case 0:
        return 3;
    case 1:
        return 1;
    case 3:
        return 1;
    case 4:
        return bitField ? 1 : 3;
    default:
        return 0;
    }
}

// Maps the configured type number to the VARIANT type of one element. VT_EMPTY marks an
// unsupported number, which SetModbusType turns into E_FAIL.
VARTYPE DeviceTypeOf(LONG modbusType)
{
    switch (modbusType) {
    case 1:
        return VT_BOOL;
    case 3:
        return VT_I2;
    case 4:
        return VT_I4;
    case 7:
        return VT_UI2;
    case 8:
        return VT_UI4;
    case 10:
        return VT_R4;
    case 16:
        return VT_BSTR;
    default:
        return VT_EMPTY;
    }
}

} // namespace

void ZRLDataItemRecord::SetFromRecord(const ZRLDataItemRow& row, IOPCConfiguration* store)
{
    // The texts are converted before the lock is taken and moved in later, which keeps that work
    // out of the locked section.
    Properties properties;
    properties.euUnits = row.EUUnits.Wide();
    properties.description = row.Description.Wide();
    properties.closeLabel = row.CloseLabel.Wide();
    properties.openLabel = row.OpenLabel.Wide();
    properties.defDisplay = row.DefDisplay.Wide();
    properties.fgColor = static_cast<DWORD>(row.FgColor);
    properties.bkColor = static_cast<DWORD>(row.BkColor);
    properties.blink = static_cast<DWORD>(TrueAsAllOnes(row.Blink));
    properties.bmpFile = row.BMPFile.Wide();
    properties.soundFile = row.SoundFile.Wide();
    properties.htmlFile = row.HTMLFile.Wide();
    properties.aviFile = row.AVIFile.Wide();

    // Look-ups first: the store is never called under the address-space lock.
    zrl::ComPtr<IOPCConversion> conversion;
    if (row.Conversion != 0 && store != nullptr)
        store->GetConversion(static_cast<DWORD>(row.Conversion), &conversion);
    // SimulationSignal 0 means a manual signal of the item's own: one it holds already keeps the
    // value a client wrote to it across a re-read, and one not yet made is made when asked for.
    zrl::ComPtr<IOPCSimulationSignal> signal;
    // Stays false without a store, in which case the item ends up with no signal and will not make
    // one either.
    bool ownManualSignal = false;
    if (row.SimulationSignal == 0 && store != nullptr) {
        COPCAddressSpaceLock lock;
        if (QueryInterfaceAs<IOPCManualSignal>(m_signal.Get()))
            signal = m_signal;
        // Set only when no manual signal is held yet; GetSimulationSignal then makes it.
        ownManualSignal = !signal;
    } else if (store != nullptr)
        store->GetSimulationSignal(static_cast<DWORD>(row.SimulationSignal), &signal);
    zrl::ComPtr<IUnknown> digital, limit;
    if (row.DigitalAlarmDefinition != 0 && store != nullptr)
        store->GetDigitalAlarmDefinition(static_cast<DWORD>(row.DigitalAlarmDefinition), &digital);
    if (row.LimitAlarmDefinition != 0 && store != nullptr)
        store->GetLimitAlarmDefinition(static_cast<DWORD>(row.LimitAlarmDefinition), &limit);

    const bool bitField = row.BitField != 0;
    {
        COPCAddressSpaceLock lock;
        m_name = row.Name.Wide();
        m_id = row.Sequence;
        m_accessRights = AccessRightsOf(row.LocationType, bitField);
        m_vector = TrueAsAllOnes(row.Vector);
        m_vectorLowerBound = row.VectorLowerBound;
        m_vectorCount = row.VectorNumElements;
        // Manual mode needs both simulation type 1 and simulation switched on; type 1 with
        // simulation off gives 0.
        m_manualMode = row.SimulationType == 1 && row.Simulate != 0 ? 1 : 0;
        m_manualValue = zrl::UniqueVariant();
        const std::string_view manual = row.ManualValue.View();
        m_manualValue->vt = VT_BSTR;
        const std::u16string wide = AnsiToWString(manual);
        m_manualValue->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        // An empty text still gives a valid empty BSTR, so null here means that memory ran out.
        // The VT_ERROR left in its place also keeps the conversion further down from touching it.
        if (m_manualValue->bstrVal == nullptr) {
            m_manualValue->vt = VT_ERROR;
            m_manualValue->scode = CountOutOfMemory(E_OUTOFMEMORY);
        }
        m_useConversion = TrueAsAllOnes(row.UseConversion);
        // A zero column names none: the old reference goes.
        SetConversion(conversion.Get());
        m_simulate = TrueAsAllOnes(row.Simulate);
        SetSimulationSignal(signal.Get());
        // Must follow SetSimulationSignal, which clears the flag.
        m_ownManualSignal = ownManualSignal;
        StoreProperties(std::move(properties));
    }
    {
        // The address-space lock is released before this one is taken, so the two are not nested
        // here and no lock order arises between them.
        const zrl::CriticalSectionLock guard(m_fieldsLock);
        m_locationType = row.LocationType;
        m_startingAddress = static_cast<WORD>(row.StartingAddress);
        m_bitField = TrueAsAllOnes(row.BitField);
        m_bitNumber = static_cast<BYTE>(row.BitNumber);
        m_bitCount = static_cast<BYTE>(row.BitCount);
        m_dataLength = static_cast<WORD>(row.DataLength);
    }
    // Needs the conversion, vector settings, location and data length stored above, and sets the
    // canonical type that the manual value is converted to below. Its result is not used: the
    // record is kept even if location and type do not fit together.
    SetModbusType(row.ModbusType);
    {
        COPCAddressSpaceLock lock;
        if (m_manualValue->vt == VT_BSTR) {
            zrl::UniqueVariant converted;
            // With a canonical type of VT_I2 the text "12" becomes the number 12. Text that cannot
            // be converted stays a string.
            if (SUCCEEDED(VariantChangeType(converted.get(), m_manualValue.get(), 0, m_canonicalType)))
                m_manualValue = std::move(converted);
        }
        m_generateAlarms = TrueAsAllOnes(row.GenerateAlarms);
        m_messagePrefix = row.MessagePrefix.Wide();
        m_digitalAlarm = digital;
        m_limitAlarm = limit;
    }
    // Raised once more after the last field is written, although SetModbusType has already done so
    // along the way.
    AddressingChanged();
    // Alarm generation contributes to this tag's browse flags, so what the parents hold about
    // their subtree has to be worked out again.
    InvalidateParentFlags();
}

// Derives the device type, the canonical type and the register counts from the type number. The
// number itself is stored first and stays stored even when it is unsupported and the call fails.
HRESULT ZRLDataItemRecord::SetModbusType(LONG modbusType)
{
    VARTYPE device = DeviceTypeOf(modbusType);
    {
        const zrl::CriticalSectionLock guard(m_fieldsLock);
        m_modbusType = modbusType;
    }
    AddressingChanged();
    if (device == VT_EMPTY)
        return E_FAIL;
    // A snapshot is taken so that the conversion is called without the lock; the local reference
    // keeps it alive if another thread replaces it meanwhile.
    zrl::ComPtr<IOPCConversion> conversion;
    LONG vector = 0, useConversion = 0;
    {
        COPCAddressSpaceLock lock;
        conversion = m_conversion;
        vector = m_vector;
        useConversion = m_useConversion;
    }
    // A vector is an array of the element type, for example VT_I2 (2) with VT_ARRAY (0x2000) gives
    // 0x2002.
    if (vector != 0)
        device = static_cast<VARTYPE>(device | VT_ARRAY);
    VARTYPE canonical = device;
    // Clients see the type the conversion produces, while the device type stays as read. If the
    // conversion fails to name one, both stored types remain unchanged.
    if (useConversion != 0 && conversion) {
        const HRESULT hr = conversion->GetCanonicalDataType(&canonical);
        if (FAILED(hr))
            return hr;
    }
    SetCanonicalDataType(canonical);
    SetDeviceDataType(device);
    return ComputeRegisterCounts();
}

// Works out how many registers, or bits for locations 0 and 1, one element and the whole tag
// occupy. The vector settings are copied under their own lock first, so the two locks are not held
// together.
HRESULT ZRLDataItemRecord::ComputeRegisterCounts()
{
    LONG vector = 0, count = 0;
    {
        COPCAddressSpaceLock lock;
        vector = m_vector;
        count = m_vectorCount;
    }
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    WORD perElement = 0;
    switch (m_locationType) {
    case 0:
    case 1:
        // Coils and inputs hold single bits, so only type 1 fits them; another type gives 0 and
        // the call fails.
        perElement = m_modbusType == 1 ? 1 : 0;
        break;
    case 3:
    case 4:
        switch (m_modbusType) {
        case 1:
        case 3:
        case 7:
            perElement = 1;
            break;
        case 4:
        case 8:
        case 10:
            perElement = 2;
            break;
        case 16:
            // Two characters share a register, rounded up: length 5 gives 4 / 2 + 1 = 3. Length 0
            // gives -1 / 2 + 1 = 1, because signed division truncates to zero; unsigned arithmetic
            // would give a huge count.
            perElement = static_cast<WORD>((static_cast<int>(m_dataLength) - 1) / 2 + 1);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    m_registersPerElement = perElement;
    // A vector of 10 elements of type 10 takes 2 * 10 = 20 registers; a scalar takes those of one
    // element.
    m_registerCount = static_cast<WORD>(vector != 0 ? perElement * count : perElement);
    AddressingChanged();
    // A location and type that do not go together have nothing to request.
    return perElement != 0 ? S_OK : E_FAIL;
}

HRESULT ZRLDataItemRecord::CreateItemNode(DWORD, COPCBranchHandle**, IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_INVALIDARG;
    *itemNode = nullptr;
    const ZRLItemNodeCreator creator = g_dataItemNodeCreator.load();
    // Out-of-memory results from the creator pass through the same counter as others; the output
    // is already null if no node is made.
    return CountOutOfMemory(creator != nullptr ? creator(itemNode) : E_NOTIMPL);
}

template <class T, class F>
HRESULT ZRLDataItemRecord::Read(T* out, F field)
{
    if (out == nullptr)
        return E_INVALIDARG;
    const zrl::CriticalSectionLock guard(m_fieldsLock);
    *out = field();
    return S_OK;
}

HRESULT ZRLDataItemRecord::GetLocationType(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_locationType; });
}
HRESULT ZRLDataItemRecord::GetStartingAddress(WORD* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_startingAddress; });
}
HRESULT ZRLDataItemRecord::GetRegisterCount(WORD* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_registerCount; });
}
HRESULT ZRLDataItemRecord::GetModbusType(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_modbusType; });
}
HRESULT ZRLDataItemRecord::GetDataLength(WORD* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_dataLength; });
}
HRESULT ZRLDataItemRecord::GetBitField(LONG* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_bitField; });
}
HRESULT ZRLDataItemRecord::GetBitNumber(BYTE* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_bitNumber; });
}
HRESULT ZRLDataItemRecord::GetBitCount(BYTE* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_bitCount; });
}
HRESULT ZRLDataItemRecord::GetRegistersPerElement(WORD* value)
{
    return Read(value, [this]() ZRL_REQUIRES(m_fieldsLock) { return m_registersPerElement; });
}

// ---- ZRLInspStatDataItemRecord ---------------------------------------------------------------

void ZRLInspStatDataItemRecord::SetFromRecord(const ZRLInspectionStatisticsItemRow& row, IOPCConfiguration* store)
{
    zrl::ComPtr<IUnknown> limit;
    if (row.LimitAlarmDefinition != 0 && store != nullptr)
        store->GetLimitAlarmDefinition(static_cast<DWORD>(row.LimitAlarmDefinition), &limit);
    const std::string_view flag = row.InspectFlag.View();
    // The letter goes through signed char, so a byte above 0x7F becomes negative, for example 0xE9
    // gives -23, on every compiler setting. An empty column gives 0. It is stored before the
    // access rights below, which depend on it.
    m_requestLetter.store(flag.empty() ? SHORT{0} : static_cast<SHORT>(static_cast<signed char>(flag.front())));
    {
        COPCAddressSpaceLock lock;
        m_name = row.Name.Wide();
        m_vector = 0;
        m_manualMode = 0;
        m_useConversion = 0;
        m_simulate = 0;
        m_generateAlarms = TrueAsAllOnes(row.GenerateAlarms);
        m_messagePrefix = row.MessagePrefix.Wide();
        m_limitAlarm = limit;
        m_digitalAlarm = nullptr;
        // This kind of tag has no conversion or signal, so references are dropped explicitly, and
        // the cleared flag below stops GetSimulationSignal from creating a manual signal.
        m_conversion = nullptr;
        m_ranges = nullptr;
        m_signal = nullptr;
        m_ownManualSignal = false;
        // Only the product number is written by clients; browsing must agree with the item node.
        m_accessRights =
            m_requestLetter.load() == kZRLProductNumberLetter ? OPC_READABLE | OPC_WRITEABLE : OPC_READABLE;
        // The types are fixed at unsigned 32-bit for both sides, since there is no Modbus type or
        // conversion to derive them from.
        m_canonicalType = VT_UI4;
        m_deviceType = VT_UI4;
    }
    AddressingChanged();
    InvalidateParentFlags();
}

HRESULT ZRLInspStatDataItemRecord::CreateItemNode(DWORD, COPCBranchHandle**, IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_INVALIDARG;
    *itemNode = nullptr;
    const ZRLItemNodeCreator creator = g_inspStatItemNodeCreator.load();
    return CountOutOfMemory(creator != nullptr ? creator(itemNode) : E_NOTIMPL);
}

// The letter is atomic, so it is read without either lock.
HRESULT ZRLInspStatDataItemRecord::GetRequestLetter(SHORT* letter)
{
    if (letter == nullptr)
        return E_INVALIDARG;
    *letter = m_requestLetter.load();
    return S_OK;
}
