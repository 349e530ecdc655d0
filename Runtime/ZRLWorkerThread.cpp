/*
 * Runs Step in a loop on its own thread, with one event serving both to wake the loop early and to
 * end it. Trigger and Stop both set that event; m_running tells the loop which was meant. Start
 * can follow Stop, since Stop joins the thread and clears its handle.
 */
#include "Runtime/ZRLWorkerThread.h"

#include "platform/com/activation.h"

#include <algorithm>

namespace {
constexpr DWORD kPumpSliceMs = 100;
}

ZRLWorkerThread::ZRLWorkerThread(DWORD periodMs, DWORD stackSize, int priority, bool pumpMessages, HANDLE stopEvent)
    : m_stopEvent(stopEvent), m_priority(priority), m_stackSize(stackSize), m_period(periodMs),
      m_pumpMessages(pumpMessages)
{
    if (m_stopEvent == nullptr) {
        m_stopEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        m_ownsStopEvent = true;
    }
}

ZRLWorkerThread::~ZRLWorkerThread()
{
    Stop();
    if (m_ownsStopEvent && m_stopEvent != nullptr)
        CloseHandle(m_stopEvent);
    if (m_thread != nullptr)
        CloseHandle(m_thread);
}

void ZRLWorkerThread::Start()
{
    if (m_thread != nullptr || m_stopEvent == nullptr)
        return;
    m_running = true;
    // An event of our own is created signalled; left so, the first wait would end at once.
    ResetEvent(m_stopEvent);
    DWORD id = 0;
    m_thread = CreateThread(nullptr, m_stackSize, &ZRLWorkerThread::ThreadProc, this, 0, &id);
    if (m_thread == nullptr) {
        m_running = false;
        return;
    }
    m_threadId = id;
}

DWORD ZRLWorkerThread::Stop()
{
    if (m_thread == nullptr || !m_running.load())
        return 0;
    m_priority = THREAD_PRIORITY_ABOVE_NORMAL;
    // Cleared before the event is set: a worker that woke first and still read true would reset
    // the event and wait another period, which with INFINITE could be forever.
    m_running = false;
    SetEvent(m_stopEvent);
    // Joining a thread: it ends after its current step, whose own waits are bounded.
    const DWORD result = WaitForSingleObject(m_thread, INFINITE) == WAIT_OBJECT_0 ? 0 : WAIT_FAILED;
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
    return result;
}

bool ZRLWorkerThread::Trigger()
{
    if (!m_running.load() || m_thread == nullptr)
        return false;
    SetEvent(m_stopEvent);
    return true;
}

DWORD ZRLWorkerThread::ThreadProc(LPVOID parameter)
{
    static_cast<ZRLWorkerThread*>(parameter)->Run();
    return 0;
}

void ZRLWorkerThread::Run()
{
    if (m_pumpMessages)
        zrl::EnsureMessageQueue();
    OnThreadStart();
    do {
        Step();
        if (m_pumpMessages)
            WaitPumpingMessages(m_stopEvent, m_period);
        else
            WaitForSingleObject(m_stopEvent, m_period);
        // Reset before m_running is read, so a stop whose signal is swallowed here is still seen.
        // A Trigger swallowed here loses nothing, as the next Step follows at once.
        ResetEvent(m_stopEvent);
    } while (m_running.load());
    OnThreadExit();
}

DWORD ZRLWorkerThread::WaitPumpingMessages(HANDLE handle, DWORD timeoutMs)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            OnMessage(message);
        DWORD remaining = INFINITE;
        if (timeoutMs != INFINITE) {
            const ULONGLONG elapsed = GetTickCount64() - start;
            remaining = elapsed >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
        }
        const DWORD result = WaitForSingleObject(handle, std::min(remaining, kPumpSliceMs));
        // A timeout of 250 ms waits about 100, 100 and then 50; a full slice that times out goes
        // round again to pump messages and recompute the rest.
        if (result != WAIT_TIMEOUT || remaining < kPumpSliceMs)
            return result;
    }
}

void ZRLWorkerThread::OnThreadStart()
{
    // CoUninitialize must balance only a successful join, S_FALSE included, so the outcome is kept
    // for OnThreadExit.
    m_comJoined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void ZRLWorkerThread::OnThreadExit()
{
    if (m_comJoined)
        CoUninitialize();
    m_comJoined = false;
}

void ZRLWorkerThread::OnMessage(const MSG& message)
{
    DispatchMessageW(&message);
}
