// Language packs: finding and checking a pack, a switch that reloads menus and views, the stored
// choice followed by another running configurator, and a choice that cannot be stored.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/data/Messages.h"
#include "configurator/ui/CommandIds.h"
#include "configurator/ui/Language.h"
#include "configurator/ui/TreeView.h"

#include <QCheckBox>
#include <QListWidget>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRadioButton>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>

namespace {

using namespace cfguitest;

// Runs the configurator's language packs end to end, from small pack files written next to a
// made-up program path to the texts that menus, tree, list and dialogs then show. The fixture
// points the pack lookup at that path and puts the built-in language back after each test, because
// the language in force belongs to the process and not to a window. The switch between two running
// configurators is tested by starting this same executable again on one disabled test; the two
// processes keep in step through words printed on standard output.
constexpr DWORD kGerman = 1031;
// WritePack uses this id as a key and the tests read the same id back through LoadMessage, so one
// lookup shows whether the pack or the built-in text is in force.
constexpr UINT kFilePopup = cfgui::kPopupTextBase + 128 * 16;

// A pack written by the test; the program ships none.
void WritePack(const std::filesystem::path& file, const std::string& version, const std::string& file_menu)
{
    // Binary mode keeps the line ends as plain newlines on every platform.
    std::ofstream out(file, std::ios::binary);
    out << "TARNWICK-LANGUAGE 1\n"
        << "ResourceVersion=" << version << "\n"
        << kFilePopup << "=" << file_menu << "\n"
        << "40508=Adressraum\n"
        << "300=Bezeichnung\n";
}

// An empty menu bar gives an empty title, since value(0) yields null where an index would run out
// of range.
QString FirstMenuTitle(QMainWindow& frame)
{
    return frame.menuBar()->actions().value(0) != nullptr ? frame.menuBar()->actions().value(0)->text() : QString();
}

class LanguageTest : public FrameTest
{
protected:
    // The base fixture comes first. The program path only supplies the directory in which Pack()
    // places its files.
    void SetUp() override
    {
        FrameTest::SetUp();
        program = environment.dir / "tarnwick";
        cfgui::SetLanguagePackProgram(program);
    }
    // The texts and the frame's own language id are reset separately, and both before the base
    // class tears down, while the frame can still be used. Without this a test that ends in German
    // would hand its texts to the next one.
    void TearDown() override
    {
        DWORD current = cfgui::GetLanguageInForce();
        cfgui::SwitchResourceLanguage(1033, current);
        frame->SetLanguageID(1033);
        cfgui::SetLanguagePackProgram({});
        FrameTest::TearDown();
    }
    // "DEU" gives tarnwick_DEU.lng in the program's directory.
    std::filesystem::path Pack(const std::string& lang) const
    {
        return program.parent_path() / ("tarnwick_" + lang + ".lng");
    }
    std::filesystem::path program;
};

TEST_F(LanguageTest, PacksAreFoundByLanguageAndCheckedForTheirVersion)
{
    struct Case
    {
        // Each case names the packs on disk, the language asked for, and what must hold
        // afterwards. Of the expected messages, the number is compared, and a leading 40301 also
        // requires the pack's file name in the first prompt.
        const char* name;
        std::vector<std::pair<std::string, std::string>> packs; // LANG, version
        DWORD language;
        bool ok;
        DWORD inForce;
        const char* fileMenu;
        std::vector<UINT> messages;
    };
    // The low ten bits of a language id are its primary language: 3079 - 3072 = 7 and 1031 - 1024
    // = 7, so 3079 can use the German pack. 2057 and 1033 share 9, which is why 2057 succeeds with
    // the built-in texts, while 1049 (25) finds nothing and 1033 stays in force.
    const Case cases[] = {
        {"own pack", {{"DEU", cfgui::kResourceVersion}}, kGerman, true, kGerman, "&Datei", {}},
        {"primary language's pack", {{"DEU", cfgui::kResourceVersion}}, 3079, true, 3079, "&Datei", {}},
        {"third letter differs", {{"DES", cfgui::kResourceVersion}}, 3079, true, 3079, "&Datei", {}},
        {"English without pack", {}, 2057, true, 2057, "&File", {}},
        {"no pack", {}, 1049, false, 1033, "&File", {40300}},
        {"other version", {{"DEU", "0.9"}}, kGerman, false, 1033, "&File", {40301, 40300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // A pack left by the case before could satisfy this one. The error code lets a file that
        // isn't there pass without an exception.
        for (const char* lang : {"DEU", "DES", "DEA"})
            std::filesystem::remove(Pack(lang), ec);
        for (const auto& [lang, version] : c.packs)
            WritePack(Pack(lang), version, "&Datei");
        prompts.messages.clear();
        DWORD selected = 1033;
        EXPECT_EQ(cfgui::ApplyLanguageChoice(*frame, c.language, false, selected), c.ok);
        EXPECT_EQ(selected, c.inForce);
        EXPECT_EQ(LoadMessage(kFilePopup), c.fileMenu);
        ASSERT_EQ(prompts.messages.size(), c.messages.size()) << prompts.All();
        if (!c.messages.empty() && c.messages.front() == 40301) {
            EXPECT_NE(prompts.messages.front().find(Pack("DEU").filename().string()), std::string::npos);
        }
        // Back to the built-in texts.
        DWORD current = selected;
        ASSERT_TRUE(cfgui::SwitchResourceLanguage(1033, current));
        EXPECT_EQ(LoadMessage(kFilePopup), "&File");
        EXPECT_EQ(LoadMessage(40508), "Address Space");
    }
}

TEST_F(LanguageTest, ASwitchReloadsMenusAndViewsAndAnotherConfiguratorFollows)
{
    WritePack(Pack("DEU"), cfgui::kResourceVersion, "&Datei");
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The second process needs no display this way.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZRL_TEST_PACK_PROGRAM", QString::fromStdString(program.string()));
    env.insert("ZRL_TEST_DATABASE", QString::fromStdString(db.Path().string()));
    other.setProcessEnvironment(env);
    // The child test carries the DISABLED_ prefix, so an ordinary run passes it by; it takes both
    // the flag and the exact filter to run it alone.
    other.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=LanguageChild.DISABLED_FollowsTheBroadcast"});
    ASSERT_TRUE(other.waitForStarted(30000));
    QByteArray output;
    // Waiting ends early if the child dies, and the assertion below then prints what it wrote. The
    // choice is made only after "ready", so the child has to follow a change while its window is
    // already open.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            output += other.readAllStandardOutput();
            return output.contains("ready") || other.state() == QProcess::NotRunning;
        },
        60000));
    ASSERT_TRUE(output.contains("ready")) << output.toStdString();

