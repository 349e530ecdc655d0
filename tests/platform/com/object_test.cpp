#include "platform/com/object.h"

#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/module.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

namespace zrl::test {
namespace {

struct Life
{
    int constructed = 0;
    int finalConstructed = 0;
    int finalReleased = 0;
    int destroyed = 0;
    int tearOffsDestroyed = 0;
};

class Thing;

// Made anew for every request of IBaz.
class ThingBaz : public TearOffRoot<Thing>, public IBaz
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ThingBaz)
    ZRL_INTERFACE_ENTRY(IBaz)
    ZRL_END_INTERFACE_MAP()
    ~ThingBaz() override;
    int Baz() override;
};

// Made once per Thing and kept.
class ThingQux : public TearOffRoot<Thing>, public IQux
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ThingQux)
    ZRL_INTERFACE_ENTRY(IQux)
    ZRL_END_INTERFACE_MAP()
    ~ThingQux() override;
    int Qux() override;
};

// IFooEx is the first base, but the map names IBar first: the identity is the IBar pointer.
class Thing : public ComObjectRoot, public IFooEx, public IBar
{
public:
    explicit Thing(Life* life = nullptr, HRESULT finalConstructResult = S_OK)
        : m_life(life), m_finalConstructResult(finalConstructResult)
    {
        if (m_life)
            ++m_life->constructed;
    }
    ~Thing() override
    {
        if (m_life)
            ++m_life->destroyed;
    }

    ZRL_BEGIN_INTERFACE_MAP(Thing)
    ZRL_INTERFACE_ENTRY(IBar)
    ZRL_INTERFACE_ENTRY2(IFoo, IFooEx)
    ZRL_INTERFACE_ENTRY(IFooEx)
    ZRL_INTERFACE_ENTRY_TEAR_OFF(IBaz, ThingBaz)
    ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IQux, ThingQux, m_qux)
    ZRL_INTERFACE_ENTRY_FUNC(IOther::kIID, RefuseOther)
    ZRL_END_INTERFACE_MAP()

    HRESULT FinalConstruct()
    {
        if (m_life)
            ++m_life->finalConstructed;
        return m_finalConstructResult;
    }
    void FinalRelease()
    {
        if (m_life)
            ++m_life->finalReleased;
    }

    int Foo() override { return 1; }
    int FooEx() override { return 2; }
    int Bar() override { return 3; }

    HRESULT RefuseOther(REFIID, void**)
    {
        ++refusals;
        return E_NOINTERFACE;
    }

    Life* m_life;
    HRESULT m_finalConstructResult;
    int refusals = 0;
    TearOffCache<ThingQux> m_qux;
};

ThingBaz::~ThingBaz()
{
    // The owner is still alive here: it goes after its tear-off.
    if (GetOwner()->m_life)
        ++GetOwner()->m_life->tearOffsDestroyed;
}
int ThingBaz::Baz()
{
    return GetOwner()->Bar() + 10;
}
ThingQux::~ThingQux()
{
    if (GetOwner()->m_life)
        ++GetOwner()->m_life->tearOffsDestroyed;
}
int ThingQux::Qux()
{
    return GetOwner()->Bar() + 20;
}

// A derived class with a map of its own whose first entry differs from the base's; the base's
// map (tear-offs included) is chained, and must still answer the derived identity.
class DerivedThing : public Thing, public IOther
{
public:
    ZRL_BEGIN_INTERFACE_MAP(DerivedThing)
    ZRL_INTERFACE_ENTRY(IOther)
    ZRL_INTERFACE_ENTRY_CHAIN(Thing)
    ZRL_END_INTERFACE_MAP()
    int Other() override { return 4; }
};

template <class I>
ComPtr<I> Query(IUnknown* object)
{
    ComPtr<I> result;
    EXPECT_EQ(object->QueryInterface(I::kIID, result.ReleaseAndGetVoidAddress()), S_OK);
    return result;
}

