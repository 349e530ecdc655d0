// Shared by the trace library's tests: a temporary registry and log directory per test, the
// settings of one trace source, and a reader of the log that checks its shape on the way.
#pragma once

#include "platform/logbridge/logbridge.h"
#include "platform/registry/regkey.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zrl::logbridge::test {

namespace fs = std::filesystem;

// The narrow and wide forms must name the same key, and kSettingsKey must stay its Trace subkey:
// tests configure through one and open the source through another.
inline constexpr char kSource[] = "SOFTWARE\\ZRL\\Logbridge Test";
inline constexpr char16_t kSourceWide[] = u"SOFTWARE\\ZRL\\Logbridge Test";
inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\ZRL\\Logbridge Test\\Trace";

// Runs a program to its end; its exit code, or -1 when it could not run or was killed.
inline int RunProcess(std::vector<std::string> args)
{
    // The pointers refer to the strings in args, which is taken by value and outlives the spawn.
    // The list must end in a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps line endings as written. A file that cannot be opened gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Record
{
    std::map<std::string, std::string> fields; // attributes and child elements by name
    // A missing field reads as an empty string, so a test that must tell missing from empty has to
    // look in fields itself.
    std::string operator[](const std::string& name) const
    {
        auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};

struct Log
{
    // Stays false, with the other members empty, when the file is missing or cannot be parsed;
    // check it before trusting an empty record list.
    bool wellFormed = false;
    std::string styleSheetInstruction;
    std::map<std::string, std::string> info;
    std::vector<Record> records;
};

inline std::string Text(xmlNode* node)
{
    // libxml2 hands back an allocated copy that the caller must free, hence the copy into a
    // std::string first.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

inline std::string Name(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

// Parses the log and checks the shape the viewer counts on: root "Trace" whose children are
// elements only, "info" first, then "record" elements.
inline Log ReadLog(const fs::path& path)
{
    Log log;
    // Parser messages are silenced and network access is refused, so a broken log shows up only as
    // a null document.
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return log;
    log.wellFormed = true;
    // The style sheet instruction is a sibling of the root element, so it is searched for among
    // the children of the document.
    for (xmlNode* node = doc->children; node != nullptr; node = node->next)
        if (node->type == XML_PI_NODE && Name(node) == "xml-stylesheet")
            log.styleSheetInstruction = Text(node);
    xmlNode* root = xmlDocGetRootElement(doc);
    EXPECT_EQ(Name(root), "Trace");
    bool first = true;
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        EXPECT_EQ(child->type, XML_ELEMENT_NODE) << "text between the children of Trace";
        if (child->type != XML_ELEMENT_NODE)
            continue;
        std::map<std::string, std::string> fields;
        // xmlAttr begins with the same members as xmlNode, which is what lets Name and Text work
        // on an attribute through the cast.
        for (xmlAttr* attr = child->properties; attr != nullptr; attr = attr->next)
            fields[Name(reinterpret_cast<xmlNode*>(attr))] = Text(reinterpret_cast<xmlNode*>(attr));
        // The first element is stored as info whatever its name; a wrong name is reported but
        // reading goes on. Only its attributes are kept.
        if (first) {
            EXPECT_EQ(Name(child), "info");
            log.info = fields;
            first = false;
            continue;
        }
        EXPECT_EQ(Name(child), "record");
        // Child elements share the map with the attributes, so a child named like an attribute
        // replaces its value.
        for (xmlNode* field = child->children; field != nullptr; field = field->next)
            if (field->type == XML_ELEMENT_NODE)
                fields[Name(field)] = Text(field);
        log.records.push_back({fields});
    }
    // Still true when Trace had no element children at all.
    EXPECT_FALSE(first) << "no info element";
    xmlFreeDoc(doc);
    return log;
}

// A second opinion from outside the process; it needs xmllint on the PATH, and a failure to start
// it also counts as a rejection.
inline bool XmllintAccepts(const fs::path& path)
{
    return RunProcess({"xmllint", "--noout", "--nonet", path.string()}) == 0;
}

// Gives each test its own directory and points the registry into it through the environment, then
// restores both variables. Sources must be created after SetUp, and logs read before TearDown
// deletes the directory.
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized tests have slashes in their names, and each would add a directory level:
        // "Writes/0" becomes "Writes-0".
        for (char& c : name)
            if (c == '/')
                c = '-';
        // The process id keeps test programs running at the same time apart, and the test name
        // separates tests within one process.
        m_dir = fs::temp_directory_path() / ("zrl-logbridge-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // Must come before the variables are changed, or TearDown would restore the test's own
        // values.
        Remember("ZRL_REGISTRY_ROOT");
        Remember("ZRL_LOG_DIR");
        ::setenv("ZRL_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        ::unsetenv("ZRL_LOG_DIR");
    }

    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // With an error code, a directory that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Settings of the test source; the log lies in the test's directory unless told otherwise.
    void Configure(DWORD minimumLevel, DWORD maxFileSize = 0, std::u16string logFile = {})
    {
        CRegKey key;
        // A failed ASSERT leaves only this function; the calling test carries on with incomplete
        // settings.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
        // An empty name selects the default path, so this helper cannot store an empty LogFile.
        if (logFile.empty())
            logFile = LogPath().u16string();
        ASSERT_EQ(key.SetStringValue(u"LogFile", logFile.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(u"MinimumLevel", minimumLevel), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(u"MaxFileSize", maxFileSize), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"ApplicationName", u"Logbridge Test"), ERROR_SUCCESS);
    }

    fs::path LogPath() const { return m_dir / "trace.xml"; }
    const fs::path& Dir() const { return m_dir; }

private:
    void Remember(const std::string& name)
    {
        const char* value = std::getenv(name.c_str());
        // Copies the text at once, since a later setenv may invalidate the pointer. An unset
        // variable is kept as nullopt, distinct from one set to an empty string.
        m_saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    fs::path m_dir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Writes one message; true when it reached the log.
inline bool Trace(ORelTrace& source, DWORD level, const std::u16string& text, const char* hresult = nullptr,
                  const char* file = "unit.cpp", int line = 1)
{
    OTraceMsg msg;
    // False here means the message was not begun, as the tests expect for a level below the
    // minimum. The element is set between BeginTrace and TraceMsg.
    if (!msg.BeginTrace(&source, level, file, line))
        return false;
    if (hresult != nullptr)
        msg.SetElement("HRESULT", hresult);
    return msg.TraceMsg(text.c_str());
}

// ASCII text as wide text.
inline std::u16string Wide(const std::string& ascii)
{
    // Widens char by char, so it holds for ASCII only: a two-byte UTF-8 character would become two
    // wrong code units.
    return std::u16string(ascii.begin(), ascii.end());
}

// Element name list for the ORelTrace constructor, passed with a count of 1.
inline const char* const kHresultElement[] = {"HRESULT"};

} // namespace zrl::logbridge::test
