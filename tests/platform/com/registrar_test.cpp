/*
 * Runs registration scripts and component-category calls against a registry held under a test
 * root, then reads the keys back to check the result. Each test builds a ScopedRegistryRoot before
 * it touches a key, feeds text to a CRegistrar or an ICatRegister, and inspects the outcome with
 * KeyExists and Text. The script tests cover the round trip of registering and unregistering, the
 * value types and quoting, and the rule that a faulty script writes nothing. The category tests
 * follow the keys that appear and vanish under the class and under Component Categories.
 */
#include "platform/com/catregister.h"
#include "platform/com/comptr.h"
#include "platform/com/registrar.h"
#include "platform/registry/regkey.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using zrl::test::ScopedRegistryRoot;

// Opens without creating, so the check itself leaves no key behind. Any error counts as absent,
// not just a missing key.
bool KeyExists(HKEY root, const char16_t* path)
{
    CRegKey key;
    return key.Open(root, path, KEY_READ) == ERROR_SUCCESS;
}

// Passing null as the name reads the key's default value. A missing key and a missing value both
// give the marker text, so a failed comparison prints something readable and an absent value can't
// pass for an empty one.
std::u16string Text(HKEY root, const char16_t* path, const char16_t* name)
{
    CRegKey key;
    std::u16string value;
    if (key.Open(root, path, KEY_READ) != ERROR_SUCCESS || key.QueryStringValue(name, value) != ERROR_SUCCESS)
        return u"<missing>";
    return value;
}

// The shape of the server's class script.
constexpr const char16_t* kClassScript = uR"(
HKCR
{
    ZRL.OPCServerDA.1 = s 'OPCServerDA'
    {
        CLSID = s '{C628E37B-5FF0-4b45-94B0-611D760100AC}'
        OPC
        {
            val Vendor = s 'ZRL'
        }
    }
    ZRL.OPCServerDA = s 'OPCServerDA'
    {
        CLSID = s '{C628E37B-5FF0-4b45-94B0-611D760100AC}'
        CurVer = s 'ZRL.OPCServerDA.1'
    }
    NoRemove CLSID
    {
        ForceRemove {C628E37B-5FF0-4b45-94B0-611D760100AC} = s 'OPCServerDA'
        {
            ProgID = s 'ZRL.OPCServerDA.1'
            VersionIndependentProgID = s 'ZRL.OPCServerDA'
            ForceRemove 'Programmable'
            LocalServer32 = s '%MODULE%'
            val AppID = s '%APPID%'
        }
    }
}
)";

// Spelled with 4B45 where the script has 4b45, so each lookup through this constant also relies on
// key names matching without regard to case.
constexpr const char16_t* kClassKey = u"CLSID\\{C628E37B-5FF0-4B45-94B0-611D760100AC}";

TEST(Registrar, RegistersAndUnregistersAClassScript)
{
    ScopedRegistryRoot root;
    CRegKey other;
    // A class the script doesn't mention. It has to survive the unregistration below, which shows
    // that CLSID is neither deleted nor emptied.
    ASSERT_EQ(other.Create(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}"), ERROR_SUCCESS);
    other.Close();

    CRegistrar registrar;
    // The path holds an apostrophe, a space and braces, all of which mean something in a script.
    // If the text were pasted into s '%MODULE%' before the script is split into tokens, the
    // apostrophe after the o would end the string early.
    ASSERT_EQ(registrar.AddReplacement(u"MODULE", u"/opt/zrl/o'brien {x}/vessora"), S_OK);
    // Added as AppID but used in the script as %APPID%, so replacement names have to match in any
    // case.
    ASSERT_EQ(registrar.AddReplacement(u"AppID", u"{A4737780-AB2E-4e2a-89D8-B596BF84A122}"), S_OK);
    ASSERT_EQ(registrar.ResourceRegisterSz(kClassScript, true), S_OK) << registrar.LastErrorText();

    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"ZRL.OPCServerDA.1", nullptr), u"OPCServerDA");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"ZRL.OPCServerDA.1\\OPC", u"Vendor"), u"ZRL");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"ZRL.OPCServerDA\\CurVer", nullptr), u"ZRL.OPCServerDA.1");
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, kClassKey, u"AppID"), u"{A4737780-AB2E-4e2a-89D8-B596BF84A122}");
    // A replacement is taken literally, quotes and braces included.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\LocalServer32").c_str(), nullptr),
              u"/opt/zrl/o'brien {x}/vessora");
    // Programmable has no value in the script. Naming a key is enough to create it.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\Programmable").c_str()));
    // Registered under the machine's classes.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\ZRL.OPCServerDA.1\\CLSID"));

    // Registering again is idempotent, and ForceRemove clears what a stale registration left.
    CRegKey stale;
    // InprocServer32 isn't in the script, so just the ForceRemove on the class key can make it go
    // when the script runs again.
    ASSERT_EQ(stale.Create(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\InprocServer32").c_str()),
              ERROR_SUCCESS);
    stale.Close();
    // The replacements added before the first run are still held by the registrar, so neither this
    // call nor the unregistration has to add them again.
    ASSERT_EQ(registrar.ResourceRegisterSz(kClassScript, true), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\InprocServer32").c_str()));

    // Takes the same script as registration and undoes it: keys without NoRemove go with what the
    // script put below them, while CLSID, marked NoRemove, stays.
    ASSERT_EQ(registrar.ResourceUnregisterSz(kClassScript), S_OK) << registrar.LastErrorText();
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"ZRL.OPCServerDA.1"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"ZRL.OPCServerDA"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}"));
    // Unregistering what is not there succeeds.
    EXPECT_EQ(registrar.ResourceUnregisterSz(kClassScript), S_OK);
}

