// Message boxes as the user meets them: each message's buttons, icon, default and Esc button,
// and the program's title as caption.
#include "configurator/data/Messages.h"
#include "configurator/data/dialogs/DataDialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

// The suite's other file may have made the application already; one is made here otherwise, and
// never destroyed (Qt torn down among the static objects at exit is not safe).
void App()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (QApplication::instance() == nullptr)
        new QApplication(argc, argv);
}

const CMessageEntry kTitle[] = {{57344, "ZRL Tarnwick Configurator"}};

using B = QMessageBox::StandardButton;
constexpr auto kYesNo = QMessageBox::Yes | QMessageBox::No;
constexpr auto kYesNoCancel = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;

struct Case
{
    UINT id;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
    B defaultButton;
    B escapeButton;
};

} // namespace

TEST(MessageBoxes, EachMessageHasTheButtonsIconAndDefaultItNames)
{
    App();
    AddMessages(kTitle, 1);
    const Case cases[] = {
        {50200, kYesNoCancel, QMessageBox::Question, B::Yes, B::Cancel},
        {50004, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50029, kYesNo, QMessageBox::Warning, B::Yes, B::No},
        {50080, kYesNo, QMessageBox::Warning, B::No, B::No},
        {50204, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50205, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50206, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50212, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50213, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50217, kYesNo, QMessageBox::Question, B::Yes, B::No},
        {50241, kYesNo, QMessageBox::Warning, B::No, B::No},
        {50242, kYesNo, QMessageBox::Warning, B::No, B::No},
        {50243, kYesNo, QMessageBox::Warning, B::No, B::No},
        {50003, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50008, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50024, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50245, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50246, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50261, QMessageBox::Ok, QMessageBox::Critical, B::Ok, B::Ok},
        {50050, QMessageBox::Ok, QMessageBox::Warning, B::Ok, B::Ok},
        {40059, QMessageBox::Ok, QMessageBox::Information, B::Ok, B::Ok},
        {40062, QMessageBox::Ok, QMessageBox::NoIcon, B::Ok, B::Ok},
        {40063, QMessageBox::Ok, QMessageBox::NoIcon, B::Ok, B::Ok},
        {40066, QMessageBox::Ok, QMessageBox::Information, B::Ok, B::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QMessageBox box;
        PrepareMessageBox(box, "text", MessageBoxStyle(c.id));
        EXPECT_EQ(box.standardButtons(), c.buttons);
        EXPECT_EQ(box.icon(), c.icon);
        EXPECT_EQ(box.standardButton(box.defaultButton()), c.defaultButton);
        EXPECT_EQ(box.standardButton(box.escapeButton()), c.escapeButton);
        EXPECT_EQ(box.windowTitle(), "ZRL Tarnwick Configurator");
    }
}

TEST(MessageBoxes, TheSaveChangesQuestionAnswersByKey)
{
    App();
    // Esc must cancel (the edit stays), Return saves, N discards.
    const struct
    {
        int key;
        int answer;
    } keys[] = {{Qt::Key_Escape, IDCANCEL}, {Qt::Key_Return, IDYES}, {Qt::Key_N, IDNO}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        QTimer::singleShot(0, [key = k.key] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            QTest::keyClick(modal, static_cast<Qt::Key>(key));
        });
        CQtDataPrompts prompts;
        EXPECT_EQ(prompts.MessageBox(FormatMessageText(50200, {"Device"}), MessageBoxStyle(50200)), k.answer);
    }
}

namespace {

// Chooses a file in the next file dialog; answers the question box that follows, if any, with
// `answer` and records its text.
void ChooseInDialog(const QString& file, QMessageBox::StandardButton answer, QString* asked)
{
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(file);
        QTimer::singleShot(0, [=] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                *asked = box->text();
                box->button(answer)->click();
                // After No the dialog is still open: cancel it.
                if (answer == QMessageBox::No)
                    QTimer::singleShot(0, [] {
                        if (auto* again = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
                            again->reject();
                    });
            }
        });
        static_cast<QDialog*>(dialog)->accept();
    });
}

} // namespace

TEST(MessageBoxes, SavingOntoTheSourceFileAsksNoOverwriteQuestionFirst)
{
    App();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cfgframe-save-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path source = dir / "plant.mdb";
    const std::filesystem::path other = dir / "other.mdb";
    std::ofstream(source) << "x";
    std::ofstream(other) << "y";
    CFileDialogRequest request;
    request.open = FALSE;
    request.initialPath = source.string();
    request.sourcePath = source.string();
    request.filters = {{"mdb", "Configuration Databases"}};
    CQtDataPrompts prompts;

    // The open file itself: back to the caller at once, which refuses it with its own message.
    QString asked;
    CString path;
    ChooseInDialog(QString::fromStdString(source.string()), QMessageBox::Yes, &asked);
    EXPECT_EQ(prompts.ChooseFile(request, path), IDOK);
    EXPECT_EQ(std::filesystem::path(path), source);
    EXPECT_TRUE(asked.isEmpty()) << asked.toStdString();

    // Another existing file is replaced only after Yes.
    ChooseInDialog(QString::fromStdString(other.string()), QMessageBox::No, &asked);
    EXPECT_EQ(prompts.ChooseFile(request, path), IDCANCEL);
    EXPECT_TRUE(asked.contains("other.mdb")) << asked.toStdString();
    asked.clear();
    ChooseInDialog(QString::fromStdString(other.string()), QMessageBox::Yes, &asked);
    EXPECT_EQ(prompts.ChooseFile(request, path), IDOK);
    EXPECT_FALSE(asked.isEmpty());
    std::filesystem::remove_all(dir);
}
