/*
 * Brings the configurator up and down around one document and one main window.
 * RegisterTarnwickHooks fills the registries for tables, forms, menus and the Multiply command, so
 * it has to run before InitInstance builds the window that draws on them. InitInstance loads the
 * general and the sensor options before it creates the document and the frame, and ExitInstance
 * saves the same two sets. The Multiply hook shares the sensor options object with both, which is
 * how a confirmed address step reaches the next start.
 */
#include "configurator/sensor/ui/TarnwickApp.h"

#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/data/dialogs/DataDialogs.h"
#include "configurator/document/Progress.h"
#include "configurator/sensor/TarnwickTables.h"
#include "configurator/sensor/ui/forms/CsvCommands.h"
#include "configurator/sensor/ui/forms/SensorForms.h"
#include "configurator/ui/Splash.h"
#include "configurator/ui/ViewFactories.h"
#include "configurator/ui/forms/DefinitionForms.h"
#include "configurator/ui/monitor/MonitorRegistration.h"

#include <QStringList>

namespace cfgsensor {

CTarnwickOptions::CTarnwickOptions() : CRegSection("Options") {}

// Returns the number of entries and fills them only when a table is given, so a null call just
// asks for the size. The entry points at the member and at kDefault; both must outlive the table,
// hence the static default.
int CTarnwickOptions::GetValueTable(CRegValueEntry* table)
{
    static const int kDefault = 1;
    if (table != nullptr)
        table[0] = {CRegValueKind::Int, &MultiplyDlg_AddrInc, &kDefault, "MultiplyDlg_AddrInc"};
    return 1;
}

CTarnwickOptions& GetTarnwickOptions()
{
    static CTarnwickOptions options;
    return options;
}

void RegisterTarnwickHooks()
{
    // The data layer builds its table registry from the schema installed here.
    RegisterTarnwickTables();
    RegisterTarnwickVersion();
    // The record forms the table definitions name, and the Multiply dialog.
    for (auto& [formClass, factory] : DefinitionFormFactories())
        cfgui::RegisterFormViewFactory(formClass, factory);
    for (auto& [formClass, factory] : SensorFormFactories())
        cfgui::RegisterFormViewFactory(formClass, factory);
    // The dialog class depends on the row: for rows other than data items the cast gives null, and
    // the stored address step is neither offered nor changed.
    cfgui::RegisterMultiplyRunner([](COPCDocument& document, CTagItem* row, QWidget* parent) {
        std::unique_ptr<CMultiplyDlg> dialog = CreateMultiplyDialog(row, parent);
        auto* addresses = dynamic_cast<CDataItemMultiplyDlg*>(dialog.get());
        // The address step confirmed last is offered again, also after a restart.
        if (addresses != nullptr)
            addresses->AddressIncrement = GetTarnwickOptions().MultiplyDlg_AddrInc;
        const std::unique_ptr<IProgress> progress = document.CreateProgress();
        RunMultiplyCommand(document, row, *dialog, RunModal, progress.get());
        if (addresses != nullptr && dialog->result() == QDialog::Accepted)
            GetTarnwickOptions().MultiplyDlg_AddrInc = static_cast<int>(addresses->AddressIncrement);
    });
    // The CSV commands' items in the File menu.
    RegisterCsvMenus();
    // The monitor pane and the document's connection to the server.
    RegisterMonitorHooks();
}

CTarnwickApp::CommandLine CTarnwickApp::ParseCommandLine(const QStringList& arguments)
{
    CommandLine line;
    // Argument 0 is the program itself. With "-Embedding a.mdb b.mdb" the splash is off and a.mdb
    // is opened; later names and unknown dash switches are ignored.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == "-Embedding" || a == "/Embedding" || a == "-Automation" || a == "/Automation" || a == "--no-splash")
            line.showSplash = false;
        else if (!a.startsWith('-') && line.file.empty())
            line.file = a.toStdString();
    }
    return line;
}

CTarnwickApp::CTarnwickApp(IDataPrompts* prompts) : m_givenPrompts(prompts) {}

CTarnwickApp::~CTarnwickApp()
{
    // The frame was built on a reference to the document, so it goes first. The global prompts
    // pointer is cleared only if this object installed its own, before that object is destroyed
    // with the members.
    m_frame.reset();
    m_document.reset();
    if (m_prompts)
        SetDataPrompts(nullptr);
}

bool CTarnwickApp::InitInstance(const CommandLine& commandLine)
{
    SetRegistryKey("ZRL");
    SetServerProfileName("ZRL OPC Server");
    SetProfileName(LoadMessage(57344));
    LoadOptions();
    GetTarnwickOptions().Load();

    if (m_givenPrompts == nullptr) {
        m_prompts = std::make_unique<CQtDataPrompts>();
        SetDataPrompts(m_prompts.get());
    }
    m_document = std::make_unique<CTarnwickDoc>();
    m_frame = std::make_unique<CMainFrame>(*m_document);
    if (!m_frame->Create())
        return false;
    // The sensor document's CSV commands (their menu items carry the same ids).
    InstallCsvCommands(*m_frame);

    cfgui::CSplashWnd::EnableSplashScreen(commandLine.showSplash);
    cfgui::CSplashWnd::ShowSplashScreen(nullptr, true);

    std::string path = commandLine.file;
    if (path.empty()) {
        path = GetActiveDatabasePath();
        m_activeChosen = !path.empty();
    }
    // A file named on the command line must open or the start fails, whereas a failing active
    // database falls back to an empty path. m_activeChosen tells the two apart and stays true only
    // if the active database opened.
    if (!path.empty() && !m_frame->OpenDatabase(path)) {
        if (!m_activeChosen)
            return false;
        // The active database is gone or damaged: start without one (its error was shown).
        m_activeChosen = false;
        m_frame->OpenDatabase(std::string());
    } else if (path.empty()) {
        m_frame->OpenDatabase(std::string());
    }
    m_frame->OnLanguageSettingChange();
    m_frame->show();
    return true;
}

int CTarnwickApp::ExitInstance()
{
    SaveOptions();
    GetTarnwickOptions().Save();
    return 0;
}

} // namespace cfgsensor
