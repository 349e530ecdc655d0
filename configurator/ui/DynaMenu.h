// Submenus built at run time: "New" (the record types that may be inserted under a row of the
// key table), "Sort by" and "Show/hide columns" (the list columns of the key table). Items of
// the main menu's "New" carry the record-type id as command id; every other item gets an id
// from 2000 to 3000. The shared command map says which menu owns an id.
#pragma once

#include "configurator/ui/CommandIds.h"
#include "configurator/ui/Commands.h"

#include <QAction>
#include <QPointer>

#include <string>
#include <vector>

class CTablesDef;
class QMenu;
class QMenuBar;

namespace cfgui {

class CListViewColDefinition;

class CDynaMenuBase
{
public:
    CDynaMenuBase() = default;
    CDynaMenuBase(const CDynaMenuBase&) = delete;
    CDynaMenuBase& operator=(const CDynaMenuBase&) = delete;
    virtual ~CDynaMenuBase();

    virtual UINT GetPlaceholderID() const = 0;
    virtual UINT GetMenuResourceID() const = 0;
    virtual bool GetPrompt(UINT id, std::string& text) const;
    virtual bool GetItemIDs(std::vector<UINT>& /*ids*/) const { return false; }
    virtual int GetLastIndex() const { return -1; }
    virtual bool GetItem(int index, std::string& text, const void*& object, UINT& id, UINT& value) = 0;

    // Turns the placeholder item of the menu (or of a submenu) into this menu's popup.
    bool Attach(QMenu* menu);
    bool Attach(QMenuBar* bar);
    void CreatePopup();
    void DestroyPopup();
    // Gives up every command id this menu owns.
    void Detach();
    void RegisterItemIDs();
    int Build();
    void Clear();
    bool Lookup(UINT id, UINT& value, const void*& object) const;
    void SetKey(std::string key);
    const std::string& GetKey() const noexcept { return m_key; }
    void SetSink(CCommandSink sink) { m_sink = std::move(sink); }
    QMenu* GetPopup() const noexcept { return m_popup; }
    bool IsAttached() const noexcept { return m_attached; }
    bool IsBuilt() const noexcept { return m_built; }
    // The item command ids in menu order.
    const std::vector<UINT>& ItemIds() const noexcept { return m_ids; }

    // The menu that owns a command id in a built popup, or else the one that registered it as
    // an item id (prompts and tooltips only); null for neither.
    static CDynaMenuBase* FindOwner(UINT id);
    static CDynaMenuBase* FindItemOwner(UINT id);
    // The next free id from 2000 to 3000; 0 when every one is taken.
    static UINT AllocateId();

protected:
    std::string m_key;

private:
    QMenu* m_popup = nullptr;
    QPointer<QAction> m_placeholder; // gone with the menu it was in
    bool m_attached = false;
    bool m_built = false;
    bool m_idsRegistered = false;
    std::vector<UINT> m_ids;
    std::vector<UINT> m_values;
    std::vector<const void*> m_objects;
    CCommandSink m_sink;
};

// "New": the child record types of the key table.
class CDMInsert : public CDynaMenuBase
{
public:
    explicit CDMInsert(UINT menuResource = kMenuMain) : m_menuResource(menuResource) {}
    UINT GetPlaceholderID() const override { return kCmdInsertNew; }
    UINT GetMenuResourceID() const override { return m_menuResource; }
    bool GetItemIDs(std::vector<UINT>& ids) const override;
    int GetLastIndex() const override;
    bool GetItem(int index, std::string& text, const void*& object, UINT& id, UINT& value) override;
    void SetSource(const CTablesDef* tables) { m_tables = tables; }

private:
    UINT m_menuResource;
    const CTablesDef* m_tables = nullptr;
};

// "Sort by" (placeholder 40100, every column) and "Show/hide columns" (40101, all but the first).
class CDynaMenuArrange : public CDynaMenuBase
{
public:
    CDynaMenuArrange(UINT placeholder, UINT menuResource) : m_placeholder(placeholder), m_menuResource(menuResource) {}
    UINT GetPlaceholderID() const override { return m_placeholder; }
    UINT GetMenuResourceID() const override { return m_menuResource; }
    int GetLastIndex() const override;
    bool GetItem(int index, std::string& text, const void*& object, UINT& id, UINT& value) override;
    void SetSource(CListViewColDefinition* columns) { m_columns = columns; }

private:
    UINT m_placeholder;
    UINT m_menuResource;
    CListViewColDefinition* m_columns = nullptr;
};

} // namespace cfgui
