// The base of every record form: one row of the configuration database in controls, written back
// through the document with Apply, dropped with Reset, and a new row of the same kind with Add New.
// A form lays out its fields in record-exchange order; values move between the row and the
// controls by column name, through the column's display conversion unless a field is raw.
#pragma once

#include "configurator/document/DocumentViews.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/ui/Commands.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/ViewFactories.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QContextMenuEvent;
class QLabel;
class QMenu;
class QPoint;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QEvent;
class QFocusEvent;
class QKeyEvent;

class CTagView : public QWidget, public IDocumentView, public cfgui::IRecordFormView, public cfgui::ICommandTarget
{
public:
    // Control ids every form has.
    static constexpr int kNameControl = 1299;
    static constexpr int kIconControl = 50354;
    static constexpr int kApplyButton = 40200;
    static constexpr int kResetButton = 40201;
    static constexpr int kAddNewButton = 40202;

    CTagView(COPCDocument& document, std::string className, QWidget* parent = nullptr);
    ~CTagView() override;
    CTagView(const CTagView&) = delete;
    CTagView& operator=(const CTagView&) = delete;

    // The form class name the table definitions give (the key of the form's factory).
    const std::string& ClassName() const noexcept { return m_className; }
    COPCDocument& Document() noexcept { return m_document; }

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;

    // Shows a row (the selection). Unapplied edits of the row shown before are dropped.
    void ShowObject(DWORD objectId);
    DWORD ObjectId() const noexcept { return m_objectId; }
    CTagItem* Row();
    // Whether this form is the view of the row's table.
    bool IsViewForObject(CTagItem* row) const;

    // Writes the form's edits; FALSE keeps them in the form (after a message).
    BOOL ApplyChanges();
    BOOL ApplyEdits() override { return ApplyChanges(); }
    // While the form is the main window's active view its keyboard table is in force; the one
    // it replaced comes back when the form loses the place.
    void OnActivateView(bool active) override;
    // The context menu (resource 24624) with its "New" items for the shown row's table, routed
    // to the main window; null without one. exec false: the menu is returned, ready to show
    // (the caller owns it).
    QMenu* ShowContextMenu(const QPoint& globalPos, bool exec);
    // The form's buttons, Rename and the edit commands while the form is the active view.
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(cfgui::CCmdUI& ui) override;
    // Drops the form's edits and loads the row again.
    virtual void UndoChanges();
    // Reset: a new row is discarded, a modified one loaded again.
    void Reset();
    // Add New: a new row of the same kind next to the one shown, shown at once.
    void AddNew();
    // Copy (57634), Cut (57635) and Paste (57637) act on the focused field when it has a
    // selection state; FALSE leaves the command to the tree view, which acts on rows.
    BOOL OnEditCommand(UINT command);
    // Whether the focused field enables the command; nullopt when the rows decide.
    std::optional<bool> IsEditCommandEnabled(UINT command) const;
    // Rename (command 40002): the name field gets the focus with its text selected.
    void OnRename();
    // Called for every change the user makes in a control.
    void MarkModified();
    bool IsModified() const noexcept { return m_modified; }

    // How Add New makes the new row the selection; by default the document's selection, which the
    // form also shows at once.
    void SetSelectHandler(std::function<bool(DWORD)> select) { m_select = std::move(select); }

    // A control by its id (tests, rules).
    QWidget* Control(int id) const;
    QPushButton* Button(int id) const;
    // The last message a check of the form showed.
    const std::string& LastMessage() const noexcept { return m_lastMessage; }
    // The control whose check stopped the last Apply (0: none); it has the focus.
    int FailedControl() const noexcept { return m_failedControl; }

