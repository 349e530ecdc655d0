// The viewer's windows: the results window frmResults, the progress window frmScroller and the
// small entry window frmPageSet. Windows and controls carry their names as object names.
#pragma once

#include "logviewer/exports.h"
#include "logviewer/log_data.h"

#include <QDialog>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace zrl::lorimel {

inline constexpr char kLibraryTitle[] = "Lorimel";
// Twips per pixel at the reference 96 dots per inch.
inline constexpr int kTwipsPerPixel = 15;

class ScrollerForm : public QDialog
{
public:
    ScrollerForm();
    void SetStage(const char* stage); // "" for the plain caption
    QProgressBar* Bar() const { return m_bar; }

protected:
    void showEvent(QShowEvent* event) override;

public:
    // Runs once when the window is first shown.
    std::function<void()> onActivate;

private:
    QProgressBar* m_bar;
    bool m_activated = false;
};

class PageSetForm : public QDialog
{
public:
    explicit PageSetForm(QWidget* parent);
    // Shows the window modally at the screen position (in pixels) with `text` selected; the
    // entered text when OK was pressed.
    std::optional<QString> Ask(const QPoint& at, const QString& text);

private:
    QLineEdit* m_text;
};

class ResultsForm : public QDialog
{
public:
    explicit ResultsForm(QWidget* parent);
    ~ResultsForm() override;

    void SetFiles(const std::filesystem::path& log, const std::filesystem::path& styleSheet);
    void SetScroller(ScrollerForm* scroller) { m_scroller = scroller; }

    // The load sequence's part of this window.
    void Reset();
    bool CreateTableHeaders();
    bool FillData(bool makeCaption);
    void EnableSorting() { m_sorted = true; }
    bool displaySucceeded = false;

    // Handlers, public so that the window's controls and tests reach them alike.
    void ChangePage(bool lastPage);
    void txtpagenum_Click();
    void txtEntPerPage_Click();
    void chkcolor_Click();
    void ListView1_ColumnClick(int column); // counted from 1
    void cmdCsv_Click();
    void cmdExport_Click();

    int GetEntriesPerPage();
    bool SetEntriesPerPage(int value);

    PageView CurrentPage() const;
    const std::string& TempFilePath() const { return m_tempFilePath; }
    // How many pages have been read from the document since the last load.
    int PagesRead() const { return m_pagesRead; }

protected:
    void done(int result) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scrpagenum_Change();
    void ColorCodeItem(QTreeWidgetItem* item, long long severity);
    long long RowSeverity(const QStringList& cells) const;
    void AddRow(const QStringList& cells);
    void SortRows();
    void Layout();
    void PlaceFittedControls();
    void SaveNormalGeometry();
    void RestoreNormalGeometry();

    QTreeWidget* ListView1;
    QProgressBar* ProgressBar1;
    QLabel* lblVersionINfo;
    QLabel* lblinfo;
    QLabel* lblentries;
    QLabel* lblEntPg;
    QLineEdit* txtEntPerPage;
    QFrame* Frame1;
    QLabel* Label1;
    QLineEdit* txtpagenum;
    QScrollBar* scrpagenum;
    QLabel* lblMaxEntries;
    QCheckBox* chkcolor;
    QPushButton* cmdCsv;
    QPushButton* cmdExport;
    QPushButton* cmdclose;

    ScrollerForm* m_scroller = nullptr;
    bool g_ColorCode = true;
    std::filesystem::path g_XMLfile;
    std::filesystem::path g_StyleSheet;
    std::string g_CurrentModuleName;
    std::string g_CurrentModuleVersion;
    std::string m_tempFilePath;
    TraceLog xd_LoggedData;
    int g_NumEntries = 0;
    int EntriesPerPage = 100;
    bool g_LockChanges = false;
    std::vector<bool> g_PagesVisited;
    // Per page, per entry of the page: the row's cells, or nothing for an entry that is no record.
    std::vector<std::vector<std::optional<QStringList>>> g_PageData;
    std::vector<std::string> m_keys; // per column
    int m_sortColumn = 1;
    bool m_ascending = true;
    bool m_sorted = false;
    int m_pagesRead = 0;
    bool g_Maximized = false;
    std::array<int, 12> g_SavedTops{};
    std::array<int, 9> g_SavedLefts{};
};

// The blank-signed number format: a leading blank before a number that is not negative.
QString BlankSigned(long long value);

} // namespace zrl::lorimel
