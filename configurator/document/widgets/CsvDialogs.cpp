/*
 * Runs the dialogs and commands for CSV export, CSV import and XML import. A command checks the
 * document, shows a file dialog through a runner supplied by the caller, and passes the accepted
 * choices to COPCCsvFile or to the document; the CSV commands then show the outcome. Widgets are
 * found by object names built from numeric ids, so an id used with Control must have been given to
 * a widget in the constructor. The file dialogs check their fields in OnFileNameOK, called from
 * accept, and hand their choices to the caller only after the runner returns Accepted.
 */
#include "configurator/document/widgets/CsvDialogs.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/document/widgets/ProgressDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

const CMessageEntry kCsvDialogMessages[] = {
    {50050, "None of the checkboxes \"Add New Item\" and \"Update existing items\" is not checked. Please select at "
            "least one of them."},
    {50051, "No delimiter specified. Please specify the delimiter character and try again."},
    {50318, "Can't create or open error log file:\n"},
    {40053, "Import XML File"},
};
const CMessageTable kCsvDialogMessageTable(kCsvDialogMessages);

// The id 1184 becomes "c1184". Constructors name widgets with this and Control looks them up with
// it, so both must go through here.
QString ObjectName(int id)
{
    return QStringLiteral("c%1").arg(id);
}

// Reads the bytes as UTF-8, the counterpart of the toStdString calls that take texts out of the
// widgets.
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Turns each CR LF pair into one space, so "a\r\nb" becomes "a b"; a lone CR or LF stays. The
// search goes on from the replaced spot, so pairs in a row are all found.
std::string OneLine(std::string text)
{
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.replace(at, 2, " ");
    return text;
}

// The filter numbers are those of the count rows in CCsvImportInfoDlg: 2 rejected, 3 inserted, 4
// updated, 5 errors. The records of 5 are a part of those of 2. Filter 1, the records read, falls
// to the default and lets everything through.
bool Passes(const CCSVInfo& info, int filter)
{
    switch (filter) {
    case 2:
        return info.outcome == 1;
    case 3:
        return info.outcome == 2;
    case 4:
        return info.outcome == 3;
    case 5:
        return info.outcome == 1 && info.reason == 1;
    default:
        return true;
    }
}

} // namespace

// --- File dialog --------------------------------------------------------------------------------

