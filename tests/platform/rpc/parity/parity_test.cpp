// The server's objects answer the same whether the client is in the server's process or in
// another: each call below runs on objects made in this process from the program's own object map
// and on the same objects of the real server program, with null, empty and end-of-list arguments,
// and both answers (HRESULT and every output) must be equal.
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "platform/com/alloc.h"
#include "platform/com/clipboard.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_taskmem.h"
#include "server/ZRLApplication.h"
#include "tests/platform/rpc/cross_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace zrl::test {
namespace {

// What a caller's outputs hold before the call: a value no server writes.
template <class T>
T Junk()
{
    // Pointer junk is a non-null address, so an untouched pointer can be told from one the server
    // set to null. Numbers get the bit pattern cast to their own type: a WORD keeps 0xDDDD, a LONG
    // turns negative, a FLOAT takes the nearest float. The exact value doesn't matter, because
    // Answer compares against the same Junk<T>() and so sees the same conversion.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(uintptr_t{0xDDDDDDD0});
    else
        return static_cast<T>(0xDDDDDDDDu);
}

// Eight fixed digits, so a success code and a failure code line up in the text: S_FALSE is noted
// as "00000001", E_POINTER as "80004003".
std::string Hex(uint32_t value)
{
    // Eight digits and the terminating zero need nine characters, so snprintf never cuts the text
    // short here.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A call's answer as text: its HRESULT, then each output ("junk" where it was left as it was).
// Outputs are freed as they are noted.
class Answer
{
public:
    // An HRESULT is signed, and the cast to uint32_t keeps the bits of a failure code as they are.
    // The text always starts with these eight digits, and the outputs follow in the order the case
    // notes them.
    explicit Answer(HRESULT hr) : text_(Hex(static_cast<uint32_t>(hr))) {}

    // For outputs that must have the same value on both sides. Pointers don't match the
    // constraint; they go through Text, Object, Block or Errors, which also free them.
    template <class T>
    requires std::is_arithmetic_v<T> || std::is_enum_v<T> Answer& Value(const char* name, T value)
    {
        // Everything is printed as a 64-bit integer: a DWORD rate of 500 gives "rate=500", and a
        // float loses its fraction, so 2.5 is noted as 2.
        return Note(name, value == Junk<T>() ? "junk" : std::to_string(static_cast<int64_t>(value)));
    }
    // Set or not, for what differs between two servers (handles, times).
    template <class T>
    Answer& Set(const char* name, T value)
    {
        // Zero counts as "set" too; only the junk value means that the server left the output
        // alone.
        return Note(name, value == Junk<T>() ? "junk" : "set");
    }
    // Takes the pointer by reference because it frees the string and leaves null behind. To reuse
    // the variable for another call, a case must put Junk back first.
    Answer& Text(const char* name, LPWSTR& text)
    {
        // The junk test has to come before the loop and the free below, since both would use an
        // address that points to nothing.
        if (text == Junk<LPWSTR>())
            return Note(name, "junk");
        // The opening quote keeps an empty string apart from a null one: the first is noted as a
        // lone quote, the second as "null".
        std::string narrow = text == nullptr ? "null" : "'";
        // Each character is cut down to one char, which is enough for the plain ASCII names these
        // cases deal with.
        for (const OLECHAR* c = text; c != nullptr && *c != 0; ++c)
            narrow.push_back(static_cast<char>(*c));
        CoTaskMemFree(text);
        text = nullptr;
        return Note(name, narrow);
    }
    // Only whether an object came back is noted, as its address can't match between processes. The
    // reference the server handed out is released here, so a case that still needs the object must
    // not pass it through this method.
    template <class I>
    Answer& Object(const char* name, I*& object)
    {
        // Comes first so that Release is never called through the junk address.
        if (object == Junk<I*>())
            return Note(name, "junk");
        const char* what = object == nullptr ? "null" : "object";
        if (object != nullptr)
            object->Release();
        object = nullptr;
        return Note(name, what);
    }
    // A callee-allocated block of `count` elements: null, or a block (empty ones too).
    template <class T>
    Answer& Block(const char* name, T*& block, size_t count)
    {
        // As in Text, junk is sorted out before the pointer is handed on to be freed.
        if (block == Junk<T*>())
            return Note(name, "junk");
        if (block == nullptr)
            return Note(name, "null");
        // The temporary array takes over the block and is gone at the end of this statement, so
        // the block can't be read afterwards. The count tells it how many elements it holds; cases
        // pass 0 where the server had nowhere to report a length.
        TaskMemArray<T>().adopt(block, count);
        block = nullptr;
        return Note(name, "block");
    }
    // Unlike Block, this also notes what is in the array, since the error of each item is part of
    // the answer. One item that succeeded gives "errors=block 00000000".
    Answer& Errors(const char* name, HRESULT*& errors, size_t count)
    {
        // The values are collected before Block is called, because Block frees the array and sets
        // the pointer to null.
        std::string values;
        // Null and junk pointers skip the loop, so only an array the server really returned is
        // read. The count must then be the number of items asked for.
        for (size_t i = 0; errors != nullptr && errors != Junk<HRESULT*>() && i < count; ++i)
            values += " " + Hex(static_cast<uint32_t>(errors[i]));
        Block(name, errors, count);
        // Appended after Block has written the name, so the codes stand behind "errors=block".
        text_ += values;
        return *this;
    }

    std::string str() const { return text_; }

private:
    // Every output goes through here, so all have the form " name=value". Returning the object
    // lets a case chain its outputs in one expression.
    Answer& Note(const char* name, const std::string& value)
    {
        text_ += std::string(" ") + name + "=" + value;
        return *this;
    }

    std::string text_;
};

// A null object or a refused interface both give an empty pointer, and the HRESULT is dropped. A
// case that uses the result straight away therefore relies on the object having the interface I.
template <class I>
ComPtr<I> As(IUnknown* object)
{
    ComPtr<I> result;
    if (object != nullptr)
        object->QueryInterface(I::kIID, result.ReleaseAndGetVoidAddress());
    return result;
}

// Gives DAdvise a real sink, so that the null or missing argument under test is the only unusual
// thing about the call. Notifications that do arrive are ignored and can't change an answer.
class QuietSink : public ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(QuietSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    void OnDataChange(FORMATETC*, STGMEDIUM*) noexcept override {}
    void OnViewChange(DWORD, LONG) noexcept override {}
    void OnRename(IMoniker*) noexcept override {}
    void OnSave() noexcept override {}
    void OnClose() noexcept override {}
};

// One client's objects: the DA server with a group holding "Device.Manual" and "Device.Ramp",
// and the AE server with a subscription.
struct Side
{
    // Members are destroyed in reverse order, so the subscription goes before the event server and
    // the group before the DA server that made it.
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> group;
    // Server handles, filled in by Prepare: items[0] is "Device.Manual", items[1] is
    // "Device.Ramp". Each server hands out its own, so they are kept for each side and never
    // written into an answer.
    OPCHANDLE items[2]{};
    ComPtr<IOPCEventServer> events;
    ComPtr<IOPCEventSubscriptionMgt> subscription;
};

// The COM signatures take non-const strings even for inputs. The result points at a literal, so it
// may only be passed where the callee just reads it; it must never reach Text, which would free
// it.
LPWSTR Wide(const char16_t* text)
{
    return const_cast<LPWSTR>(text);
}

// The first event category with an attribute, and that attribute (0, 0 when there is none).
std::pair<DWORD, DWORD> CategoryWithAttribute(IOPCEventServer* events)
{
    // The outputs start as null and zero here, not as junk, because they are handed over for
    // freeing below whatever the calls returned.
    DWORD count = 0;
    DWORD* categories = nullptr;
    LPWSTR* descriptions = nullptr;
    std::pair<DWORD, DWORD> found{0, 0};
    if (FAILED(events->QueryEventCategories(OPC_ALL_EVENTS, &count, &categories, &descriptions)))
        return found;
    // Stops at the first category that has an attribute: with categories 1 and 2 where only 2 has
    // any, the first round leaves found at zero and the second sets it.
    for (DWORD i = 0; i < count && found.first == 0; ++i) {
        DWORD attributes = 0;
        DWORD* ids = nullptr;
        LPWSTR* names = nullptr;
        VARTYPE* types = nullptr;
        // The ids are read only when there is at least one; a category without attributes leaves
        // found as it was and the loop goes on.
        if (SUCCEEDED(events->QueryEventAttributes(categories[i], &attributes, &ids, &names, &types)) && attributes > 0)
            found = {categories[i], ids[0]};
        // Freed in every round, also when the query failed, since all three pointers are declared
        // afresh and null inside the loop.
        TaskMemArray<DWORD>().adopt(ids, attributes);
        TaskMemArray<LPWSTR>().adopt(names, attributes);
        TaskMemArray<VARTYPE>().adopt(types, attributes);
    }
    TaskMemArray<DWORD>().adopt(categories, count);
    TaskMemArray<LPWSTR>().adopt(descriptions, count);
    return found;
}

// One comparison. The same function runs on each side in turn, so it must take every object from
// the Side it is given and must not note values that differ from server to server.
struct Case
{
    // Printed when the two answers differ, so it has to tell which call and which missing argument
    // is meant.
    const char* call;
    std::function<std::string(Side&)> run;
};

// The cases run in this order on one Side, and what one changes stays for the next: added groups,
// a new update rate, a written value. Both sides go through the same list, so their state moves in
// step. A case put in the middle can change the answers of those after it, but does so on both
// sides.
std::vector<Case> DataAccessCases()
{
    // Static, so the lambdas below can use it without capturing it.
    static const CLIPFORMAT stream = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(OPCSTMFORMATDATATIME));
    return {
        // ---- server
        {"IOPCServer::AddGroup, no handle and no revised rate",
         [](Side& s) {
             // The group is asked for while both number outputs are null, the reverse of the next
             // case, where the numbers are asked for and the group is not.
             IUnknown* group = Junk<IUnknown*>();
             const HRESULT hr = s.server->AddGroup(u"null outs", TRUE, 500, 7, nullptr, nullptr, 0x409, nullptr,
                                                   nullptr, IID_IOPCItemMgt, &group);
             return Answer(hr).Object("group", group).str();
         }},
        {"IOPCServer::AddGroup, no group",
         [](Side& s) {
             // Whether a failing call leaves these two alone or clears them is part of the
             // comparison: "junk" on one side and 0 on the other is a mismatch.
             OPCHANDLE handle = Junk<OPCHANDLE>();
             DWORD rate = Junk<DWORD>();
             const HRESULT hr = s.server->AddGroup(u"no group", TRUE, 500, 7, nullptr, nullptr, 0x409, &handle, &rate,
                                                   IID_IOPCItemMgt, nullptr);
             return Answer(hr).Value("handle", handle).Value("rate", rate).str();
         }},
        {"IOPCServer::GetErrorString, no text",
         [](Side& s) { return Answer(s.server->GetErrorString(E_FAIL, 0x409, nullptr)).str(); }},
        {"IOPCServer::GetGroupByName, no group",
         [](Side& s) { return Answer(s.server->GetGroupByName(u"parity", IID_IOPCItemMgt, nullptr)).str(); }},
        {"IOPCServer::GetStatus, no status", [](Side& s) { return Answer(s.server->GetStatus(nullptr)).str(); }},
        {"IOPCServer::CreateGroupEnumerator, no enumerator",
         [](Side& s) {
             return Answer(s.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, nullptr)).str();
         }},
        {"IEnumUnknown::Next of none",
         [](Side& s) {
             ComPtr<IEnumUnknown> groups;
             // The output is declared as IUnknown**, but what is stored there is the interface
             // named by the IID. The cast lets it land directly in a typed ComPtr.
             s.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown,
                                             reinterpret_cast<IUnknown**>(groups.ReleaseAndGetVoidAddress()));
             // The array has room for one element though none is asked for, so a write to it shows
             // up as something other than "junk".
             IUnknown* got[1] = {Junk<IUnknown*>()};
             ULONG fetched = Junk<ULONG>();
             const HRESULT hr = groups->Next(0, got, &fetched);
             return Answer(hr).Value("fetched", fetched).Object("element", got[0]).str();
         }},
        {"IOPCCommon, null outputs",
         [](Side& s) {
             const auto common = As<IOPCCommon>(s.server.Get());
             DWORD count = Junk<DWORD>();
             LCID* locales = Junk<LCID*>();
             std::string out = Answer(common->GetLocaleID(nullptr)).str();
             out += " | " + Answer(common->QueryAvailableLocaleIDs(&count, nullptr)).Value("count", count).str();
             // Without a count there is no way to learn how long the list is, so it is noted with
             // length 0; only null, junk or block is compared.
             const HRESULT hr = common->QueryAvailableLocaleIDs(nullptr, &locales);
             return out + " | " + Answer(hr).Block("locales", locales, 0).str() + " | " +
                    Answer(common->GetErrorString(E_FAIL, nullptr)).str();
         }},
        // ---- group state
        {"IOPCGroupStateMgt::GetState, every output null",
         [](Side& s) {
             const auto state = As<IOPCGroupStateMgt>(s.group.Get());
             return Answer(state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                 .str();
         }},
        {"IOPCGroupStateMgt::GetState, no name",
         [](Side& s) {
             const auto state = As<IOPCGroupStateMgt>(s.group.Get());
             DWORD rate = Junk<DWORD>(), lcid = Junk<DWORD>();
             BOOL active = Junk<BOOL>();
             LONG bias = Junk<LONG>();
             FLOAT deadband = Junk<FLOAT>();
             OPCHANDLE client = Junk<OPCHANDLE>(), server = Junk<OPCHANDLE>();
             // Only the name is null here. It is the one output of this call that the server
             // allocates, so all the plain numbers can still be checked by value.
             const HRESULT hr = state->GetState(&rate, &active, nullptr, &bias, &deadband, &lcid, &client, &server);
             // The client handle is compared by value because Prepare gives the group the same one
             // on both sides. The server handle is chosen by each server, so it is only noted as
             // set or not.
             return Answer(hr)
                 .Value("rate", rate)
                 .Value("active", active)
                 .Value("bias", bias)
                 .Value("deadband", deadband)
                 .Value("lcid", lcid)
                 .Value("client", client)
                 .Set("server", server)
                 .str();
         }},
        {"IOPCGroupStateMgt::SetState, no revised rate",
         [](Side& s) {
             const auto state = As<IOPCGroupStateMgt>(s.group.Get());
             // Differs from the 500 the group was made with, so the call asks for a real change.
             // If it is accepted, the group keeps the new rate for the cases that follow.
             DWORD rate = 1000;
             return Answer(state->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)).str();
         }},
        {"IOPCGroupStateMgt::CloneGroup, no clone",
         [](Side& s) {
             const auto state = As<IOPCGroupStateMgt>(s.group.Get());
             return Answer(state->CloneGroup(u"clone", IID_IOPCItemMgt, nullptr)).str();
         }},
        {"IOPCGroupStateMgt of a removed group, null outputs",
         [](Side& s) {
             // Starts at zero, not junk, as the handle is an input to RemoveGroup a few lines on.
             OPCHANDLE handle = 0;
             DWORD rate = 0;
             ComPtr<IOPCGroupStateMgt> state;
             s.server->AddGroup(u"removed", TRUE, 500, 8, nullptr, nullptr, 0x409, &handle, &rate,
                                IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(state.ReleaseAndGetVoidAddress()));
             // The force flag is TRUE because the state pointer still holds a reference to the
             // group. That reference is then used to call a group the server no longer lists.
             s.server->RemoveGroup(handle, TRUE);
             DWORD updateRate = Junk<DWORD>();
             // One output is real and the rest are null, so the answer shows both the HRESULT for
             // a removed group and whether the rate was touched.
             return Answer(state->GetState(&updateRate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                 .Value("rate", updateRate)
                 .str();
         }},
        // ---- item management
        {"IOPCItemMgt::AddItems and ValidateItems, a null output or input, or none",
         [](Side& s) {
             OPCITEMDEF definition{};
             definition.szAccessPath = Wide(u"");
             definition.szItemID = Wide(u"Device.Manual");
             definition.bActive = TRUE;
             definition.hClient = 9;
             OPCITEMRESULT* results = Junk<OPCITEMRESULT*>();
             HRESULT* errors = Junk<HRESULT*>();
             std::string out =
                 Answer(s.group->AddItems(1, &definition, nullptr, &errors)).Errors("errors", errors, 1).str();
             // Errors sets the pointer to null once it has freed the array. Without putting junk
             // back, an output the next call left alone would be noted as "null".
             errors = Junk<HRESULT*>();
             out += " | " +
                    Answer(s.group->AddItems(1, &definition, &results, nullptr)).Block("results", results, 1).str();
             results = Junk<OPCITEMRESULT*>();
             // A count of one with no definitions. The errors pointer is still junk from above,
             // because the call before took null in its place.
             const HRESULT none = s.group->AddItems(1, nullptr, &results, &errors);
             out += " | " + Answer(none).Block("results", results, 1).Errors("errors", errors, 1).str();
             results = Junk<OPCITEMRESULT*>();
             errors = Junk<HRESULT*>();
             // The reverse of the call before: valid arrays but a count of zero. The answer shows
             // whether the outputs are left alone, set to null or given empty blocks.
             const HRESULT zero = s.group->AddItems(0, &definition, &results, &errors);
             out += " | " + Answer(zero).Block("results", results, 0).Errors("errors", errors, 0).str();
             results = Junk<OPCITEMRESULT*>();
             errors = Junk<HRESULT*>();
             const HRESULT validated = s.group->ValidateItems(1, &definition, FALSE, nullptr, &errors);
             return out + " | " + Answer(validated).Block("results", results, 1).Errors("errors", errors, 1).str();
         }},
        {"IOPCItemMgt, handles with a null array or output",
         [](Side& s) {
             HRESULT* errors = Junk<HRESULT*>();
             std::string out = Answer(s.group->RemoveItems(1, nullptr, &errors)).Errors("errors", errors, 1).str();
             // A made-up handle, not one from AddItems. Together with the null array above, it
             // means neither RemoveItems call names one of the Side's own items, which later cases
             // still need.
             OPCHANDLE unknown = 0x7777;
             out += " | " + Answer(s.group->RemoveItems(1, &unknown, nullptr)).str();
             out += " | " + Answer(s.group->SetActiveState(1, &s.items[0], TRUE, nullptr)).str();
             errors = Junk<HRESULT*>();
             // The item handle is good and only the array of new client handles is missing, so the
             // answer is about the null input and not about an unknown item.
             const HRESULT handles = s.group->SetClientHandles(1, &s.items[0], nullptr, &errors);
             out += " | " + Answer(handles).Errors("errors", errors, 1).str();
             errors = Junk<HRESULT*>();
             const HRESULT types = s.group->SetDatatypes(1, &s.items[0], nullptr, &errors);
             return out + " | " + Answer(types).Errors("errors", errors, 1).str() + " | " +
                    Answer(s.group->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr)).str();
         }},
        {"IEnumOPCItemAttributes::Next to the end and past it",
         [](Side& s) {
             ComPtr<IEnumOPCItemAttributes> items;
             s.group->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                       reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress()));
             std::string out;
             // Asking for 100 is far more than the few items the group can hold, so the first
             // round runs to the end of the list and the second starts there with nothing left.
             for (int round = 0; round < 2; ++round) {
                 // Declared inside the loop so that each round starts from junk; otherwise the
                 // second round would show what was left of the first.
                 OPCITEMATTRIBUTES* block = Junk<OPCITEMATTRIBUTES*>();
                 ULONG fetched = Junk<ULONG>();
                 const HRESULT hr = items->Next(100, &block, &fetched);
                 // If the server left the count alone, it still holds the junk value, which must
                 // not be taken as a length, so 0 stands in for it.
                 out += Answer(hr)
                            .Value("fetched", fetched)
                            .Block("items", block, fetched == Junk<ULONG>() ? 0 : fetched)
                            .str() +
                        " | ";
             }
             return out;
         }},
        // ---- synchronous and asynchronous I/O
        {"IOPCSyncIO, a null array or output, or none",
         [](Side& s) {
             // IOPCSyncIO2 extends IOPCSyncIO, so this one pointer serves the plain Read and Write
             // as well as ReadMaxAge and WriteVQT below.
             const auto sync = As<IOPCSyncIO2>(s.group.Get());
             OPCITEMSTATE* states = Junk<OPCITEMSTATE*>();
             HRESULT* errors = Junk<HRESULT*>();
             std::string out =
                 Answer(sync->Read(OPC_DS_CACHE, 1, s.items, nullptr, &errors)).Errors("errors", errors, 1).str();
             errors = Junk<HRESULT*>();
             out += " | " +
                    Answer(sync->Read(OPC_DS_CACHE, 1, s.items, &states, nullptr)).Block("states", states, 1).str();
             states = Junk<OPCITEMSTATE*>();
             // Zero items with a valid handle array and both outputs. The errors pointer still
             // holds the junk set before the last call, which was given null instead.
             const HRESULT none = sync->Read(OPC_DS_CACHE, 0, s.items, &states, &errors);
             out += " | " + Answer(none).Block("states", states, 0).Errors("errors", errors, 0).str();
             errors = Junk<HRESULT*>();
             out += " | " + Answer(sync->Write(1, s.items, nullptr, &errors)).Errors("errors", errors, 1).str();
             // A VT_I4 value owns no memory, so it can be copied into the OPCITEMVQT below by
             // plain assignment and needs no VariantClear.
             VARIANT value;
             VariantInit(&value);
             value.vt = VT_I4;
             value.lVal = 42;
             out += " | " + Answer(sync->Write(1, s.items, &value, nullptr)).str();
             DWORD age = 0;
             errors = Junk<HRESULT*>();
             // The values, qualities and times are all null and only the errors are asked for.
             const HRESULT aged = sync->ReadMaxAge(1, s.items, &age, nullptr, nullptr, nullptr, &errors);
             out += " | " + Answer(aged).Errors("errors", errors, 1).str();
             // Zeroed, so the quality and the time stamp are marked as not specified and only the
             // value is offered for writing.
             OPCITEMVQT vqt{};
             vqt.vDataValue = value;
             return out + " | " + Answer(sync->WriteVQT(1, s.items, &vqt, nullptr)).str();
         }},
        {"IOPCAsyncIO2/3, null outputs",
         [](Side& s) {
             // IOPCAsyncIO3 extends IOPCAsyncIO2, so both sets of calls go through one pointer.
             // Nothing in these cases connects a data callback to the group, so the HRESULT also
             // shows which a server checks first, the missing connection or the null output.
             const auto async = As<IOPCAsyncIO3>(s.group.Get());
             HRESULT* errors = Junk<HRESULT*>();
             std::string out = Answer(async->Read(1, s.items, 5, nullptr, &errors)).Errors("errors", errors, 1).str();
             DWORD cancel = Junk<DWORD>();
             out += " | " + Answer(async->Read(1, s.items, 5, &cancel, nullptr)).Value("cancel", cancel).str();
             out += " | " + Answer(async->Refresh2(OPC_DS_CACHE, 5, nullptr)).str();
             out += " | " + Answer(async->GetEnable(nullptr)).str();
             DWORD age = 0;
             return out + " | " + Answer(async->ReadMaxAge(1, s.items, &age, 5, nullptr, nullptr)).str();
         }},
        // ---- browsing and properties
        {"IOPCBrowseServerAddressSpace, null outputs",
         [](Side& s) {
             const auto browse = As<IOPCBrowseServerAddressSpace>(s.server.Get());
             return Answer(browse->QueryOrganization(nullptr)).str() + " | " +
                    Answer(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, nullptr)).str() + " | " +
                    Answer(browse->GetItemID(Wide(u"Device"), nullptr)).str() + " | " +
                    Answer(browse->BrowseAccessPaths(u"Device.Manual", nullptr)).str();
         }},
        {"IEnumString::Next of none, and into no array",
         [](Side& s) {
             const auto browse = As<IOPCBrowseServerAddressSpace>(s.server.Get());
             ComPtr<IEnumString> names;
             // This output is already typed as IEnumString**, so no cast is needed as it is with
             // the IID-based creators.
             browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.GetAddressOf());
             LPWSTR got[1] = {Junk<LPWSTR>()};
             ULONG fetched = Junk<ULONG>();
             std::string out =
                 Answer(names->Next(0, got, &fetched)).Value("fetched", fetched).Text("element", got[0]).str();
             fetched = Junk<ULONG>();
             // One name is asked for with nowhere to put it, while the count can still be written.
             return out + " | " + Answer(names->Next(1, nullptr, &fetched)).Value("fetched", fetched).str();
         }},
        {"IOPCItemProperties, null outputs",
         [](Side& s) {
             const auto properties = As<IOPCItemProperties>(s.server.Get());
             DWORD count = Junk<DWORD>();
             DWORD* ids = Junk<DWORD*>();
             LPWSTR* descriptions = Junk<LPWSTR*>();
             VARTYPE* types = Junk<VARTYPE*>();
             const HRESULT noIds =
                 properties->QueryAvailableProperties(Wide(u"Device.Manual"), &count, nullptr, &descriptions, &types);
             // The count was given to the server and is the length of both arrays, unless it was
             // left as junk; then 0 is used so that no array is taken to have billions of
             // elements.
             const size_t n = count == Junk<DWORD>() ? 0 : count;
             std::string out = Answer(noIds)
                                   .Value("count", count)
                                   .Block("descriptions", descriptions, n)
                                   .Block("types", types, n)
                                   .str();
             descriptions = Junk<LPWSTR*>();
             types = Junk<VARTYPE*>();
             // Now the count is missing and the ids are asked for, so none of the three lists has
             // a known length and all are noted with 0.
             const HRESULT noCount =
                 properties->QueryAvailableProperties(Wide(u"Device.Manual"), nullptr, &ids, &descriptions, &types);
             out += " | " + Answer(noCount)
                                .Block("ids", ids, 0)
                                .Block("descriptions", descriptions, 0)
                                .Block("types", types, 0)
                                .str();
             DWORD property = 2;
             HRESULT* errors = Junk<HRESULT*>();
             const HRESULT values =
                 properties->GetItemProperties(Wide(u"Device.Manual"), 1, &property, nullptr, &errors);
             out += " | " + Answer(values).Errors("errors", errors, 1).str();
             LPWSTR* itemIds = Junk<LPWSTR*>();
             const HRESULT lookups = properties->LookupItemIDs(Wide(u"Device.Manual"), 1, &property, &itemIds, nullptr);
             return out + " | " + Answer(lookups).Block("ids", itemIds, 1).str();
         }},
        {"IOPCBrowse, null outputs and no continuation point",
         [](Side& s) {
             const auto browse = As<IOPCBrowse>(s.server.Get());
             LPWSTR ids[] = {Wide(u"Device.Manual")};
             std::string out = Answer(browse->GetProperties(1, ids, FALSE, 0, nullptr, nullptr)).str();
             // In this call the address of the continuation point is null. The later call passes
             // the address of a null point, which means a browse from the start, and leaves out
             // the "more" flag instead.
             BOOL more = Junk<BOOL>();
             DWORD count = Junk<DWORD>();
             OPCBROWSEELEMENT* elements = Junk<OPCBROWSEELEMENT*>();
             const HRESULT noPoint = browse->Browse(Wide(u""), nullptr, 0, OPC_BROWSE_FILTER_ALL, Wide(u""), Wide(u""),
                                                    FALSE, FALSE, 0, nullptr, &more, &count, &elements);
             out +=
                 " | " + Answer(noPoint).Value("more", more).Value("count", count).Block("elements", elements, 0).str();
             // Null and not junk, because the continuation point is an input as well as an output
             // and the server reads it. If none comes back, Text notes "null".
             LPWSTR point = nullptr;
             count = Junk<DWORD>();
             elements = Junk<OPCBROWSEELEMENT*>();
             const HRESULT noMore = browse->Browse(Wide(u""), &point, 0, OPC_BROWSE_FILTER_ALL, Wide(u""), Wide(u""),
                                                   FALSE, FALSE, 0, nullptr, nullptr, &count, &elements);
             const size_t n = count == Junk<DWORD>() ? 0 : count;
             return out + " | " +
                    Answer(noMore).Text("point", point).Value("count", count).Block("elements", elements, n).str();
         }},
        {"IOPCItemIO, null outputs",
         [](Side& s) {
             // This interface belongs to the server, not to a group, and names items by their id,
             // so it needs no handles from Prepare.
             const auto io = As<IOPCItemIO>(s.server.Get());
             LPCWSTR ids[] = {u"Device.Manual"};
             DWORD age = 0;
             WORD* qualities = Junk<WORD*>();
             FILETIME* times = Junk<FILETIME*>();
             HRESULT* errors = Junk<HRESULT*>();
             // The values are the missing output; the other three are real, so the answer shows
             // what becomes of them when one of the four can't be returned.
             const HRESULT read = io->Read(1, ids, &age, nullptr, &qualities, &times, &errors);
             std::string out = Answer(read)
                                   .Block("qualities", qualities, 1)
                                   .Block("times", times, 1)
                                   .Errors("errors", errors, 1)
                                   .str();
             OPCITEMVQT vqt{};
             vqt.vDataValue.vt = VT_I4;
             vqt.vDataValue.lVal = 42;
             return out + " | " + Answer(io->WriteVQT(1, ids, &vqt, nullptr)).str();
         }},
        // ---- Data Access 1.0
        {"IDataObject and IOPCAsyncIO, null outputs",
         [](Side& s) {
             const auto data = As<IDataObject>(s.group.Get());
             FORMATETC format{stream, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
             // A real sink, so the DAdvise below differs from a good call only in having nowhere
             // to put the connection.
             ComPtr<ComObject<QuietSink>> sink;
             CreateObject(sink);
             std::string out = Answer(data->GetData(&format, nullptr)).str();
             out += " | " + Answer(data->DAdvise(&format, 0, sink.Get(), nullptr)).str();
             out += " | " + Answer(data->EnumDAdvise(nullptr)).str();
             out += " | " + Answer(data->EnumFormatEtc(DATADIR_GET, nullptr)).str();
             const auto async = As<IOPCAsyncIO>(s.group.Get());
             HRESULT* errors = Junk<HRESULT*>();
             const HRESULT read = async->Read(1, OPC_DS_CACHE, 1, s.items, nullptr, &errors);
             return out + " | " + Answer(read).Errors("errors", errors, 1).str();
         }},
        {"IEnumSTATDATA::Next of two without a count",
         [](Side& s) {
             const auto data = As<IDataObject>(s.group.Get());
             FORMATETC format{stream, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
             ComPtr<ComObject<QuietSink>> sink;
             CreateObject(sink);
             // Zero until DAdvise fills it in, so the DUnadvise at the end never gets an
             // uninitialised value.
             DWORD connection = 0;
             const HRESULT advised = data->DAdvise(&format, 0, sink.Get(), &connection);
             ComPtr<IEnumSTATDATA> advises;
             data->EnumDAdvise(advises.GetAddressOf());
             STATDATA got[2];
             // Only the sink pointers are looked at afterwards, so they are the only fields that
             // need a known starting value.
             got[0].pAdvSink = got[1].pAdvSink = Junk<IAdviseSink*>();
             // By the rules of COM enumerators the count may be null only when a single element is
             // asked for, so two without a count is the odd call here. If there is no enumerator,
             // the case still gives an answer instead of calling through null.
             const HRESULT hr = advises ? advises->Next(2, got, nullptr) : E_UNEXPECTED;
             // Each element that was filled in carries its own reference to the sink, which the
             // caller has to release. Junk and null entries are skipped.
             for (STATDATA& element : got)
                 if (element.pAdvSink != Junk<IAdviseSink*>() && element.pAdvSink != nullptr)
                     element.pAdvSink->Release();
             // Release doesn't change the pointers in the array, so they can still be compared
             // here. "untouched" needs both to be junk; a null written to either one counts as
             // "written".
             const bool untouched = got[0].pAdvSink == Junk<IAdviseSink*>() && got[1].pAdvSink == Junk<IAdviseSink*>();
             data->DUnadvise(connection);
             return Answer(advised).str() + " | " + Answer(hr).str() + (untouched ? " untouched" : " written");
         }},
    };
}