// Separates three cases of removal: a key the script owns goes even with added values, a NoRemove
// key loses just the values the script names, and an owned key stays when somebody else's subkey
// lies below it.
TEST(Registrar, UnregisteringKeepsNoRemoveKeysAndKeysWithForeignSubkeys)
{
    ScopedRegistryRoot root;
    // The application-id script, and the values the service registration adds beside it.
    constexpr const char16_t* script = uR"(
HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'ZRL OPC Server'
        {
            val RunAs = s 'Interactive User'
        }
        'ZAVARALocalServer.EXE'
        {
            val AppID = s '%APPID%'
        }
    }
    NoRemove Shared
    {
        val Mine = d '7'
        Owned
    }
}
)";
    CRegistrar registrar;
    // The script uses %APPID% both as a key name and as value data, so replacements have to work
    // in either place.
    registrar.AddReplacement(u"APPID", u"{A4737780-AB2E-4e2a-89D8-B596BF84A122}");
    ASSERT_EQ(registrar.ResourceRegisterSz(script), S_OK) << registrar.LastErrorText();
    CRegKey app;
    ASSERT_EQ(app.Open(HKEY_CLASSES_ROOT, u"AppID\\{A4737780-AB2E-4e2a-89D8-B596BF84A122}"), ERROR_SUCCESS);
    // This value isn't in the script. It must not keep the application's key alive when the script
    // is unregistered.
    ASSERT_EQ(app.SetStringValue(u"LocalService", u"ZAVARADA and ZAVARAAE"), ERROR_SUCCESS);
    app.Close();
    CRegKey shared;
    // This handle stays open across the unregistration and is used again afterwards to query Mine,
    // which works because Shared is a NoRemove key.
    ASSERT_EQ(shared.Open(HKEY_CLASSES_ROOT, u"Shared"), ERROR_SUCCESS);
    DWORD mine = 0;
    ASSERT_EQ(shared.QueryDWORDValue(u"Mine", mine), ERROR_SUCCESS);
    EXPECT_EQ(mine, 7u);
    ASSERT_EQ(shared.SetStringValue(u"Theirs", u"keep"), ERROR_SUCCESS);
    CRegKey foreign;
    // Owned comes from the script but Foreign doesn't. Deleting Owned as a whole tree would take
    // Foreign with it, so unregistration has to leave Owned in place.
    ASSERT_EQ(foreign.Create(HKEY_CLASSES_ROOT, u"Shared\\Owned\\Foreign"), ERROR_SUCCESS);
    foreign.Close();

    ASSERT_EQ(registrar.ResourceUnregisterSz(script), S_OK) << registrar.LastErrorText();
    // The key the script made goes, with the values others added to it; the NoRemove parent stays.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"AppID\\{A4737780-AB2E-4e2a-89D8-B596BF84A122}"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"AppID\\ZAVARALocalServer.EXE"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"AppID"));
    // Inside a NoRemove key: the script's value goes, others' stay; a key with a foreign subkey stays.
    EXPECT_EQ(shared.QueryDWORDValue(u"Mine", mine), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"Shared", u"Theirs"), u"keep");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Shared\\Owned\\Foreign"));
}

