// The data layer's dialogs on Qt Widgets, and the prompts object that shows them. The decisions
// stay in the data layer; each dialog only gathers or shows what its request holds.
#pragma once

#include "configurator/data/DataHooks.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;

// Compact/Repair: the open database or another file, the login and the backup choice.
class CCompactRepairDlg : public QDialog
{
public:
    CCompactRepairDlg(CCompactRepairRequest& request, QWidget* parent = nullptr);
    void accept() override;

    QRadioButton* OpenDatabaseButton() const { return m_open; }
    QRadioButton* OtherDatabaseButton() const { return m_other; }
    QLineEdit* PathEdit() const { return m_path; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QCheckBox* BlankPasswordBox() const { return m_blank; }
    QCheckBox* BackupBox() const { return m_backup; }

private:
    void UpdateState();
    CCompactRepairRequest& m_request;
    QRadioButton* m_open;
    QRadioButton* m_other;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QCheckBox* m_blank;
    QCheckBox* m_backup;
};

// The connection's properties; read only.
class CDBPropertiesDlg : public QDialog
{
public:
    CDBPropertiesDlg(std::string_view fileName, std::string_view providerText,
                     const std::vector<std::pair<CString, CString>>& rows, QWidget* parent = nullptr);
    QTableWidget* Table() const { return m_table; }
    QLineEdit* FileNameEdit() const { return m_fileName; }
    QLineEdit* ProviderEdit() const { return m_provider; }

private:
    QLineEdit* m_fileName;
    QLineEdit* m_provider;
    QTableWidget* m_table;
};

// The question before an upgrade.
class CStartDBUpgradeDlg : public QDialog
{
public:
    CStartDBUpgradeDlg(std::string_view dataSourceName, std::string_view text, QWidget* parent = nullptr);
    QCheckBox* ProceedBox() const { return m_proceed; }
    QPushButton* OkButton() const { return m_ok; }

private:
    QCheckBox* m_proceed;
    QPushButton* m_ok;
};

// An error text with the provider's records behind a Details button.
class CErrorsDialog : public QDialog
{
public:
    CErrorsDialog(std::string_view text, const std::vector<CString>& records, QWidget* parent = nullptr);
    QPushButton* DetailsButton() const { return m_detailsButton; }
    QPlainTextEdit* Details() const { return m_details; }

private:
    QPushButton* m_detailsButton;
    QPlainTextEdit* m_details;
};

// IDataPrompts on Qt: message boxes, file choosers and the dialogs above, all modal.
class CQtDataPrompts : public IDataPrompts
{
public:
    int MessageBox(std::string_view text, UINT style) override;
    int ChooseFile(const CFileDialogRequest& request, CString& path) override;
    int CompactRepair(CCompactRepairRequest& request) override;
    void ShowProperties(std::string_view fileName, std::string_view providerText,
                        const std::vector<std::pair<CString, CString>>& rows) override;
    int ConfirmUpgrade(std::string_view dataSourceName, std::string_view description) override;
    void ShowErrors(std::string_view text, const std::vector<CString>& records) override;
    void BeginWait() override;
    void EndWait() override;
};

// The box a message of that style is shown in: buttons, icon, default and Esc button, and the
// program's title as its caption.
void PrepareMessageBox(QMessageBox& box, std::string_view text, UINT style);
int AnswerOf(int button);

// The file dialog's filter text ("Configuration Databases (*.mdb);;...") of a request.
QString BuildFileFilter(const CFileDialogRequest& request);
