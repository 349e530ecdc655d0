// The configurator's document: the row tree of the open configuration database, editing through
// the data layer inside edit transactions, and the XML exchange. Views and the main window hear of
// every change through IDocumentView and IDocumentFrame; they name rows by object id.
#pragma once

#include "configurator/data/DataHooks.h"
#include "configurator/data/IDs.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Transactions.h"
#include "configurator/document/DocumentViews.h"
#include "configurator/document/DragDrop.h"
#include "configurator/document/MonitorLink.h"
#include "configurator/document/Progress.h"
#include "configurator/document/XdrValidator.h"
#include "configurator/document/XmlData.h"
#include "configurator/document/XmlSchema.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CDataLevel;
class CDataStorage;

class COPCDocument : public IDataDocument, public CEnumConversions
{
public:
    COPCDocument();
    ~COPCDocument() override;
    COPCDocument(const COPCDocument&) = delete;
    COPCDocument& operator=(const COPCDocument&) = delete;

    // The concrete document's database object.
    virtual CDocDatabase* GetDBConnect() = 0;

    // --- Views and the main window ---------------------------------------------------------
    void AddView(IDocumentView* view);
    void RemoveView(IDocumentView* view);
    void SetFrame(IDocumentFrame* frame) { m_frame = frame; }
    void SetPrompts(IPrompts* prompts) { m_prompts = prompts; }
    void UpdateAllViews(IDocumentView* sender, UpdateHint hint, DWORD objectId = 0,
                        const CDAColVisChanged* column = nullptr);

    // --- Connection ------------------------------------------------------------------------
    // Opens a database file or data-link file; FALSE after a failure, which was reported.
    BOOL OpenDatabase(const std::string& path);
    void CloseDatabase();
    BOOL IsConnected();
    virtual BOOL IsReadOnly();
    CDBConnect& Connection() { return GetDBConnect()->GetConnection(); }

    // --- Rows ------------------------------------------------------------------------------
    CTagItem* FindObject(DWORD objectId) { return GetDBConnect()->FindRow(objectId); }
    BOOL IsLevel(const CTagItem* row)
    {
        return row != nullptr && GetDBConnect()->FindLevel(row->GetObjectId()) != nullptr;
    }
    CString GetItemName(CTagItem* row);
    CString GetItemLocation(CTagItem* row) override;
    // The child of level with this table and name (levels load their children first).
    CTagItem* FindChildItem(CTagLevel* level, CDataAccessBase* table, std::string_view name);
    // The level at a location path ("\\AddressSpace\Dev1"), loading levels on the way; null when
    // some name on the way does not exist. accept, when given, picks among levels of equal path.
    CTagLevel* FindLevelByPath(std::string_view path, const std::function<bool(CTagLevel*)>& accept = {});
    CTagItem* FindItemByPath(CDataAccessBase* table, std::string_view path) override;
    LONG GetItemID(CTagItem* row);
    // Loads a level's children once; a failure is reported (50381 with the database's records)
    // and the level stays marked as unreadable.
    BOOL SafeLoadChildren(CTagLevel* level) override;
    // Rows whose reference columns hold this row's ID hear of its write (hint 4) or removal; on a
    // removal their reference is emptied, as the database's ON DELETE SET NULL did.
    void NotifyReferrers(IDocumentView* sender, CTagItem* row, UpdateHint hint);
    std::vector<CTagItem*> CollectReferrers(CTagItem* row);
    BOOL SetItemValueByName(CTagItem* row, std::string_view column, const VARIANT& value);
    const COleVariant* GetItemValueByName(CTagItem* row, std::string_view column);
    int CountAllRows();