// Works as the DA list does, on the event server and its subscription. These cases run after all
// the DA ones.
std::vector<Case> EventCases()
{
    return {
        {"IOPCEventServer, null outputs",
         [](Side& s) {
             std::string out = Answer(s.events->GetStatus(nullptr)).str();
             IUnknown* subscription = Junk<IUnknown*>();
             // The two revised values are null and the subscription is asked for; the second call
             // turns that round.
             const HRESULT noRevised = s.events->CreateEventSubscription(TRUE, 0, 0, 3, IID_IOPCEventSubscriptionMgt,
                                                                         &subscription, nullptr, nullptr);
             out += " | " + Answer(noRevised).Object("subscription", subscription).str();
             DWORD time = Junk<DWORD>(), size = Junk<DWORD>();
             const HRESULT noObject =
                 s.events->CreateEventSubscription(TRUE, 0, 0, 4, IID_IOPCEventSubscriptionMgt, nullptr, &time, &size);
             out += " | " + Answer(noObject).Value("time", time).Value("size", size).str();
             out += " | " + Answer(s.events->QueryAvailableFilters(nullptr)).str();
             out += " | " + Answer(s.events->CreateAreaBrowser(IID_IOPCEventAreaBrowser, nullptr)).str();
             return out;
         }},
        {"IOPCEventServer queries, a null count or list",
         [](Side& s) {
             // A category the server really has, so the calls below aren't refused just for an
             // unknown id. Each side asks its own server, and when no category has an attribute
             // this is 0 on that side.
             const DWORD category = CategoryWithAttribute(s.events.Get()).first;
             DWORD count = Junk<DWORD>();
             DWORD* ids = Junk<DWORD*>();
             LPWSTR* names = Junk<LPWSTR*>();
             VARTYPE* types = Junk<VARTYPE*>();
             std::string out = Answer(s.events->QueryEventCategories(OPC_ALL_EVENTS, nullptr, &ids, &names))
                                   .Block("ids", ids, 0)
                                   .Block("names", names, 0)
                                   .str();
             names = Junk<LPWSTR*>();
             out +=
                 " | " + Answer(s.events->QueryConditionNames(category, &count, nullptr)).Value("count", count).str();
             count = Junk<DWORD>();
             const HRESULT sub = s.events->QuerySubConditionNames(Wide(u"High"), nullptr, &names);
             out += " | " + Answer(sub).Block("names", names, 0).str();
             // The next call takes null in place of the names. This junk is for
             // QueryEventAttributes further down, which also gets the types pointer unused since
             // its declaration.
             names = Junk<LPWSTR*>();
             out += " | " + Answer(s.events->QuerySourceConditions(Wide(u"Device.Ramp"), &count, nullptr))
                                .Value("count", count)
                                .str();
             count = Junk<DWORD>();
             ids = Junk<DWORD*>();
             const HRESULT attributes = s.events->QueryEventAttributes(category, &count, nullptr, &names, &types);
             // The ids are missing but the count is there, so the lengths of the names and types
             // are known unless the count was left as junk.
             const size_t n = count == Junk<DWORD>() ? 0 : count;
             return out + " | " +
                    Answer(attributes).Value("count", count).Block("names", names, n).Block("types", types, n).str();
         }},
        {"IOPCEventServer conditions, null arrays and outputs",
         [](Side& s) {
             DWORD attribute = 1;
             std::string out = Answer(s.events->TranslateToItemIDs(Wide(u"Device.Ramp"), 0, Wide(u"High"), Wide(u"HI"),
                                                                   1, &attribute, nullptr, nullptr, nullptr))
                                   .str();
             out += " | " +
                    Answer(s.events->GetConditionState(Wide(u"Device.Ramp"), Wide(u"High"), 0, nullptr, nullptr)).str();
             // One area with a null list, then no sources with a null list: the first count
             // promises an element that isn't there, the second doesn't.
             out += " | " + Answer(s.events->EnableConditionByArea(1, nullptr)).str();
             out += " | " + Answer(s.events->EnableConditionBySource(0, nullptr)).str();
             LPWSTR sources[] = {Wide(u"Device.Ramp")};
             LPWSTR conditions[] = {Wide(u"High")};
             // The zero time and the cookie are made up and not taken from an event, so no real
             // alarm is acknowledged by them; the inputs are complete and only the errors output
             // is null.
             FILETIME active{};
             DWORD cookie = 1;
             const HRESULT acked =
                 s.events->AckCondition(1, Wide(u"tester"), Wide(u""), sources, conditions, &active, &cookie, nullptr);
             return out + " | " + Answer(acked).str();
         }},
        {"IOPCEventSubscriptionMgt, null outputs",
         [](Side& s) {
             // All three lists are null with a count of zero, so only the event type and the
             // severity range of 1 to 1000 are given. It comes first because the GetFilter calls
             // below read back what it leaves.
             std::string out =
                 Answer(s.subscription->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr)).str();
             out += " | " + Answer(s.subscription->GetFilter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr))
                                .str();
             DWORD type = Junk<DWORD>(), categories = Junk<DWORD>(), low = Junk<DWORD>(), high = Junk<DWORD>();
             DWORD areas = Junk<DWORD>(), sources = Junk<DWORD>();
             LPWSTR* areaList = Junk<LPWSTR*>();
             LPWSTR* sourceList = Junk<LPWSTR*>();
             // Only the category list is null; its count is still asked for. The area and source
             // lists each have their own count, checked for junk before it is used as a length.
             const HRESULT filter = s.subscription->GetFilter(&type, &categories, nullptr, &low, &high, &areas,
                                                              &areaList, &sources, &sourceList);
             out += " | " + Answer(filter)
                                .Value("type", type)
                                .Value("categories", categories)
                                .Value("low", low)
                                .Value("high", high)
                                .Value("areas", areas)
                                .Block("areaList", areaList, areas == Junk<DWORD>() ? 0 : areas)
                                .Value("sources", sources)
                                .Block("sourceList", sourceList, sources == Junk<DWORD>() ? 0 : sources)
                                .str();
             out += " | " + Answer(s.subscription->GetState(nullptr, nullptr, nullptr, nullptr)).str();
             DWORD time = Junk<DWORD>();
             out += " | " + Answer(s.subscription->SetState(nullptr, nullptr, nullptr, 5, &time, nullptr))
                                .Value("time", time)
                                .str();
             return out;
         }},
        {"IOPCEventSubscriptionMgt::SelectReturnedAttributes of none clears the selection",
         [](Side& s) {
             const auto [category, attribute] = CategoryWithAttribute(s.events.Get());
             // A copy, because the structured binding is const and the call takes a pointer to a
             // non-const DWORD.
             DWORD chosen = attribute;
             std::string out = Answer(s.subscription->SelectReturnedAttributes(category, 1, &chosen)).str();
             // The same pointer with a count of zero. One attribute was selected just before, so
             // the read-back below can tell a cleared selection (count 0) from one that was left
             // alone (count 1).
             out += " | " + Answer(s.subscription->SelectReturnedAttributes(category, 0, &chosen)).str();
             DWORD count = Junk<DWORD>();
             DWORD* ids = Junk<DWORD*>();
             const HRESULT got = s.subscription->GetReturnedAttributes(category, &count, &ids);
             out += " | " + Answer(got).Value("count", count).Block("ids", ids, 0).str();
             ids = Junk<DWORD*>();
             return out + " | " +
                    Answer(s.subscription->GetReturnedAttributes(category, nullptr, &ids)).Block("ids", ids, 0).str();
         }},
        {"IOPCEventAreaBrowser, null outputs",
         [](Side& s) {
             ComPtr<IOPCEventAreaBrowser> areas;
             s.events->CreateAreaBrowser(IID_IOPCEventAreaBrowser,
                                         reinterpret_cast<IUnknown**>(areas.ReleaseAndGetVoidAddress()));
             // A missing browser becomes an answer of its own. If only one side has one, the texts
             // differ and the comparison fails, without any call through null.
             if (!areas)
                 return std::string("no area browser");
             return Answer(areas->BrowseOPCAreas(OPC_AREA, u"", nullptr)).str() + " | " +
                    Answer(areas->BrowseOPCAreas(OPC_SOURCE, u"", nullptr)).str() + " | " +
                    Answer(areas->GetQualifiedAreaName(u"Device", nullptr)).str() + " | " +
                    Answer(areas->GetQualifiedSourceName(u"Ramp", nullptr)).str();
         }},
    };
}