    DWORD selected = frame->GetLanguageID();
    ASSERT_TRUE(cfgui::ApplyLanguageChoice(*frame, kGerman, true, selected)) << prompts.All();
    EXPECT_EQ(cfgui::ReadStoredLanguage(*frame), kGerman);
    // This window follows the broadcast too: menus, tree and list in the new texts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->GetLanguageID() == kGerman; }, 30000));
    EXPECT_EQ(FirstMenuTitle(*frame), "&Datei");
    EXPECT_TRUE(TreeItem("Adressraum").isValid());
    ASSERT_TRUE(SelectInTree({"Adressraum"}).isValid());
    ASSERT_NE(frame->GetListView(), nullptr);
    EXPECT_EQ(cfguitest::ListHeader(frame->GetListView(), 0), "Bezeichnung");

    // It may have ended while this window followed (the event loop saw it finish).
    ASSERT_TRUE(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    // Appended, because earlier reads have already taken part of the output.
    output += other.readAllStandardOutput();
    // The exit code is needed besides the word "followed": a failed EXPECT in the child doesn't
    // stop it from printing that word.
    EXPECT_EQ(other.exitCode(), 0) << output.toStdString() << other.readAllStandardError().toStdString();
    EXPECT_TRUE(output.contains("followed")) << output.toStdString();

    // And back: the built-in texts return.
    selected = frame->GetLanguageID();
    ASSERT_TRUE(cfgui::ApplyLanguageChoice(*frame, 1033, true, selected));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->GetLanguageID() == 1033; }, 30000));
    EXPECT_EQ(FirstMenuTitle(*frame), "&File");
    EXPECT_TRUE(TreeItem("Address Space").isValid());
}

