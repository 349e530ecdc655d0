/*
 * Builds the Qt menus from tables of lines and keeps their entries in step with the program's
 * command state. Captions go first into the message catalogue and are read back from it when a
 * menu is built, so a later change of language shows only in menus built after it. Lines
 * registered through AddMenuLines are merged with the built-in table at each load. The sink passed
 * to a load is copied into the menu's connections: a triggered action hands its command id to
 * sink.execute, and opening a menu asks sink.update about its commands and then calls
 * sink.initPopup.
 */
#include "configurator/ui/Commands.h"

#include "configurator/data/Messages.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <string_view>
#include <vector>

namespace cfgui {
namespace {

// Each resource has 16 consecutive text ids, so the index must stay below 16: P(24620, 16) would
// equal P(24621, 0). P(128, 1) is 131072 + 2048 + 1 = 133121.
constexpr UINT P(UINT resource, UINT index)
{
    return kPopupTextBase + resource * 16 + index;
}

// Depth 0 heads a popup, depth 1 is an entry of it, and a run of depth 2 lines forms the submenu
// of the depth 1 line just before it. The built-in tables use depths 0 and 1 only. Id 0 with no
// text is a separator. In a text, "&" marks the mnemonic and whatever follows the tab becomes the
// shortcut.
const CMenuLine kMainMenu[] = {
    {0, P(128, 0), "&File"},
    {1, kCmdFileNew, "&New...\tCtrl+N"},
    {1, kCmdFileOpen, "&Open...\tCtrl+O"},
    {1, kCmdFileSaveAs, "Save &As..."},
    {1, kCmdMakeActive, "Ma&ke Active..."},
    {1, 0, nullptr},
    {1, kCmdXmlImport, "&Import XML..."},
    {1, kCmdXmlValidate, "&Validate XML..."},
    {1, kCmdXmlExportData, "&Export XML..."},
    {1, kCmdXmlExportSchema, "Export XML &Schema..."},
    {1, 0, nullptr},
    {1, kCmdWindowsCEExport, "&Windows CE Export..."},
    {1, kCmdConnectionProperties, "Connection &Properties..."},
    {1, kCmdCompactRepair, "Compact/&Repair..."},
    {1, 0, nullptr},
    {1, kCmdAppExit, "E&xit"},
    {0, P(128, 1), "&Edit"},
    {1, kCmdInsertNew, "&New"},
    {1, 0, nullptr},
    {1, kCmdCut, "Cu&t\tCtrl+X"},
    {1, kCmdCopy, "&Copy\tCtrl+C"},
    {1, kCmdPaste, "&Paste\tCtrl+V"},
    {1, 0, nullptr},
    {1, kCmdDelete, "&Delete\tDel"},
    {1, kCmdRename, "Rena&me\tF2"},
    {1, kCmdMultiply, "M&ultiply..."},
    {1, 0, nullptr},
    {1, kCmdSelectAll, "Select &All\tCtrl+A"},
    {1, kCmdInvertSelection, "&Invert Selection"},
    {0, P(128, 2), "&View"},
    {1, kCmdViewToolbar, "&Toolbar"},
    {1, kCmdViewStatusBar, "&Status Bar"},
    {1, 0, nullptr},
    {1, kCmdViewLargeIcons, "Lar&ge Icons"},
    {1, kCmdViewSmallIcons, "Sm&all Icons"},
    {1, kCmdViewList, "&List"},
    {1, kCmdViewDetails, "D&etails"},
    {1, kCmdViewLineUp, "Line &Up Icons"},
    {1, 0, nullptr},
    {1, kCmdSortBy, "Sort &by"},
    {1, kCmdShowHideColumn, "Show/hide &columns"},
    {1, 0, nullptr},
    {1, kCmdDialogView, "D&ialog view"},
    {1, kCmdMonitorView, "M&onitor view"},
    {1, 0, nullptr},
    {1, kCmdGlobalRefresh, "&Refresh\tF5"},
    {1, kCmdSubtreeRefresh, "Refres&h Subtree"},
    {0, P(128, 3), "&Go"},
    {1, kCmdUpOneLevel, "&Up One Level"},
    {1, kCmdDownOneLevel, "&Down One Level"},
    {1, kCmdNextItem, "&Next Item"},
    {1, kCmdPrevItem, "&Previous Item"},
    {1, 0, nullptr},
    {1, kCmdExpand, "E&xpand"},
    {1, kCmdCollapse, "&Collapse"},
    {0, P(128, 4), "&Monitoring"},
    {1, kCmdEnableMonitoring, "&Enable Monitoring"},
    {1, kCmdDisableMonitoring, "&Disable Monitoring"},
    {0, P(128, 5), "&Tools"},
    {1, kCmdOptions, "&Options..."},
    {1, kCmdSelectLanguage, "Select &Language..."},
    {0, P(128, 6), "&Help"},
    {1, kCmdAppAbout, "&About Tarnwick..."},
};

const CMenuLine kMainEdit[] = {
    {0, P(24620, 0), "MainEdit"},
    {1, kCmdInsertNew, "&New"},
    {1, 0, nullptr},
    {1, kCmdPaste, "&Paste"},
    {1, 0, nullptr},
    {1, kCmdSelectAll, "Select &All"},
    {1, kCmdInvertSelection, "&Invert Selection"},
};

// Rename and Paste have command ids of their own here, so their captions are registered apart from
// the main menu's and carry no shortcut. The other entries share the main menu's ids and with them
// its captions.
const CMenuLine kMainEdt[] = {
    {0, P(24621, 0), "MainEdt"},
    {1, kCmdDelete, "&Delete"},
    {1, kCmdRenameContext, "Rena&me"},
    {1, kCmdMultiply, "M&ultiply..."},
    {1, 0, nullptr},
    {1, kCmdCut, "Cu&t"},
    {1, kCmdCopy, "&Copy"},
    {1, kCmdPasteOnRow, "&Paste"},
};

// Apart from New, the entries use the kCmdTree ids, which keeps them distinct from the commands
// that act on the selection.
const CMenuLine kTreeEdit[] = {
    {0, P(24622, 0), "TreeEdit"},
    {1, kCmdInsertNew, "&New"},
    {1, 0, nullptr},
    {1, kCmdTreeDelete, "&Delete"},
    {1, kCmdTreeRename, "Rena&me"},
    {1, kCmdTreeMultiply, "M&ultiply..."},
    {1, 0, nullptr},
    {1, kCmdTreeCut, "Cu&t"},
    {1, kCmdTreeCopy, "&Copy"},
    {1, kCmdTreePaste, "&Paste"},
};

const CMenuLine kOnRightDrop[] = {
    {0, P(24623, 0), "OnRightDrop"}, {1, kCmdMoveHere, "&Move Here"}, {1, kCmdCopyHere, "&Copy Here"}, {1, 0, nullptr},
    {1, kCmdDropCancel, "Cancel"},
};

const CMenuLine kDialogPopup[] = {
    {0, P(24624, 0), "DialogPopupMenu"},
    {1, kCmdInsertNew, "&New"},
    {1, kCmdRename, "Rena&me"},
    {1, kCmdMultiply, "M&ultiply..."},
    {1, kCmdDelete, "&Delete"},
    {1, 0, nullptr},
    {1, kCmdCut, "Cu&t"},
    {1, kCmdCopy, "&Copy"},
    {1, kCmdPaste, "&Paste"},
    {1, 0, nullptr},
    {1, kCmdViewLargeIcons, "Lar&ge Icons"},
    {1, kCmdViewSmallIcons, "Sm&all Icons"},
    {1, kCmdViewList, "&List"},
    {1, kCmdViewDetails, "D&etails"},
    {1, 0, nullptr},
    {1, kCmdDialogView, "D&ialog view"},
    {1, kCmdMonitorView, "M&onitor view"},
};

const CMenuLine kMonitoring[] = {
    {0, P(24625, 0), "Monitoring"},
    {1, kCmdEnableMonitoring, "&Enable Monitoring"},
    {1, kCmdDisableMonitoring, "&Disable Monitoring"},
    {1, 0, nullptr},
    {1, kCmdSelectAll, "&Select All"},
    {1, kCmdInvertSelection, "&Invert Selection"},
};

const CMenuLine kListViewColumns[] = {
    {0, P(24626, 0), "ListViewColumns"},
    {1, kCmdShowHideColumn, "Show/hide &columns"},
};

struct CMenuResource
{
    UINT id;
    const CMenuLine* lines;
    std::size_t count;
};

// N is deduced from the table, so a line added to a table needs no count changed elsewhere.
template <std::size_t N>
constexpr CMenuResource R(UINT id, const CMenuLine (&lines)[N])
{
    return {id, lines, N};
}

// The order matters for captions: the first text registered for a command id stays, so the main
// menu's texts, which carry the shortcuts, must come before the context menus' shorter ones.
const CMenuResource kMenus[] = {
    R(kMenuMain, kMainMenu),           R(kMenuMainEdit, kMainEdit),
    R(kMenuMainEdt, kMainEdt),         R(kMenuTreeEdit, kTreeEdit),
    R(kMenuOnRightDrop, kOnRightDrop), R(kMenuDialogPopup, kDialogPopup),
    R(kMenuMonitoring, kMonitoring),   R(kMenuListViewColumns, kListViewColumns),
};

// Lines other parts of the program add to a resource, kept for every later load.
struct CAddedLines
{
    UINT resource;
    // The command id of the line these go in front of; if the resource has no such line, they go
    // to its end.
    UINT before;
    std::vector<CMenuLine> lines;
};

// A static inside the function exists from the first call on, so lines can be registered even
// during static initialization.
std::vector<CAddedLines>& AddedLines()
{
    static std::vector<CAddedLines> added;
    return added;
}

// A line's caption in the catalogue: popups and submenus name their text id, items their command.
UINT CaptionId(const CMenuLine* lines, std::size_t count, std::size_t i)
{
    // A depth 1 line followed by a depth 2 line opens a submenu, and its id is then already a text
    // id, not a command. For an item such as kCmdDelete the caption's id is 65536 + 40000 =
    // 105536.
    const bool submenu = lines[i].depth == 1 && i + 1 < count && lines[i + 1].depth == 2;
    return lines[i].depth == 0 || submenu ? lines[i].id : kMenuTextBase + lines[i].id;
}

void AddCaptions(const CMenuLine* lines, std::size_t count)
{
    std::vector<CMessageEntry> entries;
    for (std::size_t i = 0; i < count; ++i)
        if (lines[i].id != 0 && lines[i].text != nullptr) {
            const UINT id = CaptionId(lines, count, i);
            // A text already in the catalogue is kept, whether it comes from a language pack or an
            // earlier table. kCmdSelectAll keeps "Select &All\tCtrl+A" from the main menu although
            // the monitoring table spells it "&Select All".
            if (!HasMessage(id))
                entries.push_back({id, lines[i].text});
        }
    AddMessages(entries.data(), entries.size());
}

// The built-in captions go into the catalogue once, where a language pack replaces them.
bool RegisterCaptions()
{
    for (const CMenuResource& menu : kMenus)
        AddCaptions(menu.lines, menu.count);
    return true;
}

// Every function here that reads or adds captions for a caller goes through this first; the
// static's initializer makes the registration run once.
void EnsureCaptions()
{
    static const bool registered = RegisterCaptions();
    (void)registered;
}

const CMenuResource* FindResource(UINT id)
{
    for (const CMenuResource& menu : kMenus)
        if (menu.id == id)
            return &menu;
    return nullptr;
}

// The resource's lines with the added ones in their places.
std::vector<CMenuLine> ResourceLines(const CMenuResource& resource)
{
    std::vector<CMenuLine> lines(resource.lines, resource.lines + resource.count);
    for (const CAddedLines& added : AddedLines()) {
        if (added.resource != resource.id)
            continue;
        auto at = std::find_if(lines.begin() + 1, lines.end(),
                               [&](const CMenuLine& line) { return line.depth > 0 && line.id == added.before; });
        lines.insert(at, added.lines.begin(), added.lines.end());
    }
    return lines;
}

QString Caption(UINT textId)
{
    return QString::fromStdString(LoadMessage(textId));
}

void Wire(QMenu* menu, const CCommandSink& sink)
{
    // The lambda holds its own copy of the sink, so the caller's may go away, but whatever its
    // functions refer to must live as long as the menu. With the menu as context object, the
    // connection ends when the menu is destroyed.
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, sink] { UpdateMenuActions(menu, sink); });
}

