/*
 * Shows one document row as a form and writes the user's edits back. Derived constructors add
 * fields, each tying a control to a column, and end with FinishLayout. OnUpdate or ShowObject
 * chooses the row, UndoChanges loads it, the first edit passes through MarkModified, and
 * ApplyChanges reads the controls before it writes and saves. The row is kept as an object id and
 * looked up again on each use, with null meaning no row. m_loading marks the filling of controls
 * and m_applying the form's own save, so that neither is taken for an outside change.
 */
#include "configurator/ui/forms/TagView.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Utilities.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

const CMessageEntry kFormMessages[] = {
    {50390, "Can't find field '%1' in the table '%2'."},
    {50391, "Edited Item has been changed outside of dialog view. Do you want to reload new data ?"},
    {50392, "<Not Assigned>"},
};
const CMessageTable kFormMessageTable(kFormMessages);

// The messages of the control checks, as the platform words them.
constexpr const char* kEnterInteger = "Please enter an integer.";
constexpr const char* kEnterPositive = "Please enter a positive integer.";
constexpr const char* kEnterNumber = "Please enter a number.";
constexpr const char* kEnterRange = "Please enter an integer between %1 and %2.";
constexpr const char* kEnterLength = "Please enter no more than %1 characters.";

// The length is passed because a string_view need not end in a null character.
QString ToQ(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string FromQ(const QString& s)
{
    return s.toStdString();
}

// Empty, null and unconvertible values all become an empty string, so the caller cannot tell them
// apart.
QString VariantText(const COleVariant& value)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return {};
    if (value.vt == VT_BSTR)
        return ToQ(value.GetText());
    // The conversion changes its argument, so it works on a copy.
    COleVariant v(value);
    return TryChangeVariantType(v, VT_BSTR) ? ToQ(v.GetText()) : QString();
}

// Control 1116 gets the object name "c1116", by which findChild can reach it.
QString ObjectName(int id)
{
    return QStringLiteral("c%1").arg(id);
}

} // namespace

CTagView::CTagView(COPCDocument& document, std::string className, QWidget* parent)
    : QWidget(parent), m_document(document), m_className(std::move(className))
{
    // The form scrolls, so that it never squeezes the list it shares the pane with.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    frame->addWidget(m_scroll);
    m_body = new QWidget;
    // The layout must be on the body before setWidget; a layout added later would leave the body
    // invisible in the scroll area. setWidget also takes ownership of the body, which is why it is
    // created without a parent.
    auto* outer = new QVBoxLayout(m_body);
    m_scroll->setWidget(m_body);
    auto* top = new QHBoxLayout;
    m_icon = new QLabel(this);
    m_icon->setObjectName(ObjectName(kIconControl));
    m_icon->setFixedSize(32, 32);
    top->addWidget(m_icon);
    top->addStretch();
    outer->addLayout(top);
    m_grid = new QGridLayout;
    outer->addLayout(m_grid);
    m_controls[kIconControl] = m_icon;
    m_document.AddView(this);
    // The keys of the fields must be seen before the main window's shortcuts take them.
    qApp->installEventFilter(this);
}

CTagView::~CTagView()
{
    // Pairs with AddView in the constructor; otherwise the document would go on notifying a
    // destroyed form. The application's event filter needs no such call, as QObject's destructor
    // drops it.
    m_document.RemoveView(this);
}

// Null when the form's top-level window is not the main frame. Callers then do without key tables
// and context menu.
cfgui::COPCMainFrame* CTagView::Frame() const
{
    return dynamic_cast<cfgui::COPCMainFrame*>(window());
}

// Swaps the frame's key table for the form's while the form is active and puts the old one back
// afterwards. m_savedKeyTable is 0 while nothing is swapped.
void CTagView::OnActivateView(bool active)
{
    cfgui::COPCMainFrame* frame = Frame();
    if (frame == nullptr)
        return;
    if (active) {
        // A second activation must not save the form's own table as the one to restore.
        if (m_savedKeyTable != 0)
            return;
        m_savedKeyTable = frame->KeyboardTable();
        // A table that cannot be loaded leaves the main window's own in force.
        if (!frame->LoadKeyboardTable(KeyboardTableId())) {
            frame->LoadKeyboardTable(m_savedKeyTable);
            m_savedKeyTable = 0;
        }
    } else if (m_savedKeyTable != 0) {
        frame->LoadKeyboardTable(m_savedKeyTable);
        m_savedKeyTable = 0;
    }
}

// Fills the popup, then either runs it and cleans up, returning null, or with exec false returns
// the filled menu, which then stays alive.
QMenu* CTagView::ShowContextMenu(const QPoint& globalPos, bool exec)
{
    cfgui::COPCMainFrame* frame = Frame();
    if (frame == nullptr)
        return nullptr;
    QMenu* menu = cfgui::LoadPopupMenu(cfgui::kMenuDialogPopup, this, frame->Sink());
    if (!m_insertMenu)
        m_insertMenu = std::make_unique<cfgui::CDMInsert>(cfgui::kMenuMainEdit);
    CTagItem* row = m_document.GetSelectedRow();
    // An earlier call with exec false leaves its popup in place, so it is removed before a new one
    // is made.
    m_insertMenu->DestroyPopup();
    m_insertMenu->CreatePopup();
    m_insertMenu->SetSink(frame->Sink());
    m_insertMenu->Attach(menu);
    // The insert entries are keyed by the selected row's table name; without a row or table the
    // key is empty. Sink, key and source are all set before Build makes the entries.
    m_insertMenu->SetKey(row != nullptr && row->GetTable() != nullptr ? row->GetTable()->m_tableName : std::string());
    m_insertMenu->RegisterItemIDs();
    m_insertMenu->SetSource(m_document.IsConnected() ? &m_document.Connection().GetTables() : nullptr);
    m_insertMenu->Build();
    // Runs after Build so that the inserted entries get their enabled state too.
    cfgui::UpdateMenuActions(menu, frame->Sink());
    if (!exec)
        return menu;
    menu->exec(globalPos);
    m_insertMenu->DestroyPopup();
    // Deletion waits for the event loop, so the menu outlives the handling of the action just
    // chosen.
    menu->deleteLater();
    return nullptr;
}

