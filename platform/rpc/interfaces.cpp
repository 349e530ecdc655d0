// The proxies and stubs, one pair per interface, each method's two halves side by side.
#include "platform/com/alloc.h"
#include "platform/opc/opc_common.h"
#include "platform/rpc/core.h"

#include <array>

namespace zrl::rpc {

namespace {

// A stub for interface I on its wire interface: QueryInterface is the same for all.
template <class Wire, class I>
class StubOf : public Wire::Server, public StubCore
{
public:
    explicit StubOf(Exported&& exported) : StubCore(std::move(exported)) {}

protected:
    using Interface = I;
    kj::Promise<void> queryInterface(typename Wire::Server::QueryInterfaceContext context) override
    {
        return StubCore::QueryInterface(context);
    }
};

template <class Stub>
capnp::Capability::Client MakeStub(Exported&& exported)
{
    return kj::heap<Stub>(std::move(exported));
}

template <class Proxy>
std::unique_ptr<InterfaceProxy> MakeProxy(ProxyManager& manager)
{
    return std::make_unique<Proxy>(manager);
}

struct HrResult
{
    HRESULT hr = S_OK;
};

template <class Response>
HRESULT ReadHr(Response&& response)
{
    return response.getHr();
}

// A callee-allocated array for the caller, from the task allocator.
template <class T, class List>
HRESULT CopyOut(List list, DWORD* count, T** out)
{
    *count = 0;
    *out = nullptr;
    if (list.size() == 0)
        return S_OK;
    T* array = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * list.size()));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    for (unsigned i = 0; i < list.size(); ++i)
        array[i] = static_cast<T>(list[i]);
    *count = list.size();
    *out = array;
    return S_OK;
}

LPWSTR CopyOutText(const WideString& text, HRESULT& hr)
{
    hr = S_OK;
    if (text.null)
        return nullptr;
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.text.size() + 1) * sizeof(OLECHAR)));
    if (out == nullptr) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
    std::copy(text.text.begin(), text.text.end(), out);
    out[text.text.size()] = 0;
    return out;
}

// ---- IUnknown ------------------------------------------------------------------------------------

class UnknownProxy final : public InterfaceProxyOf<IUnknown>
{
public:
    using InterfaceProxyOf::InterfaceProxyOf;
};

using UnknownStub = StubOf<wire::Unknown, IUnknown>;

// ---- IClassFactory ----------------------------------------------------------------------------------

class ClassFactoryProxy final : public InterfaceProxyOf<IClassFactory>
{
public:
    using InterfaceProxyOf::InterfaceProxyOf;

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        const IID iid = riid;
        return Call<wire::ClassFactory>([&](wire::ClassFactory::Client& client) {
            auto request = client.createInstanceRequest();
            WriteGuid(request.initIid(), iid);
            return request.send().then([&](auto&& response) -> HRESULT {
                const HRESULT hr = response.getHr();
                if (FAILED(hr))
                    return hr;
                const HRESULT read = ReadRef(m_manager.Owner(), response.getRef(), iid, ppv);
                return FAILED(read) ? read : hr;
            });
        });
    }

    HRESULT LockServer(BOOL lock) noexcept override
    {
        return Call<wire::ClassFactory>([&](wire::ClassFactory::Client& client) {
            auto request = client.lockServerRequest();
            request.setLock(lock != FALSE);
            return request.send().then([](auto&& response) { return ReadHr(response); });
        });
    }
};

class ClassFactoryStub final : public StubOf<wire::ClassFactory, IClassFactory>
{
public:
    using StubOf::StubOf;

protected:
    kj::Promise<void> createInstance(CreateInstanceContext context) override
    {
        struct Result
        {
            HRESULT hr = S_OK;
            Exported exported;
        };
        const IID iid = ReadGuid(context.getParams().getIid());
        return Dispatch<IClassFactory, Result>(
            [iid](IClassFactory* factory) {
                Result result;
                ComPtr<IUnknown> object;
                result.hr = factory->CreateInstance(nullptr, iid, object.ReleaseAndGetVoidAddress());
                if (SUCCEEDED(result.hr)) {
                    const HRESULT exported = PrepareExport(object.Get(), iid, result.exported);
                    if (FAILED(exported))
                        result.hr = exported;
                }
                return result;
            },
            [context](Result& result) mutable {
                auto results = context.getResults();
                results.setHr(result.hr);
                if (SUCCEEDED(result.hr))
                    WriteRef(results.initRef(), std::move(result.exported));
            });
    }

