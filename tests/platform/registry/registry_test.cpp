/*
 * Exercises the file-backed registry through its public calls, against real hive files under a
 * temporary root. Most checks cross two routes: what the API wrote is read from the file, a
 * hand-made file is read through the API, or one process or thread looks at what another wrote.
 * The root travels in an environment variable, so a ScopedRegistryRoot has to exist before a
 * test's first registry call, and two of these tests can't run at once in one process. The helpers
 * take care of byte encoding, the two-step size query, file replacement and waiting for children.
 */
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"
#include "platform/registry/regkey.h"
#include "platform/registry/text.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using zrl::test::ScopedRegistryRoot;

// Produces the little-endian bytes in which registry strings are stored: U+00E9 becomes E9 00. The
// view carries its length, so embedded nulls survive, which multi-strings need. Passing false for
// terminate lets a test store a string that lacks its closing null.
std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool terminate = true)
{
    std::vector<BYTE> out;
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminate)
        out.insert(out.end(), {0, 0});
    return out;
}

// The size passed is the full byte count, terminator included, so the registry is given exactly
// the bytes in the vector, even when they don't form a proper value of that type.
LONG Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data)
{
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Type and bytes of a value, or the error.
LONG Get(HKEY key, const char16_t* name, DWORD& type, std::vector<BYTE>& data)
{
    DWORD size = 0;
    // With a null buffer this call only reports type and size. A missing value or a dead handle
    // ends here, before the caller's data is touched.
    LONG r = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS)
        return r;
    data.resize(size);
    r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    // The second call writes back the number of bytes it used, so the vector shrinks if the value
    // became shorter between the two calls.
    data.resize(size);
    return r;
}

// Binary mode keeps carriage returns as they are in the file. A file that can't be opened gives an
// empty string, not an error.
std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    // Through a rename, as any well-behaved writer would, so the change is seen whatever the
    // timestamp granularity.
    const auto temp = p.string() + ".test";
    {
        // The inner scope closes the stream, and so flushes it, before the rename; otherwise the
        // target could appear with part of its text still in the buffer.
        std::ofstream out(temp, std::ios::binary);
        out << text;
    }
    std::filesystem::rename(temp, p);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure the test
// is marked failed and the caller gets a null handle; on success the caller has to close the key.
HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr)
{
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, disposition),
        ERROR_SUCCESS);
    return key;
}

