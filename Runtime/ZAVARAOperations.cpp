/*
 * Carries OPC item reads and writes over to Modbus requests and to per-device statistic letters.
 * SetItems lets the base class prepare the targets, whose calls to the Add methods and SetDevice
 * gather addresses and devices, and then builds the request table from them. A read exchanges
 * first and lets the base Perform decode the stored replies; a write lets the base Perform encode
 * the values first, then exchanges and maps each reply back to item errors. SetItems must
 * therefore precede Perform, and both hold the operation lock throughout.
 */
#include "Runtime/ZAVARAOperations.h"

#include "platform/com/alloc.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>

namespace {

// Joining the halves gives one number to compare, so the low half counts only when the high halves
// are equal.
ULONGLONG Ticks(const FILETIME& time) noexcept
{
    return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// An all-zero timestamp loses to any other, so callers start from zero and feed in the parts one
// by one.
void TakeLater(FILETIME* timestamp, const FILETIME& other) noexcept
{
    if (Ticks(other) > Ticks(*timestamp))
        *timestamp = other;
}

// The path selector of an operation name "<device>@<path>@<rate>": the text between the first
// two '@', or nothing when there are fewer than two.
bool PathSelector(const std::u16string& name, std::u16string* selector)
{
    // "dev@ZRL@500" yields "ZRL"; "dev@ZRL" has one separator and yields nothing, and "dev@@500"
    // yields an empty selector with a true result.
    const std::size_t first = name.find(u'@');
    if (first == std::u16string::npos)
        return false;
    const std::size_t second = name.find(u'@', first + 1);
    if (second == std::u16string::npos)
        return false;
    *selector = name.substr(first + 1, second - first - 1);
    return true;
}

// The result of a write request from its exchange: S_OK only for a good reply that echoes the
// request (unit, function, address and value or quantity).
HRESULT WriteReplyResult(ZRLModbusRequest& request, const ZRLDeviceResponses::Entry& entry)
{
    // The checks run from the outside in: the exchange, the response object, its status, the
    // exception code and last the echoed bytes. Each later check relies on the earlier ones having
    // passed.
    if (FAILED(entry.result))
        return entry.result;
    if (!entry.response)
        return kZRLWriteNotSent;
    ZRLModbusResponse& response = *entry.response;
    switch (response.GetStatus()) {
    case kZRLStatusOk:
        break;
    case kZRLStatusSuspended:
        return kZRLWriteDeviceSuspended;
    case kZRLStatusSocketError:
        // A socket error of 0 must be replaced, because HRESULT_FROM_WIN32(0) is S_OK and would
        // report the failed write as done.
        return HRESULT_FROM_WIN32(response.GetSocketError() != 0 ? response.GetSocketError() : kZRLTimeoutError);
    case kZRLStatusNotSent:
        return kZRLWriteNotSent;
    default:
        return kZRLWriteBadReply;
    }
    // Tested ahead of HasValues so that a device's refusal gets its own code and is not reported
    // as a bad reply.
    if (response.GetExceptionCode() != 0)
        return kZRLWriteExceptionReply;
    if (!response.HasValues())
        return kZRLWriteBadReply;
    // The frame as sent (its PDU's data area is cleared after every exchange).
    const COPCByteStream& sent = request.GetFrame();
    const COPCByteStream& received = response.GetPDU();
    // The sent frame has six bytes ahead of the unit, while the received PDU starts at the unit.
    // Sent bytes 6 to 11 are thus compared with received bytes 0 to 5: writing 0x1234 to register
    // 16 of unit 1 with function 6 must come back as 01 06 00 10 12 34.
    constexpr LONG kHeader = 6;
    constexpr LONG kEcho = 6; // unit, function, address, value or quantity
    // Both sizes are checked first, since std::equal would otherwise read beyond a short buffer.
    if (sent.GetSize() < kHeader + kEcho || received.GetSize() < kEcho ||
        !std::equal(sent.GetData() + kHeader, sent.GetData() + kHeader + kEcho, received.GetData()))
        return kZRLWriteBadReply;
    return S_OK;
}

} // namespace

// ---- OperationQuery ------------------------------------------------------------------------

HRESULT OperationQuery::Perform(IZRLRuntime* runtime, OperationResponse& response, const std::vector<WORD>& letters)
{
    response.Clear();
    HRESULT result = S_OK;
    ZRLTextQuery query;
    query.write = m_kind != 0;
    query.writeValue = m_writeValue;
    // A read of one letter sends "#Ii" and the letter: for 'z' that is the command that resets
    // every statistic, so a read never sends it; the letter reads as an unknown one, "0".
    std::vector<WORD> sent;
    // Withheld letters get an entry stamped with the current time and no exchange. Their entries
    // come first in the response, so its order can differ from that of letters and entries must be
    // looked up by letter.
    std::vector<WORD> withheld;
    try {
        // The low byte alone is compared, so a 'z' with something in its high byte is withheld
        // too. A write (kind other than 0) does send it.
        for (const WORD letter : letters)
            (m_kind == 0 && (letter & 0xFF) == 'z' ? withheld : sent).push_back(letter);
        for (const WORD letter : withheld) {
            ZRLInspectionEntry entry;
            entry.letter = letter;
            CoFileTimeNow(&entry.timestamp);
            response.Entries().push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Long lists go out in runs. If the limit were 4, ten letters would be sent as 4, 4 and 2. A
    // failing run does not stop the following ones, and whatever entries it produced are kept.
    for (std::size_t first = 0; first < sent.size(); first += kZRLMaxRequestLetters) {
        WORD run[kZRLMaxRequestLetters + 1];
        const std::size_t n = std::min<std::size_t>(kZRLMaxRequestLetters, sent.size() - first);
        std::copy_n(sent.begin() + static_cast<std::ptrdiff_t>(first), n, run);
        // The buffer is one longer than the limit, so even a full run is followed by an end mark.
        std::fill(run + n, std::end(run), kZRLLetterEnd);
        OperationResponse part;
        result = PerformDevice(query, runtime, part, m_device.Get(), run);
        try {
            for (ZRLInspectionEntry& entry : part.Entries())
                response.Entries().push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    return result;
}

// ---- Shared state --------------------------------------------------------------------------

void ZRLOperationState::ClearPreparation() noexcept
{
    // Everything here belongs to one item set and is keyed by its nodes, so it must go before the
    // next set is prepared.
    m_currentNode = nullptr;
    m_device.Release();
    m_nodeDevices.clear();
    m_statisticNodes.clear();
    m_statistics.clear();
}

HRESULT ZRLOperationState::NoteDevice(IZRLDevice* device)
{
    // The latest device also serves as the fallback for nodes that have no entry of their own.
    // Inside PrepareTarget it is recorded for the current node as well, and a second call for that
    // node replaces the first.
    m_device = device;
    try {
        if (m_currentNode != nullptr)
            m_nodeDevices[m_currentNode] = device;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

zrl::ComPtr<IZRLRuntime> ZRLOperationState::DeviceRuntime(IOPCRuntime* engine) const
{
    // A runtime given through SetDeviceRuntime wins over the engine's. The result is null when
    // neither provides one, so callers must test it.
    if (m_deviceRuntime)
        return m_deviceRuntime;
    zrl::ComPtr<IZRLRuntime> runtime;
    if (engine != nullptr)
        engine->QueryInterface(IZRLRuntime::kIID, runtime.ReleaseAndGetVoidAddress());
    return runtime;
}

HRESULT ZRLOperationState::NoteStatisticNode(IOPCItemNode* node, bool group)
{
    zrl::ComPtr<IZRLInspStatItemNode> statistic;
    // An ordinary node lacks this interface; that is no error, and the node is simply left out of
    // the statistics.
    if (FAILED(node->QueryInterface(IZRLInspStatItemNode::kIID, statistic.ReleaseAndGetVoidAddress())) || !statistic)
        return S_OK;
    SHORT letter = 0;
    const HRESULT hr = statistic->GetInspectFlag(&letter);
    if (FAILED(hr))
        return hr;
    // The device noted during preparation is preferred, and the node itself is asked only when
    // none was noted.
    zrl::ComPtr<IZRLDevice> device = DeviceOf(node);
    if (!device)
        statistic->GetDevice(&device);
    // A read groups the letters by device right away, since it queries the same ones each time. A
    // write just remembers the node, because its letters depend on which items each Perform
    // accepts.
    if (group)
        return AddStatisticNode(node, device.Get(), static_cast<WORD>(letter));
    try {
        m_statisticNodes[node] = StatisticNode{device, static_cast<WORD>(letter)};
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

IZRLDevice* ZRLOperationState::DeviceOf(IOPCItemNode* node) const noexcept
{
    const auto it = m_nodeDevices.find(node);
    // The pointer is borrowed: it stays valid while the map or m_device holds the device.
    return it != m_nodeDevices.end() ? it->second.Get() : m_device.Get();
}

HRESULT ZRLOperationState::AddStatisticNode(IOPCItemNode* node, IZRLDevice* device, WORD letter)
{
    if (device == nullptr)
        return S_OK; // a node without a device reads nothing
    try {
        // During a write this runs while Perform walks the same map. That works because the node
        // already has an entry, so the assignment replaces its content and inserts nothing.
        m_statisticNodes[node] = StatisticNode{device, letter};
        // There is one slot per device and each letter is stored once in it. Three items on one
        // device with letters a, b and a give a single slot holding a and b, so the two a items
        // share one answer.
        auto it = std::find_if(m_statistics.begin(), m_statistics.end(),
                               [device](const DeviceLetters& d) { return d.device.Get() == device; });
        if (it == m_statistics.end()) {
            m_statistics.emplace_back();
            m_statistics.back().device = device;
            it = m_statistics.end() - 1;
        }
        if (std::find(it->letters.begin(), it->letters.end(), letter) == it->letters.end())
            it->letters.push_back(letter);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

const ZRLOperationState::DeviceLetters* ZRLOperationState::FindLetters(IZRLDevice* device) const noexcept
{
    // Slots are made for non-null devices only, so a null device finds nothing.
    for (const DeviceLetters& d : m_statistics) {
        if (d.device.Get() == device)
            return &d;
    }
    return nullptr;
}

// Queries the devices through the exchange pool, one job each. Failures are left in the slots
// instead of being returned, so one device's failure does not hide another's answers.
void ZRLOperationState::RunStatistics(IZRLRuntime* runtime, LONG kind, LONG writeValue)
{
    std::vector<std::function<void()>> jobs;
    try {
        jobs.reserve(m_statistics.size());
        // The jobs keep references to these slots, so m_statistics must not grow or be cleared
        // until they have run.
        for (DeviceLetters& d : m_statistics) {
            d.response.Clear();
            d.result = S_OK;
            if (d.letters.empty())
                continue;
            // Each job fills only its own device's slot.
            jobs.emplace_back([&d, runtime, kind, writeValue] {
                OperationQuery query(kind);
                query.SetDevice(d.device.Get());
                query.SetWriteValue(writeValue);
                // Without a runtime the slot gets E_POINTER and an empty response, which the
                // callers handle like any other failed query.
                d.result = runtime != nullptr ? query.Perform(runtime, d.response, d.letters) : E_POINTER;
            });
        }
    } catch (const std::bad_alloc&) {
        // No job has started at this point, so the same failure holds for each device.
        for (DeviceLetters& d : m_statistics)
            d.result = E_OUTOFMEMORY;
        return;
    }
    ZRLExchangePool::Instance().RunAll(jobs);
}

// ---- Read operation ------------------------------------------------------------------------

void ZRLReadOperation::SetDeviceRuntime(IZRLRuntime* runtime)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    // Taken up by the next Perform. Passing null goes back to the engine's runtime.
    m_deviceRuntime = runtime;
}

HRESULT ZRLReadOperation::PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys)
{
    // SetDevice is called while the target is being prepared and has no node argument; this field
    // tells it whose device it receives. It is reset afterwards so that a call from elsewhere
    // changes the fallback device only.
    m_currentNode = target;
    const HRESULT hr = COPCReadOperation::PrepareTarget(target, keyCount, keys);
    m_currentNode = nullptr;
    return hr;
}

HRESULT ZRLReadOperation::SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options)
{
    // The Add methods, SetDevice and the decode methods take this lock again while it is held here
    // or in Perform, so it has to be one that its owning thread can re-enter.
    zrl::CriticalSectionLock lock(m_operationCs);
    // The lists must be emptied before the base call, which fills them again through the targets.
    m_discreteInputs.Clear();
    m_coils.Clear();
    m_inputRegisters.Clear();
    m_holdingRegisters.Clear();
    ClearPreparation();
    m_responses.reset();
    const HRESULT prepared = COPCReadOperation::SetItems(source, count, handles, options);
    // Dropped even when the preparation failed, so a later Perform cannot send requests for the
    // previous items.
    m_requests.reset();
    if (FAILED(prepared))
        return prepared;

    // Runs after the base call because it needs the finished target map and the devices noted
    // during preparation.
    for (const auto& entry : m_targets) {
        const HRESULT hr = NoteStatisticNode(entry.first, true);
        if (FAILED(hr))
            return hr;
    }

    // Built aside and stored only when the four address lists have been added, so m_requests is
    // either complete or null.
    std::unique_ptr<ZRLRequestTable> table(new (std::nothrow) ZRLRequestTable(kZRLReadRequest));
    if (!table)
        return E_OUTOFMEMORY;
    HRESULT hr = table->AddAddresses(kZRLDiscreteInputs, m_discreteInputs);
    if (SUCCEEDED(hr))
        hr = table->AddAddresses(kZRLInputRegisters, m_inputRegisters);
    if (SUCCEEDED(hr))
        hr = table->AddAddresses(kZRLCoils, m_coils);
    if (SUCCEEDED(hr))
        hr = table->AddAddresses(kZRLHoldingRegisters, m_holdingRegisters);
    if (FAILED(hr))
        return hr;
    m_requests = std::move(table);
    // Passes on a success code other than S_OK from the base class.
    return prepared;
}

HRESULT ZRLReadOperation::Perform(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                  VARIANT* values, HRESULT* errors)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    // Old replies go first, so a Perform that stops early leaves no stale values to decode.
    m_responses.reset();
    for (DeviceLetters& d : m_statistics)
        d.response.Clear();

    // A name without a selector reads both kinds. "dev@ZRL@500" leaves out the statistics,
    // "dev@InspStat@500" leaves out the Modbus requests, and any other selector is refused before
    // anything is sent.
    bool modbus = true;
    bool statistics = true;
    std::u16string selector;
    if (PathSelector(m_name, &selector)) {
        if (selector == u"ZRL")
            statistics = false;
        else if (selector == u"InspStat")
            modbus = false;
        else
            return E_INVALIDARG;
    }
    const zrl::ComPtr<IZRLRuntime> runtime = DeviceRuntime(m_runtime.Get());
    // A failed statistic query does not fail the call; the items concerned find no entry in
    // GetZRLResponse.
    if (statistics && !m_statistics.empty())
        RunStatistics(runtime.Get(), 0, 0);
    // A missing runtime is an error only when there are Modbus requests to send.
    if (modbus && m_requests && m_requests->GetDeviceCount() != 0) {
        if (!runtime)
            return E_FAIL;
        const HRESULT hr = m_requests->Perform(*runtime, &m_responses);
        if (FAILED(hr))
            return hr;
    }
    // Comes last because it reads each item through ReadTarget, and the decode methods take their
    // values from the replies stored above.
    return COPCReadOperation::Perform(count, clientHandles, timestamps, qualities, values, errors);
}

HRESULT ZRLReadOperation::ReadTarget(IOPCItemNode* target, DWORD key, FILETIME* timestamp, WORD* quality,
                                     VARIANT* value)
{
    // GetZRLResponse gets just a letter, so the node is noted here for it to find the right
    // device.
    m_currentNode = target;
    const HRESULT hr = COPCReadOperation::ReadTarget(target, key, timestamp, quality, value);
    m_currentNode = nullptr;
    return hr;
}

HRESULT ZRLReadOperation::AddDiscreteInputs(IZRLDevice* device, WORD address, WORD count)
{
    // The four Add methods only collect ranges. Requests are formed from them at the end of
    // SetItems, so a range added later has no effect until the next SetItems, which clears it
    // first.
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_discreteInputs.Add(device, address, count);
}

HRESULT ZRLReadOperation::AddInputRegisters(IZRLDevice* device, WORD address, WORD count)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_inputRegisters.Add(device, address, count);
}

HRESULT ZRLReadOperation::AddCoils(IZRLDevice* device, WORD address, WORD count)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_coils.Add(device, address, count);
}

HRESULT ZRLReadOperation::AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_holdingRegisters.Add(device, address, count);
}

HRESULT ZRLReadOperation::SetDevice(IZRLDevice* device)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return NoteDevice(device);
}

// Puts an item together from as many replies as it spans, handing each piece to decode with its
// offset in the output. The time returned is the latest of the pieces and the quality the lowest.
// A count of 0 gives a zero time and quality 192, provided the device has a usable slot.
template <class Decode>
HRESULT ZRLReadOperation::Assemble(IZRLDevice* device, LONG locationType, WORD address, WORD count, FILETIME* timestamp,
                                   WORD* quality, Decode decode)
{
    if (timestamp == nullptr || quality == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_operationCs);
    *timestamp = FILETIME{};
    *quality = 192;
    const ZRLDeviceResponses* slot = m_responses ? m_responses->Find(device) : nullptr;
    if (slot == nullptr || FAILED(slot->linkResult))
        return E_FAIL;
    // Wider than WORD because the address after the last one can be 65536, which would wrap to 0.
    DWORD next = address;
    DWORD taken = 0;
    while (taken < count) {
        const ZRLModbusResponse* found = nullptr;
        // Failed exchanges are passed over, so another good reply covering the same address can
        // still serve.
        for (const ZRLDeviceResponses::Entry& entry : slot->entries) {
            const ZRLModbusResponse* r = entry.response.get();
            if (SUCCEEDED(entry.result) && r != nullptr && r->GetLocationType() == locationType &&
                next >= r->GetStart() && next < DWORD{r->GetStart()} + r->GetCount()) {
                found = r;
                break;
            }
        }
        // One uncovered address fails the whole item, even if earlier pieces have already been
        // written to the output.
        if (found == nullptr)
            return E_FAIL;
        // For 150 registers from 100, with replies covering 90 to 189 and 190 to 289, the first
        // piece is min(150, 190 - 100) = 90 at offset 0. The second starts at 190 with min(60, 290
        // - 190) = 60 at offset 90.
        const DWORD n = std::min<DWORD>(count - taken, DWORD{found->GetStart()} + found->GetCount() - next);
        FILETIME partTime{};
        WORD partQuality = 192;
        const HRESULT hr = decode(*found, static_cast<WORD>(next), n, taken, &partTime, &partQuality);
        if (FAILED(hr))
            return hr;
        TakeLater(timestamp, partTime);
        *quality = std::min(*quality, partQuality);
        next += n;
        taken += n;
    }
    return S_OK;
}

HRESULT ZRLReadOperation::DecodeRegisterResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                                 FILETIME* timestamp, WORD* quality, WORD* values)
{
    if (count != 0 && values == nullptr)
        return E_POINTER;
    // When the device cannot tell its setting, the registers are decoded without swapping.
    LONG swapBits = 0;
    if (device != nullptr && FAILED(device->GetSwapBits(&swapBits)))
        swapBits = 0;
    return Assemble(device, locationType, address, count, timestamp, quality,
                    [&](const ZRLModbusResponse& r, WORD at, DWORD n, DWORD offset, FILETIME* t, WORD* q) {
                        return r.DecodeRegisters(at, n, swapBits != 0, t, q, values + offset);
                    });
}

HRESULT ZRLReadOperation::DecodeBitResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                            FILETIME* timestamp, WORD* quality, DWORD* values)
{
    if (count != 0 && values == nullptr)
        return E_POINTER;
    return Assemble(device, locationType, address, count, timestamp, quality,
                    [&](const ZRLModbusResponse& r, WORD at, DWORD n, DWORD offset, FILETIME* t, WORD* q) {
                        return r.DecodeBits(at, n, t, q, values + offset);
                    });
}

HRESULT ZRLReadOperation::GetZRLResponse(WORD letter, FILETIME* timestamp, WORD* quality, DWORD* value)
{
    if (timestamp == nullptr || quality == nullptr || value == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_operationCs);
    // The statistics of the node being read come from its own device only.
    const DeviceLetters* statistics = FindLetters(DeviceOf(m_currentNode));
    // With no statistics for the device, or no entry for the letter, this succeeds and leaves the
    // outputs as they were, so the caller must set them beforehand.
    if (statistics == nullptr || statistics->response.Entries().empty())
        return S_OK;
    // Kept apart from the output so that the caller's initial timestamp does not compete with
    // those of the entries.
    FILETIME latest{};
    for (const ZRLInspectionEntry& entry : statistics->response.Entries()) {
        if (entry.letter != letter)
            continue;
        *quality = ZRLEntryQuality(entry.status);
        // The loop goes on after a match: if a letter occurs twice, the later entry decides
        // quality and value, while the time is the latest of both.
        TakeLater(&latest, entry.timestamp);
        *timestamp = latest;
        *value = *quality == 192 ? static_cast<DWORD>(entry.number) : 0;
    }
    return S_OK;
}

// ---- Write operation -----------------------------------------------------------------------

void ZRLWriteOperation::SetDeviceRuntime(IZRLRuntime* runtime)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    m_deviceRuntime = runtime;
}