    // --- Selection and the right pane ------------------------------------------------------
    // The list view's class name in ShowViews messages; the frame maps it to its list view.
    static constexpr const char* kListViewClass = "COPCListView";
    // Makes the row the selection; FALSE when pending edits refused to go.
    BOOL SelectObject(DWORD objectId, IDocumentView* sender = nullptr);
    DWORD GetSelectedObject() const noexcept { return m_selectedId; }
    int GetSelectedRecordType() const noexcept { return m_selectedType; }
    CTagItem* GetSelectedRow() { return m_selectedId == 0 ? nullptr : FindObject(m_selectedId); }
    // The row the tree's context menu works on ("New" inserts under it).
    DWORD GetContextObject() const noexcept { return m_contextId; }
    void SetContextObject(DWORD objectId) noexcept { m_contextId = objectId; }
    void UpdateRightPane();
    virtual void GetPaneClasses(CTagItem* row, std::string& listClass, std::string& formClass);
    virtual void OnSelectionChanged(int /*oldType*/, DWORD /*oldId*/, DWORD /*newId*/) {}
    // Whether the selected row has a record form.
    BOOL HasFormView();
    // The row shown in the record form has edits not yet saved.
    BOOL IsModified() const noexcept { return m_modified; }
    void SetModifiedFlag(BOOL modified = TRUE) noexcept { m_modified = modified; }
    // Saves or drops the form's pending edits before the selection moves; FALSE: stay.
    virtual BOOL SaveModified();
    // Who applies the record form's edits (the main window's right pane); null: nothing to apply.
    void SetFormApplier(std::function<BOOL()> apply) { m_applyForm = std::move(apply); }
    // Set while the main window pumps messages with its commands disabled.
    void SetFrameBusy(BOOL busy) noexcept { m_frameBusy = busy; }
    virtual BOOL CanRenameItem(CTagItem* row) { return !IsReadOnly() && row != nullptr && !IsFixedItem(row); }
    virtual BOOL CanModifyItem(CTagItem* /*row*/) { return !IsReadOnly(); }
    virtual BOOL CanCopyItem(CTagItem* row)
    {
        return row != nullptr && !IsFixedItem(row) && row->GetEditState() == kEditStateUnchanged;
    }
    virtual BOOL CanPaste(CTagItem* level)
    {
        return IsConnected() && !IsReadOnly() && IsLevel(level) && level->GetEditState() == kEditStateUnchanged;
    }
    // A pasted row whose name a sibling of its kind has: "Copy_of_" and then "Copy_n_of_" in front.
    virtual void MakeUniqueCopyName(CTagItem* row);
    // Asks (levels with children: 50204, else 50205), then deletes.
    virtual BOOL ConfirmDeleteItem(CTagItem* row, IDocumentView* sender = nullptr);
    // After a row was created from a menu: select it or start its label edit (menu: the
    // context menu's resource id, 0 for the main menu).
    virtual BOOL ShowNewItem(CTagItem* row, UINT menu);
    // Run-time menu commands: 40102 Insert New (param: record type); FALSE for another command.
    virtual BOOL OnRuntimeMenuCommand(UINT command, UINT param, UINT menu);
    // Whether the run-time command is enabled; nullopt for a command it does not know.
    virtual std::optional<bool> OnUpdateRuntimeMenuCommand(UINT command, UINT param, UINT menu);
    // --- Display conversion (DisplayConversion.cpp) -----------------------------------------
    // What views, forms and CSV files show for a stored value and back: enumerated columns as
    // their texts, references as the referenced row's item ID, booleans as "Yes"/"No".
    virtual void ValueToDisplay(VARIANT& value, std::string_view column, int recordType);
    virtual void DisplayToValue(VARIANT& value, std::string_view column, int recordType);
    // Alarm definitions keep UpdateRate in seconds and show milliseconds; FALSE lets the
    // conversion go on.
    virtual BOOL ConvertSpecialValue(BOOL toDisplay, VARIANT& value, std::string_view column, int recordType);
    void ItemValueToDisplay(VARIANT& value, std::string_view column, CTagItem* row);
    void ItemDisplayToValue(VARIANT& value, std::string_view column, CTagItem* row);
    // The OPC item ID: the names below the first row of a fixed table, joined by ".".
    CString GetItemPath(CTagItem* row);
    // The row of a table named by its item ID; the table's rows are loaded first.
    CTagItem* FindItemByItemPath(CDataAccessBase* table, std::string_view itemPath);
    // The loaded rows of a referenced table, loading the level that holds them.
    std::vector<CTagItem*> GetTableRows(CDataAccessBase* table);
    // The pending value while the row is edited (unless stored), else the stored one; converted
    // for display unless noConvert.
    COleVariant GetItemValue(CTagItem* row, int column, BOOL noConvert, BOOL stored = FALSE);
    // Only while the row is new or modified: converted from display unless noConvert, then to the
    // column's type; FALSE (the pending value unchanged) when that fails.
    BOOL SetItemValue(CTagItem* row, int column, const VARIANT& value, BOOL noConvert);
    // The stored value as the list shows it.
    CString GetItemValueText(CTagItem* row, int column);