// Waits for a child with a time-out; returns its exit status or -1.
int WaitChild(pid_t pid, int timeoutMs)
{
    // A pidfd becomes readable when its process ends, so poll can wait for one child with a limit
    // and without signal handlers. Where the call isn't available, the function falls through to a
    // plain waitpid with no time limit.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        ::close(fd);
        // On a time-out or a poll error the child is killed, so that the waitpid below can't block
        // for good. It then counts as ended by a signal, which yields -1.
        if (n <= 0) {
            ::kill(pid, SIGKILL);
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Registry, ValuesOfEveryTypeRoundTripWithSizesAsDocumented)
{
    ScopedRegistryRoot root;
    DWORD disposition = 0;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\ZRL\\Test", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));

    const std::vector<BYTE> dword = {0x0a, 0, 0, 0};
    const std::vector<BYTE> binary = {0, 1, 2, 0xff};
    // The explicit length of 5 keeps both nulls of the literal: a, null, b, c, null. Utf16Bytes
    // adds one more null to close the list, which makes 12 bytes.
    const std::vector<BYTE> multi = Utf16Bytes(std::u16string(u"a\0bc\0", 5));
    ASSERT_EQ(Set(key, u"Text", REG_SZ, Utf16Bytes(u"h\u00e9llo \U0001F600")), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, u"Count", REG_DWORD, dword), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, u"Blob", REG_BINARY, binary), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, u"Path", REG_EXPAND_SZ, Utf16Bytes(u"%HOME%\\x")), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, u"List", REG_MULTI_SZ, multi), ERROR_SUCCESS);
    // A null name means the key's default value; it is read back below with an empty name, so the
    // two forms must be equivalent.
    ASSERT_EQ(Set(key, nullptr, REG_SZ, Utf16Bytes(u"default")), ERROR_SUCCESS);

    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, u"TEXT", type, data), ERROR_SUCCESS); // names ignore case
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Utf16Bytes(u"h\u00e9llo \U0001F600"));
    ASSERT_EQ(Get(key, u"count", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, dword);
    ASSERT_EQ(Get(key, u"List", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(data, multi);
    ASSERT_EQ(Get(key, u"", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Utf16Bytes(u"default"));

    // Size query, too small a buffer, missing value.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    BYTE small[2] = {0x55, 0x55};
    size = sizeof small;
    // Even when the call fails, size has to become the full 4 bytes, because a caller uses it to
    // allocate and try again.
    EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExW(key, u"Nothing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A buffer whose capacity isn't given can't be filled within bounds, so the call must be
    // refused.
    EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);

    // Case is kept as first written; a rewrite under another case changes only the data.
    ASSERT_EQ(Set(key, u"TEXT", REG_SZ, Utf16Bytes(u"x")), ERROR_SUCCESS);
    char16_t name[32];
    DWORD cch = 32;
    // Index 0 is the value written first. If the rewrite as TEXT had added a second value or moved
    // this one, the name found here could differ.
    ASSERT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Text");

    HKEY again = nullptr;
    // The path differs from the first one only in case, so this must find the existing key and not
    // create a sibling.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\zrl\\test", 0, nullptr, 0, KEY_READ, nullptr, &again,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A second close has to be reported, so that a stale handle is never taken for a live one.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST(Registry, EnumerationOrderAndKeyInfo)
{
    ScopedRegistryRoot root;
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Enum");
    // The names are created out of order and in mixed case, so that creation order, plain
    // code-unit order and case-blind order all give different results.
    for (const char16_t* sub : {u"beta", u"Alpha", u"gamma", u"Delta-long-name"})
        RegCloseKey(Create(key, sub));
    for (const char16_t* v : {u"z", u"a", u"middle"})
        ASSERT_EQ(Set(key, v, REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, u"big", REG_BINARY, std::vector<BYTE>(300, 7)), ERROR_SUCCESS);

    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t buf[256];
        DWORD cch = 256;
        // On input cch is the capacity including the terminator; on output it is the length
        // without it, which is why it is reset on each round.
        const LONG r = RegEnumKeyExW(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(cch, std::u16string(buf).size());
        names.emplace_back(buf);
    }
    // Subkeys come sorted without regard to case. Sorting by code unit would put Delta-long-name
    // ahead of beta.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"Delta-long-name", u"gamma"}));

    char16_t tiny[4];
    DWORD cch = 4;
    // Index 2 is Delta-long-name in the sorted order: 15 characters and a terminator don't fit in
    // 4.
    EXPECT_EQ(RegEnumKeyExW(key, 2, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        char16_t buf[64];
        DWORD len = 64;
        const LONG r = RegEnumValueW(key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        values.emplace_back(buf);
    }
    // Values keep the order in which they were first written, unlike subkeys. The file round-trip
    // test further down also depends on this.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"middle", u"big"}));

    DWORD subKeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &count, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    // The longest names are counted in characters without the terminator: 15 for Delta-long-name
    // and 6 for middle. A caller must add one when sizing a buffer. The largest data, 300, is in
    // bytes.
    EXPECT_EQ(maxSub, 15u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 300u);
    RegCloseKey(key);
}

TEST(Registry, DeletionRulesAndDeletedKeyHandles)
{
    ScopedRegistryRoot root;
    HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Del");
    // One call creates both levels, and the handle refers to Grand. That leaves Child with a
    // subkey, as the refused deletion below requires.
    HKEY child = Create(parent, u"Child\\Grand");
    ASSERT_EQ(Set(child, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_ACCESS_DENIED); // has a subkey
    EXPECT_EQ(RegDeleteKeyW(parent, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(child, u"none"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(parent, u"child"), ERROR_SUCCESS);

    DWORD type = 0;
    std::vector<BYTE> data;
    // The handle outlives its key. Using it gives ERROR_KEY_DELETED, not ERROR_INVALID_HANDLE, and
    // it still has to be closed, as is done at the end.
    EXPECT_EQ(Get(child, u"v", type, data), ERROR_KEY_DELETED);
    EXPECT_EQ(Set(child, u"v", REG_SZ, Utf16Bytes(u"y")), ERROR_KEY_DELETED);
    HKEY reopened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(parent, u"Child\\Grand", 0, KEY_READ, &reopened), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reopened, nullptr);

    // A null subkey empties the key and keeps it.
    RegCloseKey(Create(parent, u"A"));
    ASSERT_EQ(Set(parent, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);
    // Both start at a value other than zero, so a call that succeeded without filling them in
    // would be noticed.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys + values, 0u);

    // The roots stay.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
    // An empty name means the key the handle stands for. The deletion isn't recursive, so it works
    // here only because the tree deletion above left the key without subkeys.
    EXPECT_EQ(RegDeleteKeyW(parent, u""), ERROR_SUCCESS); // the key itself
    EXPECT_EQ(Get(parent, u"v", type, data), ERROR_KEY_DELETED);
    RegCloseKey(child);
    RegCloseKey(parent);
}

TEST(Registry, AccessRightsHandlesAndNames)
{
    ScopedRegistryRoot root;
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Acc"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acc", 0, KEY_READ, &ro), ERROR_SUCCESS);
    // What a handle may do is settled when it is opened: this one asked only for KEY_READ, so
    // setting a value or creating a subkey through it is refused, although the same user created
    // the key.
    EXPECT_EQ(Set(ro, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);

    // An arbitrary number that no open call returned. It has to be rejected as a handle and never
    // followed as a pointer.
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7654));
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(bogus, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);

    struct BadName
    {
        const char16_t* path;
        LONG expected;
    };
    // One character over the limit for a single name; the last lines of this test show that 255 is
    // accepted.
    const std::u16string longName(256, u'k');
    // A high surrogate without its partner can't be written as UTF-8, the encoding of the hive
    // file, so a name containing it is refused.
    const char16_t lone[] = {u'a', 0xD800, 0};
    // Two kinds of error are kept apart. An empty component, from a doubled or leading backslash,
    // makes the path malformed: ERROR_BAD_PATHNAME. A component that is too long or holds a
    // forbidden character is ERROR_INVALID_PARAMETER.
    for (const BadName& c :
         {BadName{u"a\\\\b", ERROR_BAD_PATHNAME}, BadName{u"\\a", ERROR_BAD_PATHNAME},
          BadName{longName.c_str(), ERROR_INVALID_PARAMETER}, BadName{u"line\nbreak", ERROR_INVALID_PARAMETER},
          BadName{lone, ERROR_INVALID_PARAMETER}}) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                  c.expected);
    }
    // Value names obey the same rule on line breaks, since a name has to fit on its line in the
    // hive file.
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"two\nlines", REG_SZ, Utf16Bytes(u"x")), ERROR_INVALID_PARAMETER);
    const std::u16string maxName(255, u'k');
    RegCloseKey(Create(HKEY_CURRENT_USER, (maxName + u"\\").c_str())); // trailing backslash tolerated
}

TEST(Registry, ClassesRootIsMachineSoftwareClassesAndHivesLiveUnderTheRoot)
{
    ScopedRegistryRoot root;
    EXPECT_EQ(zrl::MachineHivePath(), root.MachineFile());
    EXPECT_EQ(zrl::UserHivePath(), root.UserFile());

    HKEY cls = Create(HKEY_CLASSES_ROOT, u"ZRL.Test.1");
    ASSERT_EQ(Set(cls, nullptr, REG_SZ, Utf16Bytes(u"Test")), ERROR_SUCCESS);
    RegCloseKey(cls);
    HKEY viaMachine = nullptr;
    // HKEY_CLASSES_ROOT is a view into the machine hive, not a store of its own: a key made
    // through it is found under Software\Classes, whatever the case used.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\zrl.test.1", 0, KEY_READ, &viaMachine),
              ERROR_SUCCESS);
    RegCloseKey(viaMachine);
    // The file must name the key by its machine path, in the spelling used at creation, with @
    // standing for the default value.
    EXPECT_NE(ReadFile(root.MachineFile()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\ZRL.Test.1]\n@=\"Test\""),
              std::string::npos);

    // HKEY_USERS and HKEY_CURRENT_USER lead to the same tree, so a key created under one opens
    // under the other.
    RegCloseKey(Create(HKEY_USERS, u"Shared"));
    HKEY viaUser = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"shared", 0, KEY_READ, &viaUser), ERROR_SUCCESS);
    RegCloseKey(viaUser);
    EXPECT_TRUE(std::filesystem::exists(root.UserFile()));
    // The predefined roots aren't opened by the caller, and closing one is accepted as a success.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Registry, FileFormatRoundTripsEveryValueExactly)
{
    ScopedRegistryRoot root;
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\Format \u00c4\u4e2d");
    // A low surrogate on its own and no terminator in the array, which is why the table passes a
    // length of 2 for it. Unlike in a name, it is allowed in data.
    const char16_t lone[] = {u'x', 0xDC00};
    struct Case
    {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
        // When null, the written form is left open and only the exact return of the bytes is
        // checked.
        const char* line; // expected line in the file, or null
    };
    // The readable forms are for data that fits its type. A complete string goes in quotes with
    // backslashes and quotes escaped, and four bytes of REG_DWORD become a number: 0a 00 00 00 is
    // 0000000a. Other data falls back to hex with the type number in parentheses, itself in hex,
    // so REG_QWORD, 11, is hex(b) and a two-byte REG_DWORD is hex(4). This keeps even malformed
    // values exact.
    const std::vector<Case> cases = {
        {u"Quote", REG_SZ, Utf16Bytes(u"C:\\dir \"q\""), "\"Quote\"=\"C:\\\\dir \\\"q\\\"\""},
        {u"Unicode \u00e9", REG_SZ, Utf16Bytes(u"\u4e2d\u6587 \U0001F600"),
         "\"Unicode \xc3\xa9\"=\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""},
        {u"Empty", REG_SZ, Utf16Bytes(u""), "\"Empty\"=\"\""},
        {u"Lines", REG_SZ, Utf16Bytes(u"a\r\nb"), nullptr},
        {u"Lone", REG_SZ, Utf16Bytes(std::u16string_view(lone, 2)), nullptr},
        {u"Unterminated", REG_SZ, Utf16Bytes(u"abc", false), nullptr},
        {u"Odd", REG_SZ, {0x41}, nullptr},
        {u"Dword", REG_DWORD, {0x0a, 0, 0, 0}, "\"Dword\"=dword:0000000a"},
        {u"ShortDword", REG_DWORD, {1, 2}, "\"ShortDword\"=hex(4):01,02"},
        {u"Bin", REG_BINARY, {0xde, 0xad}, "\"Bin\"=hex:de,ad"},
        {u"EmptyBin", REG_BINARY, {}, "\"EmptyBin\"=hex:"},
        {u"Long", REG_BINARY, std::vector<BYTE>(100, 0xab), nullptr},
        {u"Expand", REG_EXPAND_SZ, Utf16Bytes(u"%P%"), "\"Expand\"=hex(2):25,00,50,00,25,00,00,00"},
        {u"Multi", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0", 2)), "\"Multi\"=hex(7):61,00,00,00,00,00"},
        {u"Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, "\"Qword\"=hex(b):01,00,00,00,00,00,00,00"},
        {u"None", REG_NONE, {}, "\"None\"=hex(0):"},
        {u"@", REG_SZ, Utf16Bytes(u"at"), "\"@\"=\"at\""},
        {u"", REG_SZ, Utf16Bytes(u"dflt"), "@=\"dflt\""},
        {u"back\\slash\"name", REG_DWORD, {0, 0, 0, 0}, "\"back\\\\slash\\\"name\"=dword:00000000"},
    };
    for (const auto& c : cases)
        ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS);
    RegCloseKey(key);

    const std::string text = ReadFile(root.MachineFile());
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    for (const auto& c : cases) {
        if (c.line != nullptr) {
            // The added newline ties the match to the end of the line, so hex:de,ad followed by
            // more bytes wouldn't pass.
            EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << c.line;
        }
    }
    // Walks the file line by line, counting bytes. The 100-byte value needs about 300 characters
    // of hex, so it passes only if it is broken into continuation lines. For a last line without a
    // newline, find returns npos and min picks the remaining length.
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        EXPECT_LE(std::min(end, rest.size()), 80u) << "long line in the hive";
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }

    // An independent parse of the file holds exactly what was written.
    zrl::registry::Key parsed;
    zrl::registry::HiveParseError error;
    ASSERT_TRUE(zrl::registry::ParseHiveText(text, u"HKEY_LOCAL_MACHINE", parsed, error)) << error.message;
    // Each step passes a null on, so a missing level ends at the ASSERT below and not in a crash.
    // The lookup takes a folded name, while k->name keeps the spelling as written.
    const zrl::registry::Key* k = parsed.FindSubkey(u"SOFTWARE");
    k = k ? k->FindSubkey(u"ZRL") : nullptr;
    k = k ? k->FindSubkey(zrl::registry::Fold(u"Format \u00c4\u4e2d")) : nullptr;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->name, u"Format \u00c4\u4e2d");
    ASSERT_EQ(k->values.size(), cases.size());
    // Comparing by index also checks that the file keeps values in the order they were set.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(k->values[i].name, cases[i].name);
        EXPECT_EQ(k->values[i].type, cases[i].type) << i;
        EXPECT_EQ(k->values[i].data, cases[i].data) << i;
    }
}

