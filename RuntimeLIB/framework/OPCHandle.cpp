/*
 * Closes and replaces kernel handles so that one object holds at most one; a Create that fails
 * leaves it holding none, because Assign closes the old handle and stores the null.
 */
#include "RuntimeLIB/framework/OPCHandle.h"

void COPCHandle::Close() noexcept
{
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

bool COPCHandle::Assign(HANDLE handle) noexcept
{
    Close();
    m_handle = handle;
    return handle != nullptr;
}

bool COPCEvent::Create(BOOL manualReset) noexcept
{
    return Assign(CreateEvent(nullptr, manualReset, FALSE, nullptr));
}

bool COPCSemaphore::Create(LONG initialCount, LONG maximumCount) noexcept
{
    return Assign(CreateSemaphore(nullptr, initialCount, maximumCount, nullptr));
}

bool COPCMutex::Create(BOOL owned) noexcept
{
    return Assign(CreateMutex(nullptr, owned, nullptr));
}