void CTagView::contextMenuEvent(QContextMenuEvent* event)
{
    // From the keyboard the menu opens just off the form's top left corner.
    const QPoint at = event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(-1, -1)) : event->globalPos();
    ShowContextMenu(at, true);
}

// --- Building -----------------------------------------------------------------------------------

QLabel* CTagView::AddLabel(const char* text, QWidget* buddy)
{
    auto* label = new QLabel(QString::fromUtf8(text), this);
    // Without a buddy the label would show its "&" and its key would do nothing.
    label->setBuddy(buddy);
    // eventFilter uses this map to find the label of a field that was enabled or disabled, so that
    // both turn grey together.
    m_labels[buddy] = label;
    buddy->installEventFilter(this);
    return label;
}

// Finds what an Alt key stands for in this form: labels first, then buttons, then group titles,
// the first visible and enabled match winning. Since a label is greyed with its field, the key of
// a disabled field finds nothing and is left to the menu bar.
QWidget* CTagView::MnemonicTarget(const QKeyEvent& key) const
{
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier)
        return nullptr;
    // The keypad flag is ignored above, but Shift or Ctrl together with Alt is no mnemonic.
    const QKeyCombination pressed(Qt::AltModifier, static_cast<Qt::Key>(key.key()));
    auto matches = [&](QWidget* owner, const QString& text) {
        // Text without an "&" gives an empty sequence, which has no first key to compare.
        const QKeySequence mnemonic = QKeySequence::mnemonic(text);
        return !mnemonic.isEmpty() && mnemonic[0] == pressed && owner->isVisible() && owner->isEnabled();
    };
    for (QLabel* label : findChildren<QLabel*>())
        if (label->buddy() != nullptr && matches(label, label->text()))
            return label;
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (matches(button, button->text()))
            return button;
    for (QGroupBox* box : findChildren<QGroupBox*>())
        if (matches(box, box->title()))
            return box;
    return nullptr;
}

// A label passes the focus to its field, a button is clicked, and a group box is entered.
void CTagView::ActivateMnemonic(QWidget* target)
{
    if (auto* label = qobject_cast<QLabel*>(target)) {
        label->buddy()->setFocus(Qt::ShortcutFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(label->buddy()))
            edit->selectAll();
    } else if (auto* button = qobject_cast<QAbstractButton*>(target)) {
        button->setFocus(Qt::ShortcutFocusReason);
        // click() emits the same signal as the mouse, so the edit is marked and the rules run.
        button->click();
    } else if (auto* box = qobject_cast<QGroupBox*>(target)) {
        // Into the group at its chosen button, as Tab would enter it.
        const QList<QAbstractButton*> buttons = box->findChildren<QAbstractButton*>();
        QAbstractButton* into = nullptr;
        // The first enabled button is taken, then replaced by the checked one if that is enabled.
        for (QAbstractButton* b : buttons)
            if (b->isEnabled() && (into == nullptr || b->isChecked()))
                into = b;
        if (into != nullptr)
            into->setFocus(Qt::ShortcutFocusReason);
    }
}