TEST(Registry, ReadsAHandWrittenHiveAndSeesOutsideChanges)
{
    ScopedRegistryRoot root;
    // Packs the liberties a person or another editor may take into one file: a UTF-8 byte order
    // mark, CRLF line ends, blank and comment lines, blanks around the equals sign, DWORD in
    // capitals, a value continued on an indented line, and a root name in lower case.
    WriteFile(root.UserFile(), "\xEF\xBB\xBFREGEDIT4\r\n"
                               "\r\n"
                               "; written by hand\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Hand]\r\n"
                               "@=\"def\"\r\n"
                               "\"N\"=DWORD:ff\r\n"
                               "\"B\" = hex:01,\\\r\n"
                               "    02,03\r\n"
                               "[hkey_current_user\\software\\HAND\\Sub]\r\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Hand", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, nullptr, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Utf16Bytes(u"def"));
    ASSERT_EQ(Get(key, u"n", type, data), ERROR_SUCCESS);
    // Fewer than eight digits are accepted: ff is 255, stored as FF 00 00 00.
    EXPECT_EQ(data, (std::vector<BYTE>{0xff, 0, 0, 0}));
    ASSERT_EQ(Get(key, u"B", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (std::vector<BYTE>{1, 2, 3}));

    // Another writer replaces the file: an open handle sees the new state.
    WriteFile(root.UserFile(), "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Hand]\n\"N\"=dword:00000002\n");
    // The handle was opened before the file was replaced. It still works because the new file
    // contains the same key.
    ASSERT_EQ(Get(key, u"N", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
    // The new file replaces the old contents entirely; nothing is merged, so a value it doesn't
    // mention is gone.
    EXPECT_EQ(Get(key, u"B", type, data), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST(Registry, UnchangedWritesLeaveTheFileAlone)
{
    ScopedRegistryRoot root;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Same");
    ASSERT_EQ(Set(key, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    struct stat before
    {};
    ASSERT_EQ(::stat(root.UserFile().c_str(), &before), 0);
    // The same data under another spelling of the name, then a create of a key that exists, then a
    // delete of a value that doesn't: three calls that have nothing to save.
    ASSERT_EQ(Set(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    RegCloseKey(Create(HKEY_CURRENT_USER, u"software\\same"));
    EXPECT_EQ(RegDeleteValueW(key, u"absent"), ERROR_FILE_NOT_FOUND);
    struct stat after
    {};
    ASSERT_EQ(::stat(root.UserFile().c_str(), &after), 0);
    // Saving through a temporary file and a rename would give the path a new inode, so an
    // unchanged number shows that no such save took place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    RegCloseKey(key);
}

TEST(Registry, TemporariesOfADeadWriterAreRemoved)
{
    ScopedRegistryRoot root;
    // The name of a temporary carries its writer's process id after .tmp; 999999 is taken to be a
    // process that isn't running.
    const auto stale = root.UserFile().string() + ".tmp.999999.1";
    WriteFile(stale, "REGEDIT4\n");
    // Writing an unrelated value is enough to trigger the clean-up.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// A reader (the server never writes) removes what a killed writer left, and nothing of a live one.
TEST(Registry, ReadersRemoveTemporariesOfDeadWritersOnly)
{
    ScopedRegistryRoot root;
    std::filesystem::create_directories(root.UserFile().parent_path());
    WriteFile(root.UserFile(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n");
    // Forking a child that exits at once yields an id that belonged to a real process. It must
    // also be reaped, since an unreaped child still has an entry in the process table and could
    // pass for alive.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto dead = root.UserFile().string() + ".tmp." + std::to_string(child) + ".1";
    // The parent of the test process is another process that is running, so its temporary may
    // still be in use and has to stay.
    const auto live = root.UserFile().string() + ".tmp." + std::to_string(::getppid()) + ".1";
    WriteFile(dead, std::string(4096, 'x'));
    WriteFile(live, "REGEDIT4\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    std::filesystem::remove(live);
}

TEST(Registry, DamagedHiveIsReportedWithFileAndLineAndNeverOverwritten)
{
    struct Damage
    {
        const char* text;
        const char* line;
    };
    // Each case gives the line that must be blamed. Some are subtle: a backslash before p is no
    // valid escape, 123456789 has nine digits where a dword holds eight, a trailing backslash
    // promises a line that never comes, and a key of the machine root doesn't belong in the user's
    // file.
    const Damage cases[] = {
        {"[HKEY_CURRENT_USER\\X]\n", ":1:"},
        {"REGEDIT4\n\n\"v\"=\"before any key\"\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"C:\\path\"\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"open\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:123456789\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:01,zz\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:01,\\\n", ":3:"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n", ":2:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X\n", ":2:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"\xff\"\n", ":3:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\nstray text\n", ":3:"},
    };
    for (const auto& c : cases) {
        // A new root for each case, so that the file path differs and nothing learned from the
        // previous hive can affect this one.
        ScopedRegistryRoot root;
        WriteFile(root.UserFile(), c.text);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"X", 0, KEY_READ, &key), ERROR_BADDB) << c.text;
        const std::string why = zrl::RegGetLastErrorText();
        // The message has to contain the full path directly followed by the line number, so that a
        // person can go straight to the damage.
        EXPECT_NE(why.find(root.UserFile().string() + c.line), std::string::npos) << why;
        EXPECT_EQ(Set(HKEY_CURRENT_USER, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_BADDB);
        // The bytes are compared after two attempts to write. Saving a partly understood hive
        // would destroy whatever the parser couldn't read.
        EXPECT_EQ(ReadFile(root.UserFile()), c.text);
    }

    // Once repaired, the hive works again.
    ScopedRegistryRoot root;
    WriteFile(root.UserFile(), "garbage\n");
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_BADDB);
    // The repair happens within the same process, so a failed load must not be remembered once the
    // file has changed.
    WriteFile(root.UserFile(), "REGEDIT4\n");
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_SUCCESS);
}

TEST(Registry, DirectoryInPlaceOfAHiveIsNamedWithTheReason)
{
    ScopedRegistryRoot root;
    // Creates a directory whose own name is that of the hive file, so the path exists but can't be
    // read as a hive.
    std::filesystem::create_directories(root.MachineFile());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_BADDB);
    // Both texts are copied into the list before the loop starts, and both must give the path and
    // the reason.
    for (const std::string& why : {zrl::RegGetLastErrorText(), zrl::RegGetDamagedHiveText()}) {
        EXPECT_NE(why.find(root.MachineFile().string()), std::string::npos) << why;
        EXPECT_NE(why.find("is a directory"), std::string::npos) << why;
    }
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_BADDB);
    EXPECT_TRUE(std::filesystem::is_directory(root.MachineFile()));
}

TEST(Registry, ValuesPastTheSizeLimitAreRefusedAndLeaveTheStoredOneAlone)
{
    ScopedRegistryRoot root;
    // Exactly the limit, which has to be accepted; the next attempt is one byte longer. Together
    // they fix the boundary.
    const std::vector<BYTE> kept(zrl::kMaxRegistryValueBytes, 0x5A);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, u"blob", REG_BINARY, kept), ERROR_SUCCESS);
    const std::string before = ReadFile(root.UserFile());
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"blob", REG_BINARY, std::vector<BYTE>(zrl::kMaxRegistryValueBytes + 1, 1)),
              ERROR_INVALID_PARAMETER);
    EXPECT_NE(zrl::RegGetLastErrorText().find("too large"), std::string::npos);
    // The refusal has to come before anything is saved, so the earlier value remains in the file
    // unchanged.
    EXPECT_EQ(ReadFile(root.UserFile()), before);
}

TEST(Registry, UnwritableHiveDeniesWriteAccessButReads)
{
    ScopedRegistryRoot root;
    // A root below a plain file can never be created, whoever runs the test.
    const auto blocker = root.Path() / "file";
    // Overrides the root chosen by the fixture, whose destructor later restores the variable to
    // what it was before the test.
    WriteFile(blocker, "x");
    ::setenv("ZRL_REGISTRY_ROOT", blocker.c_str(), 1);
    HKEY key = nullptr;
    // A hive without a file reads as an empty one that still has its standard keys, so SOFTWARE
    // opens although nothing is on disk.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Asking for write access fails already at the open, so a program learns of the problem before
    // it tries to store anything.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WRITE, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"v", REG_SZ, Utf16Bytes(u"x")), ERROR_ACCESS_DENIED);
}

TEST(Registry, Utf8Forms)
{
    ScopedRegistryRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\N\xc3\xa4rrow", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const char text[] = "gr\xc3\xbc\xc3\x9f";
    // The size is in bytes of UTF-8 with the terminator: 2 letters, 2 characters of 2 bytes each
    // and a null make 7. The wide read below has to find the same text in UTF-16.
    ASSERT_EQ(RegSetValueExA(key, "T", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, u"T", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Utf16Bytes(u"gr\u00fc\u00df"));

    char out[16];
    DWORD size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "t", nullptr, &type, reinterpret_cast<BYTE*>(out), &size), ERROR_MORE_DATA);
    // The size reported is that of the UTF-8 form, 7, not the 10 bytes the string takes in UTF-16;
    // a narrow caller would otherwise allocate by the wrong measure.
    EXPECT_EQ(size, sizeof text);
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(key, "t", nullptr, &type, reinterpret_cast<BYTE*>(out), &size), ERROR_SUCCESS);
    EXPECT_STREQ(out, text);
    // The byte FF can't occur in UTF-8. The call must refuse it instead of storing a replacement
    // character.
    const char bad[] = "\xff";
    EXPECT_EQ(RegSetValueExA(key, "T", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad),
              ERROR_NO_UNICODE_TRANSLATION);
    RegCloseKey(key);
    // The key was created with a small a-umlaut (C3 A4) and is deleted with the capital (C3 84),
    // so ignoring case must reach beyond ASCII.
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "software\\N\xc3\x84RROW"), ERROR_SUCCESS);
}

