/*
 * Builds and drives the viewer's windows: a progress dialog, a small number entry and the results
 * window. CreateTableHeaders has to fill m_keys before FillData runs, because ChangePage sorts
 * record fields into cells by these keys. FillData loads the log, counts its pages and opens the
 * last one; ChangePage reads a page from the log on its first visit and from g_PageData
 * afterwards. Sorting, colouring and both exports work on the rows now in the list, whose hidden
 * column 0 carries the full cells. done() drops the log, the cache and the temporary HTML file.
 */
#include "logviewer/forms.h"

#include "logviewer/desktop.h"
#include "logviewer/style_sheet.h"
#include "platform/registry/registry.h"
#include "platform/registry/regkey.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zrl::lorimel {

namespace {

constexpr char16_t kViewerKey[] = u"SOFTWARE\\Brevane\\Logbridge\\Viewer";
constexpr char16_t kEntriesPerPageValue[] = u"EntriesPerPage";
constexpr int kDefaultEntriesPerPage = 100;
// The window's frame around its client area, so that the layout rules, written for the outer
// size, give the design positions at the design size.
constexpr int kFrameWidthTwips = 45;
constexpr int kFrameHeightTwips = 450;

// Rounds to the nearest pixel, so a size read back in twips may differ slightly from the one that
// was set.
int Px(int twips)
{
    return static_cast<int>(std::lround(static_cast<double>(twips) / kTwipsPerPixel));
}

void Place(QWidget* widget, int left, int top, int width, int height)
{
    widget->setGeometry(Px(left), Px(top), Px(width), Px(height));
}

int Left(const QWidget* w)
{
    return w->x() * kTwipsPerPixel;
}
int Top(const QWidget* w)
{
    return w->y() * kTwipsPerPixel;
}
int Width(const QWidget* w)
{
    return w->width() * kTwipsPerPixel;
}
int Height(const QWidget* w)
{
    return w->height() * kTwipsPerPixel;
}
// The setters pass the other coordinate on in pixels, so moving a control one way cannot shift it
// the other way by rounding.
void SetLeft(QWidget* w, int twips)
{
    w->move(Px(twips), w->y());
}
void SetTop(QWidget* w, int twips)
{
    w->move(w->x(), Px(twips));
}
void SetWidth(QWidget* w, int twips)
{
    w->resize(Px(twips), w->height());
}
void SetHeight(QWidget* w, int twips)
{
    w->resize(w->width(), Px(twips));
}

// Grows a control to its text in the font it is shown with; the design sizes were made for
// another font and clip.
void FitText(QWidget* w)
{
    // Only grows: a control already larger than its hint keeps its size.
    const QSize hint = w->sizeHint();
    w->resize(std::max(w->width(), hint.width()), std::max(w->height(), hint.height()));
}

template <class W>
W* Make(QWidget* parent, const char* name)
{
    // The parent owns the widget and deletes it, so callers keep plain pointers.
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, bool bold = false)
{
    auto* label = Make<QLabel>(parent, name);
    label->setText(QString::fromLatin1(text));
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        font.setPointSizeF(9.75);
        label->setFont(font);
    }
    return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text)
{
    auto* button = Make<QPushButton>(parent, name);
    button->setText(QString::fromLatin1(text));
    // Push buttons in a QDialog are auto-default; without this, Enter could press one of them.
    button->setAutoDefault(false);
    return button;
}

QString FromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

// Puts a blank where a minus sign would stand: 5 gives " 5" and -5 gives "-5". Callers therefore
// join it straight to a word, as in "of" and " 5".
QString BlankSigned(long long value)
{
    return value < 0 ? QString::number(value) : QStringLiteral(" ") + QString::number(value);
}

// --- frmScroller --------------------------------------------------------------------------

ScrollerForm::ScrollerForm() : m_bar(Make<QProgressBar>(this, "ProgressBar1"))
{
    setObjectName(QStringLiteral("frmScroller"));
    setWindowTitle(QStringLiteral("Progress..."));
    setFixedSize(Px(5595), Px(555));
    Place(m_bar, 120, 120, 5295, 375);
    m_bar->setTextVisible(false);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void ScrollerForm::SetStage(const char* stage)
{
    // The stage must not be null, as its first character is read; an empty one gives the bare
    // title.
    setWindowTitle(*stage == '\0' ? QStringLiteral("Progress...")
                                  : QStringLiteral("Progress...   (") + QString::fromLatin1(stage) + QLatin1Char(')'));
    // Paints at once, because the work that follows runs on this same thread and a queued update
    // would wait for it to end.
    repaint();
}

void ScrollerForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The callback runs for the first show only. While none is set the flag stays false, so a
    // later show can still run one.
    if (m_activated || !onActivate)
        return;
    m_activated = true;
    // After the window is on screen, as an activation would run it.
    QMetaObject::invokeMethod(
        this, [this] { onActivate(); }, Qt::QueuedConnection);
}

