/*
 * These tests drive a COM object and its module entry points in process, without a screen. A modal
 * file dialog blocks its caller, so a DialogDriver has to be set up before the call: it queues a
 * poll that runs inside the dialog's own event loop, records what is shown and then closes the
 * dialog with Reject or Choose. Control then returns from DoModal, and the test compares the
 * recorded state with the returned text. MakeBrowseFile and DoModal wrap object creation and BSTR
 * ownership for most of the cases. The last part checks registration through small helpers that
 * read and create keys under HKEY_CLASSES_ROOT.
 */
#include "filedialog/BrowseFile.h"
#include "filedialog/Pippet.h"
#include "filedialog/commdlg.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Before any QApplication exists, so every application (also one the library makes) is offscreen.
const bool kOffscreen = [] { return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

using zrl::ComPtr;

// What the dialog showed when it opened.
struct Shown
{
    // Stays false when no dialog was seen. The other fields are then just empty, so tests check
    // this one first.
    bool opened = false;
    QStringList nameFilters;
    QString selectedNameFilter;
    QString selectedFile;
};

// Drives the next modal file dialog: records what it shows, then runs `finish` on it.
class DialogDriver
{
public:
    // Works whether or not an application exists yet. If there is none, the registered routine
    // runs when one is constructed later, perhaps inside the library. If there already is one,
    // that moment has passed and the poll is queued from here.
    explicit DialogDriver(std::function<void(QFileDialog&)> finish)
    {
        static std::once_flag once;
        // Routines stay registered for later applications, so a second registration would queue
        // extra polls.
        std::call_once(once, [] { qAddPreRoutine(&DialogDriver::OnApplication); });
        s_current = this;
        m_finish = std::move(finish);
        if (QCoreApplication::instance() != nullptr)
            OnApplication();
    }
    // Clearing the pointer turns polls still waiting in the queue into no-ops. Only one driver may
    // be alive at a time, because they share this slot.
    ~DialogDriver() { s_current = nullptr; }
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    const Shown& shown() const { return m_shown; }

private:
    // Also runs while an application is still being constructed, when there is no dialog to look
    // for. The zero timer delays the first poll until an event loop runs, which can be that of the
    // dialog.
    static void OnApplication()
    {
        if (s_current != nullptr)
            QTimer::singleShot(0, [] { Poll(0); });
    }

    // The dialog is on the modal stack once exec() has shown it.
    static void Poll(int attempt)
    {
        // Read anew on each poll instead of being captured by the timer, so a timer that outlives
        // its driver does not touch a destroyed object. If such a timer finds a later driver it
        // polls for that one, and the opened flag keeps the dialog from being handled twice.
        DialogDriver* self = s_current;
        if (self == nullptr || self->m_shown.opened)
            return;
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            // Attempts 0 to 999 queue another poll and attempt 1000 gives up, which leaves opened
            // false.
            if (attempt < 1000)
                QTimer::singleShot(0, [attempt] { Poll(attempt + 1); });
            return;
        }
        // All state is copied before the finish callback runs, since that callback changes the
        // selection or closes the dialog.
        self->m_shown.opened = true;
        self->m_shown.nameFilters = dialog->nameFilters();
        self->m_shown.selectedNameFilter = dialog->selectedNameFilter();
        const QStringList selected = dialog->selectedFiles();
        // With no name given the dialog reports its folder.
        const QFileInfo first(selected.isEmpty() ? QString() : selected.first());
        // Only the name without its folder is kept, so expectations do not depend on the directory
        // the dialog starts in.
        self->m_shown.selectedFile = selected.isEmpty() || first.isDir() ? QString() : first.fileName();
        self->m_finish(*dialog);
    }

    // Static because neither the application routine nor the timer callback is handed a driver.
    static inline DialogDriver* s_current = nullptr;
    std::function<void(QFileDialog&)> m_finish;
    Shown m_shown;
};

void Reject(QFileDialog& dialog)
{
    dialog.reject();
}

// Builds a finish callback that picks the file and confirms. The path is captured by value because
// the callback runs later, from the event loop.
std::function<void(QFileDialog&)> Choose(const std::filesystem::path& file)
{
    return [file](QFileDialog& dialog) {
        dialog.selectFile(QString::fromStdString(file.string()));
        // Public on QDialog, and the file dialog's own accept checks the selection.
        static_cast<QDialog&>(dialog).accept();
    };
}

