// The CSV commands close their progress window before they tell the result: it disables the
// frame while it stands, and a result shown beside it leaves the program looking busy.
#include "configurator/document/widgets/CsvDialogs.h"

#include "tests/configurator/forms/forms_fixture.h"

namespace {

// Remembers how many messages had been shown when it was closed.
class ClosingProgress : public CRecordingProgress
{
public:
    explicit ClosingProgress(const cfgtest::ScriptedPrompts& prompts) : m_prompts(prompts) {}
    void Close() override
    {
        CRecordingProgress::Close();
        if (shownAtClose < 0)
            shownAtClose = static_cast<int>(m_prompts.messages.size());
    }
    int shownAtClose = -1;

private:
    const cfgtest::ScriptedPrompts& m_prompts;
};

class CsvProgressTest : public FormsTest
{};

TEST_F(CsvProgressTest, TheProgressWindowIsClosedBeforeTheResultIsShown)
{
    const std::string file = (db.Dir() / "conversions.csv").string();
    ClosingProgress exportProgress(prompts);
    const int exported = RunCsvExportCommand(
        doc, kConversion, nullptr,
        [&](QDialog& d) {
            auto& dialog = static_cast<COPCCsvFileDialog&>(d);
            dialog.FileEdit()->setText(QString::fromStdString(file));
            dialog.accept();
            return dialog.result();
        },
        &exportProgress);
    ASSERT_GE(exported, 0) << prompts.All();
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.All();
    EXPECT_EQ(exportProgress.shownAtClose, 0);

    ClosingProgress importProgress(prompts);
    int shownAtResults = -1;
    RunCsvImportCommand(
        doc, kConversion, nullptr,
        [&](QDialog& d) {
            auto& dialog = static_cast<COPCCsvFileDialog&>(d);
            dialog.FileEdit()->setText(QString::fromStdString(file));
            dialog.accept();
            return dialog.result();
        },
        [&](QDialog&) {
            shownAtResults = importProgress.Closed() ? 1 : 0;
            return 1;
        },
        &importProgress);
    EXPECT_EQ(shownAtResults, 1);
}

} // namespace
