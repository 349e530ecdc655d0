// Shared helpers of the data layer's tests: scripted answers to the user's questions, and a
// connection on a configuration database built from the schema script.
#pragma once

#include "configurator/data/DBConnect.h"
#include "configurator/data/DataHooks.h"
#include "configurator/data/TagItem.h"
#include "configurator/sensor/TarnwickTables.h"
#include "tests/support/database_builder.h"

#include <deque>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace cfgtest {

// The schema's tables, handed to the data layer before any test connects, as the document does.
[[maybe_unused]] inline const bool kSchemaTablesRegistered = (RegisterTarnwickTables(), true);

// Answers questions from a script and records every text shown.
class ScriptedPrompts : public IDataPrompts
{
public:
    // The hook is global and the destructor resets it to null, not to the previous object, so keep
    // just one instance alive at a time.
    ScriptedPrompts() { SetDataPrompts(this); }
    ~ScriptedPrompts() override { SetDataPrompts(nullptr); }
    // The hook holds this object's address, and a copy's destructor would unhook the original.
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    int MessageBox(std::string_view text, UINT style) override
    {
        messages.emplace_back(text);
        // The low four bits of the style hold the button set and the icon lies above them:
        // MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 4, MB_YESNO. Other button sets get
        // IDOK and use up no answer.
        if ((style & 0xF) == MB_YESNO) {
            if (answers.empty())
                return IDNO;
            int a = answers.front();
            answers.pop_front();
            return a;
        }
        return IDOK;
    }
    int ChooseFile(const CFileDialogRequest& request, CString& path) override
    {
        // The request is recorded even when the script is empty; `path` is written only together
        // with IDOK.
        requests.push_back(request);
        if (files.empty())
            return IDCANCEL;
        path = files.front();
        files.pop_front();
        return IDOK;
    }
    int CompactRepair(CCompactRepairRequest& request) override
    {
        // The request is both input and output, so what the dialog was given is saved before the
        // scripted answer overwrites it.
        compactAsked.push_back(request);
        if (compactAnswers.empty())
            return IDCANCEL;
        request = compactAnswers.front();
        compactAnswers.pop_front();
        return IDOK;
    }
    void ShowProperties(std::string_view fileName, std::string_view providerText,
                        const std::vector<std::pair<CString, CString>>& rows) override
    {
        shownProperties.push_back({CString(fileName), CString(providerText), rows});
    }
    int ConfirmUpgrade(std::string_view, std::string_view) override { return confirmUpgrade; }
    // Only the main text is kept, in the same list as the message boxes; the detail lines are
    // dropped.
    void ShowErrors(std::string_view text, const std::vector<CString>&) override { messages.emplace_back(text); }

    std::string All() const
    {
        std::string all;
        for (const auto& m : messages)
            all += m + "\n";
        return all;
    }

    std::vector<std::string> messages;
    std::deque<int> answers;
    std::deque<CString> files;
    std::vector<CFileDialogRequest> requests;
    // 1 goes ahead with an upgrade and 0 declines it. The question itself is not added to
    // `messages`.
    int confirmUpgrade = 1;
    // Compact/Repair: what the dialog was given, and the answers it returns in turn (none: Cancel).
    std::vector<CCompactRepairRequest> compactAsked;
    std::deque<CCompactRepairRequest> compactAnswers;
    struct Properties
    {
        CString fileName;
        CString providerText;
        std::vector<std::pair<CString, CString>> rows;
    };
    std::vector<Properties> shownProperties;
};

// One statement's single value through SQLite directly (the independent reader).
inline std::string QueryText(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                out = sqlite3_column_type(stmt, 0) == SQLITE_NULL
                          ? "<null>"
                          : reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            else if (rc == SQLITE_DONE)
                out = "<none>";
            sqlite3_finalize(stmt);
        }
    }
    // SQLite can hand out a handle even when opening fails, so the close is outside the success
    // branch; closing a null handle does nothing.
    sqlite3_close_v2(db);
    return out;
}

inline void ExecSql(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before sqlite3_free releases it, and the throw waits until the database
    // is closed, so a failing statement leaks nothing.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message + " in " + sql);
}

} // namespace cfgtest
