/*
 * Runs synchronous device reads and writes for the runtime engine and lets callers wait on a gate.
 * ReadDevice and WriteDeviceVQT take an operation from a pool, bind it to this runtime, resolve
 * the caller's handles with SetItems, perform, unbind and give the operation back. WriteDevice
 * builds default quality and timestamp arrays and goes through WriteDeviceVQT. The pool waits and
 * the gate wait share one time-out, m_waitTimeoutMs.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/opc/opc_quality.h"

#include <new>

// Nothing is started here; device operations are taken from the pools call by call.
HRESULT COPCRuntime::StartDevices()
{
    return S_OK;
}

HRESULT COPCRuntime::StopDevices()
{
    return S_OK;
}

// The out pointer is cleared before creation, and a success code such as S_FALSE comes back as
// plain S_OK.
HRESULT COPCRuntime::NewReader(IOPCReadOperation** reader)
{
    if (reader == nullptr)
        return E_POINTER;
    *reader = nullptr;
    const HRESULT hr = CreateReadOperation(reader);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT COPCRuntime::NewWriter(IOPCWriteOperation** writer)
{
    if (writer == nullptr)
        return E_POINTER;
    *writer = nullptr;
    const HRESULT hr = CreateWriteOperation(writer);
    return FAILED(hr) ? hr : S_OK;
}

// ---- Device reads and writes ----------------------------------------------------------------

HRESULT COPCRuntime::ReadDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                                OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                                HRESULT* errors)
{
    zrl::ComPtr<IOPCReadOperation> reader;
    // May block until a reader is free or the time-out passes; on failure nothing was taken, so
    // nothing is returned to the pool.
    const HRESULT taken = m_readers.Take(m_waitTimeoutMs.load(), reader);
    if (FAILED(taken))
        return taken;
    // Stands as the result when Take succeeds but leaves the pointer empty.
    HRESULT hr = E_FAIL;
    if (reader) {
        // Must come before SetItems, because SetRuntime(nullptr) is what drops an operation's
        // items.
        reader->SetRuntime(this);
        const HRESULT set = reader->SetItems(source, count, handles, options);
        if (FAILED(set)) {
            hr = set;
        } else {
            hr = PerformRead(reader.Get(), 0, count, clientHandles, timestamps, qualities, values, errors);
            // Keeps a partial success visible: if SetItems gives S_FALSE and the read S_OK, the
            // caller gets S_FALSE. A failure from the read is passed on unchanged.
            if (hr == S_OK && set == S_FALSE)
                hr = S_FALSE;
        }
        // Drops the items, target map and item source, so a pooled reader keeps no reference to
        // this caller's objects. It also runs when SetItems failed.
        reader->SetRuntime(nullptr);
    }
    m_readers.Return(std::move(reader));
    return hr;
}

HRESULT COPCRuntime::WriteDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                                 const VARIANT* values, HRESULT* errors)
{
    std::vector<BOOL> qualityGiven;
    std::vector<WORD> qualities;
    std::vector<BOOL> timestampGiven;
    std::vector<FILETIME> timestamps;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    // Allocation failures become E_OUTOFMEMORY here, so std::bad_alloc does not cross the
    // COM-style interface.
    try {
        // The FALSE flags mark quality and timestamp as not given for each item; the good quality
        // and zero time are only fillers behind them.
        qualityGiven.assign(count, FALSE);
        qualities.assign(count, OPC_QUALITY_GOOD);
        timestampGiven.assign(count, FALSE);
        timestamps.assign(count, kZeroFileTime);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return WriteDeviceVQT(source, count, handles, options, values, qualityGiven.data(), qualities.data(),
                          timestampGiven.data(), timestamps.data(), errors);
}

HRESULT COPCRuntime::WriteDeviceVQT(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                                    const VARIANT* values, const BOOL* qualityGiven, const WORD* qualities,
                                    const BOOL* timestampGiven, const FILETIME* timestamps, HRESULT* errors)
{
    zrl::ComPtr<IOPCWriteOperation> writer;
    const HRESULT taken = m_writers.Take(m_waitTimeoutMs.load(), writer);
    if (FAILED(taken))
        return taken;
    HRESULT hr = E_FAIL;
    if (writer) {
        DWORD tracking = 0;
        {
            // The setting is copied under m_cs and the lock released before the write, so slow
            // device work does not hold up other users of the lock.
            zrl::CriticalSectionLock lock(m_cs);
            tracking = m_settings.trackingWrites;
        }
        writer->SetRuntime(this);
        const HRESULT set = writer->SetItems(source, count, handles, options);
        if (FAILED(set)) {
            hr = set;
        } else {
            writer->SetTrackingMode(tracking);
            // Tag 0 is passed for these direct writes; callers of PerformWrite choose their own.
            hr = PerformWrite(writer.Get(), 0, count, values, qualityGiven, qualities, timestampGiven, timestamps,
                              errors);
            if (hr == S_OK && set == S_FALSE)
                hr = S_FALSE;
        }
        writer->SetRuntime(nullptr);
    }
    m_writers.Return(std::move(writer));
    return hr;
}

HRESULT COPCRuntime::PerformRead(IOPCReadOperation* operation, DWORD requestTag, DWORD count, OPCHANDLE* clientHandles,
                                 FILETIME* timestamps, WORD* qualities, VARIANT* values, HRESULT* errors)
{
    if (operation == nullptr)
        return E_INVALIDARG;
    return operation->PerformEx(requestTag, count, clientHandles, timestamps, qualities, values, errors);
}

HRESULT COPCRuntime::PerformWrite(IOPCWriteOperation* operation, DWORD requestTag, DWORD count, const VARIANT* values,
                                  const BOOL* qualityGiven, const WORD* qualities, const BOOL* timestampGiven,
                                  const FILETIME* timestamps, HRESULT* errors)
{
    if (operation == nullptr)
        return E_INVALIDARG;
    return operation->PerformEx(requestTag, count, values, qualityGiven, qualities, timestampGiven, timestamps, errors);
}

// ---- Gate -----------------------------------------------------------------------------------

HRESULT COPCRuntime::CloseGate()
{
    // Resetting the event makes WaitGate callers block until OpenGate sets it.
    return m_gate.Reset() ? S_OK : E_FAIL;
}

HRESULT COPCRuntime::OpenGate()
{
    return m_gate.Set() ? S_OK : E_FAIL;
}

HRESULT COPCRuntime::WaitGate()
{
    const DWORD wait = m_gate.Wait(m_waitTimeoutMs.load());
    if (wait == WAIT_OBJECT_0)
        return S_OK;
    // A time-out gets its own code, 258 wrapped as 0x80070102, so callers can tell a gate that
    // stayed closed from a failed wait.
    return wait == WAIT_TIMEOUT ? kRuntimeWaitTimeout : E_FAIL;
}
