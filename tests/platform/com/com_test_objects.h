// Interfaces and small objects shared by the tests of the COM object framework.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"

#include <atomic>
#include <functional>

namespace zrl::test {

struct IFoo : IUnknown
{
    // The ids in this header differ in the first group and in the last byte, 01 to 08. A new
    // interface needs values of its own, or QueryInterface could not tell the two apart.
    ZRL_IID(0x6A0C1F01, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x01);
    virtual int Foo() = 0;

protected:
    // The destructor is protected and not virtual, so nobody can delete through an interface
    // pointer; objects end through Release. The other interfaces here follow the same rule.
    ~IFoo() = default;
};

struct IFooEx : IFoo
{
    ZRL_IID(0x6A0C1F02, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x02);
    virtual int FooEx() = 0;

protected:
    ~IFooEx() = default;
};

struct IBar : IUnknown
{
    ZRL_IID(0x6A0C1F03, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x03);
    virtual int Bar() = 0;

protected:
    ~IBar() = default;
};

struct IBaz : IUnknown
{
    ZRL_IID(0x6A0C1F04, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x04);
    virtual int Baz() = 0;

protected:
    ~IBaz() = default;
};

struct IQux : IUnknown
{
    ZRL_IID(0x6A0C1F05, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x05);
    virtual int Qux() = 0;

protected:
    ~IQux() = default;
};

struct IOther : IUnknown
{
    ZRL_IID(0x6A0C1F06, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x06);
    virtual int Other() = 0;

protected:
    ~IOther() = default;
};

struct ITestSink : IUnknown
{
    ZRL_IID(0x6A0C1F07, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x07);
    virtual void Notify(int value) = 0;

protected:
    ~ITestSink() = default;
};

struct ITestSink2 : IUnknown
{
    ZRL_IID(0x6A0C1F08, 0x2B3C, 0x4D5E, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x08);
    virtual void Notify2() = 0;

protected:
    ~ITestSink2() = default;
};

// A sink that counts its calls and runs an optional action in them.
class TestSink : public ComObjectRoot, public ITestSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestSink)
    ZRL_INTERFACE_ENTRY(ITestSink)
    ZRL_END_INTERFACE_MAP()

    void Notify(int value) override
    {
        // The call is counted before the action runs, so an action that reads the counter already
        // sees its own call.
        calls.fetch_add(1);
        last.store(value);
        if (onNotify)
            onNotify(value);
    }

    // These are atomic because several threads may notify one sink at the same time.
    std::atomic<int> calls{0};
    std::atomic<int> last{0};
    // This is not synchronised: set it before a notification can arrive on another thread.
    std::function<void(int)> onNotify;
};

inline ComPtr<ComObject<TestSink>> MakeSink()
{
    ComPtr<ComObject<TestSink>> sink;
    // A failure comes back as an empty pointer.
    if (FAILED(CreateObject(sink)))
        return nullptr;
    return sink;
}

// The identity of any interface pointer.
inline IUnknown* IdentityOf(IUnknown* object)
{
    ComPtr<IUnknown> unknown;
    if (FAILED(object->QueryInterface(IUnknown::kIID, unknown.ReleaseAndGetVoidAddress())))
        return nullptr;
    // The local pointer gives up its reference on return, so the result is borrowed: compare it
    // while the object is held elsewhere, and do not release it.
    return unknown.Get();
}

} // namespace zrl::test
