// The list's columns as the user arranges them: captions, columns shown and hidden from the header
// menu, and the display order taken from the stored orders.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/ListColumns.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>

#include <map>

namespace {

using namespace cfguitest;

constexpr UINT kName = 300;
constexpr UINT kSimulate = 2001;
constexpr UINT kVector = 483;
constexpr UINT kSimulationType = 337; // a caption id without a string

class ListLayoutTest : public FrameTest
{
protected:
    cfgui::COPCListView* ShowDevice()
    {
        EXPECT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
        cfgui::COPCListView* list = frame->GetListView();
        EXPECT_NE(list, nullptr);
        return list;
    }

    // The texts of the header menu's items.
    QStringList HeaderMenu(cfgui::COPCListView* list)
    {
        QStringList texts;
        if (QMenu* menu = list->ShowContextMenu(QPoint(), true, false))
            for (QAction* action : menu->actions())
                texts << action->text();
        return texts;
    }

    // Shows or hides the column through the header menu's item of that text.
    void Toggle(cfgui::COPCListView* list, const QString& text)
    {
        QMenu* menu = list->ShowContextMenu(QPoint(), true, false);
        ASSERT_NE(menu, nullptr);
        QAction* item = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == text)
                item = action;
        ASSERT_NE(item, nullptr) << text.toStdString();
        item->trigger();
        Settle();
    }

    // The captions of the shown columns, left to right as the header shows them.
    static std::vector<UINT> Display(cfgui::COPCListView* list)
    {
        std::vector<UINT> captions;
        for (int at = 0; at < list->header()->count(); ++at)
            captions.push_back(list->ColumnCaptions()[static_cast<std::size_t>(list->header()->logicalIndex(at))]);
        return captions;
    }

    static int ColumnOf(cfgui::COPCListView* list, UINT caption)
    {
        const std::vector<UINT>& captions = list->ColumnCaptions();
        const auto at = std::find(captions.begin(), captions.end(), caption);
        return at == captions.end() ? -1 : static_cast<int>(at - captions.begin());
    }
};

TEST_F(ListLayoutTest, ACaptionWithoutTextHeadsItsColumnWithNothingWhileTheMenuNamesIt)
{
    cfgui::COPCListView* list = ShowDevice();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(ColumnOf(list, kSimulationType), -1); // hidden at first
    // The header menu gives it a name the user can pick.
    EXPECT_TRUE(HeaderMenu(list).contains("#337"));
    Toggle(list, "#337");
    const int column = ColumnOf(list, kSimulationType);
    ASSERT_GT(column, 0);
    EXPECT_EQ(ListHeader(list, column), "");
    EXPECT_EQ(ListHeader(list, ColumnOf(list, kSimulate)), "Simulate");
    // It can be hidden again the same way.
    Toggle(list, "#337");
    EXPECT_EQ(ColumnOf(list, kSimulationType), -1);
}

// A column hidden or shown again from the header menu leaves the others in their order and comes
// back at its place among the captions.
TEST_F(ListLayoutTest, AColumnShownAgainTakesItsPlaceAmongTheOthers)
{
    cfgui::COPCListView* list = ShowDevice();
    ASSERT_NE(list, nullptr);
    const std::vector<UINT> start = Display(list);
    ASSERT_GE(start.size(), 4U);
    ASSERT_EQ(start.front(), kName);
    ASSERT_EQ(start[1], kSimulate);
    std::vector<UINT> withoutSimulate = start;
    withoutSimulate.erase(withoutSimulate.begin() + 1);

    Toggle(list, "Simulate");
    EXPECT_EQ(Display(list), withoutSimulate);
    Toggle(list, "Simulate");
    EXPECT_EQ(Display(list), start);

    // Vector, hidden until now, stands after every shown caption that comes before it.
    Toggle(list, "Vector");
    const int vector = ColumnOf(list, kVector);
    ASSERT_GT(vector, 0);
    EXPECT_EQ(list->header()->visualIndex(vector), vector);
    std::vector<UINT> withVector = start;
    withVector.insert(withVector.begin() + vector, kVector);
    EXPECT_EQ(Display(list), withVector);

    // Moved by the user first: the moved columns keep their places.
    list->header()->moveSection(list->header()->visualIndex(ColumnOf(list, kSimulate)), 3);
    const std::vector<UINT> moved = Display(list);
    Toggle(list, "Vector");
    std::vector<UINT> movedWithoutVector = moved;
    movedWithoutVector.erase(std::find(movedWithoutVector.begin(), movedWithoutVector.end(), kVector));
    EXPECT_EQ(Display(list), movedWithoutVector);
}

// The stored orders of a set give the display order when the list takes the set in.
TEST_F(ListLayoutTest, StoredOrdersPlaceTheColumnsWithoutDisturbingEachOther)
{
    cfgui::COPCListView* list = ShowDevice();
    ASSERT_NE(list, nullptr);
    const std::vector<UINT> shown = list->ColumnCaptions();
    ASSERT_GE(shown.size(), 4U);
    const UINT a = shown[0], b = shown[1], c = shown[2], d = shown[3];
    struct Case
    {
        const char* what;
        std::map<UINT, int> orders; // the others stay at their index
        std::vector<UINT> first;    // the first four shown, left to right
    };
    const Case cases[] = {
        {"as inserted", {}, {a, b, c, d}},
        {"two swapped", {{a, 1}, {b, 0}}, {b, a, c, d}},
        {"an order beyond the shown columns", {{b, 99}}, {a, b, c, d}},
        {"a negative order", {{c, -1}}, {a, b, c, d}},
        {"a beyond one whose place is taken", {{a, 1}, {b, 99}, {c, 0}}, {c, a, b, d}},
        {"two with one order", {{b, 0}}, {a, b, c, d}},
        {"moved to the end", {{a, static_cast<int>(shown.size()) - 1}, {b, 0}, {c, 1}, {d, 2}}, {b, c, d}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Another set is shown while the orders are stored, as on a later start.
        ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto given = test.orders.find(shown[i]);
            ASSERT_TRUE(frame->Columns().SetColumnOrder(
                "Devices", shown[i], given != test.orders.end() ? given->second : static_cast<int>(i)));
        }
        list = ShowDevice();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->ColumnCaptions(), shown);
        const std::vector<UINT> display = Display(list);
        EXPECT_EQ(std::vector<UINT>(display.begin(), display.begin() + static_cast<std::ptrdiff_t>(test.first.size())),
                  test.first);
        // Every shown column is somewhere in the header, once.
        std::vector<UINT> sorted = display;
        std::sort(sorted.begin(), sorted.end());
        std::vector<UINT> expected = shown;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
    }
}

} // namespace