QAction* AddItem(QMenu* menu, const CMenuLine& line, const CCommandSink& sink)
{
    // A separator gets no data, so ActionCommandId gives 0 for it and the updates pass it over.
    if (line.id == 0)
        return menu->addSeparator();
    const QString text = Caption(kMenuTextBase + line.id);
    // "Cu&t\tCtrl+X" splits into the label "Cu&t" and the keys "Ctrl+X". The keys come from the
    // catalogue text too, so a translation must keep the tab and the part after it for the
    // shortcut to survive.
    QAction* action = menu->addAction(text.section('\t', 0, 0));
    action->setData(static_cast<uint>(line.id));
    const QString keys = text.section('\t', 1);
    if (!keys.isEmpty())
        action->setShortcut(QKeySequence(keys == "Del" ? QString("Delete") : keys));
    action->setShortcutContext(Qt::WindowShortcut);
    // The command's prompt: status bar text before the line break, tooltip after it.
    // A run-time menu's placeholder prompt names its items ("Insert New '%1'."): not the line itself.
    const std::string prompt = LoadMessage(line.id);
    const std::string status = prompt.substr(0, prompt.find('\n'));
    if (!status.empty() && status.find("%1") == std::string::npos)
        action->setStatusTip(QString::fromStdString(status));
    const UINT id = line.id;
    auto execute = sink.execute;
    QObject::connect(action, &QAction::triggered, action, [execute, id] {
        if (execute)
            execute(id);
    });
    return action;
}

