// The marshallers: IUnknown here, every other interface from interfaces.def.
#include "platform/rpc/generated.h"

namespace zrl::rpc {

namespace {

class UnknownProxy final : public InterfaceProxyOf<IUnknown>
{
public:
    using InterfaceProxyOf::InterfaceProxyOf;
};

using UnknownStub = StubOf<wire::Unknown, IUnknown>;

const std::vector<Marshaller>& Marshallers()
{
    // Built once, on the first call; the vector is not changed afterwards, so pointers to its
    // elements stay valid.
    static const std::vector<Marshaller> marshallers = [] {
        std::vector<Marshaller> out{Entry<IUnknown, UnknownProxy, UnknownStub>()};
        AddGeneratedMarshallers(out);
        return out;
    }();
    return marshallers;
}

} // namespace

const Marshaller* FindMarshaller(REFIID iid) noexcept
{
    // A linear search where the first match wins, so the IUnknown entry, put in before the
    // generated ones, is found first.
    for (const Marshaller& marshaller : Marshallers()) {
        if (marshaller.iid == iid)
            return &marshaller;
    }
    return nullptr;
}

} // namespace zrl::rpc