HRESULT ZRLWriteOperation::PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys)
{
    m_currentNode = target;
    const HRESULT hr = COPCWriteOperation::PrepareTarget(target, keyCount, keys);
    m_currentNode = nullptr;
    return hr;
}

HRESULT ZRLWriteOperation::SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    m_coils.Clear();
    m_holdingRegisters.Clear();
    ClearPreparation();
    m_responses.reset();
    // These records are indexes into the request table and lose their meaning once it is rebuilt.
    m_encoded.clear();
    const HRESULT prepared = COPCWriteOperation::SetItems(source, count, handles, options);
    m_requests.reset();
    if (FAILED(prepared))
        return prepared;

    for (const auto& entry : m_targets) {
        // The nodes are only remembered here; Perform groups the letters of the items it really
        // writes.
        const HRESULT hr = NoteStatisticNode(entry.first, false);
        if (FAILED(hr))
            return hr;
    }

    std::unique_ptr<ZRLRequestTable> table(new (std::nothrow) ZRLRequestTable(kZRLWriteRequest));
    if (!table)
        return E_OUTOFMEMORY;
    HRESULT hr = table->AddAddresses(kZRLCoils, m_coils);
    if (SUCCEEDED(hr))
        hr = table->AddAddresses(kZRLHoldingRegisters, m_holdingRegisters);
    if (FAILED(hr))
        return hr;
    m_requests = std::move(table);
    return prepared;
}

