// Concurrency of the object framework, meant for the thread sanitizer: bounded work on many
// threads, checked afterwards by the counts it must leave.
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace zrl::test {
namespace {

// Declared ahead because the tear-offs name Hub as their owner, while Hub's interface map and
// cache need the tear-off classes.
class Hub;

class HubQux : public TearOffRoot<Hub>, public IQux
{
public:
    ZRL_BEGIN_INTERFACE_MAP(HubQux)
    ZRL_INTERFACE_ENTRY(IQux)
    ZRL_END_INTERFACE_MAP()
    int Qux() override { return 1; }
};

class HubBaz : public TearOffRoot<Hub>, public IBaz
{
public:
    ZRL_BEGIN_INTERFACE_MAP(HubBaz)
    ZRL_INTERFACE_ENTRY(IBaz)
    ZRL_END_INTERFACE_MAP()
    int Baz() override { return 2; }
};

class Hub : public ComObjectRoot, public ConnectionPointContainerImpl<Hub>, public IFoo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Hub)
    ZRL_INTERFACE_ENTRY(IFoo)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_INTERFACE_ENTRY_TEAR_OFF(IBaz, HubBaz)
    ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IQux, HubQux, m_qux)
    ZRL_END_INTERFACE_MAP()
    auto ConnectionPoints() noexcept { return std::array<ConnectionPoint*, 1>{&sinks}; }
    int Foo() override { return 0; }

    // This is the point all threads share: each one advises, fires and unadvises here while the
    // others do the same.
    ConnectionPointFor<ITestSink> sinks{this};
    // The map's entry for IQux uses this one slot, so queries from all threads meet at it. IBaz
    // has no such slot, which puts both kinds of tear-off under load.
    TearOffCache<HubQux> m_qux;
};

class CountingAdviseSink : public ComObjectRoot, public IAdviseSink
{
public:
    // The counter is relaxed because no other data is handed over through it; it only has to be
    // free of data races.
    ZRL_BEGIN_INTERFACE_MAP(CountingAdviseSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()
    void OnDataChange(FORMATETC*, STGMEDIUM*) override { calls.fetch_add(1, std::memory_order_relaxed); }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}
    std::atomic<int> calls{0};
};

// Never asked for data: the advises below want none.
class NoData : public ComObjectRoot, public IDataObject
{
public:
    ZRL_BEGIN_INTERFACE_MAP(NoData)
    ZRL_INTERFACE_ENTRY(IDataObject)
    ZRL_END_INTERFACE_MAP()
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_UNEXPECTED; }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
};

// Together these give 2400 advises on the connection point and as many on the advise holder.
constexpr int kThreads = 8;
constexpr int kRounds = 300;

TEST(ComStress, ReferencesQueriesAdvisesAndFiringOnManyThreads)
{
    ComPtr<ComObject<Hub>> hub;
    ASSERT_EQ(CreateObject(hub), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(hub->FindConnectionPoint(ITestSink::kIID, &point), S_OK);
    DataAdviseHolder holder;
    ComPtr<ComObject<NoData>> data;
    ASSERT_EQ(CreateObject(data), S_OK);

    std::atomic<int> notified{0};
    // Each thread stores only into its own slot, but any thread that fires may read it through the
    // sink's action, hence the atomics.
    std::array<std::atomic<DWORD>, kThreads> cookies{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The shared objects are captured by reference and outlive the threads, which are joined
        // below. The index is copied because the loop changes it while the threads start.
        threads.emplace_back([&, t] {
            auto sink = MakeSink();
            ComPtr<ComObject<CountingAdviseSink>> adviseSink;
            ASSERT_EQ(CreateObject(adviseSink), S_OK);
            // Called from every thread's firing: unadvises the current connection of this
            // thread's sink now and then, from inside the call.
            sink->onNotify = [&point, &cookie = cookies[t]](int) {
                const DWORD current = cookie.load();
                // The slot can still be 0 when another thread fires between this thread's Advise
                // and its store; unadvising 0 then finds no connection. The result is ignored
                // because the owner, or another firing, may have removed the connection first.
                if (current % 3 == 0)
                    point->Unadvise(current);
            };
            for (int round = 0; round < kRounds; ++round) {
                // References and queries, through tear-offs too.
                ComPtr<IQux> qux;
                ComPtr<IBaz> baz;
                EXPECT_EQ(hub->QueryInterface(IQux::kIID, qux.ReleaseAndGetVoidAddress()), S_OK);
                // IBaz is requested through the IQux tear-off, so the query has to travel from one
                // tear-off by way of the owner to another.
                EXPECT_EQ(qux->QueryInterface(IBaz::kIID, baz.ReleaseAndGetVoidAddress()), S_OK);
                // COM requires one identity per object, so a tear-off's IUnknown has to be the
                // hub's own.
                EXPECT_EQ(IdentityOf(baz.Get()), hub->GetUnknown());

                // Advise, fire (the sink unadvises itself on some calls), unadvise.
                DWORD cookie = 0;
                EXPECT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
                cookies[t].store(cookie);
                // This reaches whichever sinks are connected at the moment, including those of
                // other threads, so one sink can be running its action on several threads at once.
                hub->sinks.ForEachSink([&](ITestSink& s) {
                    s.Notify(t);
                    notified.fetch_add(1, std::memory_order_relaxed);
                });
                // The result is not checked, because the sink may already have dropped this
                // connection during a notification.
                point->Unadvise(cookie);

                // The same with the advise holder of a data object.
                FORMATETC format{0xC000, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
                DWORD connection = 0;
                EXPECT_EQ(holder.DAdvise(&format, ADVF_NODATA, adviseSink.Get(), &connection), S_OK);
                EXPECT_EQ(holder.SendOnDataChange(data.Get()), S_OK);
                // Here the result is checked: no sink action touches the holder, so the connection
                // must still exist.
                EXPECT_EQ(holder.DUnadvise(connection), S_OK);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // The exact number depends on how the threads interleave and on which sinks have left early,
    // so only a lower bound can be checked.
    EXPECT_GT(notified.load(), 0);
    EXPECT_EQ(hub->sinks.GetConnectionCount(), 0u);
    EXPECT_EQ(holder.GetAdviseCount(), 0u);
    // The point lives on the hub's reference count, so it is released before the count is read.
    // The remaining 1 is the local pointer; a higher number would mean a leaked tear-off, query or
    // connection.
    point = nullptr;
    EXPECT_EQ(hub->GetRefCountForTesting(), 1u);
}

} // namespace
} // namespace zrl::test