    // --- Multiply --------------------------------------------------------------------------
    struct MultiplyParams
    {
        CString baseText; // empty: the row's name
        int firstNumber = 1;
        int numberOfItems = 1;     // 1 to 100000
        int numberOfDecPlaces = 1; // 1 to 40: the least width of the number
        bool includeSubtree = true;
        LONG firstAddress = 0;     // data items: the Modbus address of the first copy
        LONG addressIncrement = 0; // and the step from copy to copy
    };
    // Numbered copies of row next to it, in one edit transaction; Cancel takes them all back.
    BOOL MultiplyItem(CTagItem* row, MultiplyParams params, IProgress* progress = nullptr);
    CString FormatMultiplyName(int index, const MultiplyParams& params);
    CTagItem* CopyItem(CTagItem* source, CTagLevel* parent);
    BOOL CopyChildren(CTagLevel* target, CTagLevel* source, int& counter, IProgress* progress);
    int CountSubtree(CTagLevel* level);
    // Checks before the first row is written; FALSE (after a message) stops the command.
    virtual BOOL CheckMultiply(CTagItem* /*row*/, const MultiplyParams& /*params*/) { return TRUE; }
    // The Modbus address the Multiply dialog proposes for the first copy; the base has none.
    virtual LONG GetMultiplyFirstAddress(CTagItem* /*row*/) { return 0; }
    virtual void OnMultiplyCopyCreated(CTagItem* /*source*/, CTagItem* /*copy*/, const MultiplyParams& /*params*/,
                                       int /*index*/)
    {}
    virtual BOOL ConfirmMultiplyError(CTagItem* copy, const MultiplyParams& params, int index);
    virtual void ReportMultiplyResult(int inserted, int errors);

    // --- Clipboard -------------------------------------------------------------------------
    // The payload of the rows (with the rows below levels). A cut marks the rows by object id.
    std::vector<BYTE> CopyItems(const std::vector<DWORD>& objectIds, BOOL cut);
    // Pastes a payload under a level in one edit transaction; a failure or Cancel takes it all back.
    BOOL PasteItems(const std::vector<BYTE>& data, DWORD targetLevelId, IProgress* progress = nullptr);
    // The target of a move confirmed its paste: the cut rows that still exist are deleted.
    int DeleteCutItems();
    void ClearCutMarks();
    const std::vector<DWORD>& CutItems() const { return m_cutIds; }

    // --- Drag and drop, and pastes from another configurator -------------------------------
    // The private formats: named after the server class, or the program when there is none.
    CString GetClipboardFormatSuffix();
    virtual CString GetDescriptorFormatName();
    virtual CString GetDataFormatName();
    virtual CString GetCompletionFormatName();
    // The three formats of the rows (a cut marks them); the completion format has no content.
    std::map<CString, std::vector<BYTE>> RenderDataStorage(const std::vector<DWORD>& objectIds, BOOL cut);
    BOOL CheckPayload(ITransferData& data, CTagLevel* level);
    virtual BOOL CanDrop(ITransferData& data, CTagLevel* level);
    virtual BOOL CanDropCustom(ITransferData& /*data*/, CTagLevel* /*level*/) { return FALSE; }
    // A paste of cut rows asks the source for the completion format once every row arrived.
    virtual BOOL DoPasteItems(ITransferData& data, DWORD levelId, IProgress* progress = nullptr);
    // The drag's source deletes its rows when the drop moved them and this returned TRUE.
    virtual BOOL DoDrop(ITransferData& data, DWORD levelId, DropEffect effect, IProgress* progress = nullptr);

