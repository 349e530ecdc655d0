// Modbus request tables: the register and coil addresses that an operation's items need on each
// device, merged into as few requests as the device's limits allow, and executed with every
// device served in parallel while the caller waits.
//
// Device tasks run on a pool of their own (ZRLExchangePool), never on the first scheduler's
// workers: an operation may itself run on one of those workers, and five of them waiting for
// device tasks queued behind them would never wake. The exchange workers only exchange frames,
// so they never wait for the pool themselves.
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "Runtime/ZRLModbus.h"
#include "platform/com/comptr.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

// ---- Exchange pool -------------------------------------------------------------------------

// Threads that run device exchanges. A job list is run with every job on its own thread (an
// idle one, or a new one up to the limit; beyond it the caller runs the job itself) and the
// caller waits until all have ended.
class ZRLExchangePool
{
public:
    static constexpr std::size_t kMaxThreads = 64;

    static ZRLExchangePool& Instance();

    // Runs every job and returns when all have ended. Jobs must not throw.
    void RunAll(std::vector<std::function<void()>>& jobs);

    ~ZRLExchangePool();
    ZRLExchangePool(const ZRLExchangePool&) = delete;
    ZRLExchangePool& operator=(const ZRLExchangePool&) = delete;

private:
    ZRLExchangePool();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- Address maps --------------------------------------------------------------------------

// Per location type: device (by identity, one reference held) -> requested addresses.
class ZRLAddressMap
{
public:
    struct Entry
    {
        zrl::ComPtr<IZRLDevice> device;
        std::set<WORD> addresses;
    };

    // Adds address, address + 1, ..., address + count - 1. E_INVALIDARG for a null device, an
    // address of 0 or a range past 65535 (nothing is added then); E_OUTOFMEMORY.
    HRESULT Add(IZRLDevice* device, WORD address, WORD count);
    void Clear() noexcept { m_devices.clear(); }
    bool Empty() const noexcept { return m_devices.empty(); }
    const std::map<IZRLDevice*, Entry>& Devices() const noexcept { return m_devices; }

private:
    std::map<IZRLDevice*, Entry> m_devices;
};

// One merged request span.
struct ZRLRequestSpan
{
    WORD start = 0;
    WORD count = 0;
    bool operator==(const ZRLRequestSpan&) const = default;
};

// Merges ascending addresses into requests of at most `maximum` addresses (0 counts as 1) in
// which no two requested addresses lie more than `mergeGap` unrequested addresses apart.
std::vector<ZRLRequestSpan> ZRLMergeAddresses(const std::set<WORD>& addresses, WORD mergeGap, WORD maximum);

// ---- Requests and responses of one device --------------------------------------------------

// The outcome of one device's requests: one entry per request, in request order. An entry
// without a response is a request whose exchange failed before a response existed.
struct ZRLDeviceResponses
{
    struct Entry
    {
        std::unique_ptr<ZRLModbusResponse> response;
        HRESULT result = S_OK; // the exchange's result
    };

    zrl::ComPtr<IZRLDevice> device;
    LONG kind = kZRLReadRequest;
    HRESULT linkResult = S_OK; // failure to obtain the device's state or socket
    std::vector<Entry> entries;
};

class ZRLDeviceRequests
{
public:
    ZRLDeviceRequests(IZRLDevice* device, LONG kind);

    // Merges one location type's addresses into new requests.
    HRESULT AddAddresses(LONG locationType, const std::set<WORD>& addresses, WORD mergeGap, WORD maximum);
    // Builds the request (a read is framed at once) and appends it. E_INVALIDARG for an
    // unknown kind.
    HRESULT AddRequest(std::unique_ptr<ZRLModbusRequest> request);

    // Runs the requests in order. Called on an exchange worker; touches only this device's
    // requests and `responses`.
    void Perform(IZRLRuntime& runtime, ZRLDeviceResponses& responses);

    IZRLDevice* GetDevice() const noexcept { return m_device.Get(); }
    LONG GetKind() const noexcept { return m_kind; }
    std::vector<std::unique_ptr<ZRLModbusRequest>>& Requests() noexcept { return m_requests; }
    const std::vector<std::unique_ptr<ZRLModbusRequest>>& Requests() const noexcept { return m_requests; }

private:
    zrl::ComPtr<IZRLDevice> m_device;
    LONG m_kind;
    std::vector<std::unique_ptr<ZRLModbusRequest>> m_requests;
};

// The outcome of one execution: slot i belongs to device i of the request table, and only
// that device's task writes it.
class ZRLResponseTable
{
public:
    explicit ZRLResponseTable(LONG kind) : m_kind(kind) {}
    LONG GetKind() const noexcept { return m_kind; }
    // The device's responses; null when the device had none (not in the table).
    const ZRLDeviceResponses* Find(IZRLDevice* device) const noexcept;
    std::vector<ZRLDeviceResponses>& Slots() noexcept { return m_slots; }
    const std::vector<ZRLDeviceResponses>& Slots() const noexcept { return m_slots; }

private:
    LONG m_kind;
    std::vector<ZRLDeviceResponses> m_slots;
};

class ZRLRequestTable
{
public:
    explicit ZRLRequestTable(LONG kind) : m_kind(kind) {}

    // Merges every device's addresses of the location type into requests, by the device's
    // limits for the table's kind (read: maximum and merge gap; write: maximum, gap 0).
    HRESULT AddAddresses(LONG locationType, const ZRLAddressMap& map);

    // Executes every device's requests, all devices in parallel, and waits for all of them.
    // S_OK; E_OUTOFMEMORY when the response table cannot be made (nothing is exchanged).
    HRESULT Perform(IZRLRuntime& runtime, std::unique_ptr<ZRLResponseTable>* responses);

    ZRLDeviceRequests* Find(IZRLDevice* device) noexcept;
    LONG GetKind() const noexcept { return m_kind; }
    std::size_t GetDeviceCount() const noexcept { return m_devices.size(); }
    const std::vector<std::unique_ptr<ZRLDeviceRequests>>& Devices() const noexcept { return m_devices; }

private:
    LONG m_kind;
    std::vector<std::unique_ptr<ZRLDeviceRequests>> m_devices;
};
