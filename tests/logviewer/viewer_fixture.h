// Shared by the viewer's tests: an offscreen application, a registry and a folder per test, real
// trace logs written by the tracing library, and desktop hooks that record instead of opening.
#pragma once

#include "logviewer/desktop.h"
#include "logviewer/forms.h"
#include "logviewer/viewer.h"
#include "platform/logbridge/logbridge.h"
#include "platform/registry/registry.h"
#include "platform/registry/regkey.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Run hands it to the child, which so inherits the
// variables SetUp has changed.
extern char** environ;

namespace zrl::lorimel::test {

namespace fs = std::filesystem;

// Qt allows one application object per process, so the tests share this one, made on the first
// call.
inline QApplication& Application()
{
    // Must come before the application is constructed, since Qt picks its platform plugin then.
    static const bool offscreen = ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
    (void)offscreen;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "test_logviewer";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own globals may be gone by the time static destructors run.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

struct Message
{
    std::string text;
    std::string caption;
    Icon icon;
};

struct Started
{
    std::string program;
    std::vector<std::string> arguments;
};

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are.
inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program to its end; its exit code, or -1.
inline int Run(std::vector<std::string> args)
{
    // The pointers lead into the strings of `args`, which is taken by value and lives until the
    // child has ended. `args` must name a program, as argv[0] would otherwise be the closing null.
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
    // A child ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class W>
W* Find(QWidget& form, const char* name)
{
    W* widget = form.findChild<W*>(QString::fromLatin1(name));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The caller still
    // gets the null pointer.
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Takes null, so a failed Find ends in a text mismatch and not in a crash.
inline std::string Text(QLabel* label)
{
    return label != nullptr ? label->text().toStdString() : std::string();
}

inline std::string Text(QLineEdit* edit)
{
    return edit != nullptr ? edit->text().toStdString() : std::string();
}

// Answers the next frmPageSet with `text` (OK) while it lives; records whether one opened.
class PageSetAnswer
{
public:
    explicit PageSetAnswer(const QString& text) : m_state(std::make_shared<State>())
    {
        m_state->text = text;
        Poll(m_state);
    }
    // The timer cannot be recalled from here; the flag makes its next call return without starting
    // another.
    ~PageSetAnswer() { m_state->cancelled = true; }
    PageSetAnswer(const PageSetAnswer&) = delete;
    PageSetAnswer& operator=(const PageSetAnswer&) = delete;

    bool Opened() const { return m_state->opened; }

private:
    // Shared with the pending timer call, which can run after the PageSetAnswer is gone.
    struct State
    {
        QString text;
        bool opened = false;
        bool cancelled = false;
    };

    // The window is on the modal stack once its exec() has shown it.
    static void Poll(const std::shared_ptr<State>& state)
    {
        // A zero timer fires on the next pass of the event loop, also of the nested loop inside
        // exec(). That is how the dialog gets its answer while the code that opened it is blocked.
        QTimer::singleShot(0, [state] {
            if (state->cancelled || state->opened)
                return;
            QWidget* modal = QApplication::activeModalWidget();
            // No modal window yet, or a different one: look again on the next pass.
            if (modal == nullptr || modal->objectName() != QStringLiteral("frmPageSet")) {
                Poll(state);
                return;
            }
            // No further poll is started from here on, so one object answers one dialog.
            state->opened = true;
            modal->findChild<QLineEdit*>(QStringLiteral("txtpagenum"))->setText(state->text);
            modal->findChild<QPushButton*>(QStringLiteral("Command1"))->click();
        });
    }

    std::shared_ptr<State> m_state;
};

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Application();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // A parameterised test has slashes in its name, which would turn into subfolders.
        for (char& c : name)
            if (c == '/')
                c = '-';
        // The process id keeps test runs going on at the same time apart.
        m_dir = fs::temp_directory_path() / ("zrl-lorimel-" + std::to_string(::getpid()) + "-" + name);
        // Process ids come round again, so a folder left by an earlier run may be in the way.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        for (const char* variable : {"ZRL_REGISTRY_ROOT", "ZRL_LOG_DIR", "VISUAL", "EDITOR"}) {
            const char* value = std::getenv(variable);
            // An unset variable is kept apart from an empty one, so TearDown can unset it again.
            m_saved[variable] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
        ::setenv("ZRL_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        ::unsetenv("ZRL_LOG_DIR");
        ::unsetenv("VISUAL");
        ::unsetenv("EDITOR");

        // The hooks capture this fixture, so TearDown has to take them out before it is destroyed.
        DesktopHooks& hooks = Desktop();
        hooks.messageBox = [this](const QString& text, const QString& caption, Icon icon, Buttons buttons) {
            messages.push_back({text.toStdString(), caption.toStdString(), icon});
            // A question gets the test's `answer`; a plain notice is always confirmed.
            return buttons == Buttons::YesNo ? answer : IDOK;
        };
        // An empty saveAs plays the user cancelling the dialog. The question is recorded as
        // "title|filter".
        hooks.saveFileName = [this](const QString& title, const QString& filter) -> std::optional<QString> {
            saveQuestions.push_back(title.toStdString() + "|" + filter.toStdString());
            if (!saveAs)
                return std::nullopt;
            return QString::fromStdString(saveAs->string());
        };
        hooks.openUrl = [this](const QUrl& url) {
            opened.push_back(url.toLocalFile().toStdString());
            return openSucceeds;
        };
        hooks.startProgram = [this](const QString& program, const QStringList& arguments) {
            Started s{program.toStdString(), {}};
            for (const QString& a : arguments)
                s.arguments.push_back(a.toStdString());
            started.push_back(s);
            return startSucceeds;
        };
        // A program the test has not listed in `programs` gives an empty string, meaning not
        // found.
        hooks.findProgram = [this](const QString& program) {
            const auto found = programs.find(program.toStdString());
            return found != programs.end() ? QString::fromStdString(found->second) : QString();
        };
    }

    void TearDown() override
    {
        // The hook set by the last Show is still installed and points to this fixture.
        SetResultsOpenedHook({});
        ResetDesktop();
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // With an error code a failed cleanup does not throw.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // A log written by the tracing library, its style sheets beside it. Levels cycle through
    // `levels`; message i is "message <i>" unless `text` gives it.
    fs::path WriteLog(int records, const std::vector<DWORD>& levels = {100},
                      const std::function<std::u16string(int)>& text = {}, const std::string& name = "trace.xml")
    {
        const fs::path log = m_dir / name;
        // The source depends on the file name, so logs with different names in one test have
        // separate settings.
        const std::u16string source = u"SOFTWARE\\ZRL\\Lorimel Test " + Wide(name);
        CRegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, (source + u"\\Trace").c_str()), ERROR_SUCCESS);
        EXPECT_EQ(key.SetStringValue(u"LogFile", Wide(log.string()).c_str()), ERROR_SUCCESS);
        EXPECT_EQ(key.SetDWORDValue(u"MinimumLevel", 0), ERROR_SUCCESS);
        EXPECT_EQ(key.SetStringValue(u"ApplicationName", u"Lorimel Test"), ERROR_SUCCESS);
        key.Close();
        static const char* const kElements[] = {"HRESULT"};
        // Copies character by character, which is right only for ASCII, so `name` must be ASCII.
        const std::string narrowSource(source.begin(), source.end());
        ORelTrace trace(narrowSource.c_str(), 1, kElements, nullptr);
        for (int i = 1; i <= records; ++i) {
            OTraceMsg msg;
            // Records count from 1. With levels {100, 200}, record 3 takes index 2 % 2 = 0 and so
            // 100 again. `levels` must not be empty.
            const DWORD level = levels[static_cast<std::size_t>(i - 1) % levels.size()];
            if (!msg.BeginTrace(&trace, level, "Server/Component.cpp", i))
                ADD_FAILURE() << "record " << i;
            // Odd records have no HRESULT, so a log of two or more shows rows with and without
            // one.
            if (i % 2 == 0)
                msg.SetElement("HRESULT", "0x80004005");
            const std::u16string message = text ? text(i) : u"message " + Wide(std::to_string(i));
            msg.TraceMsg(message.c_str());
        }
        return log;
    }

    fs::path WriteFile(const std::string& name, const std::string& text) const
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned. An existing file is replaced.
        std::ofstream(m_dir / name, std::ios::binary) << text;
        return m_dir / name;
    }

    // Shows the log; `drive` runs on the open results window, which is closed afterwards.
    bool Show(const fs::path& log, bool showErrors, const std::function<void(ResultsForm&)>& drive = {})
    {
        windowOpened = false;
        // `drive` is captured by value, as the hook stays installed after Show returns.
        SetResultsOpenedHook([this, drive](ResultsForm& form) {
            windowOpened = true;
            if (drive)
                drive(form);
            form.close();
        });
        bool shown = false;
        // S_OK is expected for missing files too; whether the log was shown comes back only
        // through `shown`.
        EXPECT_EQ(ShowLogFile(log, showErrors, shown), S_OK);
        return shown;
    }

    static std::u16string Wide(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

    const fs::path& Dir() const { return m_dir; }
    std::string SourceDir() const { return ZRL_SOURCE_DIR; }

    // What the hooks recorded. GoogleTest makes a new fixture for each test, so these start empty.
    std::vector<Message> messages;
    std::vector<std::string> saveQuestions;
    std::vector<std::string> opened;
    std::vector<Started> started;
    std::map<std::string, std::string> programs;
    std::optional<fs::path> saveAs;
    int answer = IDYES;
    // What the hooks for opening a file and starting a program report back; a test sets them to
    // false to play a failure.
    bool openSucceeds = true;
    bool startSucceeds = true;
    bool windowOpened = false;

private:
    fs::path m_dir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// The rows of the list as shown: the texts under the visible columns.
inline std::vector<std::vector<std::string>> Rows(QTreeWidget* list)
{
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        std::vector<std::string> row;
        // Column 0 is the hidden one.
        for (int j = 1; j < list->columnCount(); ++j)
            row.push_back(list->topLevelItem(i)->text(j).toStdString());
        rows.push_back(row);
    }
    return rows;
}

inline std::vector<std::string> Labels(QTreeWidget* list)
{
    std::vector<std::string> labels;
    for (int j = 1; j < list->columnCount(); ++j)
        labels.push_back(list->headerItem()->text(j).toStdString());
    return labels;
}

} // namespace zrl::lorimel::test