    kj::Promise<void> lockServer(LockServerContext context) override
    {
        const BOOL lock = context.getParams().getLock() ? TRUE : FALSE;
        return Dispatch<IClassFactory, HrResult>(
            [lock](IClassFactory* factory) { return HrResult{factory->LockServer(lock)}; },
            [context](HrResult& result) mutable { context.getResults().setHr(result.hr); });
    }
};

// ---- IOPCCommon -----------------------------------------------------------------------------------

class OpcCommonProxy final : public InterfaceProxyOf<IOPCCommon>
{
public:
    using InterfaceProxyOf::InterfaceProxyOf;

    HRESULT SetLocaleID(LCID lcid) noexcept override
    {
        return Call<wire::OpcCommon>([&](wire::OpcCommon::Client& client) {
            auto request = client.setLocaleIdRequest();
            request.setLcid(lcid);
            return request.send().then([](auto&& response) { return ReadHr(response); });
        });
    }

    HRESULT GetLocaleID(LCID* lcid) noexcept override
    {
        if (lcid == nullptr)
            return E_INVALIDARG;
        return Call<wire::OpcCommon>([&](wire::OpcCommon::Client& client) {
            return client.getLocaleIdRequest().send().then([&](auto&& response) -> HRESULT {
                *lcid = response.getLcid();
                return response.getHr();
            });
        });
    }

    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) noexcept override
    {
        if (count == nullptr || lcids == nullptr)
            return E_INVALIDARG;
        *count = 0;
        *lcids = nullptr;
        return Call<wire::OpcCommon>([&](wire::OpcCommon::Client& client) {
            return client.queryAvailableLocaleIdsRequest().send().then([&](auto&& response) -> HRESULT {
                const HRESULT hr = response.getHr();
                if (FAILED(hr))
                    return hr;
                const HRESULT copied = CopyOut<LCID>(response.getLcids(), count, lcids);
                return FAILED(copied) ? copied : hr;
            });
        });
    }

    HRESULT GetErrorString(HRESULT error, LPWSTR* text) noexcept override
    {
        if (text == nullptr)
            return E_INVALIDARG;
        *text = nullptr;
        return Call<wire::OpcCommon>([&](wire::OpcCommon::Client& client) {
            auto request = client.getErrorStringRequest();
            request.setError(error);
            return request.send().then([&](auto&& response) -> HRESULT {
                HRESULT hr = response.getHr();
                if (FAILED(hr))
                    return hr;
                HRESULT copied = S_OK;
                *text = CopyOutText(ReadText(response.getText()), copied);
                return FAILED(copied) ? copied : hr;
            });
        });
    }

    HRESULT SetClientName(LPCWSTR name) noexcept override
    {
        return Call<wire::OpcCommon>([&](wire::OpcCommon::Client& client) {
            auto request = client.setClientNameRequest();
            WriteText(request.initName(), name);
            return request.send().then([](auto&& response) { return ReadHr(response); });
        });
    }
};

class OpcCommonStub final : public StubOf<wire::OpcCommon, IOPCCommon>
{
public:
    using StubOf::StubOf;

protected:
    kj::Promise<void> setLocaleId(SetLocaleIdContext context) override
    {
        const LCID lcid = context.getParams().getLcid();
        return Dispatch<IOPCCommon, HrResult>([lcid](IOPCCommon* common) { return HrResult{common->SetLocaleID(lcid)}; },
                                              [context](HrResult& result) mutable { context.getResults().setHr(result.hr); });
    }

    kj::Promise<void> getLocaleId(GetLocaleIdContext context) override
    {
        struct Result
        {
            HRESULT hr = S_OK;
            LCID lcid = 0;
        };
        return Dispatch<IOPCCommon, Result>(
            [](IOPCCommon* common) {
                Result result;
                result.hr = common->GetLocaleID(&result.lcid);
                return result;
            },
            [context](Result& result) mutable {
                context.getResults().setHr(result.hr);
                context.getResults().setLcid(result.lcid);
            });
    }