TEST(Registry, CRegKeyTypedValues)
{
    ScopedRegistryRoot root;
    CRegKey key;
    DWORD disposition = 0;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\ZRL\\Typed", nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WRITE, nullptr, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));

    ASSERT_EQ(key.SetStringValue(u"S", u"text"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(u"D", 42), ERROR_SUCCESS);
    ASSERT_EQ(key.SetMultiStringValue(u"M", std::vector<std::u16string>{u"one", u"two"}), ERROR_SUCCESS);
    const BYTE bin[] = {9, 8, 7};
    ASSERT_EQ(key.SetBinaryValue(u"B", bin, sizeof bin), ERROR_SUCCESS);
    ASSERT_EQ(key.SetQWORDValue(u"Q", 0x0102030405060708ull), ERROR_SUCCESS);

    char16_t buf[8];
    ULONG chars = 4;
    EXPECT_EQ(key.QueryStringValue(u"S", buf, &chars), ERROR_MORE_DATA);
    // Counted in characters with the terminator: "text" needs 5, so a capacity of 4 isn't enough.
    EXPECT_EQ(chars, 5u);
    chars = 8;
    ASSERT_EQ(key.QueryStringValue(u"S", buf, &chars), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"text");
    std::u16string s;
    // The typed queries don't convert: a number asked for as a string, or the reverse below, gives
    // ERROR_INVALID_DATA, distinct from the error for a missing value.
    EXPECT_EQ(key.QueryStringValue(u"D", s), ERROR_INVALID_DATA);

    DWORD d = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"D", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 42u);
    EXPECT_EQ(key.QueryDWORDValue(u"S", d), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryDWORDValue(u"Missing", d), ERROR_FILE_NOT_FOUND);
    ULONGLONG q = 0;
    ASSERT_EQ(key.QueryQWORDValue(u"Q", q), ERROR_SUCCESS);
    EXPECT_EQ(q, 0x0102030405060708ull);

    std::vector<std::u16string> multi;
    ASSERT_EQ(key.QueryMultiStringValue(u"M", multi), ERROR_SUCCESS);
    EXPECT_EQ(multi, (std::vector<std::u16string>{u"one", u"two"}));
    chars = 0;
    ASSERT_EQ(key.QueryMultiStringValue(u"M", nullptr, &chars), ERROR_SUCCESS);
    // 3 + 1 for "one", 3 + 1 for "two" and 1 for the null that closes the list.
    EXPECT_EQ(chars, 9u);
    // An empty string inside a multi-string would look like the end of the list and cut off what
    // follows, so it is refused.
    EXPECT_EQ(key.SetMultiStringValue(u"M", std::vector<std::u16string>{u""}), ERROR_INVALID_PARAMETER);

    std::vector<BYTE> b;
    ASSERT_EQ(key.QueryBinaryValue(u"B", b), ERROR_SUCCESS);
    EXPECT_EQ(b, (std::vector<BYTE>{9, 8, 7}));
    BYTE small[2];
    ULONG bytes = 2;
    EXPECT_EQ(key.QueryBinaryValue(u"B", small, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 3u);

    // The value comes before its name in this call, and the missing levels of the path are created
    // on the way.
    ASSERT_EQ(key.SetKeyValue(u"Sub\\Deeper", u"v", u"Name"), ERROR_SUCCESS);
    CRegKey sub;
    ASSERT_EQ(sub.Open(key, u"Sub\\Deeper", KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(sub.QueryStringValue(u"Name", s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"v");

    char16_t name[16];
    DWORD len = 16;
    ASSERT_EQ(key.EnumKey(0, name, &len), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Sub");
    // Sub still contains Deeper, and this deletion isn't recursive.
    EXPECT_EQ(key.DeleteSubKey(u"Sub"), ERROR_ACCESS_DENIED);
    // An empty name could be taken to mean the key itself, so the recursive form refuses it,
    // although RegDeleteKeyW accepts one.
    EXPECT_EQ(key.RecurseDeleteKey(u""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.RecurseDeleteKey(u"Sub"), ERROR_SUCCESS);
    EXPECT_EQ(sub.QueryStringValue(u"Name", s), ERROR_KEY_DELETED);
    EXPECT_EQ(key.DeleteValue(u"S"), ERROR_SUCCESS);

    // Ownership of one handle passes from object to object: the move and Detach both leave their
    // source null, without closing the key. A source that kept the handle would close it a second
    // time in its destructor.
    CRegKey moved(std::move(key));
    EXPECT_EQ(static_cast<HKEY>(key), nullptr);
    HKEY raw = moved.Detach();
    EXPECT_EQ(static_cast<HKEY>(moved), nullptr);
    CRegKey attached;
    attached.Attach(raw);
    EXPECT_EQ(attached.QueryDWORDValue(u"D", d), ERROR_SUCCESS);
    EXPECT_EQ(attached.Close(), ERROR_SUCCESS);
    // Shows that Close on the last owner really closed the raw handle.
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing)
{
    ScopedRegistryRoot root;
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 60;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Race");
    // Closed before forking, so that each child opens its own handle and none is inherited.
    RegCloseKey(key);

    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child counts failures and leaves by _exit, because test results recorded here
            // would never reach the parent. A normal return would also run the copied
            // ScopedRegistryRoot destructor and delete the directory the other writers are using.
            int failures = 0;
            for (int i = 0; i < kValuesEach; ++i) {
                HKEY k = nullptr;
                // Four writers share two keys, so they collide both within a key and across the
                // hive. Names include the writer number, so none overwrites another's value on
                // purpose.
                const std::string sub = "Software\\Race\\W" + std::to_string(w % 2);
                failures += RegCreateKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                            nullptr) != ERROR_SUCCESS;
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                // The value tells writer and round apart: writer 3 in round 59 stores 3059, so a
                // mix-up would show as well as a loss.
                const DWORD v = static_cast<DWORD>(w * 1000 + i);
                failures += RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                            ERROR_SUCCESS;
                RegCloseKey(k);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Waits for all writers before reading, so the check below sees the final state. A hung child
    // is killed after a minute and reported as -1.
    for (const pid_t pid : children)
        EXPECT_EQ(WaitChild(pid, 60000), 0);

    for (int w = 0; w < kWriters; ++w) {
        CRegKey k;
        ASSERT_EQ(k.Open(HKEY_CURRENT_USER,
                         (u"Software\\Race\\W" + std::u16string(1, static_cast<char16_t>(u'0' + w % 2))).c_str(),
                         KEY_READ),
                  ERROR_SUCCESS);
        // All 4 * 60 = 240 values must be there. A writer that saved from an outdated copy of the
        // hive would have dropped what others added in between.
        for (int i = 0; i < kValuesEach; ++i) {
            const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            DWORD v = 0, size = 4, type = 0;
            ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(v, static_cast<DWORD>(w * 1000 + i));
        }
    }
}

TEST(Registry, OpenHandleSeesAnotherProcessWrite)
{
    ScopedRegistryRoot root;
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(u"v", 1), ERROR_SUCCESS);
    DWORD v = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"v", v), ERROR_SUCCESS); // cached now
    // The fork comes after the first read, so the parent already holds the old value and can
    // answer correctly only by noticing that the file has changed.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CRegKey k;
        const bool ok = k.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen") == ERROR_SUCCESS && k.SetDWORDValue(u"v", 2) == 0;
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(pid, 60000), 0);
    // The same handle is asked again without reopening, and it has to give the child's value.
    ASSERT_EQ(key.QueryDWORDValue(u"v", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
}

TEST(Registry, ThreadsWritingAndReadingConcurrently)
{
    ScopedRegistryRoot root;
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Threads"));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                CRegKey k;
                // A failed ASSERT leaves only this lambda, and so ends the one thread; the final
                // count would then fall short.
                ASSERT_EQ(k.Open(HKEY_CURRENT_USER, u"Software\\Threads"), ERROR_SUCCESS);
                // Names are t0_A to t3_Y, since 25 rounds stay within the alphabet. Each is
                // unique, so the values add up.
                const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"_" +
                                            std::u16string(1, static_cast<char16_t>(u'A' + i));
                ASSERT_EQ(k.SetDWORDValue(name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
                DWORD count = 0;
                ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                                           nullptr, nullptr, nullptr),
                          ERROR_SUCCESS);
                // A thread must see at least its own i + 1 writes. Others may have added more, but
                // nothing is deleted, so the count can't be lower.
                EXPECT_GE(count, static_cast<DWORD>(i + 1));
            }
        });
    for (auto& th : threads)
        th.join();
    CRegKey k;
    ASSERT_EQ(k.Open(HKEY_CURRENT_USER, u"Software\\Threads", KEY_READ), ERROR_SUCCESS);
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 threads with 25 values each give 100; a smaller number means that concurrent updates
    // overwrote each other.
    EXPECT_EQ(count, static_cast<DWORD>(kThreads * kEach));
}

TEST(Registry, WriterGivesUpWhenAnotherProcessHoldsTheLock)
{
    ScopedRegistryRoot root;
    // This first write also brings the lock file into being; the open below has no O_CREAT and
    // would fail without it.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, u"first", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    const auto lockPath = root.UserFile().string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so this separate descriptor conflicts with the
    // registry's own even inside one process and can stand in for a second one.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Shortened so that the refusal comes after a tenth of a second.
    zrl::SetRegistryLockTimeout(std::chrono::milliseconds(100));
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"second", REG_DWORD, {2, 0, 0, 0}), ERROR_LOCK_VIOLATION);
    ::close(fd);
    // Closing the descriptor dropped the lock, so the same write now goes through; the earlier
    // failure left nothing behind that blocks it.
    EXPECT_EQ(Set(HKEY_CURRENT_USER, u"second", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    // The time-out isn't tied to the temporary root, so without this line the short value would
    // stay in force for later tests in the process.
    zrl::SetRegistryLockTimeout(std::chrono::seconds(10));
}

} // namespace