// Installed on the application, so it sees the events of all objects; the ancestor test limits the
// key handling to widgets inside this form.
bool CTagView::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::EnabledChange) {
        if (auto found = m_labels.find(watched); found != m_labels.end())
            found->second->setEnabled(static_cast<QWidget*>(watched)->isEnabled());
    } else if ((type == QEvent::ShortcutOverride || type == QEvent::KeyPress) && watched->isWidgetType() &&
               isAncestorOf(static_cast<QWidget*>(watched))) {
        // While the focus is in the form its keys come before the menu bar's, as in a dialog.
        if (QWidget* target = MnemonicTarget(*static_cast<QKeyEvent*>(event))) {
            // Accepting ShortcutOverride makes Qt deliver the key as a normal KeyPress instead of
            // firing a shortcut. The target is activated only on that KeyPress, so one stroke acts
            // once.
            event->accept();
            if (type == QEvent::KeyPress)
                ActivateMnemonic(target);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// textEdited, clicked and activated report user actions only. The plain text edit's textChanged
// also fires when the form fills it, which MarkModified ignores while m_loading is set.
void CTagView::WatchControl(QWidget* widget)
{
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        connect(edit, &QLineEdit::textEdited, this, [this] { MarkModified(); });
    else if (auto* text = qobject_cast<QPlainTextEdit*>(widget))
        connect(text, &QPlainTextEdit::textChanged, this, [this] { MarkModified(); });
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        connect(button, &QAbstractButton::clicked, this, [this] { MarkModified(); });
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        connect(combo, &QComboBox::activated, this, [this] { MarkModified(); });
}

// Label and edit share grid row m_row; the increment in the second call moves on to the next row.
QLineEdit* CTagView::AddText(int id, const char* label, const char* column, int maxLength)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(ObjectName(id));
    m_grid->addWidget(AddLabel(label, edit), m_row, 0);
    m_grid->addWidget(edit, m_row++, 1);
    m_controls[id] = edit;
    Field f;
    f.kind = Kind::Text;
    f.column = column;
    f.control = id;
    f.widget = edit;
    // The limit is not set on the widget: longer text can be typed and is refused when the edits
    // are applied. 0 means no limit.
    f.maxLength = maxLength;
    m_fields.push_back(std::move(f));
    WatchControl(edit);
    return edit;
}

// Has the same kind as the one-line text; loading and reading tell the two apart by the widget's
// class.
QPlainTextEdit* CTagView::AddMultiLineText(int id, const char* label, const char* column)
{
    auto* edit = new QPlainTextEdit(this);
    edit->setObjectName(ObjectName(id));
    edit->setMaximumHeight(60);
    // Tab leaves the text, as it does every other field.
    edit->setTabChangesFocus(true);
    m_grid->addWidget(AddLabel(label, edit), m_row, 0);
    m_grid->addWidget(edit, m_row++, 1);
    m_controls[id] = edit;
    Field f;
    f.kind = Kind::Text;
    f.column = column;
    f.control = id;
    f.widget = edit;
    m_fields.push_back(std::move(f));
    WatchControl(edit);
    return edit;
}

// Starts as a text field and then retypes the Field that AddText has just appended. A max below
// min switches the range check off.
QLineEdit* CTagView::AddNumber(Kind kind, int id, const char* label, const char* column, long long min, long long max,
                               bool raw)
{
    QLineEdit* edit = AddText(id, label, column);
    Field& f = m_fields.back();
    f.kind = kind;
    f.min = min;
    f.max = max;
    f.raw = raw;
    return edit;
}

// The shown value is the stored one times scale, and reading divides again, so scale must not be
// 0.
QLineEdit* CTagView::AddDouble(int id, const char* label, const char* column, double scale)
{
    QLineEdit* edit = AddText(id, label, column);
    m_fields.back().kind = Kind::Double;
    m_fields.back().scale = scale;
    return edit;
}

QCheckBox* CTagView::AddCheck(int id, const char* label, const char* column)
{
    auto* box = new QCheckBox(QString::fromUtf8(label), this);
    box->setObjectName(ObjectName(id));
    m_grid->addWidget(box, m_row++, 1);
    m_controls[id] = box;
    Field f;
    f.kind = Kind::Check;
    f.column = column;
    f.control = id;
    f.widget = box;
    m_fields.push_back(std::move(f));
    WatchControl(box);
    return box;
}

// One Field covers the whole group. A click on any of its buttons marks the form as modified.
QButtonGroup* CTagView::AddRadio(const char* groupLabel, const char* column, std::vector<RadioChoice> choices)
{
    auto* box = new QGroupBox(QString::fromUtf8(groupLabel), this);
    auto* layout = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    Field f;
    f.kind = Kind::Radio;
    f.column = column;
    f.group = group;
    for (const RadioChoice& c : choices) {
        auto* radio = new QRadioButton(QString::fromUtf8(c.label), box);
        radio->setObjectName(ObjectName(c.id));
        layout->addWidget(radio);
        // The stored value serves as the button id, so checkedId gives the value directly. Values
        // must not be negative, because -1 means nothing is checked.
        group->addButton(radio, c.value);
        m_controls[c.id] = radio;
        WatchControl(radio);
        // The first button stands for the group where a single control is needed: for the enabled
        // test, for the focus after a failed check and for FindField by number.
        if (f.widget == nullptr) {
            f.widget = radio;
            f.control = c.id;
        }
    }
    m_grid->addWidget(box, m_row++, 0, 1, 2);
    m_fields.push_back(std::move(f));
    return group;
}

// The list stays empty here, because its entries depend on the row's table; FillReference builds
// it at each load.
QComboBox* CTagView::AddReference(int id, const char* label, const char* column)
{
    auto* combo = new QComboBox(this);
    combo->setObjectName(ObjectName(id));
    m_grid->addWidget(AddLabel(label, combo), m_row, 0);
    m_grid->addWidget(combo, m_row++, 1);
    m_controls[id] = combo;
    Field f;
    f.kind = Kind::Reference;
    f.column = column;
    f.control = id;
    f.widget = combo;
    // The value is wanted as display text, to be matched against the item paths in the list.
    f.raw = false;
    m_fields.push_back(std::move(f));
    WatchControl(combo);
    return combo;
}

QComboBox* CTagView::AddChoice(int id, const char* label, const char* column, std::vector<std::string> texts, bool raw)
{
    QComboBox* combo = AddReference(id, label, column);
    for (const std::string& t : texts)
        combo->addItem(ToQ(t));
    // The changed kind keeps LoadControls from calling FillReference, which would replace the
    // fixed texts.
    m_fields.back().kind = Kind::Choice;
    m_fields.back().raw = raw;
    return combo;
}

// A column without a control: its value is remembered at load and handed back unchanged on Apply.
void CTagView::AddKept(const char* column)
{
    Field f;
    f.column = column;
    f.readOnly = true;
    m_fields.push_back(std::move(f));
}

// Ends the construction of a form. The three buttons start disabled, and UpdateButtons does
// nothing until they exist.
void CTagView::FinishLayout()
{
    auto* buttons = new QHBoxLayout;
    // Reset has no key of its own: a mnemonic shared with a field would throw the edits away.
    const std::pair<int, const char*> defs[] = {
        {kApplyButton, "&Apply"}, {kResetButton, "Reset"}, {kAddNewButton, "A&dd New"}};
    for (const auto& [id, text] : defs) {
        auto* button = new QPushButton(QString::fromUtf8(text), this);
        button->setObjectName(ObjectName(id));
        button->setEnabled(false);
        buttons->addWidget(button);
        m_controls[id] = button;
    }
    buttons->addStretch();
    static_cast<QVBoxLayout*>(m_body->layout())->addLayout(buttons);
    static_cast<QVBoxLayout*>(m_body->layout())->addStretch();
    Button(kApplyButton)->setDefault(true);
    // ApplyChanges clears the modified flag but does not refresh the buttons, so its callers do
    // that after success.
    connect(Button(kApplyButton), &QPushButton::clicked, this, [this] {
        if (ApplyChanges())
            UpdateButtons();
    });
    connect(Button(kResetButton), &QPushButton::clicked, this, [this] { Reset(); });
    connect(Button(kAddNewButton), &QPushButton::clicked, this, [this] { AddNew(); });
    // Esc in a form resets it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] { Reset(); });
    // Esc works only while the focus is inside the form and stays free for the rest of the window.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
}

// Handles the clipboard commands only for a one-line edit of this form. FALSE tells the caller
// that the command was not taken.
BOOL CTagView::OnEditCommand(UINT command)
{
    auto* edit = qobject_cast<QLineEdit*>(focusWidget());
    if (edit == nullptr || !isAncestorOf(edit))
        return FALSE;
    if (command == cfgui::kCmdCopy)
        edit->copy();
    else if (command == cfgui::kCmdCut)
        edit->cut();
    else if (command == cfgui::kCmdPaste)
        edit->paste();
    else
        return FALSE;
    return TRUE;
}

// No value means the command is not the form's business; false means it is, but cannot be used
// now.
std::optional<bool> CTagView::IsEditCommandEnabled(UINT command) const
{
    auto* edit = qobject_cast<QLineEdit*>(focusWidget());
    if (edit == nullptr || !isAncestorOf(edit))
        return std::nullopt;
    if (command == cfgui::kCmdPaste)
        return !edit->isReadOnly() && QGuiApplication::clipboard()->mimeData() != nullptr &&
               QGuiApplication::clipboard()->mimeData()->hasText();
    if (command == cfgui::kCmdCopy)
        return edit->hasSelectedText();
    if (command == cfgui::kCmdCut)
        return edit->hasSelectedText() && !edit->isReadOnly();
    return std::nullopt;
}

// Commands carrying the button numbers take the same path as clicks on the buttons.
bool CTagView::OnCommand(UINT id)
{
    switch (id) {
    case kApplyButton:
        if (ApplyChanges())
            UpdateButtons();
        return true;
    case kResetButton:
        Reset();
        return true;
    case kAddNewButton:
        AddNew();
        return true;
    case cfgui::kCmdRename:
        OnRename();
        return true;
    default:
        return OnEditCommand(id) != FALSE;
    }
}

bool CTagView::OnUpdateCommand(cfgui::CCmdUI& ui)
{
    if (ui.id == kApplyButton || ui.id == kResetButton || ui.id == kAddNewButton) {
        // The button's own state is passed on, so a menu entry and its button cannot disagree.
        QPushButton* button = Button(static_cast<int>(ui.id));
        ui.Enable(button != nullptr && button->isEnabled());
        return true;
    }
    if (std::optional<bool> enabled = IsEditCommandEnabled(ui.id)) {
        ui.Enable(*enabled);
        return true;
    }
    return false;
}

// Renaming here means editing the name field; a form without one does nothing.
void CTagView::OnRename()
{
    if (auto* edit = qobject_cast<QLineEdit*>(Control(kNameControl))) {
        edit->setFocus();
        edit->selectAll();
    }
}

// The pointer leads into m_fields, so adding another field may invalidate it.
CTagView::Field* CTagView::FindField(std::string_view column)
{
    for (Field& f : m_fields)
        if (f.column == column)
            return &f;
    return nullptr;
}

// For a radio group only the number of its first button is found.
CTagView::Field* CTagView::FindField(int control)
{
    for (Field& f : m_fields)
        if (f.control == control)
            return &f;
    return nullptr;
}

// Sets a flag and leaves the widget as it is. A hidden field is not validated on Apply, but a
// value that can be read is still written.
void CTagView::SetFieldHidden(int control, bool hidden)
{
    if (Field* f = FindField(control))
        f->hidden = hidden;
}

// Null for a number the form lacks; EnableControls, IsChecked and SetChecked then quietly do
// nothing or return false.
QWidget* CTagView::Control(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QPushButton* CTagView::Button(int id) const
{
    return qobject_cast<QPushButton*>(Control(id));
}

void CTagView::EnableControls(std::initializer_list<int> ids, bool enabled)
{
    for (int id : ids)
        if (QWidget* w = Control(id))
            w->setEnabled(enabled);
}

bool CTagView::IsChecked(int id) const
{
    auto* button = qobject_cast<QAbstractButton*>(Control(id));
    return button != nullptr && button->isChecked();
}

// Emits no click, so neither MarkModified nor the rules run; the caller must see to them.
void CTagView::SetChecked(int id, bool checked)
{
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id)))
        button->setChecked(checked);
}

