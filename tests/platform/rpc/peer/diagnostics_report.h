// What a monitoring tool reads from the server's diagnostics, as one line of text: the same object
// read in its own process and through a proxy in another must give the same line. The lock-guard
// counters are left out: every lock the process takes (its connections' too) moves them.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_diagnostics.h"

#include <cstdio>
#include <string>

namespace zrl::test {

// Builds the line by appending fields of the form name=value and a space to one string, in a fixed
// order. DiagnosticsReport walks a table of getters, then reads the server status, the two names
// and the IDispatch side, and passes each result to AddNumber or AddText. Failures do not stop it:
// a failing call leaves its code in the line, so two readings can also be compared in how they
// fail. Values that differ between two readings by nature, such as the current time, are reduced
// to something stable before they are appended.
inline void AddNumber(std::string& out, const char* name, long long value)
{
    // The longest name passed here has 24 characters. With the equals sign, up to 20 for the
    // number, the space and the terminator that makes 47, so nothing is cut; snprintf would
    // silently shorten a much longer name and lose the separating space.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s=%lld ", name, value);
    out += buffer;
}

// Writes the text as hexadecimal code units, each followed by a comma, so "AB" becomes 41,42, and
// the line stays plain ASCII. Spaces, line breaks and lone surrogates in a name can neither split
// a field nor get lost in a conversion.
inline void AddText(std::string& out, const char* name, BSTR text)
{
    out += name;
    out += '=';
    for (OLECHAR c : zrl::BstrView(text)) {
        // A 16-bit unit needs at most four digits, the comma and the terminator: six of the eight
        // bytes.
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x,", static_cast<unsigned>(c));
        out += buffer;
    }
    out += ' ';
}

// The pointer must not be null, and the caller keeps its reference: nothing here releases it.
// Calls go only through the interface, so the code is the same for an object and for its proxy.
inline std::string DiagnosticsReport(IOPCServerDiagnostics* diagnostics)
{
    using Getter = HRESULT (IOPCServerDiagnostics::*)(LONG*);
    // The order of the entries is the order of the fields. A new counter needs only a row here,
    // but its value must hold still between the two readings that are compared.
    static const struct
    {
        const char* name;
        Getter getter;
    } kGetters[] = {
        {"Bandwidth", &IOPCServerDiagnostics::get_Bandwidth},
        {"DormantItemCount", &IOPCServerDiagnostics::get_DormantItemCount},
        {"ActiveItemCount", &IOPCServerDiagnostics::get_ActiveItemCount},
        {"ExpiredItemCount", &IOPCServerDiagnostics::get_ExpiredItemCount},
        {"GoodItemCount", &IOPCServerDiagnostics::get_GoodItemCount},
        {"BadItemCount", &IOPCServerDiagnostics::get_BadItemCount},
        {"ExpiredPrimaryItemCount", &IOPCServerDiagnostics::get_ExpiredPrimaryItemCount},
        {"ItemCount", &IOPCServerDiagnostics::get_ItemCount},
        {"SecondaryOnlyItemCount", &IOPCServerDiagnostics::get_SecondaryOnlyItemCount},
        {"PrimaryOnlyItemCount", &IOPCServerDiagnostics::get_PrimaryOnlyItemCount},
        {"SecondaryItemCount", &IOPCServerDiagnostics::get_SecondaryItemCount},
        {"PrimaryItemCount", &IOPCServerDiagnostics::get_PrimaryItemCount},
        {"InternalServerLive", &IOPCServerDiagnostics::get_InternalServerLive},
        {"InternalServerTotal", &IOPCServerDiagnostics::get_InternalServerTotal},
        {"GroupLive", &IOPCServerDiagnostics::get_GroupLive},
        {"GroupTotal", &IOPCServerDiagnostics::get_GroupTotal},
        {"RuntimeGroupLive", &IOPCServerDiagnostics::get_RuntimeGroupLive},
        {"RuntimeGroupTotal", &IOPCServerDiagnostics::get_RuntimeGroupTotal},
        {"GroupItemLive", &IOPCServerDiagnostics::get_GroupItemLive},
        {"GroupItemTotal", &IOPCServerDiagnostics::get_GroupItemTotal},
        {"NodeLive", &IOPCServerDiagnostics::get_NodeLive},
        {"NodeTotal", &IOPCServerDiagnostics::get_NodeTotal},
        {"BranchLive", &IOPCServerDiagnostics::get_BranchLive},
        {"BranchTotal", &IOPCServerDiagnostics::get_BranchTotal},
        {"DataTagLive", &IOPCServerDiagnostics::get_DataTagLive},
        {"DataTagTotal", &IOPCServerDiagnostics::get_DataTagTotal},
        {"Reserved1", &IOPCServerDiagnostics::get_Reserved1},
        {"Reserved2", &IOPCServerDiagnostics::get_Reserved2},
        {"PropertyDefLive", &IOPCServerDiagnostics::get_PropertyDefLive},
        {"PropertyDefTotal", &IOPCServerDiagnostics::get_PropertyDefTotal},
        {"RuntimeLive", &IOPCServerDiagnostics::get_RuntimeLive},
        {"RuntimeTotal", &IOPCServerDiagnostics::get_RuntimeTotal},
        {"ItemNodeLive", &IOPCServerDiagnostics::get_ItemNodeLive},
        {"ItemNodeTotal", &IOPCServerDiagnostics::get_ItemNodeTotal},
        {"ReadOperationLive", &IOPCServerDiagnostics::get_ReadOperationLive},
        {"ReadOperationTotal", &IOPCServerDiagnostics::get_ReadOperationTotal},
        {"WriteOperationLive", &IOPCServerDiagnostics::get_WriteOperationLive},
        {"WriteOperationTotal", &IOPCServerDiagnostics::get_WriteOperationTotal},
        {"PeriodicTaskLive", &IOPCServerDiagnostics::get_PeriodicTaskLive},
        {"PeriodicTaskTotal", &IOPCServerDiagnostics::get_PeriodicTaskTotal},
        {"AsyncRequestLive", &IOPCServerDiagnostics::get_AsyncRequestLive},
        {"AsyncRequestTotal", &IOPCServerDiagnostics::get_AsyncRequestTotal},
        {"LeafHandleLive", &IOPCServerDiagnostics::get_LeafHandleLive},
        {"LeafHandleTotal", &IOPCServerDiagnostics::get_LeafHandleTotal},
        {"BranchHandleLive", &IOPCServerDiagnostics::get_BranchHandleLive},
        {"BranchHandleTotal", &IOPCServerDiagnostics::get_BranchHandleTotal},
        {"NodeRef2Live", &IOPCServerDiagnostics::get_NodeRef2Live},
        {"NodeRef2Total", &IOPCServerDiagnostics::get_NodeRef2Total},
        {"NodeRefLive", &IOPCServerDiagnostics::get_NodeRefLive},
        {"NodeRefTotal", &IOPCServerDiagnostics::get_NodeRefTotal},
        {"ScheduledTaskLive", &IOPCServerDiagnostics::get_ScheduledTaskLive},
        {"ScheduledTaskTotal", &IOPCServerDiagnostics::get_ScheduledTaskTotal},
        {"ItemNodeHookCount1", &IOPCServerDiagnostics::get_ItemNodeHookCount1},
        {"ItemNodeHookCount2", &IOPCServerDiagnostics::get_ItemNodeHookCount2},
        {"SubscriptionUpdateMethod", &IOPCServerDiagnostics::get_SubscriptionUpdateMethod},
        {"ComponentNumThreads", &IOPCServerDiagnostics::get_ComponentNumThreads},
        {"DAComponentNumThreads", &IOPCServerDiagnostics::get_DAComponentNumThreads},
        {"WaitingTasks1", &IOPCServerDiagnostics::get_WaitingTasks1},
        {"WaitingTasks2", &IOPCServerDiagnostics::get_WaitingTasks2},
        {"WaitingTasks3", &IOPCServerDiagnostics::get_WaitingTasks3},
        {"ActiveTasks1", &IOPCServerDiagnostics::get_ActiveTasks1},
        {"ActiveTasks2", &IOPCServerDiagnostics::get_ActiveTasks2},
        {"ActiveTasks3", &IOPCServerDiagnostics::get_ActiveTasks3},
        {"CompletedRuns1", &IOPCServerDiagnostics::get_CompletedRuns1},
        {"CompletedRuns2", &IOPCServerDiagnostics::get_CompletedRuns2},
        {"CompletedRuns3", &IOPCServerDiagnostics::get_CompletedRuns3},
        {"ItemReads", &IOPCServerDiagnostics::get_ItemReads},
        {"ItemWrites", &IOPCServerDiagnostics::get_ItemWrites},
        {"ValueUpdates", &IOPCServerDiagnostics::get_ValueUpdates},
    };
    std::string out;
    for (const auto& entry : kGetters) {
        // A value to recognise: a getter that reports success without storing anything shows up as
        // -7 instead of a believable 0.
        LONG value = -7;
        const HRESULT hr = (diagnostics->*entry.getter)(&value);
        // A failure puts its code in the value's place, as a signed number: E_NOTIMPL (0x80004001)
        // reads -2147467263.
        AddNumber(out, entry.name, SUCCEEDED(hr) ? value : hr);
    }
    OPCSERVERSTATE state{};
    DATE now = 0, start = 0;
    LONG bandwidth = 0, major = 0, minor = 0, build = 0;
    // Starts as null so that the SysFreeString below, which runs after a failure too, has nothing
    // to free if the call stored no string.
    BSTR vendor = nullptr;
    const HRESULT status =
        diagnostics->GetServerStatus(&state, &now, &start, &bandwidth, &major, &minor, &build, &vendor);
    AddNumber(out, "GetServerStatus", status);
    if (SUCCEEDED(status)) { // a failure's outputs stay at home
        AddNumber(out, "state", state);
        // Only the comparison goes into the line, as 1 or 0.
        AddNumber(out, "later", now >= start); // the current time moves on
        // A DATE counts days, so this gives whole milliseconds with the rest cut off: 45000.25
        // becomes 3888021600000. An integer avoids depending on how a double is printed.
        AddNumber(out, "start", static_cast<long long>(start * 86400000.0));
        AddNumber(out, "bandwidth", bandwidth);
        // Packs three parts into one number: 3, 2 and 15 give 3002015. They stay distinguishable
        // while minor and build are below 1000.
        AddNumber(out, "version", major * 1000000LL + minor * 1000 + build);
        AddText(out, "vendor", vendor);
    }
    SysFreeString(vendor);
    BSTR name = nullptr;
    AddNumber(out, "get_MakerName", diagnostics->get_MakerName(&name));
    AddText(out, "maker", name);
    SysFreeString(name);
    // Needed before the variable is used again: if the next call failed without storing anything,
    // the old pointer would be read after its release and freed twice.
    name = nullptr;
    AddNumber(out, "get_ServerName", diagnostics->get_ServerName(&name));
    AddText(out, "server", name);
    SysFreeString(name);

    // Its IDispatch side answers across processes as it does at home.
    zrl::ComPtr<IDispatch> dispatch;
    AddNumber(out, "IDispatch", diagnostics->QueryInterface(IDispatch::kIID, dispatch.ReleaseAndGetVoidAddress()));
    if (dispatch) {
        // Like the -7 above, 99 and the 12345 below reveal an output that was never written.
        UINT count = 99;
        AddNumber(out, "GetTypeInfoCount", dispatch->GetTypeInfoCount(&count));
        AddNumber(out, "count", count);
        // A writable array, because LPOLESTR points to non-const characters and a literal could
        // not be passed.
        OLECHAR bandwidthName[] = u"Bandwidth";
        LPOLESTR names[] = {bandwidthName};
        DISPID id = 12345;
        const HRESULT named = dispatch->GetIDsOfNames(GUID{}, names, 1, 0x409, &id);
        AddNumber(out, "GetIDsOfNames", named);
        if (SUCCEEDED(named) || named == DISP_E_UNKNOWNNAME) // what else it leaves is not looked at
            AddNumber(out, "id", id);
        VARIANT result;
        VariantInit(&result);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // Invokes member 1 directly, whatever id the lookup gave, so this field does not depend on
        // the lookup's success.
        AddNumber(out, "Invoke",
                  dispatch->Invoke(1, GUID{}, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
        // Only the type of the result is reported. VariantInit set it to VT_EMPTY, so an Invoke
        // that stores nothing gives 0.
        AddNumber(out, "vt", result.vt);
        // Frees whatever the result holds, such as a string or an interface reference.
        VariantClear(&result);
    }
    return out;
}

} // namespace zrl::test
