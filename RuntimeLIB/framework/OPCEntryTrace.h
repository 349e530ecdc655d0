// The trace around a client's call of an interface method: "Entering <name>", the method's work,
// then "Leaving <name>" with its result at the level the result calls for. An object that has no
// server component (made outside a running server) just does the work.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"

// A trace that cannot be formatted (out of memory) is left out; the call goes on.
void TraceEntering(IOPCServerComponent* component, const char16_t* name) noexcept;
void TraceLeaving(IOPCServerComponent* component, const char16_t* name, HRESULT hr) noexcept;

template <class Implementation>
HRESULT TracedEntry(IOPCServerComponent* component, const char16_t* name, Implementation&& implementation)
{
    if (component == nullptr)
        return implementation();
    TraceEntering(component, name);
    const HRESULT hr = implementation();
    TraceLeaving(component, name, hr);
    return hr;
}
