// The command ids, menu resource ids and window messages of the configurator's windows. Every
// menu item, toolbar button and accelerator carries one of these ids and is routed through the
// main window's command table (MainFrame.h).
#pragma once

#include "platform/com/types.h"

namespace cfgui {

// Menu resources.
inline constexpr UINT kMenuMain = 128;
inline constexpr UINT kMenuMainEdit = 24620;        // list: empty space; record forms ("New")
inline constexpr UINT kMenuMainEdt = 24621;         // list: on a row
inline constexpr UINT kMenuTreeEdit = 24622;        // tree
inline constexpr UINT kMenuOnRightDrop = 24623;     // right-button drop
inline constexpr UINT kMenuDialogPopup = 24624;     // record forms
inline constexpr UINT kMenuMonitoring = 24625;      // monitor pane
inline constexpr UINT kMenuListViewColumns = 24626; // list header

// Keyboard tables besides the main window's own (which carries the main menu's id).
inline constexpr UINT kAccelFormView = 24594; // while a record form is the active view

// Framework commands.
inline constexpr UINT kCmdFileNew = 57600;
inline constexpr UINT kCmdFileOpen = 57601;
inline constexpr UINT kCmdFileSave = 57603;
inline constexpr UINT kCmdFileSaveAs = 57604;
inline constexpr UINT kCmdAppExit = 57665;
inline constexpr UINT kCmdAppAbout = 57664;
inline constexpr UINT kCmdHelpFinder = 57667;
// The most recently used files, first to last.
inline constexpr UINT kCmdMruFirst = 57616;
inline constexpr UINT kCmdMruLast = 57619;
inline constexpr UINT kCmdCopy = 57634;
inline constexpr UINT kCmdCut = 57635;
inline constexpr UINT kCmdPaste = 57637;
inline constexpr UINT kCmdViewToolbar = 59392;
inline constexpr UINT kCmdViewStatusBar = 59393;
inline constexpr UINT kCmdViewSmallIcons = 59408;
inline constexpr UINT kCmdViewLargeIcons = 59409;
inline constexpr UINT kCmdViewList = 59410;
inline constexpr UINT kCmdViewDetails = 59411;
inline constexpr UINT kCmdViewLineUp = 59412;
inline constexpr UINT kCmdViewByName = 59413;

// Edit commands on the selection, and on the context row of the tree.
inline constexpr UINT kCmdDelete = 40000;
inline constexpr UINT kCmdMultiply = 40001;
inline constexpr UINT kCmdRename = 40002;
inline constexpr UINT kCmdRenameContext = 40003;
inline constexpr UINT kCmdTreeDelete = 40010;
inline constexpr UINT kCmdTreeMultiply = 40011;
inline constexpr UINT kCmdTreeRename = 40012;
inline constexpr UINT kCmdTreeRenameNew = 40013;
inline constexpr UINT kCmdNothing = 40014;
inline constexpr UINT kCmdDeleteKey = 40016;
inline constexpr UINT kCmdTreeCut = 40017;
inline constexpr UINT kCmdTreeCopy = 40018;
inline constexpr UINT kCmdTreePaste = 40019;
inline constexpr UINT kCmdPasteOnRow = 40020;
inline constexpr UINT kCmdMoveHere = 40025;
inline constexpr UINT kCmdCopyHere = 40026;
inline constexpr UINT kCmdDropCancel = 40027;

// Navigation, views, refresh.
inline constexpr UINT kCmdNextItem = 40030;
inline constexpr UINT kCmdPrevItem = 40031;
inline constexpr UINT kCmdUpOneLevel = 40032;
inline constexpr UINT kCmdDownOneLevel = 40033;
inline constexpr UINT kCmdPageUp = 40034;
inline constexpr UINT kCmdPageDown = 40035;
inline constexpr UINT kCmdHome = 40036;
inline constexpr UINT kCmdEnd = 40037;
inline constexpr UINT kCmdExpand = 40038;
inline constexpr UINT kCmdCollapse = 40039;
inline constexpr UINT kCmdGlobalRefresh = 40040;
inline constexpr UINT kCmdSubtreeRefresh = 40041;
inline constexpr UINT kCmdDialogView = 40042;
inline constexpr UINT kCmdMonitorView = 40043;
inline constexpr UINT kCmdMakeActive = 40045;
inline constexpr UINT kCmdXmlImport = 40048;
inline constexpr UINT kCmdXmlValidate = 40049;
inline constexpr UINT kCmdXmlExportData = 40050;
inline constexpr UINT kCmdXmlExportSchema = 40051;

// The database as a whole (the document runs them).
inline constexpr UINT kCmdWindowsCEExport = 40046;
inline constexpr UINT kCmdConnectionProperties = 40047;
inline constexpr UINT kCmdCompactRepair = 40107;

// Run-time menus: placeholders and the commands the document handles.
inline constexpr UINT kCmdSortBy = 40100;
inline constexpr UINT kCmdShowHideColumn = 40101;
inline constexpr UINT kCmdInsertNew = 40102;
inline constexpr UINT kCmdEnableMonitoring = 40103;
inline constexpr UINT kCmdDisableMonitoring = 40104;
inline constexpr UINT kCmdSelectAll = 40105;
inline constexpr UINT kCmdInvertSelection = 40106;
inline constexpr UINT kCmdSelectLanguage = 40110;
inline constexpr UINT kRuntimeFirstId = 2000;
inline constexpr UINT kRuntimeLastId = 3000;

// Sensor frame.
inline constexpr UINT kCmdDataBar = 32815;
inline constexpr UINT kCmdOptions = 32820;

// Status pane of the object count.
inline constexpr UINT kStatusSelectionCount = 50236;

// A menu caption's text in the message catalogue: its command id above this base (so that a
// language pack translates menus like every other text).
inline constexpr UINT kMenuTextBase = 0x10000;
// Popup captions (File, Edit, ...) by position in the main menu.
inline constexpr UINT kPopupTextBase = 0x20000;
// Captions of submenus inside a popup, numbered per menu resource.
inline constexpr UINT kSubmenuTextBase = 0x30000;
constexpr UINT SubmenuTextId(UINT resource, UINT index)
{
    return kSubmenuTextBase + resource * 16 + index;
}

} // namespace cfgui
