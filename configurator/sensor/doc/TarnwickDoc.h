// The configurator's one document class: the generic document over the sensor schema, with its
// name rules, the protected rows of a new device and unique sibling names.
#pragma once

#include "configurator/document/MenuPopup.h"
#include "configurator/document/OPCDocument.h"

#include <set>
#include <string>
#include <vector>

class CTarnwickDoc : public COPCDocument
{
public:
    CTarnwickDoc();
    ~CTarnwickDoc() override;

    CDocDatabase* GetDBConnect() override { return &m_database; }

    // A Folder or Data Item row whose NoConfig column holds true (the boolean itself, whatever
    // the display language calls it).
    BOOL IsNoConfig(CTagItem* row);

    // A row the menus do not let the user edit: a NoConfig row, or (forMenus) a row of the
    // inspection-statistics tables.
    BOOL IsProtectedRow(CTagItem* row, bool forMenus);
    // Grays a popup's edit commands and its first entry for a protected row, before it opens;
    // the View, Go, Monitoring, Tools, Help and File popups keep their first entry.
    void UpdateMenuForItem(IMenuPopup& popup, CTagItem* row);

    BOOL CanDeleteItem(CTagItem* row) override;
    // Under the address space a name is an identifier: a letter or '_', then letters, digits or
    // '_' (clients resolve the dotted item IDs); then the base rule.
    BOOL IsValidName(CTagItem* row, const CString& name) override;
    CString GetNameRuleText(CTagItem* row) override;
    // NoConfig rows are neither copied, dragged, pasted on nor dropped on.
    BOOL CanCopyItem(CTagItem* row) override;
    BOOL CanPaste(CTagItem* level) override;
    BOOL CanDrop(ITransferData& data, CTagLevel* level) override;
    BOOL DoPasteItems(ITransferData& data, DWORD levelId, IProgress* progress = nullptr) override;
    BOOL DoDrop(ITransferData& data, DWORD levelId, DropEffect effect, IProgress* progress = nullptr) override;
    // The first address after the data item's own registers that no data item of the same
    // location type in its device uses.
    LONG GetMultiplyFirstAddress(CTagItem* row) override;
    // A database made from the template starts without devices.
    void OnNewDatabase() override;
    // The enumerated columns of the sensor tables, then the base's.
    void RegisterConversions() override;
    // Gives the row a name no sibling of its kind has: base, base_1, base_2, ... (case ignored).
    BOOL BeforeWriteItem(CTagItem* row, const std::vector<COleVariant>& oldValues,
                         std::vector<COleVariant>& newValues) override;

    // Data items: every copy's StartingAddress must lie in 0 to 65535, checked before any is written.
    BOOL CheckMultiply(CTagItem* row, const MultiplyParams& params) override;
    void OnMultiplyCopyCreated(CTagItem* source, CTagItem* copy, const MultiplyParams& params, int index) override;

    // A new device gets its default rows after the first save of the device itself, once.
    void OnItemInserted(CTagItem* row) override;
    void OnItemFirstSaved(CTagItem* row) override;
    BOOL CanCopyChild(CTagItem* row) override;
    // The server's data-access class, whose live values the monitor shows.
    BOOL GetDAServerClass(CLSID& clsid, CString& name) override;
    // The default rows of the last new device that could not be saved.
    const std::vector<std::string>& DefaultFailures() const { return m_defaultFailures; }

private:
    CDocDatabase m_database;
    std::set<DWORD> m_devicesAwaitingDefaults;
    std::vector<std::string> m_defaultFailures;
};
