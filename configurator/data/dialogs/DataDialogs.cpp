/*
 * Shows the data layer's questions and messages as modal Qt dialogs. The CQtDataPrompts methods at
 * the end build a dialog on the stack, run it and turn the outcome into a Windows-style answer for
 * callers that know nothing of Qt. Captions and labels come largely from the message catalogue by
 * number, and text crosses between UTF-8 strings and QString through two small helpers. Input
 * travels by reference: the compact and repair dialog fills its fields from the caller's request
 * and writes them back when accepted.
 */
#include "configurator/data/dialogs/DataDialogs.h"

#include "configurator/data/Messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace {

// The length is passed along because a string_view need not end in a null.
QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
QString Text(UINT id)
{
    return Q(LoadMessage(id));
}
// The counterpart of Q: toStdString gives UTF-8, so a text passed through both comes back the
// same.
CString U(const QString& text)
{
    return text.toStdString();
}

// "&Name:" as a catalogue text may carry a Windows accelerator; Qt takes the same '&'.
QString Label(UINT id)
{
    return Text(id);
}

QString ProgramTitle()
{
    // The program's own title where the catalogue has it, so boxes read the same in every language.
    const CString title = LoadMessage(57344);
    return title.empty() ? QApplication::applicationDisplayName() : Q(title);
}

} // namespace

// Keeps a reference to the request, which must therefore outlive the dialog. The fields are filled
// here, and accept() writes them back.
CCompactRepairDlg::CCompactRepairDlg(CCompactRepairRequest& request, QWidget* parent)
    : QDialog(parent), m_request(request)
{
    setWindowTitle(Text(50357));
    auto* layout = new QVBoxLayout(this);
    m_open = new QRadioButton(Label(1210), this);
    m_other = new QRadioButton(Label(1211), this);
    m_path = new QLineEdit(Q(request.otherDatabase), this);
    m_browse = new QPushButton(Label(1213), this);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_path);
    pathRow->addWidget(m_browse);
    m_user = new QLineEdit(Q(request.userName), this);
    // Starts empty even if the request carries a password, so one must be typed again or the blank
    // box ticked.
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_blank = new QCheckBox(Label(1218), this);
    m_blank->setChecked(request.useBlankPassword);
    m_backup = new QCheckBox(Label(1219), this);
    m_backup->setChecked(request.backup);
    // Created without a parent, like the path row; adding them to the main layout hands over
    // ownership. The form also ties each label to its field, so an accelerator in the label moves
    // the focus there.
    auto* form = new QFormLayout;
    form->addRow(Label(1215), m_user);
    form->addRow(Label(1217), m_password);
    layout->addWidget(m_open);
    layout->addWidget(m_other);
    layout->addLayout(pathRow);
    layout->addLayout(form);
    layout->addWidget(m_blank);
    layout->addWidget(m_backup);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    // accept is virtual, so OK reaches this class's override and its check of the path.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // One radio button is enough to watch: the two share a parent and exclude each other, so a
    // user's switch to either one toggles this one too.
    connect(m_open, &QRadioButton::toggled, this, [this] { UpdateState(); });
    connect(m_blank, &QCheckBox::toggled, this, [this] { UpdateState(); });
    connect(m_browse, &QPushButton::clicked, this, [this] {
        CFileDialogRequest files;
        files.initialPath = U(m_path->text());
        // The extension comes first and the description second, the order in which BuildFileFilter
        // takes them apart.
        files.filters = {{LoadMessage(50350), LoadMessage(50351)}};
        CString chosen;
        if (GetDataPrompts().ChooseFile(files, chosen) == IDOK)
            m_path->setText(Q(chosen));
    });
    // A request can ask for the open database without offering it; the choice below then falls on
    // the other one, because both flags must be set to select the disabled button.
    m_open->setEnabled(request.offerOpenDatabase);
    (request.offerOpenDatabase && request.useOpenDatabase ? m_open : m_other)->setChecked(true);
    if (!request.offerOpenDatabase)
        m_other->setChecked(true);
    // Needed even after the signals are connected: if the second button was checked, the first
    // never changed state, no signal came, and the fields would not yet match the choice.
    UpdateState();
}

