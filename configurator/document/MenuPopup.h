// A popup menu as the document sees it just before it opens: entries by position, items by
// command id. The windows hand their menus to the document through it.
#pragma once

#include "platform/com/types.h"

class IMenuPopup
{
public:
    virtual ~IMenuPopup() = default;
    // The command id of the entry at the position; 0 for a separator, a submenu or no entry.
    virtual UINT GetCommandAt(int position) const = 0;
    // Enables or grays the entry at the position (a submenu entry included).
    virtual void EnableEntryAt(int position, bool enable) = 0;
    // Enables or grays the item with the command id, in the popup or its submenus.
    virtual void EnableCommand(UINT id, bool enable) = 0;
};