// Prepare and Run do the same work for both sides; the test only differs in how it gets the two
// server pointers.
class ParityTest : public ConfiguredServerTest
{
protected:
    void TearDown() override
    {
        // Released subscriptions of this process's server linger for late deliveries; end that.
        DestroyReleasedSubscriptions(10000);
        ConfiguredServerTest::TearDown();
    }

    // The same objects and first steps on each side.
    static void Prepare(Side& side)
    {
        // Needs side.server and side.events to be set already; it fills in the rest. A failed
        // ASSERT leaves only this function, so the caller has to wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        OPCHANDLE handle = 0;
        DWORD rate = 0;
        ASSERT_EQ(side.server->AddGroup(u"parity", TRUE, 500, 1, nullptr, nullptr, 0x409, &handle, &rate,
                                        IID_IOPCItemMgt,
                                        reinterpret_cast<IUnknown**>(side.group.ReleaseAndGetVoidAddress())),
                  S_OK);
        OPCITEMDEF definitions[2]{};
        definitions[0].szAccessPath = definitions[1].szAccessPath = Wide(u"");
        definitions[0].szItemID = Wide(u"Device.Manual");
        definitions[1].szItemID = Wide(u"Device.Ramp");
        definitions[0].bActive = definitions[1].bActive = TRUE;
        definitions[0].hClient = 1;
        definitions[1].hClient = 2;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        // Exactly S_OK is required: S_FALSE would mean that at least one item was refused, and its
        // server handle couldn't be used by the cases.
        ASSERT_EQ(side.group->AddItems(2, definitions, &results, &errors), S_OK);
        // The handles are copied out before the array that holds them is freed just below.
        side.items[0] = results[0].hServer;
        side.items[1] = results[1].hServer;
        TaskMemArray<OPCITEMRESULT>().adopt(results, 2);
        CoTaskMemFree(errors);
        DWORD time = 0, size = 0;
        // Any success code will do here, as a server may answer with one other than S_OK when it
        // revises the buffer time or size.
        ASSERT_TRUE(SUCCEEDED(side.events->CreateEventSubscription(
            TRUE, 1000, 0, 2, IID_IOPCEventSubscriptionMgt,
            reinterpret_cast<IUnknown**>(side.subscription.ReleaseAndGetVoidAddress()), &time, &size)));
    }

