// The CSV dialogs: the file dialog with the import and export options, the summary of an
// import's results and the list of its records behind each count, and the two commands that run
// them around the table exchange. The XML import's file dialog with its two options lives here
// too.
#pragma once

#include "configurator/document/CsvExchange.h"
#include "configurator/document/widgets/MultiplyDlg.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

// The path without an extension gets ".csv" when it is saved to; an open takes it as it stands.
std::string WithDefaultExtension(const std::string& path, bool open);
// Where the CSV dialogs start: the database's folder, for an export with a file named after it.
std::string ProposedCsvPath(const std::string& databasePath, bool open);

// The file name with the options (the import template adds what to insert, update, report and
// keep). The options come from the program's CSV option section and go back there only on OK.
class COPCCsvFileDialog : public QDialog
{
public:
    COPCCsvFileDialog(bool open, QWidget* parent = nullptr);

    int InsertNewItems = 1, InsertMissingParentItems = 1, UpdateExistingItems = 0, DisplayErrors = 0,
        InsertInvalidRecords = 0, DelimiterType = 1;
    std::string ErrorFileName, Delimiter;
    std::string FileName;

    // Runs the dialog; true after OK with `name` holding the chosen path.
    bool RunDialog(std::string& name, const DialogRunner& run, bool hideInvalidRecords, bool hideMissingParents);
    // Checks the controls; false keeps the dialog open (after a message).
    bool OnFileNameOK();
    void accept() override;

    // The options of the table exchange from the members.
    CsvExchangeOptions ExchangeOptions() const;
    QWidget* Control(int id) const;
    QLineEdit* FileEdit() const { return m_file; }
    const std::string& LastMessage() const { return m_lastMessage; }
    // How "..." asks for a file (tests replace it): the chosen path, or empty.
    std::function<std::string(bool open, const std::string& start)> chooseFile;

private:
    void UpdateEnableStates();
    bool Fail(QWidget* field, const std::string& message);
    bool m_open;
    QLineEdit* m_file = nullptr;
    std::string m_lastMessage;
};

// The summary after an import: the file, the two options and the five counts, with a button per
// count that lists its records.
class CCsvImportInfoDlg : public QDialog
{
public:
    CCsvImportInfoDlg(const std::vector<CCSVInfo>& results, const CsvResultCounts& counts, const std::string& inputFile,
                      const CsvExchangeOptions& options, QWidget* parent = nullptr);
    QWidget* Control(int id) const;
    // How the details list runs (tests replace it).
    DialogRunner runDetails = RunModal;

private:
    const std::vector<CCSVInfo>& m_results;
};

// The records of one count (filter 1 all, 2 rejected, 3 inserted, 4 updated, 5 failed), sorted by
// record number, with the selected record's error text; "Save..." writes them as a results file.
class CCsvImportInfoDetailsDlg : public QDialog
{
public:
    CCsvImportInfoDetailsDlg(const std::vector<CCSVInfo>& results, int filter, QWidget* parent = nullptr);
    QTableWidget* List() const { return m_list; }
    QPlainTextEdit* ErrorText() const { return m_error; }
    // Writes the shown rows; the number written, or -1 after a message.
    int SaveResults(const std::string& path);
    std::function<std::string()> chooseSaveFile;

private:
    std::vector<CCSVInfo> m_shown;
    QTableWidget* m_list = nullptr;
    QPlainTextEdit* m_error = nullptr;
};

// The export command of one record type: the save dialog, the export, its message. The number of
// rows written, or -1 when nothing was exported.
int RunCsvExportCommand(COPCDocument& document, int recordType, QWidget* parent = nullptr,
                        const DialogRunner& runFile = RunModal, IProgress* progress = nullptr);
// The import command: the open dialog, the import, then the results whatever came of it. False
// when the dialog was cancelled or the import stopped (the database is then as before).
bool RunCsvImportCommand(COPCDocument& document, int recordType, QWidget* parent = nullptr,
                         const DialogRunner& runFile = RunModal, const DialogRunner& runResults = RunModal,
                         IProgress* progress = nullptr, IPrompts* prompts = nullptr);

// The XML import's file dialog: the file and the two import options. OK needs an existing file
// and at least one of the options.
class CXmlOpenFileDlg : public QDialog
{
public:
    explicit CXmlOpenFileDlg(QWidget* parent = nullptr);

    // Runs the dialog with the boxes preset from the options; only OK stores them back.
    bool DoModalWithOptions(std::string& path, BOOL& addNewItems, BOOL& updateExistingItems,
                            const DialogRunner& run = RunModal);
    bool OnFileNameOK();
    void accept() override;
    QWidget* Control(int id) const;
    QLineEdit* FileEdit() const { return m_file; }
    const std::string& LastMessage() const { return m_lastMessage; }
    // How "..." asks for a file (tests replace it): the chosen path, or empty.
    std::function<std::string(const std::string& start)> chooseFile;

private:
    QLineEdit* m_file = nullptr;
    std::string m_lastMessage;
    std::string m_path;
    bool m_addNew = true;
    bool m_update = true;
};

// The XML import command: the dialog, then the import. A row that cannot be saved asks whether
// to go on, with Yes to all, through prompts (message boxes over parent when none are given).
// False when the dialog was cancelled.
bool RunXmlImportCommand(COPCDocument& document, QWidget* parent = nullptr, const DialogRunner& runFile = RunModal,
                         IProgress* progress = nullptr, IPrompts* prompts = nullptr,
                         std::function<std::string(const std::string& start)> chooseFile = {});
