// Owners of event, semaphore and mutex handles.
#pragma once

#include "platform/com/types.h"
#include "platform/service/sync.h"

#include <utility>

// Each owns its handle (0 when none) and closes it at the latest when it is destroyed.

class COPCHandle
{
public:
    COPCHandle() noexcept = default;
    ~COPCHandle() { Close(); }
    COPCHandle(const COPCHandle&) = delete;
    COPCHandle& operator=(const COPCHandle&) = delete;
    COPCHandle(COPCHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    COPCHandle& operator=(COPCHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }

    HANDLE GetHandle() const noexcept { return m_handle; }
    bool IsOpen() const noexcept { return m_handle != nullptr; }
    DWORD Wait(DWORD timeoutMs) const { return WaitForSingleObject(m_handle, timeoutMs); }
    void Close() noexcept;

protected:
    // Replaces (and closes) the handle held; true when the new one is valid.
    bool Assign(HANDLE handle) noexcept;

    HANDLE m_handle = nullptr;
};

class COPCEvent : public COPCHandle
{
public:
    // Not signalled, unnamed.
    bool Create(BOOL manualReset) noexcept;
    BOOL Set() const noexcept { return SetEvent(m_handle); }
    BOOL Reset() const noexcept { return ResetEvent(m_handle); }
    // A wait with time-out 0: consumes an auto-reset event.
    bool IsSignaled() const { return Wait(0) == WAIT_OBJECT_0; }
};

class COPCSemaphore : public COPCHandle
{
public:
    bool Create(LONG initialCount, LONG maximumCount) noexcept;
    bool CreateEmpty(LONG maximumCount) noexcept { return Create(0, maximumCount); }
    BOOL Release(LONG count = 1) const noexcept { return ReleaseSemaphore(m_handle, count, nullptr); }
};

class COPCMutex : public COPCHandle
{
public:
    bool Create(BOOL owned) noexcept;
    BOOL Release() const noexcept { return ReleaseMutex(m_handle); }
};