// Qt calls slots in the order of connection, so MarkModified runs first. On a read-only document
// it has already reset the controls when the rules look at them.
void CTagView::RulesOnClick(std::initializer_list<int> ids, const std::function<void()>& rules)
{
    for (int id : ids)
        if (auto* button = qobject_cast<QAbstractButton*>(Control(id)))
            connect(button, &QAbstractButton::clicked, this, rules);
}

// --- Rows ---------------------------------------------------------------------------------------

CTagItem* CTagView::Row()
{
    return m_objectId == 0 ? nullptr : m_document.FindObject(m_objectId);
}

// Both null tests are needed: m_viewClass is a C string, and comparing a std::string with a null
// pointer is undefined.
bool CTagView::IsViewForObject(CTagItem* row) const
{
    return row != nullptr && row->GetTable() != nullptr && row->GetTable()->m_viewClass != nullptr &&
           m_className == row->GetTable()->m_viewClass;
}

void CTagView::ShowMessage(const std::string& text)
{
    m_lastMessage = text;
    GetDataPrompts().MessageBox(text, MB_OK | MB_ICONEXCLAMATION);
}

// Reports a refused value for one control, records its number and puts the focus there after the
// message.
void CTagView::RefuseControl(int control, const std::string& text)
{
    ShowMessage(text);
    m_failedControl = control;
    if (QWidget* widget = Control(control)) {
        widget->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            edit->selectAll();
    }
}

