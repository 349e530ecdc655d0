/*
 * Checks connection points: how a container finds and lists them, how sinks are connected and
 * removed by cookie, and what happens when a sink changes its connections during a call or memory
 * runs out. The fixture builds a source object and fetches its unlimited point; tests connect
 * sinks there and fire through the source. Reference counts are compared before and after, because
 * a connection owns a reference to its sink and the point shares the count of its owner.
 */
#include "platform/com/connection.h"

#include "platform/com/alloc.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace zrl::test {
namespace {

// An object with two connection points: ITestSink (any number of connections) and ITestSink2
// (two at most).
class Source : public ComObjectRoot, public ConnectionPointContainerImpl<Source>, public IFoo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Source)
    ZRL_INTERFACE_ENTRY(IFoo)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    auto ConnectionPoints() noexcept { return std::array<ConnectionPoint*, 2>{&sinks, &limited}; }
    int Foo() override { return 0; }

    HRESULT Fire(int value)
    {
        // The result is passed on because gathering the sinks can fail for lack of memory before
        // any of them is called.
        return sinks.ForEachSink([&](ITestSink& sink) { sink.Notify(value); });
    }

    // The typed point can call its sinks through ForEachSink; the plain one below takes its
    // interface id and limit as arguments.
    ConnectionPointFor<ITestSink> sinks{this};
    ConnectionPoint limited{this, ITestSink2::kIID, 2};
};

// Implements ITestSink2 only.
class OtherSink : public ComObjectRoot, public ITestSink2
{
public:
    ZRL_BEGIN_INTERFACE_MAP(OtherSink)
    ZRL_INTERFACE_ENTRY(ITestSink2)
    ZRL_END_INTERFACE_MAP()
    void Notify2() override {}
};

class ConnectionPointTest : public ::testing::Test
{
protected:
    // The fatal checks stop the test if either step fails, so the test bodies can use both
    // pointers unchecked.
    void SetUp() override
    {
        ASSERT_EQ(CreateObject(source), S_OK);
        ASSERT_EQ(source->FindConnectionPoint(ITestSink::kIID, &point), S_OK);
    }

    ComPtr<ComObject<Source>> source;
    ComPtr<IConnectionPoint> point;
};