// Fills a popup with the lines [first, last) of depth 1 and the submenus they open.
void FillPopup(QMenu* menu, UINT resourceId, const std::vector<CMenuLine>& lines, std::size_t first, std::size_t last,
               const CCommandSink& sink)
{
    // The depth 2 lines are consumed by the inner loop when their depth 1 line is met; the outer
    // loop then steps over them one by one.
    for (std::size_t i = first; i < last; ++i) {
        const CMenuLine& line = lines[i];
        if (line.depth != 1)
            continue;
        if (i + 1 < last && lines[i + 1].depth == 2) {
            QMenu* sub = menu->addMenu(Caption(line.id));
            sub->setProperty("menuResource", resourceId);
            for (std::size_t j = i + 1; j < last && lines[j].depth == 2; ++j)
                AddItem(sub, lines[j], sink);
            // The popup hook sees the popups of the menu bar and context menus, not what they hold:
            // a submenu's first item has nothing to do with the row the hook looks at.
            CCommandSink items = sink;
            items.initPopup = nullptr;
            Wire(sub, items);
            continue;
        }
        AddItem(menu, line, sink);
    }
}

} // namespace

UINT ActionCommandId(const QAction* action)
{
    // An action without data, such as a separator or a submenu's entry, gives 0 as well.
    return action == nullptr ? 0 : action->data().toUInt();
}