    // --- Monitor ---------------------------------------------------------------------------
    // The server class whose live values the monitor shows; the base has none.
    virtual BOOL GetDAServerClass(CLSID& /*clsid*/, CString& /*name*/) { return FALSE; }
    virtual BOOL ConnectMonitor();
    virtual void DisconnectMonitor();
    IMonitorConnection* GetMonitorConnection() const { return m_monitor.get(); }
    BOOL AddMonitorItems(const std::vector<CTagItem*>& rows);
    BOOL RemoveMonitorItems(const std::vector<DWORD>& objectIds);
    // "" for a level or a row the server does not know (yet).
    CString GetMonitorItemID(CTagItem* row);
    virtual BOOL GetLocationNames(std::vector<CString>& names, CTagItem* row);
    virtual BOOL ResolveItemID(CTagItem* /*row*/, CString& /*itemId*/) { return FALSE; }
    virtual BOOL IsMonitorable(CTagItem* /*row*/) { return TRUE; }
    virtual BOOL GetNextDataUpdate(CDataUpdateRecord& update, BOOL byHandle);

    // --- Make Active -----------------------------------------------------------------------
    // The server's active database: the open database's absolute canonical path.
    virtual BOOL MakeActive();
    virtual BOOL PromptMakeActive();
    virtual BOOL IsActiveDatabase();
    CString GetActivePathName();

    // --- The database as a whole (Upkeep.cpp) -----------------------------------------------
    static constexpr UINT kCmdWindowsCEExport = 40046;
    static constexpr UINT kCmdConnectionProperties = 40047;
    static constexpr UINT kCmdCompactRepair = 40107;
    // Runs one of the three commands; FALSE for another id.
    BOOL OnUpkeepCommand(UINT command);
    // Whether one of them is enabled now; nullopt for another id.
    std::optional<bool> IsUpkeepCommandEnabled(UINT command);
    // Every table but the schema root into one text file the user chooses. A cancel deletes the
    // file; a failure keeps what was written and says so.
    void OnWindowsCEExport(IProgress* progress = nullptr);
    void OnConnectionProperties();
    // The open database or another file, as the Compact/Repair dialog says; the open database is
    // detached for the time and attached again whatever the outcome.
    void OnCompactRepair();
    // One statement on the session; a failure is reported here, with messageId (when not 0) added.
    BOOL ExecuteSQL(std::string_view commandText, DBROWCOUNT* rowsAffected, UINT messageId);
    // The backup copy's name: the name up to its last '.', then ".~db".
    virtual CString GetBackupFileName(const CString& fileName);
    // A copy beside the database before it is compacted; TRUE to go on (with or without a copy).
    virtual BOOL BackupDatabase(const std::filesystem::path& path);
    virtual void ReportCompacted(ULONGLONG sizeBefore, ULONGLONG sizeAfter, const std::string& path);
    // Attaches an opened data source to the connection, reporting a failure; FALSE then, and the
    // connection is closed.
    BOOL SafeAttachDataSource(CDataSource&& dataSource, std::string_view sourceName);
    // Creates a new database from the template; then OnNewDatabase prepares it.
    BOOL SafeCreateNew();
    virtual void OnNewDatabase() {}
    // Who makes the progress dialog of long operations (the main window); none: nothing shown.
    using ProgressFactory = std::function<std::unique_ptr<IProgress>()>;
    void SetProgressFactory(ProgressFactory factory) { m_progressFactory = std::move(factory); }
    std::unique_ptr<IProgress> CreateProgress();