// --- frmPageSet ---------------------------------------------------------------------------

PageSetForm::PageSetForm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("frmPageSet"));
    setFixedSize(Px(1335), Px(375));
    m_text = Make<QLineEdit>(this, "txtpagenum");
    Place(m_text, 0, 0, 855, 375);
    auto* ok = Make<QPushButton>(this, "Command1");
    ok->setText(QStringLiteral("OK"));
    Place(ok, 840, 0, 495, 375);
    // Enter in the text box presses this button; Escape rejects the dialog, which Ask turns into
    // nullopt.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Waits at the given screen position until the user answers. The text comes back unchecked, so
// each caller parses it and tests its range.
std::optional<QString> PageSetForm::Ask(const QPoint& at, const QString& text)
{
    move(at);
    m_text->setText(text);
    // With the old text selected, typing replaces it.
    m_text->selectAll();
    m_text->setFocus();
    if (exec() != QDialog::Accepted)
        return std::nullopt;
    return m_text->text();
}

// --- frmResults ---------------------------------------------------------------------------

ResultsForm::ResultsForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmResults"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
    setSizeGripEnabled(true);
    resize(Px(9705), Px(8790));

    ListView1 = Make<QTreeWidget>(this, "ListView1");
    Place(ListView1, 0, 0, 9615, 7455);
    ListView1->setRootIsDecorated(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setColumnCount(0);
    ListView1->header()->setSectionsClickable(true);
    // Otherwise the last column would stretch over the free space and lose the width from the
    // style sheet.
    ListView1->header()->setStretchLastSection(false);
    // Columns are counted from 1 in the click handler and in m_sortColumn; the header counts from
    // 0.
    connect(ListView1->header(), &QHeaderView::sectionClicked, this,
            [this](int logical) { ListView1_ColumnClick(logical + 1); });

    ProgressBar1 = Make<QProgressBar>(this, "ProgressBar1");
    Place(ProgressBar1, 3720, 3480, 2295, 255);
    ProgressBar1->hide();

    lblVersionINfo = MakeLabel(this, "lblVersionINfo", "Version - ", true);
    Place(lblVersionINfo, 240, 7560, 5895, 255);
    lblinfo = MakeLabel(this, "lblinfo", "Module - ", true);
    Place(lblinfo, 240, 7920, 7215, 255);
    lblentries = MakeLabel(this, "lblentries", "Entries 0 to 0 of 0");
    Place(lblentries, 6360, 7560, 3135, 255);
    lblEntPg = MakeLabel(this, "lblEntPg", "Entries per Page:");
    Place(lblEntPg, 7560, 7920, 1335, 255);
    FitText(lblEntPg);
    txtEntPerPage = Make<QLineEdit>(this, "txtEntPerPage");
    Place(txtEntPerPage, 8880, 7920, 615, 285);
    // The box is read-only: eventFilter catches a click on it and opens the small entry dialog
    // instead.
    txtEntPerPage->setReadOnly(true);
    txtEntPerPage->installEventFilter(this);

    Frame1 = Make<QFrame>(this, "Frame1");
    Place(Frame1, 120, 8160, 2775, 495);
    Label1 = MakeLabel(Frame1, "Label1", "Page");
    Place(Label1, 120, 120, 495, 255);
    txtpagenum = Make<QLineEdit>(Frame1, "txtpagenum");
    Place(txtpagenum, 600, 120, 615, 285);
    txtpagenum->setReadOnly(true);
    txtpagenum->installEventFilter(this);
    scrpagenum = Make<QScrollBar>(Frame1, "scrpagenum");
    scrpagenum->setOrientation(Qt::Horizontal);
    Place(scrpagenum, 1200, 120, 375, 255);
    // Set before the connection below, since moving the value from 0 to 1 would otherwise run
    // scrpagenum_Change during construction.
    scrpagenum->setRange(1, 1);
    connect(scrpagenum, &QScrollBar::valueChanged, this, [this](int) { scrpagenum_Change(); });
    lblMaxEntries = MakeLabel(Frame1, "lblMaxEntries", "of 100");
    Place(lblMaxEntries, 1800, 120, 855, 255);

    chkcolor = Make<QCheckBox>(this, "chkcolor");
    chkcolor->setText(QStringLiteral("&Color Coded"));
    chkcolor->setChecked(true);
    Place(chkcolor, 3120, 8400, 1215, 195);
    FitText(chkcolor);
    // clicked() fires for the user's clicks only, so setChecked() in Reset does not run the
    // handler.
    connect(chkcolor, &QCheckBox::clicked, this, [this](bool) { chkcolor_Click(); });

    cmdCsv = MakeButton(this, "cmdCsv", "&Export to CSV...");
    Place(cmdCsv, 4440, 8280, 1575, 375);
    connect(cmdCsv, &QPushButton::clicked, this, [this] { cmdCsv_Click(); });
    cmdExport = MakeButton(this, "cmdExport", "Export to &HTML");
    Place(cmdExport, 6240, 8280, 1575, 375);
    connect(cmdExport, &QPushButton::clicked, this, [this] { cmdExport_Click(); });
    cmdclose = MakeButton(this, "cmdclose", "&Close");
    Place(cmdclose, 8040, 8280, 1455, 375);
    connect(cmdclose, &QPushButton::clicked, this, [this] { close(); });
    // Comes after the controls have their sizes, because it places two of them by the width of
    // their neighbours.
    PlaceFittedControls();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

ResultsForm::~ResultsForm() = default;

void ResultsForm::SetFiles(const std::filesystem::path& log, const std::filesystem::path& styleSheet)
{
    g_XMLfile = log;
    g_StyleSheet = styleSheet;
}

// Readies the window for another log. With the keys gone, no field finds a column until
// CreateTableHeaders has run again.
void ResultsForm::Reset()
{
    g_ColorCode = true;
    chkcolor->setChecked(true);
    displaySucceeded = false;
    ListView1->clear();
    ListView1->setColumnCount(0);
    m_keys.clear();
}

bool ResultsForm::CreateTableHeaders()
{
    if (m_scroller != nullptr)
        m_scroller->SetStage("Parsing Style Sheet");
    const TableHeaders headers = ReadStyleSheet(g_StyleSheet);
    // Messages are shown and the columns are set up whatever headers.ok says; the caller learns of
    // a failure from the result alone.
    for (const std::string& message : headers.messages)
        MessageBox(FromUtf8(message), QString::fromLatin1(kLibraryTitle), Icon::None);
    QStringList labels;
    m_keys.clear();
    for (const Column& column : headers.columns) {
        labels << FromUtf8(column.label);
        m_keys.push_back(column.key);
    }
    ListView1->setColumnCount(static_cast<int>(labels.size()));
    ListView1->setHeaderLabels(labels);
    for (int i = 0; i < static_cast<int>(headers.columns.size()); ++i)
        ListView1->setColumnWidth(i, Px(headers.columns[static_cast<std::size_t>(i)].widthTwips));
    // Column 0 serves as storage: AddRow hangs the row's full cell list on it. Its label does not
    // show, and CurrentPage skips it too.
    if (!labels.isEmpty())
        ListView1->setColumnHidden(0, true);
    if (headers.caption)
        setWindowTitle(FromUtf8(*headers.caption));
    return headers.ok;
}

// Looks for a number first, then for text. A missing key, a missing value or one outside the range
// gives the default of 100.
int ResultsForm::GetEntriesPerPage()
{
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kViewerKey, KEY_READ) != ERROR_SUCCESS)
        return kDefaultEntriesPerPage;
    DWORD value = 0;
    if (key.QueryDWORDValue(kEntriesPerPageValue, value) == ERROR_SUCCESS) {
        // Read as signed, so 0xFFFFFFFF becomes -1 and falls back to the default.
        const auto signedValue = static_cast<std::int32_t>(value);
        // A page needs at least one entry; nothing the viewer stores is smaller.
        return signedValue >= 1 ? signedValue : kDefaultEntriesPerPage;
    }
    std::u16string text;
    if (key.QueryStringValue(kEntriesPerPageValue, text) == ERROR_SUCCESS) {
        const double number = LeadingNumber(QString::fromStdU16String(text).toStdString());
        // The range is tested before the cast, which would be undefined beyond int; NaN fails the
        // test as well.
        if (number >= 1 && number <= 2147483647.0)
            return static_cast<int>(std::nearbyint(number));
    }
    return kDefaultEntriesPerPage;
}

