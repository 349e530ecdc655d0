// The import's result dialogs show their columns and the input path whole.
#include "configurator/document/widgets/CsvDialogs.h"

#include "tests/configurator/ui/ui_fixture.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>

namespace {

// Layout is checked on shown dialogs, since widgets get their final sizes only when shown.
TEST(ImportResultsTest, ColumnsAndInputPathShowWhole)
{
    cfguitest::App();
    std::vector<CCSVInfo> results(2);
    // A nested location and a full-sentence error give the columns long texts to fit.
    results[0] = {"\\\\Address Space\\Line 1 Camera\\Inspection folder",
                  "Brightness setpoint",
                  "The value of column 'Address' can't be converted: 'x12' is not a number.",
                  1,
                  1,
                  1,
                  2};
    results[1] = {"\\\\Address Space\\Line 1 Camera", "Exposure", "", 1, 2, 2, 3};
    const std::string input = "/home/operator/configurations/plant-north/line-1/camera-data-items-2026-12-18.csv";

    CCsvImportInfoDetailsDlg details(results, 1);
    details.show();
    QTableWidget* list = details.List();
    QHeaderView* header = list->horizontalHeader();
    for (int column = 0; column < list->columnCount(); ++column) {
        SCOPED_TRACE(column);
        // A negative position means the column is scrolled off to the left. The second check adds
        // the width: a column at 300 that is 120 wide needs a viewport of at least 420.
        EXPECT_GE(header->sectionViewportPosition(column), 0);
        EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column), list->viewport()->width());
    }

    CCsvImportInfoDlg info(results, CsvResultCounts{}, input, CsvExchangeOptions{});
    info.show();
    auto* path = qobject_cast<QLineEdit*>(info.Control(1185));
    // The cast yields null for a missing control or one of another type, so the test must stop
    // before using it.
    ASSERT_NE(path, nullptr);
    // The advance is the width of the text alone, without frame or margins.
    EXPECT_GE(path->width(), path->fontMetrics().horizontalAdvance(path->text()));
}

} // namespace