    // --- Editing ---------------------------------------------------------------------------
    CTagItem* InsertNewItem(CTagLevel* parent, int recordType, IDocumentView* sender = nullptr);
    BOOL BeginEditItem(CTagItem* row, IDocumentView* sender = nullptr);
    BOOL SaveItem(CTagItem* row, IDocumentView* sender = nullptr, BOOL showErrors = TRUE);
    BOOL DeleteItem(CTagItem* row, IDocumentView* sender = nullptr, BOOL openTransaction = TRUE);
    // Deletes the rows without asking, one step of progress each; a cancel stops the loop and
    // keeps what was deleted. The number of rows deleted.
    int DeleteItems(const std::vector<DWORD>& objectIds, IDocumentView* sender, IProgress* progress = nullptr);
    void DiscardItemChanges(CTagItem* row, void* sender) override;
    const CString& GetLastErrorText() const { return m_lastError; }
    // Reads the row tree again after an edit transaction was rolled back.
    void ReloadAfterAbort() { ResetAfterConnect(); }
    // After a rolled back batch: the tree read again, and the frame's views and selection with it.
    void ReloadAndShowAfterAbort();
    CTransactionObjectsManager& Transactions() { return m_transactions; }

    // --- Hooks of the concrete document ----------------------------------------------------
    // The row's name keeps the naming rule (IsValidName); an empty name passes here, the write
    // refuses it as a required value.
    virtual BOOL IsValidItemName(CTagItem* row);
    virtual BOOL IsValidName(CTagItem* row, const CString& name);
    // What the naming rule asks, for the refusal's message.
    virtual CString GetNameRuleText(CTagItem* row);
    // The name is new or differs from the stored one; names already stored are kept as they are.
    BOOL IsNameChanged(CTagItem* row);
    virtual BOOL IsNameUnique(CTagItem* row);
    virtual BOOL CanInsertChild(CTagLevel* /*parent*/, int /*recordType*/) { return TRUE; }
    virtual BOOL CanDeleteItem(CTagItem* /*row*/) { return TRUE; }
    virtual BOOL BeforeWriteItem(CTagItem* /*row*/, const std::vector<COleVariant>& /*oldValues*/,
                                 std::vector<COleVariant>& /*newValues*/)
    {
        return TRUE;
    }
    virtual void OnItemInserted(CTagItem* /*row*/) {}
    // After the first successful write of a new row, once (the caller has set and saved its values).
    virtual void OnItemFirstSaved(CTagItem* /*row*/) {}
    // Whether a row below a copied level is copied with it.
    virtual BOOL CanCopyChild(CTagItem* /*row*/) { return TRUE; }
    virtual void OnItemDeleted(CTagItem* /*row*/) {}
    virtual BOOL IsFixedItem(CTagItem* row);

    // --- Data layer hooks ------------------------------------------------------------------
    CDocDatabase* GetDocDatabase() override { return GetDBConnect(); }
    BOOL HasRowTree() override { return m_root != nullptr; }
    CTagLevel* GetRootLevel() override { return m_root; }
    BOOL LoadsOnDemand() override { return TRUE; }
    CString GetPathName() override { return m_pathName; }
    void OnAfterConnect(CSession& session) override;
    void OnBeforeDisconnect() override;
    void OnFirstTransactionOpened() override;
    void OnLastTransactionClosed() override;

    // --- XML exchange ----------------------------------------------------------------------
    // The table tree as the schema and the export describe it.
    cfgdoc::XmlTable DescribeTables();
    HRESULT BuildXmlSchema(zrl::xml::Document& doc);
    HRESULT ExportXmlSchema(const std::filesystem::path& path);
    // Writes the whole configuration. A cancel or a failure leaves an existing file untouched.
    HRESULT ExportXmlData(const std::filesystem::path& path, IProgress* progress = nullptr);
    // Validates the file against the generated schema and, unless validateOnly, imports it. False
    // after a failure, which was reported; the database then is as before the import.
    bool LoadAndValidateXml(const std::filesystem::path& path, bool validateOnly, IProgress* progress = nullptr);
    // The command ids the menus of the main window carry for the XML commands.
    static constexpr UINT kCmdXmlImport = 40048;
    static constexpr UINT kCmdXmlValidate = 40049;
    static constexpr UINT kCmdXmlExportData = 40050;
    static constexpr UINT kCmdXmlExportSchema = 40051;
    // Runs one of them on the file the user chose; FALSE for another id.
    BOOL OnXmlCommand(UINT command, const std::filesystem::path& path, IProgress* progress = nullptr);
    // Whether the command is enabled now.
    BOOL IsXmlCommandEnabled(UINT command);
    // The commands themselves.
    void OnXmlImport(const std::filesystem::path& path, IProgress* progress = nullptr);
    void OnXmlValidate(const std::filesystem::path& path);
    void OnXmlExportData(const std::filesystem::path& path, IProgress* progress = nullptr);
    void OnXmlExportSchema(const std::filesystem::path& path);