// Stores the page size for the whole machine and tells the user when that fails, so callers need
// no message of their own.
bool ResultsForm::SetEntriesPerPage(int value)
{
    CRegKey key;
    LONG status = key.Create(HKEY_LOCAL_MACHINE, kViewerKey);
    if (status == ERROR_SUCCESS)
        status = key.SetDWORDValue(kEntriesPerPageValue, static_cast<DWORD>(value));
    if (status == ERROR_SUCCESS)
        return true;
    MessageBox(QStringLiteral("You must be an administrator or power user to modify this setting"),
               QStringLiteral("Logbridge32"), Icon::Information);
    return false;
}

bool ResultsForm::FillData(bool makeCaption)
{
    if (m_scroller != nullptr)
        m_scroller->SetStage("Loading XML File to Memory");
    // Setting the scroll bar's range and value below fires scrpagenum_Change. The lock keeps that
    // from reading a page before the cache has its new size; the ChangePage call at the end does
    // the reading once.
    g_LockChanges = true;
    EntriesPerPage = GetEntriesPerPage();
    txtEntPerPage->setText(QString::number(EntriesPerPage));
    g_PagesVisited.clear();
    g_PageData.clear();
    m_pagesRead = 0;
    ListView1->clear();
    if (!xd_LoggedData.Load(g_XMLfile)) {
        g_NumEntries = 0;
        return false;
    }
    const int n = xd_LoggedData.NumEntries();
    const int e = EntriesPerPage;
    g_NumEntries = n;
    // With 250 entries at 100 a page the last page holds 249 % 100 + 1 = 50. With 200 it holds 199
    // % 100 + 1 = 100, where a plain remainder would give 0.
    const int lastPageEntries = n <= 0 ? 0 : ((n - 1) % e) + 1;
    if (m_scroller != nullptr) {
        m_scroller->SetStage("Parsing Last Page of XML File");
        m_scroller->Bar()->setRange(0, lastPageEntries);
        m_scroller->Bar()->setValue(0);
    }
    // Rounds up: 250 entries at 100 a page give 249 / 100 + 1 = 3 pages, and 200 give 2.
    const int pages = n <= 0 ? 0 : (n - 1) / e + 1;
    // An empty log gets the range 0 to 0, any other 1 to the page count.
    scrpagenum->setRange(std::min(1, pages), pages);
    scrpagenum->setValue(pages);
    txtpagenum->setText(BlankSigned(pages));
    lblMaxEntries->setText(QStringLiteral("of") + BlankSigned(pages));
    // Page numbers index both vectors directly, so three pages need four places and place 0 stays
    // unused.
    g_PagesVisited.assign(static_cast<std::size_t>(pages) + 1, false);
    g_PageData.assign(static_cast<std::size_t>(pages) + 1, {});

    // The version is appended to the title, so a reload after a new page size passes false to keep
    // it from being added twice.
    if (xd_LoggedData.version && makeCaption)
        setWindowTitle(windowTitle() + QLatin1Char(' ') + FromUtf8(*xd_LoggedData.version));
    if (xd_LoggedData.moduleName) {
        lblinfo->setText(QStringLiteral("Module -- ") + FromUtf8(*xd_LoggedData.moduleName));
        g_CurrentModuleName = *xd_LoggedData.moduleName;
    }
    if (xd_LoggedData.moduleVersion) {
        lblVersionINfo->setText(QStringLiteral("Version -- ") + FromUtf8(*xd_LoggedData.moduleVersion));
        g_CurrentModuleVersion = *xd_LoggedData.moduleVersion;
    }
    // Must come before the call below, which returns at once while the lock is on.
    g_LockChanges = false;
    ChangePage(true);
    return true;
}