HRESULT ZRLWriteOperation::WriteItem(IOPCItemNode* target, DWORD key, const FILETIME& timestamp, WORD quality,
                                     const VARIANT* value)
{
    // Node and key form the entry under which EncodeValues files the requests this item touches.
    // The key is not reset because it is used only together with a non-null node.
    m_currentNode = target;
    m_currentKey = key;
    const HRESULT hr = COPCWriteOperation::WriteItem(target, key, timestamp, quality, value);
    m_currentNode = nullptr;
    return hr;
}

HRESULT ZRLWriteOperation::AddCoils(IZRLDevice* device, WORD address, WORD count)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_coils.Add(device, address, count);
}

HRESULT ZRLWriteOperation::AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return m_holdingRegisters.Add(device, address, count);
}

HRESULT ZRLWriteOperation::SetDevice(IZRLDevice* device)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    return NoteDevice(device);
}

// Spreads an item's values over the requests that cover its addresses and records which ones it
// used, so that Perform can trace a failed reply back to the item.
template <class Encode>
HRESULT ZRLWriteOperation::EncodeValues(IZRLDevice* device, LONG locationType, WORD address, WORD count, Encode encode)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    if (!m_requests)
        return E_FAIL;
    const auto& devices = m_requests->Devices();
    // An index is kept instead of a pointer because the response slots are in the same order as
    // the devices, and RequestResult uses one index for both.
    std::size_t deviceIndex = 0;
    while (deviceIndex < devices.size() && devices[deviceIndex]->GetDevice() != device)
        ++deviceIndex;
    if (deviceIndex == devices.size())
        return E_FAIL;
    auto& requests = devices[deviceIndex]->Requests();
    std::vector<RequestRef> touched;
    DWORD next = address;
    DWORD done = 0;
    HRESULT hr = S_OK;
    while (done < count) {
        std::size_t i = 0;
        // The range test must precede the cast. With address 0xFFFF and count 2 the second address
        // is 0x10000, which would otherwise be looked up as 0.
        while (i < requests.size() && !(requests[i]->GetLocationType() == locationType && next <= 0xFFFF &&
                                        requests[i]->Contains(static_cast<WORD>(next))))
            ++i;
        if (i == requests.size()) {
            hr = E_FAIL;
            break;
        }
        ZRLModbusRequest& request = *requests[i];
        // As in a read, the piece ends with the item or with the request, whichever comes first.
        const DWORD n = std::min<DWORD>(count - done, DWORD{request.GetStart()} + request.GetCount() - next);
        hr = encode(request, static_cast<WORD>(next), n, done);
        if (FAILED(hr)) {
            // The failing request is not in touched yet, so it is marked here and the earlier ones
            // below.
            request.MarkEncodeFailed(static_cast<WORD>(next), n);
            break;
        }
        try {
            touched.push_back({deviceIndex, i});
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
            break;
        }
        next += n;
        done += n;
    }
    if (FAILED(hr)) {
        // Half an item must not reach the device: the parts already encoded are withdrawn.
        for (const RequestRef& ref : touched)
            requests[ref.request]->MarkEncodeFailed(requests[ref.request]->GetStart(), 0);
        return hr;
    }
    // Values encoded outside WriteItem belong to no item, so there is nothing to trace their
    // result to.
    if (m_currentNode != nullptr) {
        try {
            // Appends, because one item may encode its values in several calls.
            auto& list = m_encoded[{m_currentNode, m_currentKey}];
            list.insert(list.end(), touched.begin(), touched.end());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT ZRLWriteOperation::EncodeRegisterValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                                const WORD* values)
{
    if (count != 0 && values == nullptr)
        return E_POINTER;
    return EncodeValues(device, locationType, address, count,
                        [values](ZRLModbusRequest& r, WORD at, DWORD n, DWORD offset) {
                            return r.EncodeRegisters(at, n, values + offset);
                        });
}

HRESULT ZRLWriteOperation::EncodeBitValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                           const DWORD* values)
{
    if (count != 0 && values == nullptr)
        return E_POINTER;
    return EncodeValues(device, locationType, address, count,
                        [values](ZRLModbusRequest& r, WORD at, DWORD n, DWORD offset) {
                            return r.EncodeCoils(at, n, values + offset);
                        });
}