// Switches the form to another row. Called with the current row's id it drops the pending edits
// and reloads.
void CTagView::ShowObject(DWORD objectId)
{
    // Row() still means the old row here, so its edits must be discarded before m_objectId
    // changes. A new, unsaved row is left alone.
    if (CTagItem* old = Row(); old != nullptr && objectId != m_objectId && old->GetEditState() == kEditStateModified)
        m_document.DiscardItemChanges(old, static_cast<IDocumentView*>(this));
    const bool other = objectId != m_objectId;
    m_objectId = objectId;
    m_readOnlyWarned = false;
    UndoChanges();
    if (other)
        m_scroll->verticalScrollBar()->setValue(0);
}

void CTagView::OnUpdate(IDocumentView*, UpdateHint hint, DWORD objectId, const CDAColVisChanged*)
{
    // Notices caused by the form's own save are ignored. m_modified is still set at that time, so
    // the form would otherwise ask whether to reload because of its own change.
    if (m_applying)
        return;
    switch (hint) {
    case UpdateHint::SubtreeReloaded:
    case UpdateHint::LanguageReloaded: {
        m_readOnlyWarned = false;
        const DWORD before = m_objectId;
        // The main frame names the selected row when it put the form into the right pane.
        if (CTagItem* named = objectId == 0 ? nullptr : m_document.FindObject(objectId); IsViewForObject(named))
            m_objectId = objectId;
        // A named row of another form's table has not replaced m_objectId, so the form reloads the
        // row it already had.
        CTagItem* row = Row();
        if (row == nullptr || !IsViewForObject(row))
            return;
        UndoChanges();
        // The form serves every row of its tables: another row starts at the top.
        if (m_objectId != before)
            m_scroll->verticalScrollBar()->setValue(0);
        // A hidden form must not pull the focus away from the window in use.
        if (row->GetEditState() == kEditStateNew && isVisible())
            ShowFocusNewItem();
        return;
    }
    case UpdateHint::ItemWritten:
    case UpdateHint::NothingWritten: {
        CTagItem* row = Row();
        // Only the shown row matters, and only while the form is visible.
        if (objectId != m_objectId || row == nullptr || !IsViewForObject(row) || !isVisible())
            return;
        if (hint == UpdateHint::ItemWritten) {
            // Without edits the new data is simply loaded. With edits the user decides: Yes loads
            // it and drops the edits, No keeps them and goes on below.
            if (!m_modified) {
                UndoChanges();
                return;
            }
            if (GetDataPrompts().MessageBox(LoadMessage(50391), MB_YESNO | MB_ICONQUESTION) == IDYES) {
                UndoChanges();
                return;
            }
        }
        // The edits were kept but the row counts as unchanged again, so editing is begun anew and
        // the row's state matches m_modified.
        if (m_modified && row->GetEditState() == kEditStateUnchanged)
            m_document.BeginEditItem(row, this);
        return;
    }
    case UpdateHint::ItemRemoved:
        // With the id cleared Row() gives null, and UpdateButtons then disables all three buttons.
        // The controls keep their last text.
        if (objectId != 0 && objectId == m_objectId) {
            m_objectId = 0;
            SetModified(false);
            UpdateButtons();
        }
        return;
    case UpdateHint::TreeDestroying:
        m_objectId = 0;
        SetModified(false);
        UpdateButtons();
        return;
    default:
        return;
    }
}

void CTagView::ShowFocusNewItem()
{
    FocusFirstField();
}

void CTagView::FocusFirstField()
{
    // isHidden is true only for an explicitly hidden widget, so a field still counts while the
    // form itself is not yet on the screen.
    auto typable = [](QWidget* w) {
        auto* edit = qobject_cast<QLineEdit*>(w);
        return edit != nullptr && edit->isEnabled() && !edit->isReadOnly() && !edit->isHidden();
    };
    // The name field is preferred; otherwise the first usable edit in the order the fields were
    // added.
    QWidget* target = Control(kNameControl);
    if (!typable(target)) {
        target = nullptr;
        for (const Field& f : m_fields)
            if (typable(f.widget)) {
                target = f.widget;
                break;
            }
    }
    if (target == nullptr)
        return;
    target->setFocus(Qt::OtherFocusReason);
    qobject_cast<QLineEdit*>(target)->selectAll();
    m_scroll->ensureWidgetVisible(target);
}