// Returns the raw caption, with its "&" and with the tab and keys if it has them.
std::string MenuText(UINT id)
{
    EnsureCaptions();
    return LoadMessage(kMenuTextBase + id);
}

void AddMenuLines(UINT resourceId, UINT before, const CMenuLine* lines, std::size_t count)
{
    // The built-in captions must be in the catalogue before the new ones, or an added line that
    // reuses a built-in command would settle that command's text.
    EnsureCaptions();
    AddCaptions(lines, count);
    CAddedLines entry{resourceId, before, std::vector<CMenuLine>(lines, lines + count)};
    // The same lines registered again (a second start in one process) take the place of the first.
    for (CAddedLines& added : AddedLines())
        if (added.resource == resourceId && count > 0 && !added.lines.empty() && added.lines[0].id == lines[0].id) {
            added = std::move(entry);
            return;
        }
    AddedLines().push_back(std::move(entry));
}

UINT PopupResourceId(const QMenu* menu)
{
    // Every popup of the main menu carries kMenuMain, so the result does not tell File from Edit.
    // A submenu carries its parent's resource; a menu without the property gives 0.
    return menu == nullptr ? 0 : menu->property("menuResource").toUInt();
}

void LoadMainMenu(QMenuBar* bar, const CCommandSink& sink)
{
    EnsureCaptions();
    // The dereference relies on kMenuMain having its entry in kMenus.
    const std::vector<CMenuLine> lines = ResourceLines(*FindResource(kMenuMain));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].depth != 0)
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].depth != 0)
            ++end;
        QMenu* popup = bar->addMenu(Caption(lines[i].id));
        popup->setProperty("menuResource", kMenuMain);
        FillPopup(popup, kMenuMain, lines, i + 1, end, sink);
        Wire(popup, sink);
        // The loop's increment then lands on the next heading. Without added lines, File starts at
        // 0 and ends before 16, so i becomes 15 and the next pass starts at Edit.
        i = end - 1;
    }
}

