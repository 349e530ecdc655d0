// The program's start and exit: options, the hooks between layers, the document and main
// window, the database to open (the command line's, else the server's active one), the stored
// language, and at exit the options and only this run's own changes written back.
#pragma once

#include "configurator/data/Options.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/sensor/ui/SensorFrame.h"

#include <QStringList>

#include <memory>
#include <string>

class CQtDataPrompts;
class IDataPrompts;

namespace cfgsensor {

// The sensor section "Options" of the user profile.
class CTarnwickOptions : public CRegSection
{
public:
    CTarnwickOptions();
    int GetValueTable(CRegValueEntry* table) override;
    int MultiplyDlg_AddrInc = 1;
};
CTarnwickOptions& GetTarnwickOptions();

// Every hook between the configurator's layers, registered once before anything else runs.
void RegisterTarnwickHooks();

class CTarnwickApp
{
public:
    struct CommandLine
    {
        std::string file;       // a database or data-link file to open
        bool showSplash = true; // off for embedded and automation starts
    };
    static CommandLine ParseCommandLine(const QStringList& arguments);

    // prompts: who answers the program's questions (null: message boxes on the screen).
    explicit CTarnwickApp(IDataPrompts* prompts = nullptr);
    ~CTarnwickApp();
    CTarnwickApp(const CTarnwickApp&) = delete;
    CTarnwickApp& operator=(const CTarnwickApp&) = delete;

    // False when the program cannot start (the window is not shown).
    bool InitInstance(const CommandLine& commandLine);
    int ExitInstance();

    CTarnwickDoc& Document() { return *m_document; }
    CMainFrame* MainFrame() { return m_frame.get(); }
    // Whether the start opened the server's active database.
    bool OpenedActiveDatabase() const noexcept { return m_activeChosen; }

private:
    IDataPrompts* m_givenPrompts = nullptr;
    std::unique_ptr<CQtDataPrompts> m_prompts;
    std::unique_ptr<CTarnwickDoc> m_document;
    std::unique_ptr<CMainFrame> m_frame;
    bool m_activeChosen = false;
};

} // namespace cfgsensor