    // One column of the row and the control that shows it.
    enum class Kind
    {
        Text,     // string
        Long,     // signed integer
        Unsigned, // unsigned integer
        Double,
        Check,     // 0 or 1
        Radio,     // a group of buttons standing for values
        Reference, // combo box of the rows of a referenced table
        Choice,    // drop-down list of fixed texts, exchanged as the chosen text
    };
    struct Field
    {
        Kind kind = Kind::Text;
        std::string column;
        int control = 0;
        QWidget* widget = nullptr; // edit, check box, combo box, or the first radio button
        QButtonGroup* group = nullptr;
        bool raw = true;             // exchanged as stored, without display conversion
        long long min = 0, max = -1; // range (max < min: none)
        int maxLength = 0;           // text length limit, 0: none
        double scale = 1.0;          // shown value = stored value * scale
        bool hidden = false;         // never shown (its value is still exchanged)
        bool readOnly = false;       // kept and written back, no control
        COleVariant kept;            // value of a field without a control
    };

protected:
    // Building the form (in record-exchange order). Each control gets its label in the grid.
    QLineEdit* AddText(int id, const char* label, const char* column, int maxLength = 0);
    QPlainTextEdit* AddMultiLineText(int id, const char* label, const char* column);
    QLineEdit* AddNumber(Kind kind, int id, const char* label, const char* column, long long min = 0,
                         long long max = -1, bool raw = true);
    QLineEdit* AddDouble(int id, const char* label, const char* column, double scale = 1.0);
    QCheckBox* AddCheck(int id, const char* label, const char* column);
    // Buttons (id, label, value) of one radio group.
    struct RadioChoice
    {
        int id;
        const char* label;
        int value;
    };
    QButtonGroup* AddRadio(const char* groupLabel, const char* column, std::vector<RadioChoice> choices);
    QComboBox* AddReference(int id, const char* label, const char* column);
    QComboBox* AddChoice(int id, const char* label, const char* column, std::vector<std::string> texts, bool raw);
    // A value that has no control and is written back as loaded (NoConfig, InspectFlag).
    void AddKept(const char* column);
    // The buttons and the icon, after the fields.
    void FinishLayout();
    Field* FindField(std::string_view column);
    Field* FindField(int control);
    void SetFieldHidden(int control, bool hidden);
    QGridLayout* Grid() const noexcept { return m_grid; }
    // A control that marks the form modified when the user changes it.
    void WatchControl(QWidget* widget);

    // Helpers of the enabling rules.
    void EnableControls(std::initializer_list<int> ids, bool enabled);
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked);
    // Runs the rules when the user clicks one of these buttons.
    void RulesOnClick(std::initializer_list<int> ids, const std::function<void()>& rules);

    // The keyboard table the form puts in force while it is active.
    virtual UINT KeyboardTableId() const { return cfgui::kAccelFormView; }
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The main window focuses the form itself: typing must reach a field.
    void focusInEvent(QFocusEvent* event) override;
    // A label greys with its field, so that a field no rule lets apply does not look editable.
    bool eventFilter(QObject* watched, QEvent* event) override;
    cfgui::COPCMainFrame* Frame() const;

    // Hooks of the forms.
    virtual void ApplyRules() {}                    // enabling rules, after every load
    virtual bool CheckBeforeSave() { return true; } // after the controls were read (Apply)
    virtual void OnApplyFailed() {}
    // Whether the field's value is checked on Apply: fields that do not apply to the row (hidden
    // or disabled) keep their value unchecked.
    virtual bool FieldApplies(const Field& field) const;

    void ShowMessage(const std::string& text);
    // A form's own check refused the control's value: the message, and the focus on the control.
    void RefuseControl(int control, const std::string& text);
    void UpdateButtons();
    void LoadControls();
    int RadioValue(const Field& field) const;
    void SetRadioValue(Field& field, int value);

    std::vector<Field> m_fields;

private:
    // A field's label; its mnemonic moves the focus to the field.
    QLabel* AddLabel(const char* text, QWidget* buddy);
    // The label, button or group whose mnemonic the key is (visible and enabled), or null.
    QWidget* MnemonicTarget(const QKeyEvent& key) const;
    void ActivateMnemonic(QWidget* target);
    // The name field when it can be typed into, else the first field that can.
    void FocusFirstField();
    bool ReadControl(Field& field, COleVariant& value, bool check);
    void FillReference(Field& field);
    void ShowFocusNewItem();
    // The form's flag and the document's flag move together.
    void SetModified(bool modified);

    COPCDocument& m_document;
    std::string m_className;
    DWORD m_objectId = 0;
    bool m_modified = false;
    bool m_applying = false;
    bool m_loading = false;
    bool m_readOnlyWarned = false;
    int m_failedControl = 0;
    std::string m_lastMessage;
    std::function<bool(DWORD)> m_select;
    std::map<int, QWidget*> m_controls;
    std::map<QObject*, QLabel*> m_labels; // field -> its label
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr; // the scrolled content
    QGridLayout* m_grid = nullptr;
    QLabel* m_icon = nullptr;
    int m_row = 0;
    std::unique_ptr<cfgui::CDMInsert> m_insertMenu;
    UINT m_savedKeyTable = 0; // the table the form replaced while it is active
};

// Makes the form of a class for a document (the main frame's right pane keeps it).
using TagViewFactory = std::function<CTagView*(COPCDocument&, QWidget*)>;