namespace {

// Keys nest at most 512 levels deep: a deeper creation is refused, and a hive file with a deeper
// key is reported damaged rather than rewritten with every key's full path.
TEST(Registry, KeysNestAtMost512LevelsDeep)
{
    ScopedRegistryRoot root;
    std::u16string path = u"Software";
    // Software is level 1 and the loop adds levels 2 to 512, so the path sits exactly at the limit
    // and must still be accepted.
    for (DWORD level = 2; level <= REG_MAX_KEY_DEPTH; ++level)
        path += u"\\k";
    HKEY deepest = Create(HKEY_CURRENT_USER, path.c_str());
    ASSERT_NE(deepest, nullptr);
    HKEY deeper = nullptr;
    // The path given is a single name, but the depth counts from the root: 512 for the handle's
    // key plus 1.
    EXPECT_EQ(RegCreateKeyExW(deepest, u"k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(deeper, nullptr);
    RegCloseKey(deepest);

    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER";
    // Starting at 0 gives 513 components, one more than allowed. The count begins below the root
    // name, which isn't a level.
    for (DWORD level = 0; level <= REG_MAX_KEY_DEPTH; ++level)
        text += "\\k";
    WriteFile(root.UserFile(), text + "]\n");
    HKEY key = nullptr;
    // Only the first level is asked for, yet the open fails, because one key that is too deep
    // makes the whole hive count as damaged.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"k", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_NE(zrl::RegGetLastErrorText().find("nested deeper than 512 levels"), std::string::npos)
        << zrl::RegGetLastErrorText();
    EXPECT_EQ(ReadFile(root.UserFile()), text + "]\n");
}

} // namespace
