// The list's columns as the user arranges them: captions, columns shown and hidden from the header
// menu, and the display order taken from the stored orders.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/ListColumns.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>

namespace {

using namespace cfguitest;

constexpr UINT kSimulate = 2001;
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

} // namespace
