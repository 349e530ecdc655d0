/*
 * Edits values through two Qt dialogs that work on copies: public members are loaded into the
 * controls once, and OK checks the controls and writes them back. Controls are found by object
 * names made from numeric ids, so creation and lookup must use the same number. A failed check
 * shows a message, focuses the field and leaves the dialog open. For the multiply command the row
 * fills the dialog's members first, the runner shows it, and the confirmed members become the
 * parameters of the document's multiply. The three numbers confirmed last are kept in shared
 * options and offered the next time.
 */
#include "configurator/document/widgets/MultiplyDlg.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <climits>

namespace {

constexpr const char* kEnterInteger = "Please enter an integer.";
constexpr const char* kEnterRange = "Please enter an integer between %1 and %2.";
constexpr const char* kEnterLength = "Please enter no more than %1 characters.";

// Id 1021 becomes "c1021", the name findChild looks for later; Edit returns null for an id that no
// line edit was given.
QString ObjectName(int id)
{
    return QStringLiteral("c%1").arg(id);
}

QLineEdit* AddEdit(QWidget* owner, QFormLayout* form, int id, const char* label, bool digits)
{
    auto* edit = new QLineEdit(owner);
    edit->setObjectName(ObjectName(id));
    // The validator only limits typing. It lets through an empty field and digits of any length,
    // so ReadInt still has to parse the text and check its range.
    if (digits)
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    form->addRow(QString::fromUtf8(label), edit);
    return edit;
}

} // namespace

int RunModal(QDialog& dialog)
{
    return dialog.exec();
}

// --- Multiply -----------------------------------------------------------------------------------