QMenu* LoadPopupMenu(UINT resourceId, QWidget* parent, const CCommandSink& sink)
{
    EnsureCaptions();
    const CMenuResource* resource = FindResource(resourceId);
    if (resource == nullptr || resourceId == kMenuMain)
        return nullptr;
    const std::vector<CMenuLine> lines = ResourceLines(*resource);
    auto* menu = new QMenu(Caption(lines[0].id), parent);
    // The object name is the table's own text, which stays the same in every language, unlike the
    // title.
    menu->setObjectName(QString::fromLatin1(lines[0].text));
    menu->setProperty("menuResource", resourceId);
    FillPopup(menu, resourceId, lines, 1, lines.size(), sink);
    Wire(menu, sink);
    return menu;
}

QAction* FindMenuAction(QMenu* menu, UINT id)
{
    if (menu == nullptr)
        return nullptr;
    const QList<QAction*> actions = menu->actions();
    // Searches from the last entry to the first and into submenus on the way, so of several
    // entries with the same id the last one is returned. Id 0 is no usable key, since separators
    // and submenu entries match it.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        if (ActionCommandId(*it) == id)
            return *it;
        if (QAction* inner = FindMenuAction((*it)->menu(), id))
            return inner;
    }
    return nullptr;
}

void UpdateMenuActions(QMenu* menu, const CCommandSink& sink)
{
    for (QAction* action : menu->actions()) {
        const UINT id = ActionCommandId(action);
        // A submenu entry is open unless the popup hook below closes it for this opening.
        if (action->menu() != nullptr)
            action->setEnabled(true);
        if (id == 0 || action->menu() != nullptr || !sink.update)
            continue;
        // A fresh object for each action keeps one command's answer from leaking into the next.
        CCmdUI ui;
        ui.id = id;
        sink.update(ui);
        // A command that nobody handles is greyed, whatever its enabled flag says.
        action->setEnabled(ui.handled && ui.enabled);
        // An action once made checkable stays so; later openings only set or clear the mark. This
        // must precede setChecked, as Qt shows a mark only on a checkable action.
        action->setCheckable(ui.checked || action->isCheckable());
        action->setChecked(ui.checked);
    }
    // The hook runs last, so what it enables or disables overrides the states set above.
    if (sink.initPopup)
        sink.initPopup(menu);
}

// Positions count separators and submenu entries. Both of these give 0, as does a position outside
// the menu.
UINT CMenuPopupAdapter::GetCommandAt(int position) const
{
    const QList<QAction*> actions = m_menu->actions();
    if (position < 0 || position >= actions.size() || actions[position]->menu() != nullptr)
        return 0;
    return ActionCommandId(actions[position]);
}

// Unlike EnableCommand, this also reaches submenu entries, which have no command id. The change
// lasts until the next opening, when UpdateMenuActions enables submenu entries again.
void CMenuPopupAdapter::EnableEntryAt(int position, bool enable)
{
    const QList<QAction*> actions = m_menu->actions();
    if (position >= 0 && position < actions.size())
        actions[position]->setEnabled(enable);
}

void CMenuPopupAdapter::EnableCommand(UINT id, bool enable)
{
    if (QAction* action = FindMenuAction(m_menu, id))
        action->setEnabled(enable);
}

} // namespace cfgui