void ResultsForm::scrpagenum_Change()
{
    txtpagenum->setText(BlankSigned(scrpagenum->value()));
    ChangePage(false);
}

// Finds the cell whose key is "level", wherever the style sheet puts it. A table without that key
// gives 0, which leaves its rows black.
long long ResultsForm::RowSeverity(const QStringList& cells) const
{
    for (std::size_t j = 0; j < m_keys.size() && j < static_cast<std::size_t>(cells.size()); ++j)
        if (m_keys[j] == "level")
            return Severity(ToUtf8(cells[static_cast<qsizetype>(j)]));
    return 0;
}

void ResultsForm::AddRow(const QStringList& cells)
{
    auto* item = new QTreeWidgetItem();
    // Cell j is shown under column j + 1; the last cell has no column of its own.
    for (int j = 1; j < ListView1->columnCount() && j - 1 < cells.size(); ++j)
        item->setText(j, cells[j - 1]);
    // Kept whole, with the cell that has no column, so recolouring and the exports can work from
    // the row without going back to the log.
    item->setData(0, Qt::UserRole, cells);
    // The list takes ownership of the item and deletes it in clear().
    ListView1->addTopLevelItem(item);
    if (chkcolor->isChecked())
        ColorCodeItem(item, RowSeverity(cells));
}