// A folder of its own for each instance. The process id separates test programs running at once,
// and the counter separates instances within one program.
class TempDir
{
public:
    TempDir()
    {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("pippet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir()
    {
        // The overload with an error code does not throw when removal fails; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path Create(const std::string& name) const
    {
        const auto file = m_path / std::filesystem::u8path(name);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(file) << "x";
        return file;
    }

private:
    std::filesystem::path m_path;
};

// Returns null if a step fails. The checks are EXPECT because ASSERT needs a function returning
// void, so callers must test the pointer before using it.
ComPtr<IBrowseFile> MakeBrowseFile()
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(DllGetClassObject(CLSID_BrowseFile, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ComPtr<IBrowseFile> browse;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBrowseFile, reinterpret_cast<void**>(&browse)), S_OK);
    }
    return browse;
}

struct ModalResult
{
    // Starts as a failure, so a call that did not run cannot pass for a success.
    HRESULT hr = E_FAIL;
    std::optional<std::u16string> path; // nullopt: a null BSTR
};

// Calls the object with owned strings and takes over the returned one. An absent optional and an
// empty string are different inputs here, and a null result is kept apart from an empty one.
ModalResult DoModal(IBrowseFile& browse, const std::optional<std::u16string>& fileName,
                    const std::optional<std::u16string>& filter)
{
    zrl::CComBSTR name(fileName ? std::u16string_view(*fileName) : std::u16string_view());
    zrl::CComBSTR types(filter ? std::u16string_view(*filter) : std::u16string_view());
    // An absent name goes in as a null pointer, whatever the wrapper holds for an empty view.
    BSTR nameText = fileName ? static_cast<BSTR>(name) : nullptr;
    BSTR filterText = filter ? static_cast<BSTR>(types) : nullptr;
    BSTR out = nullptr;
    ModalResult result;
    result.hr = browse.DoModal(nameText, filterText, &out);
    if (out != nullptr)
        result.path = std::u16string(zrl::BstrView(out));
    // The caller owns the returned string. SysFreeString accepts null, so the failure path needs
    // no check.
    SysFreeString(out);
    return result;
}

std::u16string Wide(const std::string& utf8)
{
    return QString::fromStdString(utf8).toStdU16String();
}

TEST(BrowseFileDialog, OkReturnsTheChosenFullPath)
{
    TempDir dir;
    // The accented letters and the space check that the path survives the conversion from UTF-8 to
    // UTF-16.
    const auto chosen = dir.Create("données é.txt");
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    DialogDriver driver(Choose(chosen));

    // Question marks separate the entries: a description, then its pattern. "Text files?*.txt?"
    // must therefore appear as "Text files (*.txt)".
    const ModalResult result = DoModal(*browse, u"initial.txt", u"Text files?*.txt?");

    ASSERT_TRUE(driver.shown().opened);
    EXPECT_EQ(driver.shown().selectedFile, QStringLiteral("initial.txt"));
    EXPECT_EQ(driver.shown().nameFilters, QStringList{QStringLiteral("Text files (*.txt)")});
    EXPECT_EQ(result.hr, S_OK);
    ASSERT_TRUE(result.path);
    // Compared with the canonical path, since the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(*result.path, Wide(std::filesystem::canonical(chosen).string()));
}

TEST(BrowseFileDialog, CancelReturnsTheGivenNameAndShowsItCutToTheBuffer)
{
    // Takes 800 bytes. A cut at 259 leaves 129 letters in 258 bytes, and the odd byte is half a
    // letter that must not be shown.
    const std::u16string longName(400, u'\u00e9'); // two bytes each in UTF-8
    struct Case
    {
        std::optional<std::u16string> fileName;
        std::u16string expected;
        QString shown;
    };
    const std::vector<Case> cases = {
        {u"initial.txt", u"initial.txt", QStringLiteral("initial.txt")},
        {u"", u"", QString()},
        {std::nullopt, u"", QString()},
        // 259 bytes leave room for 129 whole characters; the result is the name as given.
        {longName, longName, QString(129, QChar(0xe9))},
    };
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    for (const Case& c : cases) {
        // The length tells most cases apart in a failure message: 11, 0, 0 and 400.
        SCOPED_TRACE(c.expected.size());
        // Each round needs a new driver, because one whose dialog has opened ignores later ones.
        DialogDriver driver(&Reject);
        const ModalResult result = DoModal(*browse, c.fileName, u"Text files?*.txt?");
        ASSERT_TRUE(driver.shown().opened);
        EXPECT_EQ(driver.shown().selectedFile, c.shown);
        EXPECT_EQ(result.hr, S_OK);
        // Holds for the null name too: cancelling gives back an empty string, not a null BSTR.
        ASSERT_TRUE(result.path);
        EXPECT_EQ(*result.path, c.expected);
    }
}

// A missing last separator must not lose the last entry, and an entry left without a pattern is
// dropped while those before it stay. Semicolons between patterns appear as spaces in the dialog's
// filter text.
TEST(BrowseFileDialog, FilterListsWithAndWithoutTheClosingSeparatorAreTheSame)
{
    const QStringList two = {QStringLiteral("Text files (*.txt)"), QStringLiteral("Images (*.png *.jpg)")};
    struct Case
    {
        std::u16string filter;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {u"Text files?*.txt?Images?*.png;*.jpg?", two},
        {u"Text files?*.txt?Images?*.png;*.jpg", two},
        // 37 bytes, then a description that the 62 usable bytes cut inside a character and
        // that loses its pattern.
        {u"Text files?*.txt?Images?*.png;*.jpg?" + std::u16string(40, u'\u00e9') + u"?*.x?", two},
        {u"", {}},
    };
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.filter).toStdString());
        DialogDriver driver(&Reject);
        const ModalResult result = DoModal(*browse, u"a.txt", c.filter);
        ASSERT_TRUE(driver.shown().opened);
        // With no filter given, the dialog may report either an empty list or Qt's default entry,
        // so both are accepted. The text goes through tr because Qt may translate it.
        if (c.expected.isEmpty())
            EXPECT_TRUE(driver.shown().nameFilters.isEmpty() ||
                        driver.shown().nameFilters == QStringList{QFileDialog::tr("All Files (*)")});
        else
            EXPECT_EQ(driver.shown().nameFilters, c.expected);
        EXPECT_EQ(result.hr, S_OK);
    }
}