void CTagView::focusInEvent(QFocusEvent* event)
{
    // The form passes the focus it receives on to a field, so that typing can start at once.
    QWidget::focusInEvent(event);
    FocusFirstField();
}

// --- Exchange -----------------------------------------------------------------------------------

int CTagView::RadioValue(const Field& field) const
{
    return field.group == nullptr ? -1 : field.group->checkedId();
}

void CTagView::SetRadioValue(Field& field, int value)
{
    if (field.group == nullptr)
        return;
    // A value that has no button checks none.
    field.group->setExclusive(false);
    // An exclusive group refuses to uncheck its checked button, hence the switch around this loop.
    // With -1 all buttons end up unchecked, and ReadControl then reports no choice.
    for (QAbstractButton* b : field.group->buttons())
        b->setChecked(field.group->id(b) == value);
    field.group->setExclusive(true);
}

// Rebuilds the list from the rows of the table the column refers to. It runs before the value is
// looked up, since it leaves nothing selected.
void CTagView::FillReference(Field& field)
{
    auto* combo = qobject_cast<QComboBox*>(field.widget);
    CTagItem* row = Row();
    if (combo == nullptr || row == nullptr)
        return;
    int index = -1;
    CDABColumnInfo* info = row->GetTable()->FindColumn(field.column, &index);
    // A column that refers to no table leaves the list as it is.
    if (info == nullptr || info->refTableName.empty())
        return;
    combo->hidePopup();
    combo->clear();
    std::vector<std::pair<QString, LONG>> entries;
    CDataAccessBase* target = m_document.Connection().GetTables().FindTable(info->refTableName);
    // Rows not saved yet are left out, so a reference cannot point to one.
    for (CTagItem* r : m_document.GetTableRows(target))
        if (r->GetEditState() != kEditStateNew)
            entries.emplace_back(ToQ(m_document.GetItemPath(r)), m_document.GetItemID(r));
    // The lists keep their entries sorted.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.compare(b.first, Qt::CaseInsensitive) < 0; });
    // Added after the sort, so it stays on top. Its id 0 is turned into an empty value by
    // ReadControl.
    combo->addItem(ToQ(LoadMessage(50392)), QVariant::fromValue<int>(0));
    for (const auto& [text, id] : entries)
        combo->addItem(text, QVariant::fromValue<int>(id));
    combo->setCurrentIndex(-1);
}

// Copies the row's values into the controls. It neither enables controls nor touches the modified
// flag; callers run ApplyRules afterwards.
void CTagView::LoadControls()
{
    CTagItem* row = Row();
    if (row == nullptr)
        return;
    m_loading = true;
    for (Field& f : m_fields) {
        const int index = row->GetColumnIndex(f.column);
        // A missing column ends the load after one message; the fields after it are not filled.
        if (index < 0) {
            ShowMessage(FormatMessageText(50390, {f.column, row->GetTable()->GetEffectiveTableName()}));
            break;
        }
        COleVariant value = m_document.GetItemValue(row, index, f.raw ? TRUE : FALSE);
        if (f.readOnly) {
            f.kept = value;
            continue;
        }
        switch (f.kind) {
        case Kind::Text:
            if (auto* edit = qobject_cast<QLineEdit*>(f.widget))
                edit->setText(VariantText(value));
            else if (auto* text = qobject_cast<QPlainTextEdit*>(f.widget))
                text->setPlainText(VariantText(value));
            break;
        case Kind::Long:
        case Kind::Unsigned: {
            // Going through a double keeps whole numbers beyond 32 bits, such as 4294967295. The
            // cast drops any fraction, so 2.9 shows as 2.
            COleVariant v(value);
            QString text;
            if (v.vt != VT_EMPTY && v.vt != VT_NULL && TryChangeVariantType(v, VT_R8))
                text = QString::number(static_cast<long long>(v.dblVal));
            qobject_cast<QLineEdit*>(f.widget)->setText(text);
            break;
        }
        case Kind::Double: {
            // Fifteen significant digits hide the rounding noise the scaling can leave in the last
            // places.
            COleVariant v(value);
            QString text;
            if (v.vt != VT_EMPTY && v.vt != VT_NULL && TryChangeVariantType(v, VT_R8))
                text = QString::number(v.dblVal * f.scale, 'g', 15);
            qobject_cast<QLineEdit*>(f.widget)->setText(text);
            break;
        }
        case Kind::Check: {
            // Any non-zero value sets the tick, -1 as well as 1, while ReadControl returns only 1
            // or 0.
            COleVariant v(value);
            const bool set = v.vt != VT_EMPTY && v.vt != VT_NULL && TryChangeVariantType(v, VT_I4) && v.lVal != 0;
            qobject_cast<QCheckBox*>(f.widget)->setChecked(set);
            break;
        }
        case Kind::Radio: {
            COleVariant v(value);
            SetRadioValue(f, v.vt != VT_EMPTY && v.vt != VT_NULL && TryChangeVariantType(v, VT_I4) ? v.lVal : -1);
            break;
        }
        case Kind::Reference:
        case Kind::Choice: {
            auto* combo = qobject_cast<QComboBox*>(f.widget);
            if (f.kind == Kind::Reference)
                FillReference(f);
            QString text = VariantText(value);
            // An empty reference is shown as the "not assigned" entry that FillReference has put
            // into the list.
            if (text.isEmpty() && f.kind == Kind::Reference)
                text = ToQ(LoadMessage(50392));
            // The first entry starting with the text wins. In a reference list the sort has placed
            // a short path before longer ones that begin with it.
            const int at = text.isEmpty() ? -1 : combo->findText(text, Qt::MatchStartsWith);
            if (at >= 0)
                combo->setCurrentIndex(at);
            break;
        }
        }
    }
    m_loading = false;
}

