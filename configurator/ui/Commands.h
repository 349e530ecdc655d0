// Menus as command ids: the menu resources of the program built as Qt menus whose actions carry
// their command id, and the command-state record that update handlers fill.
#pragma once

#include "configurator/document/MenuPopup.h"
#include "configurator/ui/CommandIds.h"

#include <cstddef>
#include <functional>
#include <string>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace cfgui {

// The state an update handler gives a command (the role of MFC's CCmdUI).
struct CCmdUI
{
    UINT id = 0;
    bool enabled = false;
    bool checked = false;
    bool radio = false;
    bool handled = false;
    void Enable(bool on = true)
    {
        enabled = on;
        handled = true;
    }
    void SetCheck(bool on = true) { checked = on; }
    void SetRadio(bool on = true)
    {
        checked = on;
        radio = true;
    }
};

// A window that handles commands: the active view gets the first chance, then the frame.
class ICommandTarget
{
public:
    virtual ~ICommandTarget() = default;
    // True when the command was handled.
    virtual bool OnCommand(UINT id) = 0;
    // True when the target fills ui for this command.
    virtual bool OnUpdateCommand(CCmdUI& ui) = 0;
};

// Where a menu's commands go and how their state is asked for.
struct CCommandSink
{
    std::function<void(UINT)> execute;
    std::function<void(CCmdUI&)> update;
    // The last word on a popup about to open, after its commands were updated.
    std::function<void(QMenu*)> initPopup;
};

// One line of a menu resource: depth 0 opens a popup of the menu bar (id: its caption's text
// id), depth 1 is an item of it (id 0: a separator); a depth-1 line followed by depth-2 lines
// opens a submenu (id: its caption's text id) whose items those lines are.
struct CMenuLine
{
    int depth;
    UINT id;
    const char* text;
};

// Adds lines to a menu resource, before the item with command id `before` (at the end of the
// resource when there is none). Every load of the menu takes them, a load after a language
// change included; their captions join the catalogue. Registered at the program's start only.
void AddMenuLines(UINT resourceId, UINT before, const CMenuLine* lines, std::size_t count);
template <std::size_t N>
void AddMenuLines(UINT resourceId, UINT before, const CMenuLine (&lines)[N])
{
    AddMenuLines(resourceId, before, lines, N);
}

// The command id an action carries (0 for a separator or a popup).
UINT ActionCommandId(const QAction* action);
// The caption of a command in the current language (the catalogue text at kMenuTextBase + id).
std::string MenuText(UINT id);

// Fills a menu bar from menu resource 128.
void LoadMainMenu(QMenuBar* bar, const CCommandSink& sink);
// The first popup of a context menu resource (24620 to 24626), owned by parent; null for an
// unknown resource. Every action routes to sink and is updated when the popup opens.
QMenu* LoadPopupMenu(UINT resourceId, QWidget* parent, const CCommandSink& sink);
// The action with this command id in the menu or its submenus; null when there is none.
QAction* FindMenuAction(QMenu* menu, UINT id);
// The menu resource a popup was loaded from (0: none).
UINT PopupResourceId(const QMenu* menu);
// Asks the sink for the state of every action of the menu, then lets it see the popup (called
// when a menu opens).
void UpdateMenuActions(QMenu* menu, const CCommandSink& sink);

// A Qt popup as the document sees it before it opens.
class CMenuPopupAdapter : public IMenuPopup
{
public:
    explicit CMenuPopupAdapter(QMenu* menu) : m_menu(menu) {}
    UINT GetCommandAt(int position) const override;
    void EnableEntryAt(int position, bool enable) override;
    void EnableCommand(UINT id, bool enable) override;

private:
    QMenu* m_menu;
};

} // namespace cfgui
