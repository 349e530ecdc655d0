// The CSV file dialogs say what they are for, start in the database's folder and name an export
// after the database.
#include "configurator/document/widgets/CsvDialogs.h"

#include "configurator/data/dialogs/DataDialogs.h"
#include "tests/configurator/forms/forms_fixture.h"

#include <QPushButton>

namespace {

class CsvFileDialogTest : public FormsTest
{};

TEST_F(CsvFileDialogTest, SayWhatForAndStartBesideTheDatabase)
{
    const std::filesystem::path folder = std::filesystem::absolute(db.Path()).parent_path();
    std::string stem = db.Path().filename().string();
    stem = stem.substr(0, stem.find('.'));
    struct Case
    {
        bool open;
        const char* title;
        std::string initial;
        std::size_t filters;
        const char* shown; // the filters as the file dialog lists them
    };
    for (const Case& c : {Case{false, "Export CSV File", (folder / (stem + ".csv")).string(), 2,
                               "Text files (*.csv);;Text files (*.txt)"},
                          Case{true, "Import CSV File", folder.string() + "/", 3,
                               "Text files (*.csv);;Text files (*.txt);;All files (*.*)"}}) {
        SCOPED_TRACE(c.title);
        prompts.requests.clear();
        auto look = [&](QDialog& d) {
            auto& dialog = static_cast<COPCCsvFileDialog&>(d);
            EXPECT_EQ(dialog.windowTitle().toStdString(), c.title);
            EXPECT_EQ(dialog.FileEdit()->text().toStdString(), c.initial);
            // The file's "..." (made before the invalid-records one) asks with the same title, from there.
            for (QPushButton* button : dialog.findChildren<QPushButton*>())
                if (button->text() == "...") {
                    button->click();
                    break;
                }
            return static_cast<int>(QDialog::Rejected);
        };
        if (c.open)
            RunCsvImportCommand(doc, kConversion, nullptr, look);
        else
            RunCsvExportCommand(doc, kConversion, nullptr, look);
        ASSERT_FALSE(prompts.requests.empty());
        EXPECT_EQ(prompts.requests[0].title, c.title);
        EXPECT_EQ(prompts.requests[0].initialPath, c.initial);
        EXPECT_EQ(prompts.requests[0].filters.size(), c.filters);
        EXPECT_EQ(prompts.requests[0].filters.front().first, "csv");
        EXPECT_EQ(BuildFileFilter(prompts.requests[0]).toStdString(), c.shown);
    }
    // A saved name without an extension gets ".csv"; an opened one is taken as it stands.
    EXPECT_EQ(WithDefaultExtension("/tmp/out", false), "/tmp/out.csv");
    EXPECT_EQ(WithDefaultExtension("/tmp/out.txt", false), "/tmp/out.txt");
    EXPECT_EQ(WithDefaultExtension("/tmp/out", true), "/tmp/out");
    EXPECT_EQ(ProposedCsvPath("/cfg/Plant.main.db", false), "/cfg/Plant.csv");
}

} // namespace