TEST_F(ConnectionPointTest, ContainerFindsAndListsItsPoints)
{
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, ITestSink::kIID);
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(point->GetConnectionPointContainer(&container), S_OK);
    EXPECT_EQ(IdentityOf(container.Get()), source->GetUnknown());

    // The point is an object of its own for QueryInterface but lives on its owner's count.
    EXPECT_EQ(IdentityOf(point.Get()), static_cast<IUnknown*>(point.Get()));
    // A non-null start value proves that the failed query cleared the pointer, as COM requires.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(point->QueryInterface(IFoo::kIID, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    const ULONG before = source->GetRefCountForTesting();
    point->AddRef();
    EXPECT_EQ(source->GetRefCountForTesting(), before + 1);
    point->Release();

    ComPtr<IConnectionPoint> missing;
    EXPECT_EQ(source->FindConnectionPoint(IFoo::kIID, &missing), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(missing);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(source->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* listed[3] = {};
    ULONG fetched = 0;
    // Three are requested and two exist, so the call reports S_FALSE and the true number. The
    // listing follows the order of ConnectionPoints().
    EXPECT_EQ(points->Next(3, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(listed[0], point.Get());
    EXPECT_EQ(listed[1], static_cast<IConnectionPoint*>(&source->limited));
    // Next hands each pointer out with a reference, which the caller must release.
    listed[0]->Release();
    listed[1]->Release();
}

TEST_F(ConnectionPointTest, AdviseAndUnadvise)
{
    auto sink = MakeSink();
    auto other = MakeSink();
    DWORD cookie = 0;
    DWORD otherCookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    ASSERT_EQ(point->Advise(other->GetUnknown(), &otherCookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_NE(cookie, otherCookie);

    ComPtr<ComObject<OtherSink>> wrongKind;
    ASSERT_EQ(CreateObject(wrongKind), S_OK);
    // The later check for 0 shows that a refused Advise resets the cookie.
    DWORD refused = 99;
    EXPECT_EQ(point->Advise(wrongKind->GetUnknown(), &refused), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(point->Advise(nullptr, &refused), E_POINTER);

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    CONNECTDATA data[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, cookie);
    // The stored pointer may be a different interface of the sink, so identities are compared, not
    // raw pointers.
    EXPECT_EQ(IdentityOf(data[0].pUnk), sink->GetUnknown());
    EXPECT_EQ(data[1].dwCookie, otherCookie);
    for (ULONG i = 0; i < fetched; ++i)
        data[i].pUnk->Release();

    source->Fire(5);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->last, 5);

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // A cookie is good for one removal. The second try, 0 and a number never handed out all get
    // the same answer.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(otherCookie + 1000), CONNECT_E_NOCONNECTION);
    source->Fire(6);
    EXPECT_EQ(sink->calls, 1);
    // This sink heard both firings; the other missed the second because it had been removed.
    EXPECT_EQ(other->calls, 2);

    // A sink's reference goes with its connection.
    const ULONG held = other->GetRefCountForTesting();
    EXPECT_EQ(point->Unadvise(otherCookie), S_OK);
    EXPECT_EQ(other->GetRefCountForTesting(), held - 1);
}

TEST_F(ConnectionPointTest, CookiesAreUniqueAcrossPointsAndLimitHolds)
{
    ComPtr<IConnectionPoint> limited;
    ASSERT_EQ(source->FindConnectionPoint(ITestSink2::kIID, &limited), S_OK);
    ComPtr<ComObject<OtherSink>> sink;
    ASSERT_EQ(CreateObject(sink), S_OK);

    std::set<DWORD> cookies;
    DWORD cookie = 0;
    // The same sink may connect more than once; each connection gets its own cookie and counts
    // towards the limit of two.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(limited->Advise(sink->GetUnknown(), &cookie), S_OK);
        cookies.insert(cookie);
    }
    const ULONG held = sink->GetRefCountForTesting();
    EXPECT_EQ(limited->Advise(sink->GetUnknown(), &cookie), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(sink->GetRefCountForTesting(), held); // the refused sink is not kept

    auto other = MakeSink();
    ASSERT_EQ(point->Advise(other->GetUnknown(), &cookie), S_OK);
    cookies.insert(cookie);
    EXPECT_EQ(cookies.size(), 3u);
    // 0 is what a failed Advise reports, so it must never be a real cookie.
    EXPECT_EQ(cookies.count(0), 0u);

    // A cookie of one point names nothing on another.
    EXPECT_EQ(limited->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    // The set is sorted, so this takes the smallest cookie, which belongs to the limited point
    // provided that cookies grow in the order they are issued. Removing it frees one place under
    // the limit.
    EXPECT_EQ(limited->Unadvise(*cookies.begin()), S_OK);
    EXPECT_EQ(limited->Advise(sink->GetUnknown(), &cookie), S_OK);
    EXPECT_EQ(cookies.count(cookie), 0u); // never reused
}

TEST_F(ConnectionPointTest, SinksAreCalledOutsideTheLock)
{
    // A sink that unadvises itself, and whose last reference is the connection's, is called
    // once, stays alive through its call and does not block the point.
    auto quitter = MakeSink();
    auto stayer = MakeSink();
    DWORD quitterCookie = 0;
    DWORD stayerCookie = 0;
    ASSERT_EQ(point->Advise(quitter->GetUnknown(), &quitterCookie), S_OK);
    ASSERT_EQ(point->Advise(stayer->GetUnknown(), &stayerCookie), S_OK);
    // Raw pointers are captured on purpose: an owning pointer to the sink inside its own action
    // would form a cycle and keep it alive, hiding what this test looks for.
    IConnectionPoint* rawPoint = point.Get();
    ComObject<TestSink>* rawQuitter = quitter.Get();
    quitter->onNotify = [rawPoint, rawQuitter, &quitterCookie](int) {
        EXPECT_EQ(rawPoint->Unadvise(quitterCookie), S_OK);
        // Connecting again during the call must not add a second notification to the current
        // firing, which is why the counter is still 1 below.
        DWORD again = 0;
        EXPECT_EQ(rawPoint->Advise(rawQuitter->GetUnknown(), &again), S_OK);
        EXPECT_EQ(rawPoint->Unadvise(again), S_OK);
        // Both connections are gone by now, so only the reference held by the firing itself keeps
        // the sink alive.
        EXPECT_EQ(rawQuitter->calls.load(), 1); // still alive
    };
    // From here on the connection holds the last reference, and rawQuitter dangles once the first
    // firing is over.
    quitter = nullptr;

    source->Fire(1);
    EXPECT_EQ(stayer->calls, 1);
    // Only the other sink is left, so the second firing does not touch the destroyed one.
    EXPECT_EQ(source->sinks.GetConnectionCount(), 1u);
    source->Fire(2);
    EXPECT_EQ(stayer->calls, 2);
}

TEST_F(ConnectionPointTest, OutOfMemoryLeavesNoConnection)
{
    auto sink = MakeSink();
    DWORD cookie = 0;
    {
        // The failure applies only inside this block, so the same Advise can be shown to succeed
        // right after it.
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(point->Advise(sink->GetUnknown(), &cookie), E_OUTOFMEMORY);
    }
    EXPECT_EQ(source->sinks.GetConnectionCount(), 0u);
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(source->Fire(1), E_OUTOFMEMORY);
    }
    // The list of sinks is copied before the first call, so a failed copy reaches none of them
    // rather than some.
    EXPECT_EQ(sink->calls, 0); // no snapshot, no call
    // Each value of n moves the failure to a later allocation, so the enumeration is interrupted
    // at three different stages and must hand out nothing each time.
    for (unsigned long n = 1; n <= 3; ++n) {
        ScopedAllocationFailure failure(n);
        ComPtr<IEnumConnections> connections;
        EXPECT_EQ(point->EnumConnections(&connections), E_OUTOFMEMORY) << n;
        EXPECT_FALSE(connections);
    }
    source->sinks.UnadviseAll();
    // Only the local pointer is left. A higher count would mean that one of the interrupted
    // enumerations kept a reference.
    EXPECT_EQ(sink->GetRefCountForTesting(), 1u);
}

} // namespace
} // namespace zrl::test
