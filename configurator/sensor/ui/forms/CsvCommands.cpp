/*
 * Ties pairs of menu ids to the record type whose rows are exchanged as CSV. The list in
 * CsvCommands drives the menu lines, the window's handlers and the dispatch in RunCsvCommand, so a
 * new row there reaches all three as long as its ids lie within the ranges below.
 */
#include "configurator/sensor/ui/forms/CsvCommands.h"

#include "configurator/document/Progress.h"

namespace {

// Both ranges are nine ids wide, and an import id is its export id plus 9: 32798 exports devices
// and 32807 imports them.
constexpr UINT kFirstExport = 32794;
constexpr UINT kLastExport = 32802;
constexpr UINT kFirstImport = 32803;
constexpr UINT kLastImport = 32811;

} // namespace

const std::vector<CsvCommand>& CsvCommands()
{
    static const std::vector<CsvCommand> commands = {
        {32794, 32803, 40503, "&Conversions..."},
        {32795, 32804, 207, "&Device Parameters..."},
        {32796, 32805, 40504, "&Simulation Signals..."},
        {32798, 32807, 201, "D&evices..."},
        {32799, 32808, 40502, "&Folders..."},
        {32800, 32809, 203, "D&ata Items..."},
        {32801, 32810, 40501, "&Limit Alarms..."},
        {32802, 32811, 40500, "Di&gital Alarms..."},
    };
    return commands;
}

bool IsCsvCommand(UINT id)
{
    return (id >= kFirstExport && id <= kLastExport) || (id >= kFirstImport && id <= kLastImport);
}

bool IsCsvCommandEnabled(COPCDocument& document, UINT id)
{
    return IsCsvCommand(id) && document.IsConnected();
}

bool RunCsvCommand(COPCDocument& document, UINT id, QWidget* parent, const DialogRunner& runFile,
                   const DialogRunner& runResults, IProgress* progress, IPrompts* prompts)
{
    for (const CsvCommand& c : CsvCommands()) {
        // An export result of 0 or more counts as run, so 0 is still a success and a negative
        // result is not; the import's own result is passed on.
        if (id == c.exportId)
            return RunCsvExportCommand(document, c.recordType, parent, runFile, progress) >= 0;
        if (id == c.importId)
            return RunCsvImportCommand(document, c.recordType, parent, runFile, runResults, progress, prompts);
    }
    return false; // the "ports" ids and ids outside the ranges
}

void RegisterCsvMenus()
{
    // The first number of a line is its depth: 1 for the two submenu heads, 2 for the items
    // beneath them.
    std::vector<cfgui::CMenuLine> lines;
    lines.push_back({1, cfgui::SubmenuTextId(cfgui::kMenuMain, 0), "Export to &CSV"});
    for (const CsvCommand& c : CsvCommands())
        lines.push_back({2, c.exportId, c.menuText});
    lines.push_back({1, cfgui::SubmenuTextId(cfgui::kMenuMain, 1), "I&mport from CSV"});
    for (const CsvCommand& c : CsvCommands())
        lines.push_back({2, c.importId, c.menuText});
    lines.push_back({1, 0, nullptr});
    cfgui::AddMenuLines(cfgui::kMenuMain, cfgui::kCmdAppExit, lines.data(), lines.size());
}

void InstallCsvCommands(cfgui::COPCMainFrame& frame)
{
    // The handlers are called long after this loop, so they copy the id. They hold the frame by
    // reference and ask it for its document at each call; the progress object lives for one run.
    for (const CsvCommand& c : CsvCommands())
        for (UINT id : {c.exportId, c.importId})
            frame.AddCommand(
                id,
                [&frame, id] {
                    const std::unique_ptr<IProgress> progress = frame.Document().CreateProgress();
                    RunCsvCommand(frame.Document(), id, &frame, RunModal, RunModal, progress.get());
                },
                [&frame, id](cfgui::CCmdUI& ui) { ui.Enable(IsCsvCommandEnabled(frame.Document(), id)); });
}
