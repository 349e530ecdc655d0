// The sensor document's CSV commands, one export and one import per table: 32794-32802 export,
// 32803-32811 import (32797 and 32806 belong to the ranges and do nothing).
#pragma once

#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/ui/MainFrame.h"

#include <string>
#include <vector>

struct CsvCommand
{
    UINT exportId;
    UINT importId;
    int recordType;
    const char* menuText;
};

// The commands in menu order.
const std::vector<CsvCommand>& CsvCommands();
// Whether the id is one of the two ranges.
bool IsCsvCommand(UINT id);
// Enabled while the database connection is open.
bool IsCsvCommandEnabled(COPCDocument& document, UINT id);
// Runs the command's dialogs and exchange; false for an id that does nothing.
bool RunCsvCommand(COPCDocument& document, UINT id, QWidget* parent = nullptr, const DialogRunner& runFile = RunModal,
                   const DialogRunner& runResults = RunModal, IProgress* progress = nullptr,
                   IPrompts* prompts = nullptr);

// Adds the submenus "Export to CSV" and "Import from CSV" with one item per command to the main
// menu's File popup (program start).
void RegisterCsvMenus();

// Gives the main window a handler for every CSV command, so that a menu item with one of the
// ids runs it.
void InstallCsvCommands(cfgui::COPCMainFrame& frame);