    kj::Promise<void> queryAvailableLocaleIds(QueryAvailableLocaleIdsContext context) override
    {
        struct Result
        {
            HRESULT hr = S_OK;
            std::vector<LCID> lcids;
        };
        return Dispatch<IOPCCommon, Result>(
            [](IOPCCommon* common) {
                Result result;
                DWORD count = 0;
                LCID* lcids = nullptr;
                result.hr = common->QueryAvailableLocaleIDs(&count, &lcids);
                if (SUCCEEDED(result.hr) && lcids != nullptr)
                    result.lcids.assign(lcids, lcids + count);
                CoTaskMemFree(lcids);
                return result;
            },
            [context](Result& result) mutable {
                auto results = context.getResults();
                results.setHr(result.hr);
                auto list = results.initLcids(static_cast<unsigned>(result.lcids.size()));
                for (unsigned i = 0; i < result.lcids.size(); ++i)
                    list.set(i, result.lcids[i]);
            });
    }

    kj::Promise<void> getErrorString(GetErrorStringContext context) override
    {
        struct Result
        {
            HRESULT hr = S_OK;
            WideString text;
        };
        const HRESULT error = context.getParams().getError();
        return Dispatch<IOPCCommon, Result>(
            [error](IOPCCommon* common) {
                Result result;
                LPWSTR text = nullptr;
                result.hr = common->GetErrorString(error, &text);
                result.text = ToWide(text);
                CoTaskMemFree(text);
                return result;
            },
            [context](Result& result) mutable {
                auto results = context.getResults();
                results.setHr(result.hr);
                WriteText(results.initText(), result.text.Get());
            });
    }

    kj::Promise<void> setClientName(SetClientNameContext context) override
    {
        WideString name = ReadText(context.getParams().getName());
        return Dispatch<IOPCCommon, HrResult>(
            [name](IOPCCommon* common) { return HrResult{common->SetClientName(name.Get())}; },
            [context](HrResult& result) mutable { context.getResults().setHr(result.hr); });
    }
};

// ---- IOPCShutdown -----------------------------------------------------------------------------------

class OpcShutdownProxy final : public InterfaceProxyOf<IOPCShutdown>
{
public:
    using InterfaceProxyOf::InterfaceProxyOf;

    HRESULT ShutdownRequest(LPCWSTR reason) noexcept override
    {
        return Call<wire::OpcShutdown>([&](wire::OpcShutdown::Client& client) {
            auto request = client.shutdownRequestRequest();
            WriteText(request.initReason(), reason);
            return request.send().then([](auto&& response) { return ReadHr(response); });
        });
    }
};

class OpcShutdownStub final : public StubOf<wire::OpcShutdown, IOPCShutdown>
{
public:
    using StubOf::StubOf;

protected:
    kj::Promise<void> shutdownRequest(ShutdownRequestContext context) override
    {
        WideString reason = ReadText(context.getParams().getReason());
        return Dispatch<IOPCShutdown, HrResult>(
            [reason](IOPCShutdown* sink) { return HrResult{sink->ShutdownRequest(reason.Get())}; },
            [context](HrResult& result) mutable { context.getResults().setHr(result.hr); });
    }
};

template <class I, class Proxy, class Stub>
constexpr Marshaller Entry()
{
    return Marshaller{I::kIID, &MakeProxy<Proxy>, &MakeStub<Stub>};
}

const std::array kMarshallers{
    Entry<IUnknown, UnknownProxy, UnknownStub>(),
    Entry<IClassFactory, ClassFactoryProxy, ClassFactoryStub>(),
    Entry<IOPCCommon, OpcCommonProxy, OpcCommonStub>(),
    Entry<IOPCShutdown, OpcShutdownProxy, OpcShutdownStub>(),
};

} // namespace

const Marshaller* FindMarshaller(REFIID iid) noexcept
{
    for (const Marshaller& marshaller : kMarshallers) {
        if (marshaller.iid == iid)
            return &marshaller;
    }
    return nullptr;
}

} // namespace zrl::rpc