TEST(BrowseFileDialog, ScriptsReachDoModalThroughIDispatch)
{
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    IDispatch& dispatch = *browse.Get();

    // Lower case on purpose: the lookup has to ignore case.
    std::u16string method = u"domodal";
    std::u16string parameter = u"filter";
    LPOLESTR names[] = {method.data(), parameter.data()};
    DISPID ids[2] = {};
    ASSERT_EQ(dispatch.GetIDsOfNames(GUID_NULL, names, 2, 0, ids), S_OK);
    // The two ones mean different things. The first is the method's dispatch id, the second the
    // position of the parameter counted from zero, which makes filter the second one.
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    std::u16string unknown = u"Show";
    LPOLESTR unknownName[] = {unknown.data()};
    EXPECT_EQ(dispatch.GetIDsOfNames(GUID_NULL, unknownName, 1, 0, ids), DISP_E_UNKNOWNNAME);

    // A script passes a number as the name: it is turned into text.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // Arguments are stored in reverse order, so element 0 is the filter and element 1 the file
    // name.
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"Text files?*.txt?");
    args[1].vt = VT_I4;
    args[1].lVal = 42;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    DialogDriver driver(&Reject);
    ASSERT_EQ(dispatch.Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_TRUE(driver.shown().opened);
    EXPECT_EQ(driver.shown().selectedFile, QStringLiteral("42"));
    // A script has no output pointer to pass, so the method's last parameter comes back as the
    // call's result.
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(zrl::BstrView(result.bstrVal), u"42");
    // Frees the returned string and leaves the variant empty for the failing calls below.
    VariantClear(&result);

    DISPPARAMS one{args, nullptr, 1, 0};
    EXPECT_EQ(dispatch.Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(dispatch.Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Only this argument owns memory; the other holds a plain number. It is cleared last because
    // the calls above still read it.
    VariantClear(&args[0]);
}

// Creating a Qt application on Unix sets the process locale from the environment. The test makes
// the two differ, C.UTF-8 in the environment and C in the process, so a change that leaks out is
// visible.
TEST(BrowseFileDialog, HostLocaleSurvivesTheDialog)
{
    const char* previousEnv = std::getenv("LC_ALL");
    // Copied, because changing the environment can invalidate the pointer from getenv. The locale
    // name below is copied for the same reason, as later setlocale calls may overwrite it.
    const std::optional<std::string> savedEnv = previousEnv ? std::optional<std::string>(previousEnv) : std::nullopt;
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    ASSERT_EQ(::setenv("LC_ALL", "C.UTF-8", 1), 0); // what Qt would take from the environment
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);

    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    DialogDriver driver(&Reject);
    const ModalResult result = DoModal(*browse, u"a.txt", u"");
    // Must be read before the saved locale is put back, or the check would see the restored value.
    const std::string after = std::setlocale(LC_ALL, nullptr);

    // A variable that was unset is removed again instead of being set to an empty string, since
    // both settings are process-wide and later tests share them.
    if (savedEnv)
        ::setenv("LC_ALL", savedEnv->c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    std::setlocale(LC_ALL, savedLocale.c_str());
    EXPECT_TRUE(driver.shown().opened);
    EXPECT_EQ(result.hr, S_OK);
    EXPECT_EQ(after, "C");
}

TEST(BrowseFileDialog, NullResultPointerShowsNothing)
{
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    // Expected to stay idle. It is there so that a dialog opened by mistake would be closed and
    // reported instead of blocking the run.
    DialogDriver driver(&Reject);
    zrl::CComBSTR name(u"a.txt");
    EXPECT_EQ(browse->DoModal(name, nullptr, nullptr), E_POINTER);
    EXPECT_FALSE(driver.shown().opened);
}

TEST(BrowseFileDialog, CallFromAnotherThreadThanTheGuiOneGivesTheNameBack)
{
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    ModalResult result;
    // No driver is set up, so a dialog opened here would have nothing to close it. The call has to
    // return the given name by itself.
    std::thread worker([&] { result = DoModal(*browse, u"kept.txt", u"Text files?*.txt?"); });
    // The join must come before the reads, as the worker writes the result.
    worker.join();
    EXPECT_EQ(result.hr, S_OK);
    ASSERT_TRUE(result.path);
    EXPECT_EQ(*result.path, u"kept.txt");
}

TEST(OpenFileDialog, PathLongerThanTheBufferIsRefusedWithoutOverrun)
{
    TempDir dir;
    const auto chosen = dir.Create("a-rather-long-file-name.txt");
    constexpr DWORD kSize = 8;
    auto buffer = std::make_unique<char[]>(kSize); // exact size, so that the sanitizer sees an overrun
    // Six bytes are the five characters and the terminating zero, which fit into the eight
    // available.
    std::memcpy(buffer.get(), "a.txt", 6);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    ofn.lpstrFile = buffer.get();
    ofn.nMaxFile = kSize;
    DialogDriver driver(Choose(chosen));

    EXPECT_EQ(GetOpenFileNameA(&ofn), 0);
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
    // On this error the first two bytes of the buffer hold the required size instead of text. They
    // are copied out because a char buffer need not be aligned for a WORD.
    WORD needed = 0;
    std::memcpy(&needed, buffer.get(), sizeof needed);
    // The required size counts the terminating zero, so a path of 50 bytes would report 51.
    EXPECT_EQ(needed, std::filesystem::canonical(chosen).string().size() + 1);

    // The size must be rejected before anything is shown, because the driver has already handled
    // its one dialog and would not close another.
    ofn.lStructSize = 12;
    EXPECT_EQ(GetOpenFileNameA(&ofn), 0);
    EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
}

TEST(BrowseFileObject, AnswersItsInterfacesAndErrorInfo)
{
    ComPtr<IBrowseFile> browse = MakeBrowseFile();
    ASSERT_TRUE(browse);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(browse->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    // Starts at a value other than zero, so the check proves that the call wrote its answer.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ComPtr<ISupportErrorInfo> errorInfo;
    ASSERT_EQ(browse->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IBrowseFile), S_OK);
    // The object does implement IDispatch, yet it reports rich error information for its own
    // interface only.
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
}

TEST(PippetModule, ClassObjectMakesObjectsAndTheLibraryUnloadsOnlyWhenNoneIsLeft)
{
    ComPtr<IClassFactory> factory;
    // An interface id is passed where a class id belongs, which gives a valid GUID that names no
    // class.
    EXPECT_EQ(DllGetClassObject(IID_IBrowseFile, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(DllGetClassObject(CLSID_BrowseFile, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The factory is still held here, so a reference to it does not keep the library loaded. Only
    // live objects and server locks count, and objects left over from earlier tests would make
    // this fail.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    ComPtr<IBrowseFile> browse;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBrowseFile, reinterpret_cast<void**>(&browse)), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    browse.Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// ---- Registration -----------------------------------------------------------------------

bool KeyExists(const std::u16string& path)
{
    // Any failure to open the key counts as absent, not only a missing key.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Reads a string value; a null name means the key's default value. A missing key, a missing value,
// another type or text beyond 1024 units all give nullopt.
std::optional<std::u16string> Text(const std::u16string& path, const char16_t* name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<char16_t> data(1024);
    DWORD type = 0;
    // The registry counts in bytes, so 1024 units are passed as 2048. The call replaces this with
    // the size of the data.
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(char16_t));
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    // The stored size may include the terminator. "both" with its zero is 10 bytes, so 5 units,
    // and the loop brings it back to 4.
    std::u16string text(data.data(), bytes / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

// Parent keys are created as needed. A failed ASSERT leaves only this helper, so the calling test
// goes on but is marked as failed.
void CreateKey(const std::u16string& path)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(PippetRegistration, RegisterWritesTheClassAndUnregisterRemovesIt)
{
    zrl::test::ScopedRegistryRoot registry;
    const std::u16string clsid = zrl::GuidToWString(CLSID_BrowseFile);
    const std::u16string classKey = u"CLSID\\" + clsid;
    // A foreign class under the same parent, to show that unregistering removes no more than its
    // own keys.
    const std::u16string neighbour = u"CLSID\\{00000000-1111-2222-3333-444444444444}";
    CreateKey(neighbour);
    CreateKey(classKey + u"\\Stale"); // the class key is written anew

    ASSERT_EQ(DllRegisterServer(), S_OK);

    const auto library = std::filesystem::canonical(ZRL_BINARY_DIR "/lib/libpippet.so");
    // The versioned and the plain name must both lead to the same class id, and the class key must
    // name both in return.
    EXPECT_EQ(Text(u"Pippet.BrowseFile.1"), u"BrowseFile Class");
    EXPECT_EQ(Text(u"Pippet.BrowseFile.1\\CLSID"), clsid);
    EXPECT_EQ(Text(u"Pippet.BrowseFile"), u"BrowseFile Class");
    EXPECT_EQ(Text(u"Pippet.BrowseFile\\CLSID"), clsid);
    EXPECT_EQ(Text(classKey), u"BrowseFile Class");
    EXPECT_EQ(Text(classKey + u"\\ProgID"), u"Pippet.BrowseFile.1");
    EXPECT_EQ(Text(classKey + u"\\VersionIndependentProgID"), u"Pippet.BrowseFile");
    EXPECT_EQ(Text(classKey + u"\\InprocServer32"), Wide(library.string()));
    EXPECT_EQ(Text(classKey + u"\\InprocServer32", u"ThreadingModel"), u"both");
    EXPECT_TRUE(KeyExists(classKey + u"\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
    EXPECT_TRUE(KeyExists(classKey + u"\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));
    EXPECT_FALSE(KeyExists(classKey + u"\\Stale"));

    ASSERT_EQ(DllUnregisterServer(), S_OK);

    EXPECT_FALSE(KeyExists(classKey + u"\\Implemented Categories"));
    EXPECT_FALSE(KeyExists(classKey));
    EXPECT_FALSE(KeyExists(u"Pippet.BrowseFile.1"));
    EXPECT_FALSE(KeyExists(u"Pippet.BrowseFile"));
    // The shared parent key has to remain, since other classes are registered under it.
    EXPECT_TRUE(KeyExists(u"CLSID"));
    EXPECT_TRUE(KeyExists(neighbour));
}

} // namespace
