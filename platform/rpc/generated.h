// What the generated proxies and stubs (genmarshal.py) build on.
#pragma once

#include "platform/rpc/core.h"
#include "platform/rpc/marshal.h"

#include "platform/rpc/opc.capnp.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace zrl::rpc {

// A stub for interface I on its wire interface: QueryInterface is the same for all.
template <class Wire, class I>
class StubOf : public Wire::Server, public StubCore
{
public:
    StubOf(Exported&& exported, Connection& connection) : StubCore(std::move(exported), connection) {}

protected:
    kj::Promise<void> queryInterface(typename Wire::Server::QueryInterfaceContext context) override
    {
        return StubCore::QueryInterface(context);
    }

    kj::Promise<void> release(typename Wire::Server::ReleaseContext) override { return StubCore::ReleaseObject(); }

    // A call whose arguments did not arrive intact: answered with hr, the object not called.
    template <class Context>
    static kj::Promise<void> Refuse(Context& context, HRESULT hr)
    {
        context.getResults().setHr(hr);
        return kj::READY_NOW;
    }

    template <class Results>
    static void Fail(Results& results, HRESULT hr)
    {
        results.setHr(hr);
    }
};

// What an output slot holds until the callee writes it: the address of an object of ours, which no
// allocation returns, so that an output the callee left alone is told from one it set.
inline constexpr char kUntouchedMark = 0;

template <class T>
T* Untouched() noexcept
{
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(&kUntouchedMark));
}

// How many leading elements of a zeroed array a callee filled when it was not asked to count them
// (S_FALSE with a null count): those no longer all zero bytes.
template <class T>
ULONG Written(const T* elements, ULONG count) noexcept
{
    ULONG filled = 0;
    for (; elements != nullptr && filled < count; ++filled) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&elements[filled]);
        if (std::all_of(bytes, bytes + sizeof(T), [](unsigned char byte) { return byte == 0; }))
            break;
    }
    return filled;
}

// The most elements a caller-allocated array (an enumerator's Next) may ask for at once.
inline constexpr ULONG kMaxFill = 1u << 20;

inline void FreeFilled(LPWSTR& text) noexcept
{
    CoTaskMemFree(text);
    text = nullptr;
}

template <class I>
requires std::is_base_of_v<IUnknown, I>
void FreeFilled(I*& object) noexcept
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

template <class T>
void FreeFilled(T& value) noexcept
{
    FreeNested(value);
}

template <class Stub>
capnp::Capability::Client MakeStub(Exported&& exported, Connection& connection)
{
    return kj::heap<Stub>(std::move(exported), connection);
}

template <class Proxy>
std::unique_ptr<InterfaceProxy> MakeProxy(ProxyManager& manager)
{
    return std::make_unique<Proxy>(manager);
}

template <class I, class Proxy, class Stub>
Marshaller Entry()
{
    return Marshaller{I::kIID, &MakeProxy<Proxy>, &MakeStub<Stub>};
}

template <>
inline void FreeNested<LPWSTR>(LPWSTR& value) noexcept
{
    CoTaskMemFree(value);
    value = nullptr;
}

template <>
inline void FreeNested<LPCWSTR>(LPCWSTR& value) noexcept
{
    CoTaskMemFree(const_cast<LPWSTR>(value));
    value = nullptr;
}

template <>
inline void FreeNested<FILETIME>(FILETIME&) noexcept
{}

template <>
inline void FreeNested<GUID>(GUID&) noexcept
{}

template <>
inline void FreeNested<IUnknown*>(IUnknown*& value) noexcept
{
    FreeFilled(value);
}

void AddGeneratedMarshallers(std::vector<Marshaller>& out);

} // namespace zrl::rpc
