/*
 * Builds the "Entering" and "Leaving" texts that TracedEntry puts around a method, and swallows
 * std::bad_alloc so that a failed trace neither escapes these noexcept functions nor changes the
 * method's result.
 */
#include "RuntimeLIB/framework/OPCEntryTrace.h"

#include "RuntimeLIB/framework/OPCTrace.h"

#include <new>
#include <string>

void TraceEntering(IOPCServerComponent* component, const char16_t* name) noexcept
{
    try {
        const std::u16string text = u"Entering " + std::u16string(name);
        component->Trace(text.c_str(), kTraceLevelInfo);
    } catch (const std::bad_alloc&) {
    }
}

void TraceLeaving(IOPCServerComponent* component, const char16_t* name, HRESULT hr) noexcept
{
    try {
        const std::u16string text = u"Leaving " + std::u16string(name);
        component->TraceResult(text.c_str(), TraceLevelOf(hr), hr);
    } catch (const std::bad_alloc&) {
    }
}