bool CTagView::FieldApplies(const Field& field) const
{
    // isEnabled also takes disabled parents into account. Kept columns have no widget and fail
    // this test, so ApplyChanges admits them separately.
    return !field.hidden && field.widget != nullptr && field.widget->isEnabled();
}

// Reads one control into value. On false, m_lastMessage holds the text to show or is empty if the
// failure has none. With check off, length and range are not tested and no message is set.
bool CTagView::ReadControl(Field& field, COleVariant& value, bool check)
{
    value.Clear();
    m_lastMessage.clear();
    if (field.readOnly) {
        value = field.kept;
        return true;
    }
    auto* edit = qobject_cast<QLineEdit*>(field.widget);
    switch (field.kind) {
    case Kind::Text: {
        QString text = edit != nullptr ? edit->text() : qobject_cast<QPlainTextEdit*>(field.widget)->toPlainText();
        if (check && field.maxLength > 0 && text.size() > field.maxLength) {
            m_lastMessage = FormatInserts(kEnterLength, {std::to_string(field.maxLength)});
            return false;
        }
        value = COleVariant(std::string_view(FromQ(text)));
        return true;
    }
    case Kind::Long:
    case Kind::Unsigned: {
        bool ok = false;
        // Empty text is no number, so an applicable number field cannot be left blank.
        const long long n = edit->text().trimmed().toLongLong(&ok);
        // An Unsigned field refuses -1 here; 0 gets through and is then left to the range.
        if (!ok || (field.kind == Kind::Unsigned && n < 0)) {
            if (!check)
                return false;
            m_lastMessage = field.kind == Kind::Unsigned ? kEnterPositive : kEnterInteger;
            return false;
        }
        // With limits of 50 and 100000000, entering 49 gives "Please enter an integer between 50
        // and 100000000."
        if (check && field.max >= field.min && (n < field.min || n > field.max)) {
            m_lastMessage = FormatInserts(kEnterRange, {std::to_string(field.min), std::to_string(field.max)});
            return false;
        }
        // LONG has 32 bits, so 3000000000, for example, is handed over as a double.
        if (n >= INT_MIN && n <= INT_MAX)
            value = COleVariant(static_cast<LONG>(n));
        else
            value = COleVariant(static_cast<double>(n));
        return true;
    }
    case Kind::Double: {
        bool ok = false;
        const double d = edit->text().trimmed().toDouble(&ok); // always the C locale
        if (!ok) {
            if (check)
                m_lastMessage = kEnterNumber;
            return false;
        }
        // Undoes the factor LoadControls applied: 250 typed with scale 1000 gives 0.25.
        value = COleVariant(d / field.scale);
        return true;
    }
    case Kind::Check:
        value = COleVariant(LONG{qobject_cast<QCheckBox*>(field.widget)->isChecked() ? 1 : 0});
        return true;
    case Kind::Radio: {
        const int v = RadioValue(field);
        if (v < 0)
            return false; // no choice: Apply fails without a message
        value = COleVariant(LONG{v});
        return true;
    }
    case Kind::Reference: {
        auto* combo = qobject_cast<QComboBox*>(field.widget);
        if (combo->currentIndex() < 0)
            return false;
        const int id = combo->currentData().toInt();
        // For id 0 the value stays empty, which is how "not assigned" reaches the row.
        if (id != 0)
            value = COleVariant(LONG{id});
        return true;
    }
    case Kind::Choice: {
        auto* combo = qobject_cast<QComboBox*>(field.widget);
        if (combo->currentIndex() < 0)
            return false;
        value = COleVariant(std::string_view(FromQ(combo->currentText())));
        return true;
    }
    }
    return false;
}

// --- Commands -----------------------------------------------------------------------------------

void CTagView::UpdateButtons()
{
    // Sets the buttons and also brings the row's edit state into line with m_modified, so
    // SetModified must be called first.
    CTagItem* row = Row();
    QPushButton* apply = Button(kApplyButton);
    QPushButton* reset = Button(kResetButton);
    QPushButton* addNew = Button(kAddNewButton);
    if (apply == nullptr)
        return;
    if (row == nullptr) {
        apply->setEnabled(false);
        reset->setEnabled(false);
        addNew->setEnabled(false);
        return;
    }
    // A first edit opens the row for editing; a cleared flag throws the row's changes away. A new
    // row is in neither state and is left as it is.
    if (m_modified && row->GetEditState() == kEditStateUnchanged)
        m_document.BeginEditItem(row, this);
    else if (!m_modified && row->GetEditState() == kEditStateModified)
        m_document.DiscardItemChanges(row, static_cast<IDocumentView*>(this));
    const bool isNew = row->GetEditState() == kEditStateNew;
    if (m_document.IsReadOnly()) {
        apply->setEnabled(false);
        reset->setEnabled(false);
        addNew->setEnabled(false);
        return;
    }
    // A new row can be applied or reset even before anything is typed. Add New is offered only
    // when nothing is pending.
    apply->setEnabled(m_modified || isNew);
    reset->setEnabled(m_modified || isNew);
    addNew->setEnabled(!m_modified && !isNew);
}