void ResultsForm::ChangePage(bool lastPage)
{
    // Nothing happens while FillData is still setting up, without a loaded log or when the log is
    // empty.
    if (g_LockChanges || !xd_LoggedData.Loaded() || g_NumEntries <= 0)
        return;
    const int v = scrpagenum->value();
    // Kept in 64 bits because v * e can pass the limit of int before it is cut down to n.
    const long long e = EntriesPerPage;
    const long long n = g_NumEntries;
    if (v < 1 || static_cast<std::size_t>(v) >= g_PageData.size())
        return;
    // Entries count from 1: page 3 of 250 entries at 100 a page runs from 201 to 250, as 300 is
    // cut to 250.
    const long long first = (v - 1) * e + 1;
    const long long last = v * e <= n ? v * e : n;
    lblentries->setText(QStringLiteral("Entries") + BlankSigned(first) + QStringLiteral(" to") + BlankSigned(last) +
                        QStringLiteral(" of") + BlankSigned(n));

    ListView1->clear();
    // Hidden while it fills, so the rows are not painted one by one.
    ListView1->setVisible(false);
    const auto page = static_cast<std::size_t>(v);
    // Copied, since the flag changes further down while the code there still asks how the page
    // stood at the start.
    const bool cached = g_PagesVisited[page];
    auto& pageSlots = g_PageData[page];
    if (!cached) {
        // One slot per entry. A slot left empty marks an entry that is not a record, and later
        // visits skip it.
        pageSlots.assign(static_cast<std::size_t>(last - first + 1), std::nullopt);
        // The last page may be short: 250 - 100 * 2 = 50 steps for page 3.
        ProgressBar1->setRange(0, static_cast<int>(lastPage ? n - e * (v - 1) : e));
        ProgressBar1->setValue(0);
        ProgressBar1->show();
    }
    for (long long k = first; k <= last; ++k) {
        auto& slot = pageSlots[static_cast<std::size_t>(k - first)];
        if (cached) {
            if (slot)
                AddRow(*slot);
            continue;
        }
        const xml::Node entry = xd_LoggedData.Entry(static_cast<int>(k));
        ProgressBar1->setValue(ProgressBar1->value() + 1);
        // FillData gave this bar the size of the last page, so it fills up while that page is
        // read.
        if (m_scroller != nullptr && m_scroller->isVisible())
            m_scroller->Bar()->setValue(m_scroller->Bar()->value() + 1);
        // The bars have already counted this entry, so they reach their end even when some are
        // skipped.
        if (!entry.IsElement() || entry.Name() != "record")
            continue;
        QStringList cells;
        // Starts with one blank cell per key, so a field the record lacks leaves its column empty
        // and the others in place.
        for (std::size_t j = 0; j < m_keys.size(); ++j)
            cells << QString();
        for (const auto& [name, value] : Fields(entry)) {
            // A field goes to the first column with its key, and one that no column asks for is
            // dropped. Should a name come twice, the later value wins.
            for (std::size_t j = 0; j < m_keys.size(); ++j) {
                if (m_keys[j] == name) {
                    cells[static_cast<qsizetype>(j)] = FromUtf8(value);
                    break;
                }
            }
        }
        slot = cells;
        AddRow(cells);
    }
    if (!cached) {
        g_PagesVisited[page] = true;
        ++m_pagesRead;
        ProgressBar1->hide();
    }
    // Rows were added in log order, so the user's chosen sorting has to be applied again for each
    // page.
    SortRows();
    ListView1->setVisible(true);
}