    // Gives exactly one answer for each case, in the same order, so the same index means the same
    // call on both sides.
    static std::vector<std::string> Run(Side& side, const std::vector<Case>& cases)
    {
        std::vector<std::string> answers;
        for (const Case& c : cases)
            answers.push_back(c.run(side));
        return answers;
    }
};

TEST_F(ParityTest, NullAndEmptyArgumentsGetTheInProcessAnswersAcrossProcesses)
{
    // One list is built and used for both runs, so the two sides can't drift apart in what they
    // call.
    std::vector<Case> cases = DataAccessCases();
    for (Case& c : EventCases())
        cases.push_back(std::move(c));

    // The answers are declared outside the block and the Side inside it, so the text stays while
    // every object held by this side is released before the other process is used.
    std::vector<std::string> local;
    {
        // The order of the map matters: entry 0 must make the DA server and entry 1 the AE server.
        const auto map = GetServerObjectMap();
        Side side;
        ASSERT_EQ(map[0].createInstance(nullptr, IOPCServer::kIID, side.server.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_EQ(map[1].createInstance(nullptr, IOPCEventServer::kIID, side.events.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_NO_FATAL_FAILURE(Prepare(side));
        local = Run(side, cases);
    }
    std::vector<std::string> remote;
    {
        // Starts as a failure, so the first check can't pass unless Activate has stored its
        // result.
        HRESULT hr = E_FAIL;
        Side side;
        // The server comes from the running program, so from here on the calls and their null
        // arguments have to cross the process boundary and back.
        side.server = Activate<IOPCServer>(kServerDA, hr);
        ASSERT_EQ(hr, S_OK);
        side.events = Activate<IOPCEventServer>(kServerAE, hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NO_FATAL_FAILURE(Prepare(side));
        remote = Run(side, cases);
    }
    // EXPECT, not ASSERT, so one run reports every call that differs. A local "80004003 rate=junk"
    // against a remote "80004003 rate=0" fails on the output alone, although the HRESULTs agree.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(remote[i], local[i]) << cases[i].call;
}

} // namespace
} // namespace zrl::test