// Keeps the form's flag and the document's in step. The buttons and the row's state follow only
// with UpdateButtons.
void CTagView::SetModified(bool modified)
{
    m_modified = modified;
    m_document.SetModifiedFlag(modified ? TRUE : FALSE);
}

// The order matters: clearing the flag lets UpdateButtons discard the row's changes, so that
// LoadControls reads the restored values, and the rules then judge the loaded controls.
void CTagView::UndoChanges()
{
    SetModified(false);
    UpdateButtons();
    LoadControls();
    ApplyRules();
}

// Only the first edit after a load or save does any work; later ones return at once.
void CTagView::MarkModified()
{
    if (m_loading || m_modified || Row() == nullptr)
        return;
    if (m_document.IsReadOnly()) {
        // The warning appears once until a row is shown or reloaded, but each attempt is undone by
        // the Reset below.
        if (!m_readOnlyWarned) {
            m_readOnlyWarned = true;
            ShowMessage(LoadMessage(50245));
        }
        Reset();
        return;
    }
    SetModified(true);
    UpdateButtons();
}

// Applies the form in stages: read all controls, run the form's own check, write the columns,
// save. On FALSE the form keeps its edits, so the user can correct them and try again.
BOOL CTagView::ApplyChanges()
{
    CTagItem* row = Row();
    if (row == nullptr)
        return FALSE;
    m_failedControl = 0;
    // The controls are read and checked first; nothing is written after a failed check.
    std::vector<std::pair<Field*, COleVariant>> values;
    for (Field& f : m_fields) {
        // Kept columns count as applicable although they have no control.
        const bool applies = f.readOnly || FieldApplies(f);
        COleVariant value;
        // A disabled or hidden field whose value can be read is written like the others; only an
        // unreadable one is passed over.
        if (ReadControl(f, value, applies)) {
            values.emplace_back(&f, std::move(value));
            continue;
        }
        if (!applies)
            continue; // a field that does not apply keeps the row's value
        // A group or list without a choice fails without a text, and then only the focus shows
        // where.
        if (!m_lastMessage.empty())
            ShowMessage(m_lastMessage);
        m_failedControl = f.control;
        if (f.widget != nullptr)
            f.widget->setFocus();
        return FALSE;
    }
    // Derived forms compare fields with each other here, after each applicable field has been read
    // successfully.
    if (!CheckBeforeSave())
        return FALSE;
    // MarkModified has normally begun the edit already; this covers a row whose state has gone
    // back to unchanged since. Without an edit the save is not attempted.
    if (m_modified && row->GetEditState() == kEditStateUnchanged && !m_document.BeginEditItem(row, this))
        return FALSE;
    // A row that is still unchanged gets no values and goes straight to SaveItem.
    if (row->GetEditState() != kEditStateUnchanged) {
        for (auto& [f, value] : values) {
            const int index = row->GetColumnIndex(f->column);
            if (index < 0 || !m_document.SetItemValue(row, index, value, f->raw ? TRUE : FALSE)) {
                ShowMessage(FormatMessageText(50390, {f->column, row->GetTable()->GetEffectiveTableName()}));
                return FALSE;
            }
        }
    }
    m_applying = true;
    // m_applying covers exactly this call, so that OnUpdate ignores what the save sends out.
    const BOOL saved = m_document.SaveItem(row, nullptr, TRUE);
    m_applying = false;
    if (!saved) {
        OnApplyFailed();
        return FALSE;
    }
    SetModified(false);
    // Loading again shows the values as the document holds them after the save, which may differ
    // from what was typed.
    LoadControls();
    ApplyRules();
    return TRUE;
}

void CTagView::Reset()
{
    CTagItem* row = Row();
    // UndoChanges would not drop a new row, since UpdateButtons discards only modified ones, so it
    // is discarded here. The row pointer is not used after that call.
    if (row != nullptr && row->GetEditState() == kEditStateNew) {
        SetModified(false);
        m_document.DiscardItemChanges(row, static_cast<IDocumentView*>(this));
        return;
    }
    UndoChanges();
}

// Creates a sibling of the shown row, with the same parent and record type, and moves the form to
// it.
void CTagView::AddNew()
{
    CTagItem* row = Row();
    if (row == nullptr || row->GetParent() == nullptr)
        return;
    CTagItem* created = m_document.InsertNewItem(row->GetParent(), row->GetTable()->m_recordType, this);
    if (created == nullptr)
        return;
    // The id is kept because the selection below runs other code; the row is looked up again
    // before it is discarded.
    const DWORD id = created->GetObjectId();
    bool selected = true;
    // A set m_select replaces the document's own selection and is then responsible for showing the
    // row.
    if (m_select) {
        selected = m_select(id);
    } else {
        selected = m_document.SelectObject(id, this) != FALSE;
        // If selecting has not already brought this form to the new row, it is shown directly.
        if (selected && m_objectId != id)
            ShowObject(id);
    }
    // A new row that could not be selected is discarded, so that no unsaved row is left behind in
    // the tree.
    if (!selected)
        if (CTagItem* still = m_document.FindObject(id))
            m_document.DiscardItemChanges(still, static_cast<IDocumentView*>(this));
}