HRESULT ZRLWriteOperation::RequestResult(const RequestRef& ref) const
{
    // A missing slot or entry means that no exchange took place, which is reported as not sent. A
    // failed link outranks the single requests, since it concerns the whole device.
    const ZRLDeviceResponses* slot =
        m_responses && ref.device < m_responses->Slots().size() ? &m_responses->Slots()[ref.device] : nullptr;
    if (slot == nullptr)
        return kZRLWriteNotSent;
    if (FAILED(slot->linkResult))
        return slot->linkResult;
    if (ref.request >= slot->entries.size())
        return kZRLWriteNotSent;
    return WriteReplyResult(*m_requests->Devices()[ref.device]->Requests()[ref.request], slot->entries[ref.request]);
}

HRESULT ZRLWriteOperation::Perform(DWORD count, const VARIANT* values, HRESULT* errors)
{
    zrl::CriticalSectionLock lock(m_operationCs);
    // What the last write left is dropped first: replies, item records, grouped letters and the
    // values inside the requests. Otherwise a value encoded earlier could go out again with this
    // write.
    m_responses.reset();
    m_encoded.clear();
    m_statistics.clear();
    if (m_requests) {
        for (const auto& device : m_requests->Devices()) {
            for (const auto& request : device->Requests())
                request->ResetValues();
        }
    }
    // Encodes the values through WriteItem; nothing has been sent yet if it fails. S_FALSE means
    // that some items failed, and the others are still written.
    HRESULT hr = COPCWriteOperation::Perform(count, values, errors);
    if (FAILED(hr))
        return hr;
    const zrl::ComPtr<IZRLRuntime> runtime = DeviceRuntime(m_runtime.Get());
    bool anyFailed = hr == S_FALSE;
    // An item that already has an error keeps it, so the first cause is the one reported.
    auto fail = [&](const std::vector<DWORD>& indices, HRESULT failure) {
        for (DWORD j : indices) {
            if (j < count && errors != nullptr && SUCCEEDED(errors[j])) {
                errors[j] = failure;
                anyFailed = true;
            }
        }
    };

    if (m_requests && m_requests->GetDeviceCount() != 0) {
        // Without a runtime there are no responses, and RequestResult then turns each encoded item
        // into not sent.
        if (runtime) {
            const HRESULT performed = m_requests->Perform(*runtime, &m_responses);
            if (FAILED(performed))
                return performed;
        }
        // An item is good only if each of its requests is. If it spans two and the second gets an
        // exception reply, the whole item reports that exception.
        for (const auto& [item, refs] : m_encoded) {
            HRESULT failure = S_OK;
            for (const RequestRef& ref : refs) {
                failure = RequestResult(ref);
                if (FAILED(failure))
                    break;
            }
            if (FAILED(failure)) {
                const auto target = m_targets.find(item.first);
                if (target != m_targets.end()) {
                    const auto indices = target->second.keys.find(item.second);
                    // One node and key can stand for several positions in the call, and each of
                    // them gets the failure.
                    if (indices != target->second.keys.end())
                        fail(indices->second, failure);
                }
            }
        }
    }

    // Statistics: the letters of the written statistic items, per device.
    LONG productValue = 0;
    bool productOk = false;
    // Positions of the statistic items still waiting for a result. A list emptied below has its
    // errors set already and is passed over after the query.
    std::map<IOPCItemNode*, std::vector<DWORD>> statisticItems;
    for (const auto& [node, statistic] : m_statisticNodes) {
        const auto target = m_targets.find(node);
        if (target == m_targets.end())
            continue;
        std::vector<DWORD>& indices = statisticItems[node];
        for (const auto& [key, list] : target->second.keys) {
            // Items on keys that do not map to 0 take no part in the statistic write and keep the
            // result they have.
            if (MapKey(key) != 0)
                continue;
            for (DWORD j : list) {
                // Items the base class has already refused must not trigger a command to the
                // device.
                if (j < count && errors != nullptr && SUCCEEDED(errors[j]))
                    indices.push_back(j);
            }
        }
        if (indices.empty())
            continue;
        if (statistic.letter == u'p') {
            // The product number is set only by a write of that one item.
            if (count != 1) {
                fail(indices, kZRLWriteNotSent);
                indices.clear();
                continue;
            }
            zrl::UniqueVariant number;
            // Since the call holds just this item, the converted number cannot reach a query made
            // for other letters.
            productOk = SUCCEEDED(VariantChangeType(number.get(), &values[indices.front()], 0, VT_I4));
            productValue = productOk ? number->lVal : 0;
            if (!productOk) {
                fail(indices, DISP_E_TYPEMISMATCH);
                indices.clear();
                continue;
            }
        }
        // Nodes on the same device join one slot here, so the device is queried once for its
        // distinct letters.
        const HRESULT added = AddStatisticNode(node, statistic.device.Get(), statistic.letter);
        if (FAILED(added))
            fail(indices, added);
    }
    if (!m_statistics.empty()) {
        RunStatistics(runtime.Get(), 1, productValue);
        for (const auto& [node, indices] : statisticItems) {
            if (indices.empty())
                continue;
            const StatisticNode& statistic = m_statisticNodes[node];
            const DeviceLetters* run = FindLetters(statistic.device.Get());
            if (run == nullptr)
                continue;
            // The query's own failure stands even beside a good entry, and takes precedence over
            // not sent and bad reply. An unavailable entry overrides it and reports the device as
            // suspended.
            HRESULT failure = FAILED(run->result) ? run->result : S_OK;
            const ZRLInspectionEntry* entry = run->response.Find(statistic.letter);
            if (entry == nullptr)
                failure = FAILED(failure) ? failure : kZRLWriteNotSent;
            else if (entry->status == kZRLEntryUnavailable)
                failure = kZRLWriteDeviceSuspended;
            else if (entry->status != kZRLEntryGood)
                failure = FAILED(failure) ? failure : kZRLWriteBadReply;
            if (FAILED(failure))
                fail(indices, failure);
        }
    }
    // Failed items do not fail the call: S_FALSE sends the caller to the errors array, whether the
    // failure came from encoding, the exchange or the statistics.
    return anyFailed ? S_FALSE : S_OK;
}