COPCCsvFileDialog::COPCCsvFileDialog(bool open, QWidget* parent) : QDialog(parent), m_open(open)
{
    // Export builds the import controls too and merely hides them, so the lookups by id in
    // UpdateEnableStates, RunDialog and OnFileNameOK find a widget in either mode.
    setWindowTitle(open ? QStringLiteral("Import CSV File") : QStringLiteral("Export CSV File"));
    // A replaceable member that both browse buttons use. An empty result means that nothing was
    // chosen, and the buttons then leave their field as it was. A name chosen for saving gets
    // ".csv" when it has no extension.
    chooseFile = [this](bool forOpen, const std::string& start) {
        CFileDialogRequest request;
        request.open = forOpen ? TRUE : FALSE;
        request.title = windowTitle().toStdString();
        // Kinds only: the file dialog adds each pattern itself.
        request.filters = {{"csv", "Text files"}, {"txt", "Text files"}};
        if (forOpen)
            request.filters.emplace_back("*", "All files");
        request.initialPath = start;
        CString chosen;
        if (GetDataPrompts().ChooseFile(request, chosen) != IDOK)
            return std::string();
        return WithDefaultExtension(chosen, forOpen);
    };
    auto* outer = new QVBoxLayout(this);
    auto* fileRow = new QHBoxLayout;
    m_file = new QLineEdit(this);
    m_file->setObjectName(QStringLiteral("fileName"));
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    fileRow->addWidget(new QLabel(QStringLiteral("File name:"), this));
    fileRow->addWidget(m_file);
    fileRow->addWidget(browse);
    outer->addLayout(fileRow);
    connect(browse, &QPushButton::clicked, this, [this] {
        const std::string path = chooseFile(m_open, m_file->text().toStdString());
        if (!path.empty())
            m_file->setText(Q(path));
    });

    auto addCheck = [&](int id, const char* text) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(ObjectName(id));
        outer->addWidget(box);
        box->setVisible(open);
        return box;
    };
    addCheck(1184, "&Create new items");
    addCheck(1205, "Insert Missing Parent Items");
    addCheck(1173, "&Update existing items");
    addCheck(1170, "&Display errors");

    auto* delimiters = new QGroupBox(QStringLiteral("Delimiter"), this);
    auto* dl = new QHBoxLayout(delimiters);
    auto* group = new QButtonGroup(this);
    group->setObjectName(QStringLiteral("delimiters"));
    // The order matters: the positions 0, 1 and 2 given as group ids agree with the DelimiterType
    // values for tab, comma and other.
    const std::pair<int, const char*> radios[] = {{1181, "&Tab"}, {1180, "&Comma"}, {1182, "&Other:"}};
    int position = 0;
    for (const auto& [id, text] : radios) {
        auto* radio = new QRadioButton(QString::fromUtf8(text), delimiters);
        radio->setObjectName(ObjectName(id));
        group->addButton(radio, position++);
        dl->addWidget(radio);
    }
    auto* other = new QLineEdit(delimiters);
    other->setObjectName(ObjectName(1183));
    other->setMaxLength(1);
    dl->addWidget(other);
    outer->addWidget(delimiters);

    auto* invalidRow = new QHBoxLayout;
    auto* invalid = new QCheckBox(QStringLiteral("I&nsert all invalid records into file:"), this);
    invalid->setObjectName(ObjectName(1171));
    auto* errorFile = new QLineEdit(this);
    errorFile->setObjectName(ObjectName(1179));
    auto* errorBrowse = new QPushButton(QStringLiteral("..."), this);
    errorBrowse->setObjectName(ObjectName(1172));
    invalidRow->addWidget(invalid);
    invalidRow->addWidget(errorFile);
    invalidRow->addWidget(errorBrowse);
    outer->addLayout(invalidRow);
    for (QWidget* w :
         {static_cast<QWidget*>(invalid), static_cast<QWidget*>(errorFile), static_cast<QWidget*>(errorBrowse)})
        w->setVisible(open);
    // Asks with forOpen false even though the dialog is an import, because this file is written
    // and need not exist yet.
    connect(errorBrowse, &QPushButton::clicked, this, [this, errorFile] {
        const std::string path = chooseFile(false, errorFile->text().toStdString());
        if (!path.empty())
            errorFile->setText(Q(path));
    });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(open ? QStringLiteral("&Open") : QStringLiteral("&Save"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(ObjectName(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(ObjectName(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &COPCCsvFileDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &COPCCsvFileDialog::reject);
    outer->addWidget(buttons);

    // Only the controls that enable others are connected. These signals come from the user's
    // clicks and not from setChecked, so RunDialog has to call UpdateEnableStates itself after
    // filling in the options.
    for (int id : {1171, 1184})
        connect(qobject_cast<QAbstractButton*>(Control(id)), &QAbstractButton::clicked, this,
                [this] { UpdateEnableStates(); });
    connect(group, &QButtonGroup::idClicked, this, [this] { UpdateEnableStates(); });
}

// Gives null for an id no widget carries. The callers use the result without a test, so a renamed
// or removed widget must be followed up in each of them.
QWidget* COPCCsvFileDialog::Control(int id) const
{
    return findChild<QWidget*>(ObjectName(id));
}

// Derives the enabled state of the dependent controls from the current check marks. Disabling does
// not clear a mark: 1205 keeps its state while 1184 is off and is read with it on OK.
void COPCCsvFileDialog::UpdateEnableStates()
{
    auto checked = [this](int id) { return qobject_cast<QAbstractButton*>(Control(id))->isChecked(); };
    Control(1179)->setEnabled(checked(1171));
    Control(1172)->setEnabled(checked(1171));
    Control(1183)->setEnabled(checked(1182));
    Control(1205)->setEnabled(checked(1184));
}

std::string WithDefaultExtension(const std::string& path, bool open)
{
    // Only the last path component counts, so "/data.v2/export" becomes "/data.v2/export.csv",
    // while "export.txt" and even "export." stay as they are. A path to open is never changed,
    // since it has to name the existing file.
    if (open || path.empty() || std::filesystem::path(path).filename().string().find('.') != std::string::npos)
        return path;
    return path + ".csv";
}

// For the database "/srv/plant.v2.mdb" this gives "/srv/" for an import and "/srv/plant.csv" for
// an export. Without a database path there is no proposal.
std::string ProposedCsvPath(const std::string& databasePath, bool open)
{
    if (databasePath.empty())
        return {};
    std::error_code ec;
    const std::filesystem::path database = std::filesystem::absolute(databasePath, ec);
    if (open)
        return database.parent_path().string() + "/";
    std::string stem = database.filename().string();
    // Cuts at the first dot, not the last. A file name that begins with a dot leaves nothing, and
    // "Export" takes its place.
    stem = stem.substr(0, stem.find('.'));
    return (database.parent_path() / ((stem.empty() ? std::string("Export") : stem) + ".csv")).string();
}

bool COPCCsvFileDialog::RunDialog(std::string& name, const DialogRunner& run, bool hideInvalidRecords,
                                  bool hideMissingParents)
{
    // The options are copied in, and only OK copies them back.
    const CCSVImportExportOpt& options = GetCSVOptions();
    // Everything is loaded in export mode too: OnFileNameOK then sets only the delimiter members,
    // and the import options are stored back after OK with the values they had.
    InsertNewItems = options.InsertNewItems;
    InsertMissingParentItems = options.InsertMissingParentItems;
    UpdateExistingItems = options.UpdateExistingItems;
    DisplayErrors = options.DisplayErrors;
    InsertInvalidRecords = options.InsertInvalidRecords;
    ErrorFileName = options.ErrorFileName;
    DelimiterType = options.DelimiterType;
    Delimiter = options.Delimiter;
    m_file->setText(Q(name));
    // The group is exclusive, so checking one radio button releases the others. A DelimiterType
    // other than 0 or 2 selects the comma.
    auto set = [this](int id, int value) { qobject_cast<QAbstractButton*>(Control(id))->setChecked(value != 0); };
    set(1184, InsertNewItems);
    set(1205, InsertMissingParentItems);
    set(1173, UpdateExistingItems);
    set(1170, DisplayErrors);
    set(1171, InsertInvalidRecords);
    set(DelimiterType == 0 ? 1181 : DelimiterType == 2 ? 1182 : 1180, 1);
    qobject_cast<QLineEdit*>(Control(1183))->setText(Q(Delimiter));
    qobject_cast<QLineEdit*>(Control(1179))->setText(Q(ErrorFileName));
    // The two flags matter only for an import; for an export the constructor has already hidden
    // these controls.
    if (m_open && hideMissingParents)
        Control(1205)->hide();
    if (m_open && hideInvalidRecords)
        for (int id : {1171, 1179, 1172})
            Control(id)->hide();
    UpdateEnableStates();
    // The runner decides how the dialog is shown. With any result but Accepted, `name` and the
    // stored options stay untouched.
    if (run(*this) != QDialog::Accepted)
        return false;
    CCSVImportExportOpt& stored = GetCSVOptions();
    stored.InsertNewItems = InsertNewItems;
    stored.InsertMissingParentItems = InsertMissingParentItems;
    stored.UpdateExistingItems = UpdateExistingItems;
    stored.DisplayErrors = DisplayErrors;
    stored.InsertInvalidRecords = InsertInvalidRecords;
    stored.ErrorFileName = ErrorFileName;
    stored.DelimiterType = DelimiterType;
    stored.Delimiter = Delimiter;
    // The checked file name, with the default extension added for an export, and not the raw text
    // of the field.
    name = FileName;
    return true;
}

// Always returns false, so that a check can end with `return Fail(...)`. The message is also kept
// in m_lastMessage. A null field leaves the focus where it is, for errors that belong to no single
// control.
bool COPCCsvFileDialog::Fail(QWidget* field, const std::string& message)
{
    m_lastMessage = message;
    GetDataPrompts().MessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    if (field != nullptr) {
        field->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(field))
            edit->selectAll();
    }
    return false;
}

// All checks come before the first assignment to an option member, so a rejected attempt leaves
// the earlier choices whole.
bool COPCCsvFileDialog::OnFileNameOK()
{
    m_lastMessage.clear();
    auto checked = [this](int id) { return qobject_cast<QAbstractButton*>(Control(id))->isChecked() ? 1 : 0; };
    // An import needs an existing regular file; for an export it is enough that the name is not
    // empty.
    const std::string file = m_file->text().trimmed().toStdString();
    if (file.empty() || (m_open && !std::filesystem::is_regular_file(file)))
        return Fail(m_file, "File '" + file + "' not found.");
    if (m_open) {
        if (checked(1171)) {
            // The invalid-records file must be one we can write; a new one is not left behind.
            auto* edit = qobject_cast<QLineEdit*>(Control(1179));
            const std::string path = edit->text().toStdString();
            // "r+" comes first because it opens an existing file without emptying it. "w+" would
            // truncate, so it is tried only after that has failed, and the file it creates is
            // removed again. An empty name fails both ways and ends in the message.
            if (std::FILE* f = std::fopen(path.c_str(), "r+")) {
                std::fclose(f);
            } else if (std::FILE* created = std::fopen(path.c_str(), "w+")) {
                std::fclose(created);
                std::remove(path.c_str());
            } else {
                return Fail(edit, LoadMessage(50318) + std::strerror(errno));
            }
        }
        // With neither choice no record could be inserted or updated, so the import is refused
        // here.
        if (!checked(1173) && !checked(1184))
            return Fail(nullptr, LoadMessage(50050));
    }
    // Comma is what remains when neither Tab nor Other is checked. The text beside Other is
    // required only when Other is selected, but it is kept in Delimiter in any case.
    const int delimiterType = checked(1181) ? 0 : checked(1182) ? 2 : 1;
    const std::string other = qobject_cast<QLineEdit*>(Control(1183))->text().toStdString();
    if (delimiterType == 2 && other.empty())
        return Fail(Control(1183), LoadMessage(50051));
    // In an export these controls are hidden, and the members keep what RunDialog loaded from the
    // options.
    if (m_open) {
        UpdateExistingItems = checked(1173);
        DisplayErrors = checked(1170);
        InsertInvalidRecords = checked(1171);
        ErrorFileName = qobject_cast<QLineEdit*>(Control(1179))->text().toStdString();
        InsertNewItems = checked(1184);
        InsertMissingParentItems = checked(1205);
    }
    DelimiterType = delimiterType;
    Delimiter = other;
    FileName = WithDefaultExtension(file, m_open);
    return true;
}

void COPCCsvFileDialog::accept()
{
    // When a check fails the base class is not called, so the dialog stays open for a correction.
    if (OnFileNameOK())
        QDialog::accept();
}

// Reads the members and not the widgets, so it gives the user's choices only after RunDialog has
// returned true.
CsvExchangeOptions COPCCsvFileDialog::ExchangeOptions() const
{
    CsvExchangeOptions options;
    options.insertNewItems = InsertNewItems != 0;
    options.insertMissingParentItems = InsertMissingParentItems != 0;
    options.updateExistingItems = UpdateExistingItems != 0;
    options.displayErrors = DisplayErrors != 0;
    // An empty name stands for "no error file": a name remembered from an earlier import is held
    // back while the check mark is off.
    options.errorFileName = InsertInvalidRecords != 0 ? ErrorFileName : std::string();
    // Type 0 gives a tab and type 2 with ";" gives ';'. Type 2 with an empty text and any other
    // type give a comma.
    options.delimiter = DelimiterType == 0 ? '\t' : DelimiterType == 2 && !Delimiter.empty() ? Delimiter[0] : ',';
    return options;
}

// --- Import results -----------------------------------------------------------------------------

CCsvImportInfoDlg::CCsvImportInfoDlg(const std::vector<CCSVInfo>& results, const CsvResultCounts& counts,
                                     const std::string& inputFile, const CsvExchangeOptions& options, QWidget* parent)
    : QDialog(parent), m_results(results)
{
    setWindowTitle(QStringLiteral("File Import results"));
    auto* grid = new QGridLayout(this);
    // A labelId of 0 leaves the caption unnamed, for captions that nothing looks up later.
    auto addEdit = [&](int row, int id, const char* label, int labelId, const QString& text) {
        auto* caption = new QLabel(QString::fromUtf8(label), this);
        if (labelId != 0)
            caption->setObjectName(ObjectName(labelId));
        auto* edit = new QLineEdit(text, this);
        edit->setObjectName(ObjectName(id));
        edit->setReadOnly(true);
        grid->addWidget(caption, row, 0);
        grid->addWidget(edit, row, 1);
    };
    addEdit(0, 1185, "Input file:", 0, Q(inputFile));
    // The whole path, as far as the screen allows: the user must see which file was read.
    if (auto* path = findChild<QLineEdit*>(ObjectName(1185))) {
        const QScreen* screen = path->screen();
        // On a screen 1920 pixels wide the field asks for at most 1440; 1200 serves when no screen
        // is known. The 16 pixels leave room around the text.
        const int room = screen != nullptr ? screen->availableGeometry().width() * 3 / 4 : 1200;
        path->setMinimumWidth(std::min(room, path->fontMetrics().horizontalAdvance(path->text()) + 16));
    }
    auto addFlag = [&](int row, int id, const char* text, bool on) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(ObjectName(id));
        box->setChecked(on);
        box->setEnabled(false); // shown, not changed
        grid->addWidget(box, row, 1);
    };
    addFlag(1, 1184, "Create new items", options.insertNewItems);
    addFlag(2, 1173, "Update existing items", options.updateExistingItems);
    struct CountRow
    {
        int edit, label, button, filter, count;
        const char* text;
    };
    // Each row ties a count to its field, caption, button and filter number, and the filter must
    // match the cases in Passes. The label id 0 of the first row also marks it as the one whose
    // button stays enabled at a count of 0.
    const CountRow rows[] = {{1186, 0, 1191, 1, counts.read, "Read from input file:"},
                             {1187, 1199, 1192, 3, counts.inserted, "Inserted:"},
                             {1188, 1200, 1194, 4, counts.updated, "Updated:"},
                             {1189, 1201, 1195, 2, counts.rejected, "Rejected:"},
                             {1190, 1202, 1197, 5, counts.errors, "Errors Occurred:"}};
    int row = 3;
    for (const CountRow& r : rows) {
        addEdit(row, r.edit, r.text, r.label, QString::number(r.count));
        auto* button = new QPushButton(QStringLiteral("..."), this);
        button->setObjectName(ObjectName(r.button));
        grid->addWidget(button, row, 2);
        // Every count but the records read is there only when it is not 0.
        if (r.label != 0) {
            button->setEnabled(r.count != 0);
            findChild<QLabel*>(ObjectName(r.label))->setEnabled(r.count != 0);
        }
        // Captured by value, because the click comes long after the loop and its row table are
        // gone.
        const int filter = r.filter;
        connect(button, &QPushButton::clicked, this, [this, filter] {
            // A new details dialog is built for each click and lives only until runDetails
            // returns.
            CCsvImportInfoDetailsDlg details(m_results, filter, this);
            runDetails(details);
        });
        ++row;
    }
    // The counts take grid rows 3 to 7. This line uses row 8 only when it is shown, and the
    // buttons then move from row 8 to row 9.
    if (counts.skippedLines > 0)
        grid->addWidget(new QLabel(QStringLiteral("Blank lines skipped: %1").arg(counts.skippedLines), this), row++, 0,
                        1, 3);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(ObjectName(1));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    grid->addWidget(buttons, row, 0, 1, 3);
}

QWidget* CCsvImportInfoDlg::Control(int id) const
{
    return findChild<QWidget*>(ObjectName(id));
}

CCsvImportInfoDetailsDlg::CCsvImportInfoDetailsDlg(const std::vector<CCSVInfo>& results, int filter, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("File Import results - detail view"));
    chooseSaveFile = [this] {
        return QFileDialog::getSaveFileName(this, QString(), QString(),
                                            QStringLiteral("Text files (*.csv);;Text files (*.txt)"))
            .toStdString();
    };
    // m_shown holds copies of the matching records, and its index is the table's row number. The
    // error box depends on that match, so the table must not be sorted on its own.
    for (const CCSVInfo& info : results)
        if (Passes(info, filter))
            m_shown.push_back(info);
    // Stable, so that several results for one record keep the order in which they were gathered.
    std::stable_sort(m_shown.begin(), m_shown.end(),
                     [](const CCSVInfo& a, const CCSVInfo& b) { return a.record < b.record; });

    auto* outer = new QVBoxLayout(this);
    m_list = new QTableWidget(static_cast<int>(m_shown.size()), 5, this);
    m_list->setObjectName(ObjectName(1193));
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->verticalHeader()->hide();
    CCSVSaveImportResults captions;
    QStringList headers;
    // The captions come from the class that also saves the results. The table is fixed at five
    // columns, so a change in that list has to be matched there and in the loop that fills the
    // cells.
    for (const std::string& caption : captions.GetColumnNames())
        headers << Q(caption);
    m_list->setHorizontalHeaderLabels(headers);
    for (int i = 0; i < static_cast<int>(m_shown.size()); ++i) {
        const CCSVInfo& info = m_shown[static_cast<std::size_t>(i)];
        auto* number = new QTableWidgetItem(QString::number(info.record));
        number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_list->setItem(i, 0, number);
        m_list->setItem(i, 1, new QTableWidgetItem(Q(info.location)));
        m_list->setItem(i, 2, new QTableWidgetItem(Q(info.name)));
        m_list->setItem(i, 3, new QTableWidgetItem(Q(CCSVSaveImportResults::ActionText(info))));
        // The cell shows the error on one line; the box below gets the unchanged text from
        // m_shown.
        m_list->setItem(i, 4, new QTableWidgetItem(Q(OneLine(info.error))));
    }
    m_list->resizeColumnsToContents();
    // Every column in view, the Action and Error ones too, as far as the screen allows.
    int wanted = 2 * m_list->frameWidth() + m_list->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < m_list->columnCount(); ++c)
        wanted += m_list->horizontalHeader()->sectionSize(c);
    const QScreen* screen = m_list->screen();
    const int room = screen != nullptr ? screen->availableGeometry().width() * 9 / 10 : 1200;
    // The widest texts (a location, an error, which the box below shows in full) give way.
    QHeaderView* header = m_list->horizontalHeader();
    // Each pass narrows the widest column, but not below 100 pixels. With 1500 wanted, room for
    // 1000 and a widest column of 450, the first pass cuts 350 and leaves 1150; if the next widest
    // is 300, the second cuts 150 and the table fits. A pass either ends the excess or brings a
    // column down to 100, so one pass per column is enough.
    for (int pass = 0; pass < m_list->columnCount() && wanted > room; ++pass) {
        int widest = 0;
        for (int c = 1; c < m_list->columnCount(); ++c)
            if (header->sectionSize(c) > header->sectionSize(widest))
                widest = c;
        const int cut = std::min(wanted - room, header->sectionSize(widest) - 100);
        // The widest column is already at 100 or less, so no other can give way either and the
        // table stays wider than the room.
        if (cut <= 0)
            break;
        header->resizeSection(widest, header->sectionSize(widest) - cut);
        wanted -= cut;
    }
    m_list->setMinimumWidth(wanted);
    // Switched on after the measuring, because a stretched last section follows the width of the
    // table and no longer that of its texts.
    header->setStretchLastSection(true);
    outer->addWidget(m_list);
    outer->addWidget(new QLabel(QStringLiteral("Error Description:"), this));
    m_error = new QPlainTextEdit(this);
    m_error->setObjectName(ObjectName(1196));
    m_error->setReadOnly(true);
    outer->addWidget(m_error);
    auto* save = new QPushButton(QStringLiteral("&Save..."), this);
    save->setObjectName(ObjectName(1198));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->addButton(save, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    outer->addWidget(buttons);
    // The row is -1 when no cell is current, hence the range check. This connection must stand
    // before setCurrentCell below, or the first record's error would not appear when the dialog
    // opens.
    connect(m_list, &QTableWidget::currentCellChanged, this, [this](int current) {
        if (current >= 0 && current < static_cast<int>(m_shown.size()))
            m_error->setPlainText(Q(m_shown[static_cast<std::size_t>(current)].error));
    });
    connect(save, &QPushButton::clicked, this, [this] {
        const std::string path = chooseSaveFile();
        if (!path.empty())
            SaveResults(path);
    });
    if (!m_shown.empty())
        m_list->setCurrentCell(0, 0);
}

// Writes the records shown, not the whole import. An exception ends here in a message and -1, so
// it does not leave the button's click handler; a CCsvFileException supplies its own message,
// other exceptions their what().
int CCsvImportInfoDetailsDlg::SaveResults(const std::string& path)
{
    try {
        CCSVSaveImportResults file;
        return file.Save(path, m_shown);
    } catch (const std::exception& e) {
        const auto* csv = dynamic_cast<const CCsvFileException*>(&e);
        GetDataPrompts().MessageBox(LoadMessage(50317) + (csv != nullptr ? csv->GetErrorMessage() : CString(e.what())),
                                    MB_OK | MB_ICONSTOP);
        return -1;
    }
}

// --- Commands -----------------------------------------------------------------------------------

int RunCsvExportCommand(COPCDocument& document, int recordType, QWidget* parent, const DialogRunner& runFile,
                        IProgress* progress)
{
    // A missing connection and a cancelled dialog both return -1 without a message.
    if (!document.IsConnected())
        return -1;
    COPCCsvFileDialog dialog(false, parent);
    // Starts in the database's folder, an export with a name from the database's.
    std::string path = ProposedCsvPath(document.GetPathName(), false);
    if (!dialog.RunDialog(path, runFile, true, true))
        return -1;
    COPCCsvFile csv(recordType, document, dialog.ExchangeOptions());
    // By now `path` is the file the user accepted, not the proposal.
    const int count = csv.Export(path, progress);
    // The progress window disables the frame while it stands: it goes before the result is told.
    if (progress != nullptr)
        progress->Close();
    // A count of 0 is reported as well. For a negative one nothing is shown here and the value
    // goes back to the caller.
    if (count >= 0)
        GetDataPrompts().MessageBox(FormatMessageText(50320, {std::to_string(count), path}),
                                    MB_OK | MB_ICONINFORMATION);
    return count;
}

bool RunCsvImportCommand(COPCDocument& document, int recordType, QWidget* parent, const DialogRunner& runFile,
                         const DialogRunner& runResults, IProgress* progress, IPrompts* prompts)
{
    // A read-only document is refused with a message before the dialog is shown, while a missing
    // connection just ends the command.
    if (document.IsReadOnly()) {
        GetDataPrompts().MessageBox(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return false;
    }
    if (!document.IsConnected())
        return false;
    COPCCsvFileDialog dialog(true, parent);
    // Starts in the database's folder, an export with a name from the database's.
    std::string path = ProposedCsvPath(document.GetPathName(), true);
    if (!dialog.RunDialog(path, runFile, false, true))
        return false;
    const CsvExchangeOptions options = dialog.ExchangeOptions();
    // The same options go to the import and to the results dialog, so the flags shown there are
    // those the import ran with.
    COPCCsvFile csv(recordType, document, options);
    // Serves when the caller passes no prompts, and has to live until Import returns.
    CWidgetPrompts boxes(parent);
    const bool imported = csv.Import(path, progress, prompts != nullptr ? prompts : &boxes);
    if (progress != nullptr)
        progress->Close();
    // The results gathered are shown whatever came of the import.
    CCsvImportInfoDlg results(csv.Results(), csv.CountResults(), path, options, parent);
    runResults(results);
    // Tells only whether the import itself succeeded. False is also the answer for a refused
    // document and a cancelled dialog.
    return imported;
}

// --- XML import ---------------------------------------------------------------------------------

CXmlOpenFileDlg::CXmlOpenFileDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(Q(LoadMessage(40053)));
    // Replaceable like its counterpart in the CSV dialog; an empty result leaves the field
    // unchanged.
    chooseFile = [this](const std::string& start) {
        return QFileDialog::getOpenFileName(this, QString(), Q(start),
                                            QStringLiteral("XML Files (*.xml);;All Files (*.*)"))
            .toStdString();
    };
    auto* outer = new QVBoxLayout(this);
    auto* fileRow = new QHBoxLayout;
    m_file = new QLineEdit(this);
    m_file->setObjectName(QStringLiteral("fileName"));
    m_file->setMinimumWidth(320);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    fileRow->addWidget(new QLabel(QStringLiteral("File name:"), this));
    fileRow->addWidget(m_file);
    fileRow->addWidget(browse);
    outer->addLayout(fileRow);
    connect(browse, &QPushButton::clicked, this, [this] {
        const std::string path = chooseFile(m_file->text().toStdString());
        if (!path.empty())
            m_file->setText(Q(path));
    });
    // The ids are the same as for these options in the CSV dialog. That causes no clash, since
    // Control searches only below its own dialog.
    for (const auto& [id, text] : {std::pair{1184, "&Create new items"}, std::pair{1173, "&Update existing items"}}) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(ObjectName(id));
        outer->addWidget(box);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Open"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(ObjectName(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(ObjectName(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &CXmlOpenFileDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CXmlOpenFileDlg::reject);
    outer->addWidget(buttons);
}

QWidget* CXmlOpenFileDlg::Control(int id) const
{
    return findChild<QWidget*>(ObjectName(id));
}

// The three references are read to fill the dialog and written only when it is accepted, so a
// cancelled dialog leaves the caller's values alone. What is written comes from the members that
// OnFileNameOK set.
bool CXmlOpenFileDlg::DoModalWithOptions(std::string& path, BOOL& addNewItems, BOOL& updateExistingItems,
                                         const DialogRunner& run)
{
    m_file->setText(Q(path));
    qobject_cast<QAbstractButton*>(Control(1184))->setChecked(addNewItems != FALSE);
    qobject_cast<QAbstractButton*>(Control(1173))->setChecked(updateExistingItems != FALSE);
    if (run(*this) != QDialog::Accepted)
        return false;
    path = m_path;
    addNewItems = m_addNew ? TRUE : FALSE;
    updateExistingItems = m_update ? TRUE : FALSE;
    return true;
}

bool CXmlOpenFileDlg::OnFileNameOK()
{
    m_lastMessage.clear();
    const std::string file = m_file->text().trimmed().toStdString();
    // Returns false so that a check can end with its call; a null field means that no control gets
    // the focus.
    auto fail = [this](QWidget* field, const std::string& message) {
        m_lastMessage = message;
        GetDataPrompts().MessageBox(message, MB_OK | MB_ICONEXCLAMATION);
        if (field != nullptr)
            field->setFocus();
        return false;
    };
    if (file.empty() || !std::filesystem::is_regular_file(file))
        return fail(m_file, "File '" + file + "' not found.");
    const bool addNew = qobject_cast<QAbstractButton*>(Control(1184))->isChecked();
    const bool update = qobject_cast<QAbstractButton*>(Control(1173))->isChecked();
    if (!addNew && !update)
        return fail(nullptr, LoadMessage(50050));
    // Set only when all checks have passed, so a failed attempt does not disturb the previous
    // result.
    m_path = file;
    m_addNew = addNew;
    m_update = update;
    return true;
}

void CXmlOpenFileDlg::accept()
{
    // A failed check keeps the dialog open.
    if (OnFileNameOK())
        QDialog::accept();
}

bool RunXmlImportCommand(COPCDocument& document, QWidget* parent, const DialogRunner& runFile, IProgress* progress,
                         IPrompts* prompts, std::function<std::string(const std::string& start)> chooseFile)
{
    if (document.IsReadOnly()) {
        GetDataPrompts().MessageBox(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return false;
    }
    CXmlOpenFileDlg dialog(parent);
    // An empty function keeps the dialog's own file chooser.
    if (chooseFile)
        dialog.chooseFile = std::move(chooseFile);
    std::string path;
    // The document's own fields are passed by reference, so the accepted choices become the
    // starting state of its next XML import. The path starts empty each time.
    if (!dialog.DoModalWithOptions(path, document.m_xmlAddNewItems, document.m_xmlUpdateExistingItems, runFile))
        return false;
    // The document asks through these prompts while this import runs, and through none after it.
    CWidgetPrompts boxes(parent);
    document.SetPrompts(prompts != nullptr ? prompts : &boxes);
    document.OnXmlImport(path, progress);
    // `boxes` ends with this function, so the document must let go of the pointer before the
    // return.
    document.SetPrompts(nullptr);
    // True says that the dialog was accepted and the import was run; it carries no result of the
    // import.
    return true;
}
