// The Multiply Item dialog (how many numbered copies of a row, and their names) and the
// additional-properties dialog of data items, on Qt Widgets.
#pragma once

#include "configurator/document/OPCDocument.h"

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QVBoxLayout;

class CMultiplyDlg : public QDialog
{
public:
    explicit CMultiplyDlg(QWidget* parent = nullptr);

    // Set by the caller before the dialog runs, read after OK.
    std::string BaseText;
    int FirstNumber = 0;
    int NumberOfItems = 0;
    int NumberOfDecPlaces = 0;
    std::string ItemName;
    int IncludeSubtree = 1;
    int HideSubtreeOption = 0;

    // Fills the controls from the members and the remembered values (the first show does it).
    void InitDialog();
    // Reads and checks the controls; false keeps the dialog open on the failing field.
    virtual bool Exchange();
    void accept() override;

    QLineEdit* Edit(int id) const;
    QCheckBox* SubtreeBox() const { return m_subtree; }
    const std::string& LastMessage() const { return m_lastMessage; }

    // The options of the document's Multiply from the members.
    virtual COPCDocument::MultiplyParams Params() const;
    // Takes what the dialog shows from the row being multiplied (a subclass adds its fields).
    virtual void Prepare(COPCDocument& document, CTagItem* row);

protected:
    void showEvent(QShowEvent* event) override;
    // A subclass puts its own fields above "Item name:" here.
    QVBoxLayout* ChildArea() const { return m_childArea; }
    virtual void InitChild() {}
    // Reads an integer field with its range; false after the message.
    bool ReadInt(int id, long long min, long long max, long long& out);
    bool Fail(QWidget* field, const std::string& message);

private:
    QVBoxLayout* m_childArea = nullptr;
    QCheckBox* m_subtree = nullptr;
    bool m_initialised = false;
    std::string m_lastMessage;
};

// Runs a modal dialog; tests pass their own runner that fills the controls and presses a button.
using DialogRunner = std::function<int(QDialog&)>;
int RunModal(QDialog& dialog);

// The Multiply command on a row: the dialog, then the document's Multiply of the row. FALSE when
// the row cannot be multiplied, the dialog was cancelled or the document refused.
BOOL RunMultiplyCommand(COPCDocument& document, CTagItem* row, CMultiplyDlg& dialog, const DialogRunner& run = RunModal,
                        IProgress* progress = nullptr);

// Eight display texts of a data item, each at most 50 characters.
class CDataItemAP : public QDialog
{
public:
    explicit CDataItemAP(QWidget* parent = nullptr);

    std::string AVIFile, BMPFile, CloseLabel, DefDisplay, EUUnits, HTMLFile, OpenLabel, SoundFile;

    void InitDialog();
    void accept() override;
    QLineEdit* Edit(int id) const;
    const std::string& LastMessage() const { return m_lastMessage; }
    // How a browse button asks for a file (tests replace it): the chosen path, or empty.
    std::function<std::string(const std::string& filter)> chooseFile;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_initialised = false;
    std::string m_lastMessage;
};