    // Import options (both on until the user changes them).
    BOOL m_xmlAddNewItems = TRUE;
    BOOL m_xmlUpdateExistingItems = TRUE;
    BOOL m_xmlCancelled = FALSE;
    // What the last import did, for its closing message.
    struct XmlImportCounts
    {
        int inserted = 0;
        int updated = 0;
        int failed = 0;
        int unresolved = 0;
        int skipped = 0;
    } m_xmlCounts;
    // Texts the last export or import reported besides its result (left-out references).
    std::vector<std::string> m_xmlProblems;

protected:
    void ResetAfterConnect();
    void DestroyObject(CTagItem* row);
    void RemoveSubtreeFromViews(CTagItem* row, IDocumentView* sender);
    BOOL WriteItem(CTagItem* row, BOOL& written, IDocumentView* sender);
    void ReportItemError(CTagItem* row, UINT messageId, const std::string& extra = {});
    void ReportOleDbError(CTagItem* row, const std::exception& e);
    void ShowMessage(const std::string& text, UINT style);
    virtual std::optional<cfgdoc::XmlVersionInfo> GetVersionInfo() const;

    CTagLevel* m_root = nullptr;
    CString m_pathName;
    std::vector<IDocumentView*> m_views;
    IDocumentFrame* m_frame = nullptr;
    IPrompts* m_prompts = nullptr;
    CTransactionObjectsManager m_transactions;
    CModifiedSequences m_sequences;
    CDeletedObjects m_deleted;
    CString m_lastError;
    BOOL m_showErrors = TRUE;
    BOOL m_discarding = FALSE;
    DWORD m_selectedId = 0;
    int m_selectedType = 0;
    DWORD m_contextId = 0;
    BOOL m_modified = FALSE;
    BOOL m_frameBusy = FALSE;
    std::function<BOOL()> m_applyForm;
    ProgressFactory m_progressFactory;

private:
    BOOL PasteRecords(const CDataStorage& payload, const CDataLevel& records, CTagLevel* target, int& pasted,
                      IProgress* progress, BOOL skipExisting);
    BOOL TransferFrom(ITransferData& data, DWORD levelId, BOOL move, IProgress* progress);
    BOOL CheckMoveTarget(const class CDataLevel& payload, CTagLevel* target);
    void ReportMoveRefused(UINT reason);
    void ReportPasteRefused(const CDataStorage& payload, const CString& entry, CTagLevel* target, UINT reason);
    // References of a paste that found no row in this database: "location: column -> path".
    std::vector<std::string> m_unresolvedReferences;
    std::vector<DWORD> m_cutIds;
    std::unique_ptr<IMonitorConnection> m_monitor;
    void ExportLevel(cfgdoc::XmlDataWriter& writer, zrl::xml::Node parent, CTagLevel* level,
                     const std::map<CString, const cfgdoc::XmlTable*, CNoCaseLess>& tables, IProgress* progress);
    bool ImportXml(const zrl::xml::Document& data, const cfgdoc::XdrSchema& schema, IProgress* progress);
    void ImportElement(zrl::xml::Node element, CDABLeaf* node, CTagLevel* parent, const cfgdoc::XdrSchema& schema,
                       IProgress* progress, int pass);
    bool ApplyAttributeValues(CTagItem* row, const std::map<CString, COleVariant>& values,
                              const std::map<CString, COleVariant>& references);

    std::map<std::string, LONG> m_xmlIds;
    std::map<struct _xmlNode*, int> m_xmlOutcomes; // per element of the pass: 1 inserted, 2 updated, 3 failed
    int m_xmlPending = 0;
    bool m_xmlFirstPass = false;
    BOOL m_showImportErrors = TRUE;
};