// The path and login fields apply only to another database. The password also needs the blank box
// unticked, so both conditions are worked out again on either change. The backup box is left
// alone, as it applies to both choices.
void CCompactRepairDlg::UpdateState()
{
    const bool other = !m_open->isChecked();
    m_path->setEnabled(other);
    m_browse->setEnabled(other);
    m_user->setEnabled(other);
    m_blank->setEnabled(other);
    m_password->setEnabled(other && !m_blank->isChecked());
}

// The fields are copied to the request before the check, so it can hold edits even if the user
// then cancels. Its contents count only when the dialog ends as accepted.
void CCompactRepairDlg::accept()
{
    m_request.useOpenDatabase = m_open->isChecked();
    m_request.otherDatabase = U(m_path->text());
    m_request.userName = U(m_user->text());
    m_request.useBlankPassword = m_blank->isChecked();
    // Ticking the blank box only disables the password field, which keeps its text; that text must
    // not reach the request.
    m_request.password = m_blank->isChecked() ? CString() : U(m_password->text());
    m_request.backup = m_backup->isChecked();
    // Only an empty path keeps the dialog open. Whether the file exists is not tested here, so the
    // caller has to deal with a missing one.
    if (!m_request.useOpenDatabase && m_request.otherDatabase.empty()) {
        m_path->setFocus();
        return; // nothing chosen yet
    }
    QDialog::accept();
}

CDBPropertiesDlg::CDBPropertiesDlg(std::string_view fileName, std::string_view providerText,
                                   const std::vector<std::pair<CString, CString>>& rows, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(Text(24600));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_fileName = new QLineEdit(Q(fileName), this);
    m_fileName->setReadOnly(true);
    m_provider = new QLineEdit(Q(providerText), this);
    m_provider->setReadOnly(true);
    form->addRow(Label(1140), m_fileName);
    form->addRow(Label(1141), m_provider);
    layout->addLayout(form);
    auto* note = new QLabel(
        "These are the initialization properties for current database connection (in alphabetical order):", this);
    note->setWordWrap(true);
    layout->addWidget(note);
    // The row count is fixed in advance because setItem drops an item aimed at a row that is not
    // there.
    m_table = new QTableWidget(static_cast<int>(rows.size()), 2, this);
    m_table->setHorizontalHeaderLabels({Text(50360), Text(50361)});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        m_table->setItem(static_cast<int>(i), 0, new QTableWidgetItem(Q(rows[i].first)));
        m_table->setItem(static_cast<int>(i), 1, new QTableWidgetItem(Q(rows[i].second)));
    }
    // Sorted once, after filling: rows that moved during the loop would put a value beside the
    // wrong name. The sort moves whole rows, so the caller may pass the pairs in any order.
    m_table->sortItems(0, Qt::AscendingOrder);
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // A Close button has the reject role, so the box sends rejected for it, never accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

