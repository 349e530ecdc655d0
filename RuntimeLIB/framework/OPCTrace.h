// The server's trace context (one trace source of the tracing library per server component) and
// the process-wide diagnostic counters that the component's diagnostics interface reports.
#pragma once

#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "platform/com/types.h"
#include "platform/logbridge/logbridge.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Trace levels of the server.
inline constexpr WORD kTraceLevelInfo = 100;    // entries, S_OK, informational texts
inline constexpr WORD kTraceLevelSuccess = 150; // other success codes
inline constexpr WORD kTraceLevelFailure = 200; // failure codes
inline constexpr WORD kTraceLevelSerious = 700; // device connections that could not be stopped
inline constexpr WORD kTraceLevelFatal = 800;   // configuration or device connections that failed

// The level of a "Leaving " trace for a result.
constexpr WORD TraceLevelOf(HRESULT hr) noexcept
{
    return hr == S_OK ? kTraceLevelInfo : SUCCEEDED(hr) ? kTraceLevelSuccess : kTraceLevelFailure;
}

// "0x%08x": ten characters.
std::string FormatHResult(HRESULT hr);

// Failures an operator must act on (a configuration that cannot be loaded) also go to standard
// error while this is on; the server program turns it on when it runs in a terminal.
void SetConsoleEcho(bool on) noexcept;
// "<program>: <text>" on standard error, when the echo is on.
void EchoToConsole(std::u16string_view text) noexcept;

// One trace source of the tracing library, with the one element "HRESULT".
class COPCTraceContext
{
public:
    // Null when the source cannot be allocated; the component then traces nothing.
    static std::unique_ptr<COPCTraceContext> Create(const std::string& registrationPath) noexcept;
    COPCTraceContext(const COPCTraceContext&) = delete;
    COPCTraceContext& operator=(const COPCTraceContext&) = delete;
    ~COPCTraceContext();

    // Writes the text as it is; with a result, the element "HRESULT" carries it.
    void Write(LPCWSTR text, WORD level, const HRESULT* result, const char* file, int line) noexcept;

private:
    explicit COPCTraceContext(ORelTrace* source) noexcept : m_source(source) {}
    std::unique_ptr<ORelTrace> m_source;
};

// "SOFTWARE\<maker>\<server>": the server key below HKEY_LOCAL_MACHINE, also the registration path
// of the trace source.
std::u16string MakeServerKeyPath(const std::u16string& makerName, const std::u16string& serverName);

// ---- Item statistics --------------------------------------------------------------------------

enum OPCItemStatistic : unsigned
{
    kItemReads,
    kItemWrites,
    kItemUpdates,
    kItemHookCount1,
    kItemHookCount2,
    kItemStatisticCount
};

// Out-of-range indexes are ignored (add) or read as 0.
void OPCAddItemStatistic(unsigned statistic, LONG amount) noexcept;
LONG OPCGetItemStatistic(unsigned statistic) noexcept;
// Clears reads, writes and updates; the hook counts stay.
void OPCResetItemStatistics() noexcept;

// ---- Counter tables ---------------------------------------------------------------------------

// A statistics table of atomic 32-bit counters, for the sub-components. Indexes are checked.
template <std::size_t N>
class COPCCounterTable
{
public:
    COPCCounterTable() noexcept { Reset(); }
    COPCCounterTable(const COPCCounterTable&) = delete;
    COPCCounterTable& operator=(const COPCCounterTable&) = delete;

    static constexpr std::size_t size() noexcept { return N; }

    HRESULT Add(DWORD index, LONG amount) noexcept
    {
        if (index >= N)
            return E_INVALIDARG;
        // Wraps like the 32-bit counter it stands for, without signed overflow.
        auto& counter = m_counters[index];
        LONG old = counter.load(std::memory_order_relaxed);
        while (!counter.compare_exchange_weak(
            old, static_cast<LONG>(static_cast<DWORD>(old) + static_cast<DWORD>(amount)), std::memory_order_relaxed)) {
        }
        return S_OK;
    }
    HRESULT Get(DWORD index, LONG* value) const noexcept
    {
        if (value == nullptr)
            return E_POINTER;
        if (index >= N)
            return E_INVALIDARG;
        *value = m_counters[index].load(std::memory_order_relaxed);
        return S_OK;
    }
    void Reset() noexcept
    {
        for (auto& counter : m_counters)
            counter.store(0, std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<LONG>, N> m_counters;
};