void ResultsForm::SortRows()
{
    // m_sortColumn counts from 1, so 1 is the hidden column and there is nothing to sort by.
    if (!m_sorted || m_sortColumn <= 1)
        return;
    // Cells are compared as text, so "100" comes before "20" in ascending order.
    ListView1->sortItems(m_sortColumn - 1, m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    ListView1->header()->setSortIndicatorShown(true);
    ListView1->header()->setSortIndicator(m_sortColumn - 1, m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// A second click on the same column turns the direction round; a click on another column keeps the
// present direction.
void ResultsForm::ListView1_ColumnClick(int column)
{
    if (column != m_sortColumn)
        m_sortColumn = column;
    else
        m_ascending = !m_ascending;
    m_sorted = true;
    SortRows();
}

void ResultsForm::ColorCodeItem(QTreeWidgetItem* item, long long severity)
{
    // Black is set explicitly, so switching the colours off also repaints rows that were red or
    // blue.
    QColor colour(0, 0, 0);
    if (g_ColorCode && severity >= 800)
        colour = QColor(255, 0, 0);
    else if (g_ColorCode && severity >= 601 && severity <= 799)
        colour = QColor(0, 0, 255);
    for (int j = 0; j < ListView1->columnCount(); ++j)
        item->setForeground(j, colour);
}

void ResultsForm::chkcolor_Click()
{
    g_ColorCode = chkcolor->isChecked();
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = ListView1->topLevelItem(i);
        // Works from the stored cells, so neither the log nor the sort order is touched.
        ColorCodeItem(item, RowSeverity(item->data(0, Qt::UserRole).toStringList()));
    }
    ListView1->viewport()->update();
}

void ResultsForm::txtpagenum_Click()
{
    const QPoint at = txtpagenum->mapToGlobal(QPoint(0, Px(175)));
    PageSetForm entry(this);
    if (const auto entered = entry.Ask(at, txtpagenum->text()))
        txtpagenum->setText(*entered);
    const double number = LeadingNumber(ToUtf8(txtpagenum->text()));
    // A number in range goes to the scroll bar, whose change signal loads the page and rewrites
    // the box. For anything else the box returns to the page shown.
    if (number >= scrpagenum->minimum() && number <= scrpagenum->maximum()) {
        // Setting the shown page again changes nothing.
        scrpagenum->setValue(static_cast<int>(std::nearbyint(number)));
    } else {
        txtpagenum->setText(BlankSigned(scrpagenum->value()));
    }
}

void ResultsForm::txtEntPerPage_Click()
{
    const QString remembered = txtpagenum->text();
    // Writing the present value back tests the right to change the setting before the user is
    // asked for a number.
    if (!SetEntriesPerPage(EntriesPerPage))
        return;
    const QPoint at = txtEntPerPage->mapToGlobal(QPoint(0, Px(175)));
    PageSetForm entry(this);
    const auto entered = entry.Ask(at, txtEntPerPage->text());
    if (entered) {
        const double number = LeadingNumber(ToUtf8(*entered));
        if (number >= 1 && number <= 2147483647.0) {
            txtEntPerPage->setText(*entered);
            EntriesPerPage = static_cast<int>(std::nearbyint(number));
            // Saving has to come before the reload, because FillData reads the page size from the
            // registry again.
            if (SetEntriesPerPage(EntriesPerPage)) {
                // The reload shows the new last page; its number stays in the page box.
                FillData(false);
                return;
            }
        }
    }
    // Reached after a cancel, an unusable number or a failed save.
    txtpagenum->setText(remembered);
}

// Copies the page as it stands in the list, so the exports follow the sort order on screen. Labels
// start at column 1 while rows keep all their cells: five keys give four labels and five cells,
// and the exports leave out the fifth.
PageView ResultsForm::CurrentPage() const
{
    PageView page;
    page.caption = ToUtf8(windowTitle());
    page.moduleName = g_CurrentModuleName;
    page.moduleVersion = g_CurrentModuleVersion;
    page.entriesText = ToUtf8(lblentries->text());
    page.colorCode = g_ColorCode;
    const QTreeWidgetItem* header = ListView1->headerItem();
    for (int j = 1; j < ListView1->columnCount(); ++j)
        page.labels.push_back(ToUtf8(header->text(j)));
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        const QStringList cells = ListView1->topLevelItem(i)->data(0, Qt::UserRole).toStringList();
        std::vector<std::string> row;
        for (const QString& cell : cells)
            row.push_back(ToUtf8(cell));
        page.rows.push_back(std::move(row));
        page.severities.push_back(RowSeverity(cells));
    }
    return page;
}

void ResultsForm::cmdCsv_Click()
{
    const auto name = Desktop().saveFileName(QStringLiteral("CSV File Name"),
                                             QStringLiteral("Comma Delimited CSV File (*.CSV) | *.CSV;"));
    if (!name || name->isEmpty())
        return;
    // The save dialog is told not to ask about overwriting, so the question is put here; any
    // answer but Yes leaves the file alone.
    if (QFileInfo::exists(*name) &&
        MessageBox(QStringLiteral("The file ") + *name + QStringLiteral(" already exists.  Do you want to overwrite?"),
                   QStringLiteral("File Already Exists"), Icon::Question, Buttons::YesNo) != IDYES)
        return;
    // Written beside and renamed, so a failed write leaves the old file as it was.
    QSaveFile file(*name);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const std::string text = CsvText(CurrentPage());
    // Returning without a successful commit() makes QSaveFile discard its temporary file.
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit())
        return;
    // A text program is the second choice; LaunchNotepad itself tells the user when that fails
    // too.
    if (!LaunchExcel(*name))
        LaunchNotepad(*name);
}