TEST(ComObject, IdentityComesFromTheFirstMapEntry)
{
    ComPtr<ComObject<Thing>> thing;
    ASSERT_EQ(CreateObject(thing), S_OK);
    IUnknown* identity = static_cast<IBar*>(thing.Get());
    ASSERT_NE(identity, static_cast<IUnknown*>(static_cast<IFooEx*>(thing.Get())));
    EXPECT_EQ(thing->GetUnknown(), identity);

    ComPtr<IFoo> foo = Query<IFoo>(identity);
    ComPtr<IFooEx> fooEx = Query<IFooEx>(identity);
    ComPtr<IBaz> baz = Query<IBaz>(identity);
    ComPtr<IQux> qux = Query<IQux>(identity);
    ASSERT_TRUE(foo && fooEx && baz && qux);
    EXPECT_EQ(foo->Foo(), 1);
    EXPECT_EQ(fooEx->FooEx(), 2);
    EXPECT_EQ(baz->Baz(), 13);
    EXPECT_EQ(qux->Qux(), 23);

    for (IUnknown* from : {static_cast<IUnknown*>(foo.Get()), static_cast<IUnknown*>(fooEx.Get()),
                           static_cast<IUnknown*>(baz.Get()), static_cast<IUnknown*>(qux.Get())})
        EXPECT_EQ(IdentityOf(from), identity);

    // Tear-offs reach the owner's other interfaces, and the owner's tear-offs from each other.
    EXPECT_EQ(Query<IFooEx>(baz.Get()).Get(), fooEx.Get());
    EXPECT_EQ(Query<IQux>(baz.Get()).Get(), qux.Get());

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(identity->QueryInterface(ITestSink::kIID, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(identity->QueryInterface(IOther::kIID, &none), E_NOINTERFACE);
    EXPECT_EQ(thing->refusals, 1);
    EXPECT_EQ(identity->QueryInterface(IFoo::kIID, nullptr), E_POINTER);
}

TEST(ComObject, ChainedMapKeepsTheDerivedIdentity)
{
    ComPtr<ComObject<DerivedThing>> thing;
    ASSERT_EQ(CreateObject(thing), S_OK);
    IUnknown* identity = static_cast<IOther*>(thing.Get());
    EXPECT_EQ(IdentityOf(static_cast<IBar*>(thing.Get())), identity);
    ComPtr<IBaz> baz = Query<IBaz>(identity);
    ComPtr<IQux> qux = Query<IQux>(identity);
    ASSERT_TRUE(baz && qux);
    EXPECT_EQ(IdentityOf(baz.Get()), identity);
    EXPECT_EQ(IdentityOf(qux.Get()), identity);
    EXPECT_EQ(Query<IOther>(qux.Get())->Other(), 4);
}

TEST(ComObject, TearOffLifetimes)
{
    Life life;
    ComObject<Thing>* raw = nullptr;
    ASSERT_EQ(CreateObject(&raw, &life), S_OK);
    ComPtr<IBar> owner = ComPtr<IBar>::Adopt(raw);

    ComPtr<IBaz> first = Query<IBaz>(owner.Get());
    ComPtr<IBaz> second = Query<IBaz>(owner.Get());
    EXPECT_NE(first.Get(), second.Get());                   // made anew each time
    EXPECT_EQ(Query<IBaz>(first.Get()).Get(), first.Get()); // its own interface from itself
    second = nullptr;
    EXPECT_EQ(life.tearOffsDestroyed, 1);

    ComPtr<IQux> cached = Query<IQux>(owner.Get());
    EXPECT_EQ(Query<IQux>(owner.Get()).Get(), cached.Get()); // kept
    const ULONG before = raw->GetRefCountForTesting();
    cached->AddRef();
    EXPECT_EQ(raw->GetRefCountForTesting(), before + 1); // counted on the owner
    cached->Release();

    // The tear-offs keep the owner alive after the owner's own pointer is gone.
    owner = nullptr;
    EXPECT_EQ(life.destroyed, 0);
    EXPECT_EQ(first->Baz(), 13);
    cached = nullptr;
    EXPECT_EQ(life.destroyed, 0);
    first = nullptr;
    EXPECT_EQ(life.destroyed, 1);
    EXPECT_EQ(life.finalReleased, 1);
    EXPECT_EQ(life.tearOffsDestroyed, 3);
}

TEST(ComObject, FinalConstructFailureDestroysTheObject)
{
    const LONG locks = GetModule().GetLockCount();
    Life life;
    ComObject<Thing>* raw = nullptr;
    EXPECT_EQ(CreateObject(&raw, &life, E_ACCESSDENIED), E_ACCESSDENIED);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(life.constructed, 1);
    EXPECT_EQ(life.finalConstructed, 1);
    EXPECT_EQ(life.finalReleased, 1);
    EXPECT_EQ(life.destroyed, 1);
    EXPECT_EQ(GetModule().GetLockCount(), locks);

    // A success code other than S_OK is a success.
    Life kept;
    EXPECT_EQ(CreateObject(&raw, &kept, S_FALSE), S_OK);
    ASSERT_NE(raw, nullptr);
    raw->Release();
    EXPECT_EQ(kept.destroyed, 1);
}

TEST(ComObject, CreatorRefusesAggregationAndAnswersTheQuery)
{
    ComPtr<ComObject<Thing>> outer;
    ASSERT_EQ(CreateObject(outer), S_OK);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateComInstance<Thing>(outer->GetUnknown(), IUnknown::kIID, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);

    const LONG locks = GetModule().GetLockCount();
    EXPECT_EQ(CreateComInstance<Thing>(nullptr, ITestSink::kIID, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(GetModule().GetLockCount(), locks); // the object went again

    ASSERT_EQ(CreateComInstance<Thing>(nullptr, IFoo::kIID, &object), S_OK);
    ComPtr<IFoo> foo = ComPtr<IFoo>::Adopt(static_cast<IFoo*>(object));
    EXPECT_EQ(foo->Foo(), 1);
    EXPECT_EQ(GetModule().GetLockCount(), locks + 1); // a live object locks the module
}

TEST(ComObject, OutOfMemoryAtEveryAllocation)
{
    {
        ScopedAllocationFailure failure(1);
        void* object = nullptr;
        EXPECT_EQ(CreateComInstance<Thing>(nullptr, IFoo::kIID, &object), E_OUTOFMEMORY);
        EXPECT_EQ(object, nullptr);
    }
    ComPtr<ComObject<Thing>> thing;
    ASSERT_EQ(CreateObject(thing), S_OK);
    for (const IID* iid : {&IBaz::kIID, &IQux::kIID}) {
        ScopedAllocationFailure failure(1);
        void* tearOff = reinterpret_cast<void*>(1);
        EXPECT_EQ(thing->QueryInterface(*iid, &tearOff), E_OUTOFMEMORY);
        EXPECT_EQ(tearOff, nullptr);
    }
    // Nothing was left half made: the next request succeeds.
    EXPECT_TRUE(Query<IQux>(thing->GetUnknown()));
    EXPECT_EQ(thing->GetRefCountForTesting(), 1u);
}

TEST(ComModule, LastUnlockHookRunsAtZero)
{
    ComModule module;
    int calls = 0;
    module.SetLastUnlockHook([&] { ++calls; });
    EXPECT_EQ(module.Lock(), 1);
    EXPECT_EQ(module.Lock(), 2);
    EXPECT_EQ(module.Unlock(), 1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(module.Unlock(), 0);
    EXPECT_EQ(calls, 1);
    module.SetLastUnlockHook(nullptr);
    module.Lock();
    module.Unlock();
    EXPECT_EQ(calls, 1);
}

// A server ends when its count falls to zero: from then on no activation gets a lock, so that no
// client is handed an object of a server on its way out.
TEST(ComModule, ActivationsAreRefusedOnceTheLastUnlockEndsTheServer)
{
    ComModule module;
    int calls = 0;
    module.SetLastUnlockHook([&] { ++calls; });
    bool wasIdle = false;
    // An activation on an idle server that made nothing leaves it idle, not ending.
    ASSERT_TRUE(module.BeginActivation(wasIdle));
    EXPECT_TRUE(wasIdle);
    module.EndActivation(wasIdle);
    EXPECT_EQ(module.GetLockCount(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(module.Stopping());
    // One that made an object: the object's lock keeps the server until it goes.
    ASSERT_TRUE(module.BeginActivation(wasIdle));
    module.Lock();
    module.EndActivation(wasIdle);
    EXPECT_EQ(module.GetLockCount(), 1);
    EXPECT_EQ(module.Unlock(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(module.Stopping());
    EXPECT_FALSE(module.BeginActivation(wasIdle));
    // A lock taken in the process itself still counts, and the stop stays.
    EXPECT_EQ(module.Lock(), 1);
    EXPECT_EQ(module.Unlock(), 0);
    EXPECT_TRUE(module.Stopping());
    // Removing the hook (the program has withdrawn its class objects) ends the stop.
    module.SetLastUnlockHook(nullptr);
    EXPECT_FALSE(module.Stopping());
    ASSERT_TRUE(module.BeginActivation(wasIdle));
    module.EndActivation(wasIdle);
    // Without a hook nothing ends at zero.
    module.Lock();
    module.Unlock();
    EXPECT_FALSE(module.Stopping());
}

// A class object handed out before its server began to end creates nothing there.
TEST(ComModule, ClassFactoryAnswersServerStoppingOnceTheModuleEnds)
{
    ASSERT_EQ(GetModule().GetLockCount(), 0);
    GetModule().SetLastUnlockHook([] {});
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CreateClassFactory(&CreateComInstance<Thing>, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReleaseAndGetVoidAddress()), S_OK);
    object = nullptr;
    EXPECT_TRUE(GetModule().Stopping());
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReleaseAndGetVoidAddress()), CO_E_SERVER_STOPPING);
    EXPECT_FALSE(object);
    GetModule().SetLastUnlockHook(nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.ReleaseAndGetVoidAddress()), S_OK);
}

TEST(ComModule, ProcessModuleFallsToZeroWhenTheLastObjectGoes)
{
    ASSERT_EQ(GetModule().GetLockCount(), 0);
    int calls = 0;
    GetModule().SetLastUnlockHook([&] { ++calls; });
    {
        ComPtr<ComObject<Thing>> first;
        ComPtr<ComObject<Thing>> second;
        ASSERT_EQ(CreateObject(first), S_OK);
        ASSERT_EQ(CreateObject(second), S_OK);
        EXPECT_EQ(GetModule().GetLockCount(), 2);
        first = nullptr;
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    GetModule().SetLastUnlockHook(nullptr);
}

} // namespace
} // namespace zrl::test