CStartDBUpgradeDlg::CStartDBUpgradeDlg(std::string_view dataSourceName, std::string_view text, QWidget* parent)
    : QDialog(parent)
{
    // The caption is the program's name; the data source is named in the text.
    const QString title = HasMessage(57344) ? Text(57344) : QApplication::applicationName();
    // When the catalogue entry is empty, or there is none and the application has no name either,
    // the data source's name keeps the caption from being blank.
    setWindowTitle(title.isEmpty() ? Q(dataSourceName) : title);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    auto* message = new QPlainTextEdit(Q(text), this);
    message->setReadOnly(true);
    // A longer description scrolls inside this height, so the note and the check box below stay in
    // view.
    message->setMaximumHeight(80);
    top->addWidget(message, 1);
    layout->addLayout(top);
    auto* note = new QLabel(
        "Note: Updating the database structure CAN NOT BE UNDONE. Please make sure the current database is backed up.",
        this);
    note->setWordWrap(true);
    layout->addWidget(note);
    // Nothing is changed on a single OK: the user ticks that the upgrade may go on first.
    m_proceed = new QCheckBox("Proceed with database upgrade", this);
    layout->addWidget(m_proceed);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    // The button starts disabled to match the unticked box, as toggled fires only on a change.
    m_ok->setEnabled(false);
    // Return answers Cancel, so a key pressed without reading does not start the upgrade.
    buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    // The signal carries the new state, so clearing the tick disables OK again.
    connect(m_proceed, &QCheckBox::toggled, m_ok, &QPushButton::setEnabled);
    // Tests the tick once more at the moment of acceptance, so this path does not depend on the
    // button's enabled state alone.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (m_proceed->isChecked())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

CErrorsDialog::CErrorsDialog(std::string_view text, const std::vector<CString>& records, QWidget* parent)
    : QDialog(parent)
{
    // With the provider's records the caption is the program's title; the template's own otherwise.
    setWindowTitle(records.empty() ? Text(24601) : ProgramTitle());
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(Q(text), this);
    label->setWordWrap(true);
    // Lets the user select and copy the message, for example to pass it on.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    // Wide enough for a server's error text to read without cuts.
    setMinimumWidth(std::max(480, label->fontMetrics().averageCharWidth() * 72));
    m_details = new QPlainTextEdit(this);
    m_details->setReadOnly(true);
    QString all;
    for (const CString& record : records)
        all += Q(record) + "\n";
    m_details->setPlainText(all);
    // The records are loaded at once but stay hidden until the button below shows them.
    m_details->setVisible(false);
    layout->addWidget(m_details);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    // Return closes the dialog; only a click or Alt+D opens the details.
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    m_detailsButton = buttons->addButton(Text(50202), QDialogButtonBox::ActionRole);
    // A push button in a dialog is otherwise an automatic default, and would take over Return once
    // it had the focus.
    m_detailsButton->setAutoDefault(false);
    m_detailsButton->setEnabled(!records.empty());
    // One button both shows and hides the details. The state is read from the widget itself, and
    // the caption names the next action: 50201 while the details are shown, 50202 while they are
    // hidden.
    connect(m_detailsButton, &QPushButton::clicked, this, [this] {
        const bool show = !m_details->isVisible();
        m_details->setVisible(show);
        m_detailsButton->setText(Text(show ? 50201 : 50202));
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

// Builds Qt's filter syntax: the pairs {"xml", "XML files"} and {"txt", "Text files"} give "XML
// files (*.xml);;Text files (*.txt)". Extensions are expected without a dot. No filters give an
// empty string, and Qt then shows all files.
QString BuildFileFilter(const CFileDialogRequest& request)
{
    QStringList parts;
    for (const auto& [extension, description] : request.filters)
        parts << Q(description) + " (*." + Q(extension) + ")";
    return parts.join(";;");
}

// Translates a Windows style word into the box's settings. Icon, button set and default button sit
// in separate bit groups of the same number, so each is masked out before it is compared.
void PrepareMessageBox(QMessageBox& box, std::string_view text, UINT style)
{
    box.setText(Q(text));
    box.setWindowTitle(ProgramTitle());
    switch (style & kMbIconMask) {
    case MB_ICONSTOP:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    // Kept as an ordered list because the default-button flag counts positions, while the flag set
    // passed to Qt has no order.
    QList<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton escape = QMessageBox::Ok;
    switch (style & kMbTypeMask) {
    case kMbOkCancel:
        buttons = {QMessageBox::Ok, QMessageBox::Cancel};
        escape = QMessageBox::Cancel;
        break;
    case kMbYesNoCancel:
        buttons = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel};
        escape = QMessageBox::Cancel;
        break;
    // Without a Cancel button Esc answers No, the answer that changes nothing.
    case MB_YESNO:
        buttons = {QMessageBox::Yes, QMessageBox::No};
        escape = QMessageBox::No;
        break;
    // A button set not handled above gets a single OK, which also answers Esc.
    default:
        buttons = {QMessageBox::Ok};
        break;
    }
    QMessageBox::StandardButtons all;
    for (QMessageBox::StandardButton b : buttons)
        all |= b;
    // Must come before the default and escape buttons are set, as Qt looks those up among the
    // buttons already in the box.
    box.setStandardButtons(all);
    const std::size_t defaultIndex = (style & kMbDefMask) == kMbDefButton3   ? 2
                                     : (style & kMbDefMask) == MB_DEFBUTTON2 ? 1
                                                                             : 0;
    // Yes and No with MB_DEFBUTTON2 give index 1, so No is the default. The index is held to the
    // last button: asking for the third one in a box with only OK gives min(2, 0) = 0.
    box.setDefaultButton(buttons[static_cast<qsizetype>(std::min<std::size_t>(defaultIndex, buttons.size() - 1))]);
    box.setEscapeButton(escape);
}

// Takes the value of exec(), which is the standard button pressed. Esc arrives as the escape
// button set in PrepareMessageBox, so it needs no case of its own.
int AnswerOf(int button)
{
    switch (button) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    default:
        return IDOK;
    }
}

int CQtDataPrompts::MessageBox(std::string_view text, UINT style)
{
    QMessageBox box;
    PrepareMessageBox(box, text, style);
    return AnswerOf(box.exec());
}

// Returns IDOK with the chosen path, or IDCANCEL. The path can be changed even on IDCANCEL, when
// the user picks a file, declines to replace it and then cancels, so it should be used only after
// IDOK.
int CQtDataPrompts::ChooseFile(const CFileDialogRequest& request, CString& path)
{
    // A dialog says what it is for: without a title of its own, the kind of file it opens or saves.
    QString title = Q(request.title);
    if (title.isEmpty() && !request.filters.empty())
        title = (request.open ? QFileDialog::tr("Open") : QFileDialog::tr("Save As")) + " - " +
                Q(request.filters.front().second);
    QFileDialog dialog(nullptr, title, Q(request.initialPath), BuildFileFilter(request));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // ExistingFile makes Qt refuse a name that is not there; saving must allow new names.
    dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // A name typed without an extension gets that of the first filter, so "out" becomes "out.xml".
    // Qt adds it before the name is read below, so the existence test sees the final name.
    if (!request.filters.empty() && !request.open)
        dialog.setDefaultSuffix(Q(request.filters.front().first));
    // The overwrite question comes after the caller's own refusal of the source file.
    if (!request.open)
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // Repeats only when the user declines to replace a file; the same dialog then opens again for
    // another choice.
    for (;;) {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return IDCANCEL;
        path = U(dialog.selectedFiles().front());
        std::error_code ec;
        // Opening and new names need no question. Picking the source file itself also returns at
        // once, because the caller is to refuse it and asking about replacing it would mislead.
        // With the error code argument these calls return false on failure and do not throw.
        if (request.open || !std::filesystem::exists(path, ec) ||
            (!request.sourcePath.empty() && std::filesystem::equivalent(path, request.sourcePath, ec)))
            return IDOK;
        const QString question =
            QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(Q(path)).fileName());
        // No is the default button and also the answer to Esc, so an existing file is replaced
        // only on a deliberate Yes.
        if (MessageBox(U(question), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES)
            return IDOK;
    }
}

// The dialog works on the caller's request directly, so on IDOK the answers are already in it.
int CQtDataPrompts::CompactRepair(CCompactRepairRequest& request)
{
    CCompactRepairDlg dialog(request);
    return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CQtDataPrompts::ShowProperties(std::string_view fileName, std::string_view providerText,
                                    const std::vector<std::pair<CString, CString>>& rows)
{
    CDBPropertiesDlg dialog(fileName, providerText, rows);
    dialog.exec();
}

// Returns 1 or 0, not IDOK or IDCANCEL: IDCANCEL is nonzero, so a caller testing for truth would
// take it as consent.
int CQtDataPrompts::ConfirmUpgrade(std::string_view dataSourceName, std::string_view description)
{
    CStartDBUpgradeDlg dialog(dataSourceName, description);
    return dialog.exec() == QDialog::Accepted ? 1 : 0;
}

// The dialog's result is dropped, since OK and Esc both just close it.
void CQtDataPrompts::ShowErrors(std::string_view text, const std::vector<CString>& records)
{
    CErrorsDialog dialog(text, records);
    dialog.exec();
}

// Qt keeps override cursors on a stack, so calls may nest, but each needs its own EndWait or the
// wait cursor stays.
void CQtDataPrompts::BeginWait()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

// Removes the latest override only; within nested waits the cursor remains until the outermost one
// ends.
void CQtDataPrompts::EndWait()
{
    QApplication::restoreOverrideCursor();
}