void ResultsForm::cmdExport_Click()
{
    // The file is made at the first export and used again for later ones, until done() deletes it.
    if (m_tempFilePath.empty()) {
        // A name of our own in the system's temporary folder, made with the file.
        std::string pattern = QDir::tempPath().toStdString() + "/lorimel-XXXXXX.htm";
        // The 4 is the length of ".htm" after the six X. The call writes the chosen letters into
        // pattern, which then holds the real name.
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) {
            MessageBox(QStringLiteral("There was an error opening ") + FromUtf8(pattern),
                       QStringLiteral("Error opening file"), Icon::Warning);
            return;
        }
        ::close(fd);
        m_tempFilePath = pattern;
    }
    const std::string text = HtmlText(CurrentPage());
    // Empties the file of the previous export. Without O_CREAT a file deleted meanwhile is not
    // made again, and O_NOFOLLOW refuses a symbolic link under that name; both end in the message
    // below.
    const int fd = ::open(m_tempFilePath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool written = fd >= 0;
    if (written) {
        std::size_t done = 0;
        while (done < text.size()) {
            // write() may take only part of the text or be interrupted by a signal, so the loop
            // goes on from the bytes already done.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                written = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Some write errors come to light only on closing, so its result counts too.
        if (::close(fd) != 0)
            written = false;
    }
    // The page is opened only when it was written completely.
    if (!written || !Desktop().openUrl(QUrl::fromLocalFile(FromUtf8(m_tempFilePath))))
        MessageBox(QStringLiteral("There was an error opening ") + FromUtf8(m_tempFilePath),
                   QStringLiteral("Error opening file"), Icon::Warning);
}

// Closing the window also comes through here, as QDialog turns it into reject() and that into
// done(), so the clean-up needs no other place.
void ResultsForm::done(int result)
{
    if (!m_tempFilePath.empty()) {
        ::unlink(m_tempFilePath.c_str());
        m_tempFilePath.clear();
    }
    xd_LoggedData = TraceLog();
    g_PageData.clear();
    g_PagesVisited.clear();
    QDialog::done(result);
}

bool ResultsForm::eventFilter(QObject* watched, QEvent* event)
{
    // Acts on release of the left button. Returning true keeps the event from the line edit, while
    // everything else takes its normal way.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == txtpagenum) {
            txtpagenum_Click();
            return true;
        }
        if (watched == txtEntPerPage) {
            txtEntPerPage_Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ResultsForm::SaveNormalGeometry()
{
    // Entry 0 is the list's height, the others are tops; RestoreNormalGeometry reads them back by
    // position, so both orders must change together.
    g_SavedTops = {Height(ListView1), Top(cmdExport),    Top(cmdclose), Top(cmdCsv),
                   Top(Frame1),       Top(chkcolor),     Top(lblinfo),  Top(lblVersionINfo),
                   Top(lblentries),   Top(ProgressBar1), Top(lblEntPg), Top(txtEntPerPage)};
    // Controls that Layout does not move sideways, such as Frame1 and lblinfo, are left out here.
    g_SavedLefts = {Width(ListView1), Left(cmdExport),    Left(cmdclose), Left(cmdCsv),       Left(chkcolor),
                    Left(lblentries), Left(ProgressBar1), Left(lblEntPg), Left(txtEntPerPage)};
}

void ResultsForm::RestoreNormalGeometry()
{
    SetHeight(ListView1, g_SavedTops[0]);
    QWidget* tops[] = {cmdExport,      cmdclose,   cmdCsv,       Frame1,   chkcolor,     lblinfo,
                       lblVersionINfo, lblentries, ProgressBar1, lblEntPg, txtEntPerPage};
    for (std::size_t i = 0; i < std::size(tops); ++i)
        SetTop(tops[i], g_SavedTops[i + 1]);
    SetWidth(ListView1, g_SavedLefts[0]);
    QWidget* lefts[] = {cmdExport, cmdclose, cmdCsv, chkcolor, lblentries, ProgressBar1, lblEntPg, txtEntPerPage};
    for (std::size_t i = 0; i < std::size(lefts); ++i)
        SetLeft(lefts[i], g_SavedLefts[i + 1]);
}

void ResultsForm::Layout()
{
    // At the design height of 8790 h is 9240, and the list gets 9240 - 1785 = 7455, its design
    // height, apart from rounding.
    const int w = width() * kTwipsPerPixel + kFrameWidthTwips;
    const int h = height() * kTwipsPerPixel + kFrameHeightTwips;
    // Below this the list's height would be negative, so the vertical places stay as they were.
    if (h >= 1785) {
        SetHeight(ListView1, h - 1785);
        SetTop(cmdExport, h - 870);
        SetTop(cmdclose, h - 870);
        SetTop(cmdCsv, h - 870);
        SetTop(Frame1, h - 970);
        SetTop(chkcolor, h - 750);
        SetTop(lblinfo, h - 1320);
        SetTop(lblVersionINfo, h - 1680);
        SetTop(lblentries, h - 1680);
        SetTop(ProgressBar1, Height(ListView1) / 2 - Height(ProgressBar1) / 2);
        SetTop(lblEntPg, Top(cmdclose) - 360);
        SetTop(txtEntPerPage, Top(lblEntPg));
    }
    if (Width(ProgressBar1) < w)
        SetLeft(ProgressBar1, w / 2 - Width(ProgressBar1) / 2);
    else
        SetLeft(ProgressBar1, 0);
    // The design width gives 9705 + 45 = 9750 and falls here, so the design's horizontal places
    // hold until the window grows past the limit.
    if (w < 9800) {
        PlaceFittedControls();
        return;
    }
    SetWidth(ListView1, w - 135);
    SetLeft(cmdclose, w - 1710);
    SetLeft(lblentries, w - 3390);
    SetLeft(cmdExport, w - 3510);
    // From here each control is placed from one set before it, so the order of these lines
    // matters.
    SetLeft(cmdCsv, Left(cmdExport) - 1800);
    SetLeft(chkcolor, Left(cmdCsv) - 1320);
    SetLeft(txtEntPerPage, Left(cmdclose) + Width(cmdclose) - Width(txtEntPerPage));
    SetLeft(lblEntPg, Left(cmdclose) - 480);
    PlaceFittedControls();
}

void ResultsForm::PlaceFittedControls()
{
    // The label ends where its box begins, the check box before the first button and level with
    // the buttons, whatever width their texts took.
    SetLeft(lblEntPg, std::min(Left(lblEntPg), Left(txtEntPerPage) - Width(lblEntPg) - 15));
    // The minimum moves a control left only when its text needs the room; otherwise the place
    // given by Layout holds.
    SetLeft(chkcolor, std::min(Left(chkcolor), Left(cmdCsv) - Width(chkcolor) - 105));
    SetTop(chkcolor, Top(cmdCsv) + (Height(cmdCsv) - Height(chkcolor)) / 2);
}

void ResultsForm::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    const bool maximized = (windowState() & Qt::WindowMaximized) != 0;
    if (maximized && !g_Maximized) {
        g_Maximized = true;
        // Runs before Layout has moved anything for the maximized size, so the saved places are
        // still the normal ones.
        SaveNormalGeometry();
    } else if (g_Maximized && !maximized) {
        // Layout is skipped on the way back: below its width limit it leaves horizontal places
        // alone, and the controls would stay where the maximized window had put them.
        RestoreNormalGeometry();
        g_Maximized = false;
        return;
    }
    Layout();
}

} // namespace zrl::lorimel
