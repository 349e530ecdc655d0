/*
 * Exercises the log viewer's COM side: creating the class through its factory, calling it by name
 * as a script would, and registering it. The two object tests take their view from MakeTraceView,
 * while the registration test loads the built library with dlopen and reaches its entry points
 * through dlsym. That test registers first, compares the registry entries, then unregisters and
 * expects the keys to be gone.
 */
#include "tests/logviewer/viewer_fixture.h"

#include "logviewer/Lorimel.h"
#include "logviewer/TraceView.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"

#include <dlfcn.h>

namespace zrl::lorimel::test {
namespace {

using TraceViewTest = ViewerTest;

// Takes the route of a COM client: the class object first, then the instance. A failed step
// records a test failure and leaves the pointer empty, so callers assert on the result before
// using it.
ComPtr<_TraceView> MakeTraceView()
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(DllGetClassObject(CLSID_TraceView, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ComPtr<_TraceView> view;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, IID__TraceView, reinterpret_cast<void**>(&view)), S_OK);
    }
    return view;
}

TEST_F(TraceViewTest, ScriptsCallShowLogFileThroughIDispatchWithArgumentsByReference)
{
    const fs::path log = WriteLog(4);
    ComPtr<_TraceView> view = MakeTraceView();
    ASSERT_TRUE(view);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);

    // The lower-case method name must still resolve, so the lookup has to ignore case. The strings
    // need their own array because raw only points into them.
    std::u16string names[] = {u"showlogfile", u"XMLfile", u"ShowFileErrors"};
    LPOLESTR raw[] = {names[0].data(), names[1].data(), names[2].data()};
    DISPID ids[3] = {};
    ASSERT_EQ(dispatch->GetIDsOfNames(GUID_NULL, raw, 3, 0, ids), S_OK);
    // The first id is the method's own; the other two are the positions of its parameters, counted
    // from 0 in declared order.
    EXPECT_EQ(ids[0], 0x60030000);
    EXPECT_EQ(ids[1], 0);
    EXPECT_EQ(ids[2], 1);

    struct Case
    {
        fs::path file;
        bool showErrors;
        bool expected;
        std::size_t messages;
    };
    // A readable log gives true and no message. A file that is not there gives false, with one
    // message if errors are to be shown and none otherwise.
    for (const Case& c : {Case{log, true, true, 0}, Case{Dir() / "none.xml", true, false, 1},
                          Case{Dir() / "none.xml", false, false, 0}}) {
        messages.clear();
        CComBSTR file(Wide(c.file.string()).c_str());
        VARIANT_BOOL errors = c.showErrors ? VARIANT_TRUE : VARIANT_FALSE;
        // Scripts pass variables by reference, last argument first.
        VARIANT args[2];
        args[0].vt = VT_BYREF | VT_BOOL;
        args[0].pboolVal = &errors;
        args[1].vt = VT_BYREF | VT_BSTR;
        args[1].pbstrVal = &file.m_str;
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        if (c.expected)
            SetResultsOpenedHook([](ResultsForm& form) { form.close(); });
        ASSERT_EQ(dispatch->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.vt, VT_BOOL);
        EXPECT_EQ(result.boolVal, c.expected ? VARIANT_TRUE : VARIANT_FALSE) << c.file;
        EXPECT_EQ(messages.size(), c.messages) << c.file;
        EXPECT_EQ(BstrView(file.m_str), Wide(c.file.string())) << "the argument is left as it was";
    }

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(dispatch->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // Id 1 came back from the name lookup as a parameter position, but it is no member that can be
    // invoked.
    EXPECT_EQ(dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(view->ShowLogFile(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(TraceViewTest, AnotherThreadThanTheGuiOneIsRefused)
{
    ComPtr<_TraceView> view = MakeTraceView();
    ASSERT_TRUE(view);
    // Starts as success, so the check after join() passes only if the call itself returned the
    // refusal.
    HRESULT hr = S_OK;
    std::thread worker([&] {
        CComBSTR file(u"/nonexistent.xml");
        VARIANT_BOOL errors = VARIANT_TRUE;
        VARIANT_BOOL result = VARIANT_TRUE;
        hr = view->ShowLogFile(&file.m_str, &errors, &result);
    });
    worker.join();
    EXPECT_EQ(hr, MakeHResult(0x8001010Eu));
    EXPECT_TRUE(messages.empty());
}

TEST_F(TraceViewTest, TheLibraryRegistersItsClassInterfaceAndTypeLibrary)
{
    const std::string library = std::string(ZRL_BINARY_DIR) + "/lib/liblorimel.so";
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Entry = HRESULT (*)();
    auto reg = reinterpret_cast<Entry>(::dlsym(handle, "DllRegisterServer"));
    auto unreg = reinterpret_cast<Entry>(::dlsym(handle, "DllUnregisterServer"));
    auto canUnload = reinterpret_cast<Entry>(::dlsym(handle, "DllCanUnloadNow"));
    ASSERT_TRUE(reg && unreg && canUnload);
    EXPECT_EQ(::dlsym(handle, "_ZN3zrl7lorimel11ShowLogFileERKNSt10filesystem7__cxx114pathEbRb"), nullptr)
        << "only the entry points leave the library";

    ASSERT_EQ(reg(), S_OK);
    // A null value name reads the key's default value, and the bracketed markers tell a missing
    // key from a missing value. The checks that follow use EXPECT, so a mismatch still lets the
    // test reach unreg() and remove the entries.
    auto read = [](const std::u16string& key, const char16_t* value) {
        CRegKey k;
        if (k.Open(HKEY_CLASSES_ROOT, key.c_str(), KEY_READ) != ERROR_SUCCESS)
            return std::string("<no key>");
        std::u16string text;
        if (k.QueryStringValue(value, text) != ERROR_SUCCESS)
            return std::string("<no value>");
        return QString::fromStdU16String(text).toStdString();
    };
    const std::u16string clsid = u"CLSID\\{D3EF73B6-7A4E-4D66-A97D-130CBAB876C0}";
    EXPECT_EQ(read(u"Lorimel.TraceView\\CLSID", nullptr), "{D3EF73B6-7A4E-4D66-A97D-130CBAB876C0}");
    EXPECT_EQ(read(clsid + u"\\InprocServer32", nullptr), fs::canonical(library).string());
    EXPECT_EQ(read(clsid + u"\\InprocServer32", u"ThreadingModel"), "Apartment");
    EXPECT_EQ(read(u"Interface\\{72B02BC9-C90D-4F63-98B1-325460B4C9CD}", nullptr), "_TraceView");
    EXPECT_EQ(read(u"TypeLib\\{27EAEFB9-F5ED-40CA-9749-D1E589448A79}\\7.0", nullptr),
              "Viewing Utility for Brevane Logbridge32");
    EXPECT_EQ(read(clsid + u"\\Implemented Categories", nullptr), "<no key>") << "not marked safe for scripting";
    EXPECT_EQ(canUnload(), S_OK);

    ASSERT_EQ(unreg(), S_OK);
    // The class key itself must be gone, which covers the subkeys read above.
    EXPECT_EQ(read(clsid, nullptr), "<no key>");
    EXPECT_EQ(read(u"Lorimel.TraceView", nullptr), "<no key>");
    EXPECT_EQ(read(u"TypeLib\\{27EAEFB9-F5ED-40CA-9749-D1E589448A79}", nullptr), "<no key>");
    ::dlclose(handle);
}

} // namespace
} // namespace zrl::lorimel::test

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer builds would report it at exit.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its unmangled name, hence the C linkage.
    return "leak:libfontconfig.so\n";
}
