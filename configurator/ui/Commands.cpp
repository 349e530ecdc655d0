#include "configurator/ui/Commands.h"

#include "configurator/data/Messages.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <string_view>
#include <vector>

namespace cfgui {
namespace {

// One line of a menu resource: depth 0 opens a popup (id: its caption's text id), depth 1 is an
// item of it (id 0: a separator).
struct CMenuLine
{
    int depth;
    UINT id;
    const char* text;
};

constexpr UINT P(UINT resource, UINT index) { return kPopupTextBase + resource * 16 + index; }

const CMenuLine kMainMenu[] = {
    {0, P(128, 0), "&File"},
    {1, kCmdFileNew, "&New...\tCtrl+N"},
    {1, kCmdFileOpen, "&Open...\tCtrl+O"},
    {1, kCmdFileSaveAs, "Save &As..."},
    {1, 0, nullptr},
    {1, kCmdXmlImport, "&Import XML..."},
    {1, kCmdXmlValidate, "&Validate XML..."},
    {1, kCmdXmlExportData, "E&xport XML..."},
    {1, kCmdXmlExportSchema, "Export XML &Schema..."},
    {1, 0, nullptr},
    {1, kCmdWindowsCEExport, "&Windows CE Export..."},
    {1, kCmdConnectionProperties, "&Connection Properties..."},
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
    {1, kCmdViewSmallIcons, "S&mall Icons"},
    {1, kCmdViewList, "&List"},
    {1, kCmdViewDetails, "&Details"},
    {1, kCmdViewLineUp, "Line &Up Icons"},
    {1, 0, nullptr},
    {1, kCmdSortBy, "Sort &by"},
    {1, kCmdShowHideColumn, "Show/hide &columns"},
    {1, 0, nullptr},
    {1, kCmdDialogView, "D&ialog view"},
    {1, kCmdMonitorView, "M&onitor view"},
    {1, 0, nullptr},
    {1, kCmdGlobalRefresh, "&Refresh\tF5"},
    {1, kCmdSubtreeRefresh, "Refresh S&ubtree"},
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
    {1, kCmdHelpFinder, "&Help Topics"},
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
    {0, P(24623, 0), "OnRightDrop"},
    {1, kCmdMoveHere, "&Move Here"},
    {1, kCmdCopyHere, "&Copy Here"},
    {1, 0, nullptr},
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
    {1, kCmdViewSmallIcons, "S&mall Icons"},
    {1, kCmdViewList, "&List"},
    {1, kCmdViewDetails, "&Details"},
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

template <std::size_t N>
constexpr CMenuResource R(UINT id, const CMenuLine (&lines)[N])
{
    return {id, lines, N};
}

const CMenuResource kMenus[] = {
    R(kMenuMain, kMainMenu),       R(kMenuMainEdit, kMainEdit),     R(kMenuMainEdt, kMainEdt),
    R(kMenuTreeEdit, kTreeEdit),   R(kMenuOnRightDrop, kOnRightDrop), R(kMenuDialogPopup, kDialogPopup),
    R(kMenuMonitoring, kMonitoring), R(kMenuListViewColumns, kListViewColumns),
};

// The built-in captions go into the catalogue once, where a language pack replaces them.
bool RegisterCaptions()
{
    std::vector<CMessageEntry> entries;
    for (const CMenuResource& menu : kMenus)
        for (std::size_t i = 0; i < menu.count; ++i)
            if (menu.lines[i].id != 0) {
                const UINT id = menu.lines[i].depth == 0 ? menu.lines[i].id : kMenuTextBase + menu.lines[i].id;
                if (!HasMessage(id))
                    entries.push_back({id, menu.lines[i].text});
            }
    AddMessages(entries.data(), entries.size());
    return true;
}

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

QString Caption(UINT textId)
{
    return QString::fromStdString(LoadMessage(textId));
}

void Wire(QMenu* menu, const CCommandSink& sink)
{
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, sink] { UpdateMenuActions(menu, sink); });
}

QAction* AddItem(QMenu* menu, const CMenuLine& line, const CCommandSink& sink)
{
    if (line.id == 0)
        return menu->addSeparator();
    const QString text = Caption(kMenuTextBase + line.id);
    QAction* action = menu->addAction(text.section('\t', 0, 0));
    action->setData(static_cast<uint>(line.id));
    const QString keys = text.section('\t', 1);
    if (!keys.isEmpty())
        action->setShortcut(QKeySequence(keys == "Del" ? QString("Delete") : keys));
    action->setShortcutContext(Qt::WindowShortcut);
    // The command's prompt: status bar text before the line break, tooltip after it.
    const std::string prompt = LoadMessage(line.id);
    if (!prompt.empty())
        action->setStatusTip(QString::fromStdString(prompt.substr(0, prompt.find('\n'))));
    const UINT id = line.id;
    auto execute = sink.execute;
    QObject::connect(action, &QAction::triggered, action, [execute, id] {
        if (execute)
            execute(id);
    });
    return action;
}

} // namespace

UINT ActionCommandId(const QAction* action)
{
    return action == nullptr ? 0 : action->data().toUInt();
}

std::string MenuText(UINT id)
{
    EnsureCaptions();
    return LoadMessage(kMenuTextBase + id);
}

void LoadMainMenu(QMenuBar* bar, const CCommandSink& sink)
{
    EnsureCaptions();
    QMenu* popup = nullptr;
    for (const CMenuLine& line : kMainMenu) {
        if (line.depth == 0) {
            popup = bar->addMenu(Caption(line.id));
            Wire(popup, sink);
        } else if (popup != nullptr) {
            AddItem(popup, line, sink);
        }
    }
}

QMenu* LoadPopupMenu(UINT resourceId, QWidget* parent, const CCommandSink& sink)
{
    EnsureCaptions();
    const CMenuResource* resource = FindResource(resourceId);
    if (resource == nullptr || resourceId == kMenuMain)
        return nullptr;
    auto* menu = new QMenu(Caption(resource->lines[0].id), parent);
    menu->setObjectName(QString::fromLatin1(resource->lines[0].text));
    for (std::size_t i = 1; i < resource->count; ++i)
        AddItem(menu, resource->lines[i], sink);
    Wire(menu, sink);
    return menu;
}

QAction* FindMenuAction(QMenu* menu, UINT id)
{
    if (menu == nullptr)
        return nullptr;
    const QList<QAction*> actions = menu->actions();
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
        if (id == 0 || action->menu() != nullptr || !sink.update)
            continue;
        CCmdUI ui;
        ui.id = id;
        sink.update(ui);
        action->setEnabled(ui.handled && ui.enabled);
        action->setCheckable(ui.checked || action->isCheckable());
        action->setChecked(ui.checked);
    }
}

} // namespace cfgui