TEST(Registrar, ValueTypesQuotingFlagsAndRoots)
{
    ScopedRegistryRoot root;
    CRegKey gone;
    // Old gets a subkey so that the script's Delete has to remove a whole tree and not just an
    // empty key.
    ASSERT_EQ(gone.Create(HKEY_CURRENT_USER, u"Software\\T\\Old\\Deep"), ERROR_SUCCESS);
    gone.Close();
    // Inside quotes, '' stands for one apostrophe and %% for one percent sign. In this raw literal
    // \0 is a backslash and a zero, not a NUL, and the registrar splits the m value there into
    // "one" and "two". The roots appear once by full name and once as lower-case hklm, so both
    // spellings have to be accepted.
    constexpr const char16_t* script = uR"(
HKEY_CURRENT_USER
{
    Software
    {
        T
        {
            val Quote = s 'it''s'
            val Hex = d '0x0000000A'
            val Neg = d '-1'
            val Bin = b '00FFa0'
            val List = m 'one\0two'
            val 'Spaced Name' = s ''
            Delete Old
        }
    }
}
hklm { SOFTWARE { ZRL = s '100%%' } }
)";
    CRegistrar registrar;
    ASSERT_EQ(registrar.ResourceRegisterSz(script), S_OK) << registrar.LastErrorText();
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\T", KEY_READ), ERROR_SUCCESS);
    std::u16string s;
    ASSERT_EQ(key.QueryStringValue(u"Quote", s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"it's");
    DWORD d = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"Hex", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 10u);
    // A negative number is stored as its 32-bit two's complement, so -1 reads back as 0xFFFFFFFF.
    ASSERT_EQ(key.QueryDWORDValue(u"Neg", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    std::vector<BYTE> b;
    // Hex digits are read in pairs and in either case: 00FFa0 gives the three bytes 00, FF and A0.
    ASSERT_EQ(key.QueryBinaryValue(u"Bin", b), ERROR_SUCCESS);
    EXPECT_EQ(b, (std::vector<BYTE>{0x00, 0xFF, 0xA0}));
    std::vector<std::u16string> list;
    ASSERT_EQ(key.QueryMultiStringValue(u"List", list), ERROR_SUCCESS);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"one", u"two"}));
    // Written as 'Spaced Name' and asked for in lower case, since value names ignore case too.
    ASSERT_EQ(key.QueryStringValue(u"spaced name", s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\T\\Old"));
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL", nullptr), u"100%");
}

TEST(Registrar, AScriptWithAnErrorChangesNothing)
{
    struct Bad
    {
        const char* why;
        const char16_t* script;
        // Fragment that the error text must contain, so a message has to point at the right line
        // of the script.
        const char* line;
    };
    const Bad cases[] = {
        {"missing brace", u"HKCR\n{\n  A = s 'x'\n", "line 3"},
        {"unknown root", u"HKXX { A }", "line 1"},
        {"unknown type", u"HKCR { A = q 'x' }", "line 1"},
        {"unknown replacement", u"HKCR { A = s 'x' }\nHKCR { B = s '%NOPE%' }", "line 2"},
        {"odd hex", u"HKCR { A { val v = b 'ABC' } }", "line 1"},
        {"bad number", u"HKCR { A { val v = d '12x' } }", "line 1"},
        {"too big", u"HKCR { A { val v = d '4294967296' } }", "line 1"},
        {"unterminated quote", u"HKCR { A = s 'x }", "line 1"},
        {"flag on value", u"HKCR { A { NoRemove val v = s 'x' } }", "line 1"},
        {"value without =", u"HKCR { A { val v s 'x' } }", "line 1"},
        {"stray closing", u"HKCR { A }\n}", "line 2"},
    };
    for (const Bad& c : cases) {
        // Each case gets a fresh root, so a key left by one script can't be blamed on the next.
        ScopedRegistryRoot root;
        CRegistrar registrar;
        EXPECT_EQ(registrar.ResourceRegisterSz(c.script), DISP_E_EXCEPTION) << c.why;
        EXPECT_NE(registrar.LastErrorText().find(c.line), std::string::npos)
            << c.why << ": " << registrar.LastErrorText();
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"A")) << c.why;
        // Stricter than looking for A: the file must not have been created at all, not even
        // without the key.
        EXPECT_FALSE(std::filesystem::exists(root.MachineFile())) << c.why;
    }

    ScopedRegistryRoot root;
    CRegistrar registrar;
    // The narrow overload reads UTF-8. The byte FF can't occur in UTF-8, so the script is refused,
    // while the next one has C3 BC and C3 9F, which decode to U+00FC and U+00DF in the key name.
    EXPECT_EQ(registrar.ResourceRegisterSz(std::string_view("HKCR { A = s '\xff' }")), DISP_E_EXCEPTION);
    EXPECT_EQ(registrar.ResourceRegisterSz(std::string_view("HKCR { 'Gr\xc3\xbc\xc3\x9f' = s 'ok' }")), S_OK);
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"Gr\u00fc\u00df", nullptr), u"ok");
}

