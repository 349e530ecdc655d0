/*
 * Builds submenus at run time and ties their command ids to the menu that owns them. Attach hangs
 * a popup on a placeholder item of a loaded menu; Build asks the subclass for its last index and
 * then for each item up to it, and keeps ids, values and objects in parallel vectors that Lookup
 * reads. Two shared maps lead from an id to its menu, one for items of built popups and one for
 * ids merely declared. Key, source and sink must be set before Build, since a built popup stays as
 * it is until Clear.
 */
#include "configurator/ui/DynaMenu.h"

#include "configurator/data/Messages.h"
#include "configurator/data/TablesDef.h"
#include "configurator/ui/ListColumns.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <map>

namespace cfgui {
namespace {

const CMessageEntry kMenuMessages[] = {
    {40014, "Nothing to insert.\nNothing"},        {40015, "(nothing)"},
    {40100, "Sort Icons by '%1'.\nSort by '%1'."}, {40101, "Show or hide column '%1'.\nToggle column."},
    {40102, "Insert New '%1'.\nNew '%1'"},
};
const CMessageTable kMenuMessageTable(kMenuMessages);

// Both maps belong to the user-interface thread.
std::map<UINT, CDynaMenuBase*>& CommandMap()
{
    static std::map<UINT, CDynaMenuBase*> map;
    return map;
}

std::map<UINT, CDynaMenuBase*>& ItemMap()
{
    static std::map<UINT, CDynaMenuBase*> map;
    return map;
}

UINT g_nextId = kRuntimeFirstId;

// Strips mnemonics and the shortcut part: "&Name\tCtrl+N" becomes "Name". Without a tab, find
// gives npos and the whole text is kept.
std::string Clean(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text.substr(0, text.find('\t'));
}

} // namespace

CDynaMenuBase::~CDynaMenuBase()
{
    // Both maps hold plain pointers to this object, so its entries must go before it does. Nothing
    // called here is virtual, which matters because the subclass part is already destroyed.
    Detach();
    for (auto it = ItemMap().begin(); it != ItemMap().end();)
        it = it->second == this ? ItemMap().erase(it) : std::next(it);
    DestroyPopup();
}

UINT CDynaMenuBase::AllocateId()
{
    // The counter moves on with each try and wraps at the end of the range, so an id just given up
    // is not handed out again at once. The id is not reserved here; Build enters it into
    // CommandMap.
    for (int tried = 0; tried < 1000; ++tried) {
        const UINT candidate = g_nextId;
        g_nextId = g_nextId >= kRuntimeLastId ? kRuntimeFirstId : g_nextId + 1;
        if (CommandMap().count(candidate) == 0)
            return candidate;
    }
    return 0;
}

CDynaMenuBase* CDynaMenuBase::FindOwner(UINT id)
{
    auto it = CommandMap().find(id);
    return it == CommandMap().end() ? nullptr : it->second;
}

CDynaMenuBase* CDynaMenuBase::FindItemOwner(UINT id)
{
    if (CDynaMenuBase* owner = FindOwner(id))
        return owner;
    auto it = ItemMap().find(id);
    return it == ItemMap().end() ? nullptr : it->second;
}

bool CDynaMenuBase::GetPrompt(UINT id, std::string& text) const
{
    UINT value = id;
    auto it = std::find(m_ids.begin(), m_ids.end(), id);
    // A run-time id has no text of its own, so the prompt is made from the item's value. For
    // placeholder 40100 and a column called Name the result is "Sort Icons by 'Name'.", a line
    // break and "Sort by 'Name'."
    if (it != m_ids.end() && m_values[static_cast<std::size_t>(it - m_ids.begin())] > 0)
        value = m_values[static_cast<std::size_t>(it - m_ids.begin())];
    text = FormatMessageText(GetPlaceholderID(), {Clean(LoadMessage(value))});
    return !text.empty();
}

bool CDynaMenuBase::Attach(QMenu* menu)
{
    if (m_popup == nullptr)
        CreatePopup();
    QAction* placeholder = FindMenuAction(menu, GetPlaceholderID());
    if (placeholder == nullptr)
        return false;
    placeholder->setMenu(m_popup);
    m_popup->setTitle(placeholder->text());
    m_placeholder = placeholder;
    m_attached = true;
    return true;
}

bool CDynaMenuBase::Attach(QMenuBar* bar)
{
    if (m_attached)
        return true;
    for (QAction* top : bar->actions())
        if (top->menu() != nullptr && Attach(top->menu()))
            return true;
    return false;
}

void CDynaMenuBase::CreatePopup()
{
    // The popup has no Qt parent and setMenu takes no ownership, so DestroyPopup has to delete it.
    if (m_popup == nullptr)
        m_popup = new QMenu();
}

void CDynaMenuBase::DestroyPopup()
{
    Clear();
    // m_placeholder is a QPointer and turns null when the menu holding the item is deleted, so a
    // reloaded menu leaves nothing stale to touch here.
    if (m_placeholder != nullptr && m_attached)
        m_placeholder->setMenu(nullptr);
    delete m_popup;
    m_popup = nullptr;
    m_placeholder = nullptr;
    m_attached = false;
    m_built = false;
}

void CDynaMenuBase::Detach()
{
    for (auto it = CommandMap().begin(); it != CommandMap().end();)
        it = it->second == this ? CommandMap().erase(it) : std::next(it);
}

void CDynaMenuBase::RegisterItemIDs()
{
    if (m_idsRegistered)
        return;
    // Set before the ids are asked for, so they are collected at the first call only; the source
    // must be in place by then.
    m_idsRegistered = true;
    std::vector<UINT> ids;
    if (!GetItemIDs(ids))
        return;
    // Ids already owned by a built popup are left out, and emplace keeps the first menu that
    // declared an id.
    for (UINT id : ids)
        if (CommandMap().count(id) == 0)
            ItemMap().emplace(id, this);
}

int CDynaMenuBase::Build()
{
    // The count returned includes the disabled "nothing" line, so an empty menu gives 1, not 0.
    if (m_built && m_popup != nullptr)
        return static_cast<int>(m_popup->actions().size());
    CreatePopup();
    Clear();
    const int last = GetLastIndex();
    // A last index of 0 or -1 builds no items. An index that GetItem refuses is just a gap.
    for (int i = 0; last >= 1 && i <= last; ++i) {
        std::string text;
        const void* object = nullptr;
        UINT id = 0;
        UINT value = 0;
        if (!GetItem(i, text, object, id, value))
            continue;
        const QString caption = QString::fromStdString(text);
        QAction* action = m_popup->addAction(caption.section('\t', 0, 0));
        action->setData(id);
        m_ids.push_back(id);
        m_values.push_back(value);
        m_objects.push_back(object);
        std::string prompt;
        // GetPrompt looks the id up in m_ids and m_values, so both must be filled before this
        // call. Only the first line of the prompt goes to the status bar.
        if (GetPrompt(id, prompt))
            action->setStatusTip(QString::fromStdString(prompt.substr(0, prompt.find('\n'))));
        const QString keys = caption.section('\t', 1);
        // A context menu carrying the same key as the main menu could make the shortcut ambiguous,
        // and Qt then triggers neither action.
        if (!keys.isEmpty() && GetMenuResourceID() == kMenuMain)
            action->setShortcut(QKeySequence(keys));
        auto execute = m_sink.execute;
        // The handler holds copies of the callback and the id, so it doesn't depend on this
        // object, but a sink set later reaches only items built after it.
        QObject::connect(action, &QAction::triggered, action, [execute, id] {
            if (execute)
                execute(id);
        });
        if (id != 0)
            CommandMap().emplace(id, this);
    }
    if (m_popup->actions().isEmpty()) {
        // This line is not entered in m_ids, so Lookup and ItemIds don't know it.
        QAction* nothing = m_popup->addAction(QString::fromStdString(LoadMessage(kCmdNothing + 1)));
        nothing->setData(kCmdNothing);
        nothing->setEnabled(false);
    }
    // Its items follow the row they were built for; the popup hook is for the menus that hold it.
    auto sink = m_sink;
    sink.initPopup = nullptr;
    QMenu* popup = m_popup;
    QObject::connect(m_popup, &QMenu::aboutToShow, m_popup, [popup, sink] { UpdateMenuActions(popup, sink); });
    m_built = true;
    return static_cast<int>(m_popup->actions().size());
}

void CDynaMenuBase::Clear()
{
    if (m_popup != nullptr) {
        m_popup->clear();
        // Build connects aboutToShow each time. Without this, every rebuild would add another
        // handler and the items would be updated several times per opening.
        m_popup->disconnect();
    }
    for (UINT id : m_ids) {
        auto it = CommandMap().find(id);
        // Only own entries are erased: emplace in Build may have left the id with another menu.
        if (it != CommandMap().end() && it->second == this)
            CommandMap().erase(it);
    }
    m_ids.clear();
    m_values.clear();
    m_objects.clear();
    m_built = false;
}

bool CDynaMenuBase::Lookup(UINT id, UINT& value, const void*& object) const
{
    auto it = std::find(m_ids.begin(), m_ids.end(), id);
    if (it == m_ids.end())
        return false;
    const auto index = static_cast<std::size_t>(it - m_ids.begin());
    value = m_values[index];
    object = m_objects[index];
    return true;
}

void CDynaMenuBase::SetKey(std::string key)
{
    m_key = std::move(key);
}

// --- Insert -------------------------------------------------------------------------------------

bool CDMInsert::GetItemIDs(std::vector<UINT>& ids) const
{
    if (m_tables == nullptr)
        return false;
    for (const CDataAccessBase* table : m_tables->m_tables)
        if (table->m_fixed == 0 && table->m_kind != kTableKindRoot &&
            std::find(ids.begin(), ids.end(), static_cast<UINT>(table->m_recordType)) == ids.end())
            ids.push_back(static_cast<UINT>(table->m_recordType));
    return true;
}

int CDMInsert::GetLastIndex() const
{
    if (m_tables == nullptr || m_key.empty())
        return -1;
    auto* branch = dynamic_cast<CDABBranch*>(m_tables->LookupTableNode(m_key));
    if (branch == nullptr || branch->GetChildren().empty())
        return -1;
    // The bound is the highest table number, not the number of children, because GetItem takes its
    // index as a table number. Children numbered 2 and 5 give 5, and only those two indexes yield
    // items.
    int last = -1;
    for (CDABLeaf* child : branch->GetChildren())
        last = std::max(last, child->GetTable()->m_tableNumber);
    return last;
}

bool CDMInsert::GetItem(int index, std::string& text, const void*& object, UINT& id, UINT& value)
{
    if (index == 0 || m_tables == nullptr)
        return false;
    auto* branch = dynamic_cast<CDABBranch*>(m_tables->LookupTableNode(m_key));
    if (branch == nullptr)
        return false;
    for (CDABLeaf* child : branch->GetChildren()) {
        CDataAccessBase* table = child->GetTable();
        if (table->m_tableNumber != index || table->m_fixed != 0)
            continue;
        object = table;
        value = static_cast<UINT>(table->m_recordType);
        // In the main menu the record type itself is the command id and stays the same across
        // rebuilds; elsewhere each build draws new ids.
        id = GetMenuResourceID() == kMenuMain ? value : AllocateId();
        text = LoadMessage(value);
        if (text.empty())
            text = table->m_tableName;
        return true;
    }
    return false;
}

// --- Columns ------------------------------------------------------------------------------------

int CDynaMenuArrange::GetLastIndex() const
{
    CListViewColumns* set = m_columns == nullptr || m_key.empty() ? nullptr : m_columns->GetColumnSet(m_key);
    return set == nullptr ? -1 : static_cast<int>(set->captions.size()) - 1;
}

bool CDynaMenuArrange::GetItem(int index, std::string& text, const void*& object, UINT& id, UINT& value)
{
    CListViewColumns* set = m_columns == nullptr ? nullptr : m_columns->GetColumnSet(m_key);
    if (set == nullptr || index < 0 || static_cast<std::size_t>(index) >= set->captions.size())
        return false;
    if (index == 0 && m_placeholder != kCmdSortBy)
        return false;
    value = set->captions[static_cast<std::size_t>(index)];
    object = nullptr;
    id = AllocateId();
    text = LoadMessage(value);
    // A caption id without a text still gets a visible item: 512 shows as "#512".
    if (text.empty())
        text = "#" + std::to_string(value);
    return true;
}

} // namespace cfgui