TEST_F(LanguageTest, AChoiceThatCannotBeStoredIsReportedAndNotAnnounced)
{
    WritePack(Pack("DEU"), cfgui::kResourceVersion, "&Datei");
    // The machine hive cannot be written: a directory stands where its file would be.
    const std::filesystem::path hive = environment.dir / "registry" / "machine" / "machine.reg";
    std::error_code ec;
    std::filesystem::remove(hive, ec);
    // The subdirectory keeps the blocking directory from being empty, so it can't simply be
    // removed or replaced by a file.
    std::filesystem::create_directories(hive / "blocked");
    const std::filesystem::path announcement = cfgui::GetBroadcastDirectory() / "setting-change";
    // With any earlier announcement gone, a file found after the call could only come from this
    // choice.
    std::filesystem::remove(announcement, ec);

    DWORD selected = frame->GetLanguageID();
    EXPECT_FALSE(cfgui::ApplyLanguageChoice(*frame, kGerman, true, selected));
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.All();
    EXPECT_NE(prompts.messages[0].find("could not be stored"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(announcement));
    // This window keeps its language.
    EXPECT_EQ(selected, 1033u);
    EXPECT_EQ(cfgui::GetLanguageInForce(), 1033u);
    EXPECT_EQ(LoadMessage(kFilePopup), "&File");
    // Pending events run first, so a late switch of the window would still be caught.
    Settle();
    EXPECT_EQ(frame->GetLanguageID(), 1033u);
}

// Run by ASwitchReloadsMenusAndViewsAndAnotherConfiguratorFollows as a second configurator.
TEST(LanguageChild, DISABLED_FollowsTheBroadcast)
{
    const char* pack = std::getenv("ZRL_TEST_PACK_PROGRAM");
    const char* database = std::getenv("ZRL_TEST_DATABASE");
    if (pack == nullptr || database == nullptr)
        GTEST_SKIP() << "run by the language test";
    App();
    cfgsensor::RegisterTarnwickHooks();
    SetRegistryKey("ZRL");
    SetServerProfileName("ZRL OPC Server");
    SetProfileName("ZRL Tarnwick Configurator");
    LoadOptions();
    cfgui::SetLanguagePackProgram(pack);
    cfgtest::ScriptedPrompts prompts;
    // The document is declared before the frame that refers to it, so it is destroyed after it.
    CTarnwickDoc doc;
    cfgsensor::CMainFrame frame(doc);
    ASSERT_TRUE(frame.Create());
    frame.show();
    ASSERT_TRUE(frame.OpenDatabase(database));
    // endl flushes; the parent waits for this word and would not see it in a buffered pipe.
    std::cout << "ready" << std::endl;
    // Shorter than the parent's 60 seconds for the child to finish, so a missed broadcast is
    // reported here as a failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.GetLanguageID() == kGerman; }, 50000));
    EXPECT_EQ(FirstMenuTitle(frame), "&Datei");
    // match() starts at the first top-level row and searches only that level.
    EXPECT_FALSE(frame.RowModel()->match(frame.RowModel()->index(0, 0), Qt::DisplayRole, "Adressraum").isEmpty());
    std::cout << "followed" << std::endl;
}

// Equal ids collapse in the set, so comparing its size with the row count reveals duplicate
// entries.
std::set<DWORD> Listed(const cfgui::CLanguageListDlg& dialog)
{
    std::set<DWORD> ids;
    for (int i = 0; i < dialog.List()->count(); ++i)
        ids.insert(dialog.List()->item(i)->data(Qt::UserRole).toUInt());
    return ids;
}

QString TextOf(const cfgui::CLanguageListDlg& dialog, DWORD id)
{
    for (int i = 0; i < dialog.List()->count(); ++i)
        if (dialog.List()->item(i)->data(Qt::UserRole).toUInt() == id)
            return dialog.List()->item(i)->text();
    return {};
}

TEST_F(LanguageTest, TheDialogListsLocalesByTheChosenNamesAndFilters)
{
    WritePack(Pack("DEU"), cfgui::kResourceVersion, "&Datei");
    cfgui::CLanguageListDlg dialog(*frame, 1033, false);
    using Type = cfgui::LocaleNameType;
    EXPECT_TRUE(dialog.NameButton(Type::English)->isChecked());
    ASSERT_TRUE(dialog.InstalledOnly()->isChecked());
    ASSERT_TRUE(dialog.TranslationsOnly()->isChecked());
    ASSERT_NE(dialog.List()->currentItem(), nullptr);
    EXPECT_EQ(dialog.List()->currentItem()->text(), "English - United States");

    // Installed and translated: the built-in language always; the others as the system has them.
    const std::set<DWORD> installed = Listed(dialog);
    EXPECT_EQ(installed.count(1033), 1u);
    EXPECT_EQ(installed.count(kGerman), cfgui::IsLocaleInstalled(kGerman) ? 1u : 0u);
    EXPECT_EQ(installed.count(1036), 0u) << "no French pack";

    // Every supported locale with texts: the pack's language with its regions, and English.
    dialog.InstalledOnly()->click();
    const std::set<DWORD> translated = Listed(dialog);
    for (DWORD id : {kGerman, DWORD{3079}, DWORD{2055}, DWORD{1033}, DWORD{2057}, DWORD{3081}})
        EXPECT_EQ(translated.count(id), 1u) << id;
    EXPECT_EQ(translated.count(1036), 0u);
    // std::includes needs sorted ranges, which std::set provides. Dropping the installed filter
    // may add locales but not lose one.
    EXPECT_TRUE(std::includes(translated.begin(), translated.end(), installed.begin(), installed.end()));

    // Translations or not: every locale the program knows, one entry each.
    dialog.TranslationsOnly()->click();
    EXPECT_EQ(Listed(dialog).size(), cfgui::KnownLanguages().size());
    EXPECT_EQ(dialog.List()->count(), static_cast<int>(cfgui::KnownLanguages().size()));

    struct Case
    {
        Type type;
        DWORD inForce;
        // inForce is the language switched to before the names are read, id the entry looked up.
        DWORD id;
        const char* text;
    };
    // Localized names depend on the language in force: German reads "German - Germany" under 1033
    // and "Deutsch - Deutschland" under German. French keeps its English name there; the test's
    // pack has no locale names.
    const Case cases[] = {
        {Type::English, 1033, kGerman, "German - Germany"},
        {Type::Native, 1033, kGerman, "Deutsch - Deutschland"},
        {Type::Native, 1033, 1036, "fran\u00e7ais - France"},
        {Type::Localized, 1033, kGerman, "German - Germany"},
        {Type::Localized, kGerman, kGerman, "Deutsch - Deutschland"},
        {Type::Localized, kGerman, 1036, "French - France"},
    };
    for (const Case& c : cases) {
        DWORD current = cfgui::GetLanguageInForce();
        ASSERT_TRUE(cfgui::SwitchResourceLanguage(c.inForce, current));
        // The click follows the switch, and the new names must appear even when that button is
        // already checked, as in the last two cases.
        dialog.NameButton(c.type)->click();
        EXPECT_EQ(TextOf(dialog, c.id), QString::fromUtf8(c.text))
            << static_cast<int>(c.type) << " " << c.inForce << " " << c.id;
    }

    // OK takes the entry under the caret.
    dialog.List()->setCurrentItem(dialog.List()->findItems("Deutsch - Deutschland", Qt::MatchExactly).value(0));
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.SelectedLanguage(), kGerman);
    EXPECT_EQ(cfgui::GetLanguageInForce(), kGerman);
}

} // namespace