CMultiplyDlg::CMultiplyDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Multiply Item"));
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    AddEdit(this, form, 1021, "&Base text:", false);
    AddEdit(this, form, 1022, "&First number:", true);
    AddEdit(this, form, 1023, "Numeric &places:", true);
    AddEdit(this, form, 1024, "&Number of items:", true);
    outer->addLayout(form);
    m_subtree = new QCheckBox(QStringLiteral("&Including subtree"), this);
    m_subtree->setObjectName(ObjectName(1027));
    outer->addWidget(m_subtree);
    // Placed in the layout while still empty: a subclass constructor runs after this one and can
    // add its fields without disturbing the order.
    m_childArea = new QVBoxLayout;
    outer->addLayout(m_childArea);
    outer->addWidget(new QLabel(QStringLiteral("Item name:"), this));
    auto* name = new QPlainTextEdit(this);
    name->setObjectName(ObjectName(1020));
    name->setReadOnly(true);
    name->setMaximumHeight(50);
    outer->addWidget(name);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(ObjectName(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(ObjectName(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &CMultiplyDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CMultiplyDlg::reject);
    outer->addWidget(buttons);
}

QLineEdit* CMultiplyDlg::Edit(int id) const
{
    return findChild<QLineEdit*>(ObjectName(id));
}

// Loading waits for the first show because the caller sets the members after construction.
void CMultiplyDlg::showEvent(QShowEvent* event)
{
    InitDialog();
    QDialog::showEvent(event);
}

void CMultiplyDlg::InitDialog()
{
    // Runs once, so that a later show or the call from accept does not overwrite what the user has
    // typed.
    if (m_initialised)
        return;
    m_initialised = true;
    // The numbers confirmed last are offered again.
    const CMultiplyDlgOpt& options = GetMultiplyOptions();
    // Whatever these three members held before is replaced by the remembered values.
    FirstNumber = options.FirstNumber;
    NumberOfDecPlaces = options.NumberOfDecPlaces;
    NumberOfItems = options.NumberOfItems;
    Edit(1021)->setText(QString::fromStdString(BaseText));
    Edit(1022)->setText(QString::number(FirstNumber));
    Edit(1023)->setText(QString::number(NumberOfDecPlaces));
    Edit(1024)->setText(QString::number(NumberOfItems));
    m_subtree->setChecked(IncludeSubtree != 0);
    m_subtree->setVisible(HideSubtreeOption == 0);
    findChild<QPlainTextEdit*>(ObjectName(1020))->setPlainText(QString::fromStdString(ItemName));
    // Comes last, when the common controls are filled. Being virtual it reaches the subclass here,
    // which a call from the base constructor would not.
    InitChild();
}

// The result is always false, so a check can end with "return Fail(...)". A null field only skips
// the focus change.
bool CMultiplyDlg::Fail(QWidget* field, const std::string& message)
{
    m_lastMessage = message;
    GetDataPrompts().MessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    if (field != nullptr)
        field->setFocus();
    return false;
}

// Parsing as long long lets a number beyond int reach the range test: 3000000000 against INT_MAX
// gets the range message, while an empty text or one too long even for long long gets the integer
// message. Both limits are themselves allowed. The out value is written on failure too, so use it
// only after true.
bool CMultiplyDlg::ReadInt(int id, long long min, long long max, long long& out)
{
    QLineEdit* edit = Edit(id);
    bool ok = false;
    out = edit->text().trimmed().toLongLong(&ok);
    if (!ok)
        return Fail(edit, kEnterInteger);
    if (out < min || out > max)
        return Fail(edit, FormatInserts(kEnterRange, {std::to_string(min), std::to_string(max)}));
    return true;
}

// Collects everything in locals and stores only when all checks pass, so a refused item count does
// not leave a new base text behind.
bool CMultiplyDlg::Exchange()
{
    const QString base = Edit(1021)->text();
    // The size counts UTF-16 units: 50 passes and 51 is refused. The UTF-8 string stored below can
    // be longer in bytes.
    if (base.size() > 50)
        return Fail(Edit(1021), FormatInserts(kEnterLength, {"50"}));
    long long first = 0, places = 0, count = 0;
    // The chain stops at the first failing field, so the user gets one message at a time. All
    // three ranges lie within int, which keeps the casts below lossless.
    if (!ReadInt(1022, INT_MIN, INT_MAX, first) || !ReadInt(1023, 1, 40, places) || !ReadInt(1024, 1, 100000, count))
        return false;
    BaseText = base.toStdString();
    FirstNumber = static_cast<int>(first);
    NumberOfDecPlaces = static_cast<int>(places);
    NumberOfItems = static_cast<int>(count);
    IncludeSubtree = m_subtree->isChecked() ? 1 : 0;
    return true;
}

void CMultiplyDlg::accept()
{
    // If the dialog was never shown, this loads the controls, so that Exchange does not read empty
    // fields.
    InitDialog();
    if (!Exchange())
        return;
    // Reached only after a successful Exchange; cancelled or refused input leaves the remembered
    // numbers alone.
    CMultiplyDlgOpt& options = GetMultiplyOptions();
    options.FirstNumber = FirstNumber;
    options.NumberOfDecPlaces = NumberOfDecPlaces;
    options.NumberOfItems = NumberOfItems;
    QDialog::accept();
}

COPCDocument::MultiplyParams CMultiplyDlg::Params() const
{
    COPCDocument::MultiplyParams params;
    params.baseText = BaseText;
    params.firstNumber = FirstNumber;
    params.numberOfItems = NumberOfItems;
    params.numberOfDecPlaces = NumberOfDecPlaces;
    params.includeSubtree = IncludeSubtree != 0;
    return params;
}

// Must run before the first show, when InitDialog copies these members into the controls. A row
// that is not a level hides the subtree box, but IncludeSubtree keeps its value and Params still
// passes it on.
void CMultiplyDlg::Prepare(COPCDocument& document, CTagItem* row)
{
    BaseText = document.GetItemName(row);
    ItemName = document.GetItemLocation(row);
    HideSubtreeOption = document.IsLevel(row) ? 0 : 1;
}

BOOL RunMultiplyCommand(COPCDocument& document, CTagItem* row, CMultiplyDlg& dialog, const DialogRunner& run,
                        IProgress* progress)
{
    // The null test stands first so that the document is not asked about a missing row. Such rows
    // are turned away before a dialog appears.
    if (row == nullptr || document.IsFixedItem(row) || document.IsReadOnly())
        return FALSE;
    dialog.Prepare(document, row);
    if (run(dialog) != QDialog::Accepted)
        return FALSE;
    return document.MultiplyItem(row, dialog.Params(), progress);
}

// --- Additional properties ----------------------------------------------------------------------

namespace {

// One text row of the dialog. A browse id of 0 means no "..." button, and only then may filter be
// null, because the constructor makes a std::string from it for each button.
struct APField
{
    int edit;
    const char* label;
    std::string CDataItemAP::*member;
    int browse;
    const char* filter;
};

// The order here is the order on screen. Loading, checking and storing all loop over this table,
// so a new text needs just its member and an entry.
const APField kAPFields[] = {
    {1035, "&Close label:", &CDataItemAP::CloseLabel, 0, nullptr},
    {1036, "&Open label:", &CDataItemAP::OpenLabel, 0, nullptr},
    {1037, "&EU units:", &CDataItemAP::EUUnits, 0, nullptr},
    {1038, "&Default display:", &CDataItemAP::DefDisplay, 1047, "Display files (*.*)"},
    {1039, "&BMP file:", &CDataItemAP::BMPFile, 1043, "BMP files (*.bmp);;All files (*.*)"},
    {1042, "&HTML file:", &CDataItemAP::HTMLFile, 1044, "HTML files (*.htm);;All files (*.*)"},
    {1041, "&Sound file:", &CDataItemAP::SoundFile, 1045, "Sound files (*.*)"},
    {1040, "&AVI file:", &CDataItemAP::AVIFile, 1046, "AVI files (*.avi);;All files (*.*)"},
};

} // namespace

CDataItemAP::CDataItemAP(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Data Item - Additional Properties"));
    chooseFile = [this](const std::string& filter) {
        return QFileDialog::getOpenFileName(this, QString(), QString(), QString::fromStdString(filter)).toStdString();
    };
    auto* outer = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    int row = 0;
    for (const APField& f : kAPFields) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(ObjectName(f.edit));
        grid->addWidget(new QLabel(QString::fromUtf8(f.label), this), row, 0);
        grid->addWidget(edit, row, 1);
        if (f.browse != 0) {
            auto* button = new QPushButton(QStringLiteral("..."), this);
            button->setObjectName(ObjectName(f.browse));
            grid->addWidget(button, row, 2);
            const std::string filter = f.filter;
            // chooseFile is read at the click, so a replacement set after construction takes
            // effect. The filter is captured by value because the local ends with this pass of the
            // loop. An empty path leaves the text as it was.
            connect(button, &QPushButton::clicked, this, [this, edit, filter] {
                const std::string path = chooseFile(filter);
                if (!path.empty())
                    edit->setText(QString::fromStdString(path));
            });
        }
        ++row;
    }
    outer->addLayout(grid);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(ObjectName(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(ObjectName(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &CDataItemAP::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CDataItemAP::reject);
    outer->addWidget(buttons);
}

QLineEdit* CDataItemAP::Edit(int id) const
{
    return findChild<QLineEdit*>(ObjectName(id));
}

void CDataItemAP::showEvent(QShowEvent* event)
{
    InitDialog();
    QDialog::showEvent(event);
}

void CDataItemAP::InitDialog()
{
    // Loads only once, which lets accept call this without losing typed text.
    if (m_initialised)
        return;
    m_initialised = true;
    for (const APField& f : kAPFields)
        Edit(f.edit)->setText(QString::fromStdString(this->*f.member));
}

void CDataItemAP::accept()
{
    InitDialog();
    // Checks all fields before storing any: if the last text has 51 characters, the other members
    // keep their old values too. Paths from a browse button are also caught here, since setText
    // puts them in at any length.
    for (const APField& f : kAPFields)
        if (Edit(f.edit)->text().size() > 50) {
            m_lastMessage = FormatInserts(kEnterLength, {"50"});
            GetDataPrompts().MessageBox(m_lastMessage, MB_OK | MB_ICONEXCLAMATION);
            Edit(f.edit)->setFocus();
            return;
        }
    for (const APField& f : kAPFields)
        this->*f.member = Edit(f.edit)->text().toStdString();
    QDialog::accept();
}