TEST(Registrar, RegistryFailureIsAnswered)
{
    ScopedRegistryRoot root;
    // The registry root is pointed at a plain file, so nothing can be created beneath it and the
    // first write fails. The script itself is valid, hence a Win32 error as the result and not
    // DISP_E_EXCEPTION, with the key's name in the error text.
    const auto blocker = root.Path() / "file";
    {
        std::ofstream(blocker) << "x";
    }
    ::setenv("ZRL_REGISTRY_ROOT", blocker.c_str(), 1);
    CRegistrar registrar;
    EXPECT_EQ(registrar.ResourceRegisterSz(u"HKCR { A = s 'x' }"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_NE(registrar.LastErrorText().find("'A'"), std::string::npos) << registrar.LastErrorText();
}

// ---- Component categories -------------------------------------------------------------------

constexpr CATID kCatDA1{0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr CATID kCatDA2{0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// The same class id as in the script above, here in binary form. The category keys are looked up
// by its text form.
constexpr CLSID kServer{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};

// Builds one category entry with language 0x409, which becomes the value name "409" in the
// registry.
CATEGORYINFO Info(const CATID& catid, std::u16string_view text)
{
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = 0x409;
    // Copies up to the full 128 characters. Shorter text ends in a NUL because the struct was
    // zeroed, but a text of 128 leaves no terminator, which one test relies on.
    for (std::size_t i = 0; i < text.size() && i < 128; ++i)
        info.szDescription[i] = text[i];
    return info;
}

TEST(ComponentCategories, RegisterAndRemoveCategoriesAndClassCategories)
{
    ScopedRegistryRoot root;
    zrl::ComPtr<ICatRegister> cats;
    ASSERT_EQ(
        zrl::CreateComponentCategoriesManager(nullptr, IID_ICatRegister, reinterpret_cast<void**>(cats.GetAddressOf())),
        S_OK);
    ASSERT_NE(cats.Get(), nullptr);

    CATEGORYINFO infos[] = {Info(kCatDA1, u"OPC Data Access Servers Version 1.0"),
                            Info(kCatDA2, std::u16string(128, u'x'))}; // no NUL in the array
    ASSERT_EQ(cats->RegisterCategories(2, infos), S_OK);
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}", u"409"),
              u"OPC Data Access Servers Version 1.0");
    // The 128 unterminated characters come back as 127, so the reader has to stop at the array's
    // end and not run on in search of a NUL.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, u"Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", u"409"),
              std::u16string(127, u'x'));

    CATID both[] = {kCatDA1, kCatDA2};
    ASSERT_EQ(cats->RegisterClassImplCategories(kServer, 2, both), S_OK);
    // The count is 1, so just the first entry, kCatDA1, becomes a required category.
    ASSERT_EQ(cats->RegisterClassReqCategories(kServer, 1, both), S_OK);
    const std::u16string impl = u"CLSID\\{C628E37B-5FF0-4B45-94B0-611D760100AC}\\Implemented Categories";
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, (impl + u"\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}").c_str()));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C628E37B-5FF0-4B45-94B0-611D760100AC}\\Required Categories\\"
                                             u"{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"));

    // Removes kCatDA1 alone. kCatDA2 is still listed, so the Implemented Categories key has to
    // remain until the next call takes that one as well.
    ASSERT_EQ(cats->UnRegisterClassImplCategories(kServer, 1, both), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, impl.c_str()));
    ASSERT_EQ(cats->UnRegisterClassImplCategories(kServer, 1, both + 1), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, impl.c_str())); // empty now
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C628E37B-5FF0-4B45-94B0-611D760100AC}\\Required Categories"));
    ASSERT_EQ(cats->UnRegisterClassImplCategories(kServer, 2, both), S_OK); // nothing left: no failure

    ASSERT_EQ(cats->UnRegisterCategories(2, both), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"));
    // Unlike Implemented Categories, this parent key stays after both of its categories are gone.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Component Categories"));
    EXPECT_EQ(cats->RegisterCategories(1, nullptr), E_POINTER);
}

} // namespace
