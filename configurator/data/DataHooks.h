// What the data layer needs of the layers above it: the document (registered by the document when
// it is made) and the user's answers (message boxes, file choosers, the data layer's dialogs),
// registered by the user-interface layer at the program's start. Tests register scripted ones.
#pragma once

#include "configurator/data/DataTypes.h"

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

class CSession;
class CDataAccessBase;
class CDocDatabase;
class CTagItem;
class CTagLevel;
class CTransactionOb;

// The document's side of the data layer (COPCDocument implements it). Defaults do what a
// document without that behaviour would do.
class IDataDocument
{
public:
    virtual ~IDataDocument() = default;

    virtual void OnAfterConnect(CSession& /*session*/) {}
    virtual void OnBeforeDisconnect() {}

    // Row objects are made and destroyed by the document (its concrete row classes).
    virtual CTagLevel* CreateLevel(CTagLevel* parent, CDataAccessBase* table);
    virtual CTagItem* CreateItem(CTagLevel* parent, CDataAccessBase* table);
    virtual void DestroyLevel(CTagLevel* level);
    virtual void DestroyItem(CTagItem* item);
    // Loads a level's children, showing a failure; FALSE when loading failed.
    virtual BOOL SafeLoadChildren(CTagLevel* level);
    virtual BOOL HasRowTree() { return FALSE; }
    virtual CTagLevel* GetRootLevel() { return nullptr; }

    // Column defaults (only literal defaults have a value, see EvaluateDefaultValue).
    virtual void EvaluateDefaultValue(VARIANT& out, std::string_view defaultText);
    // Hooks for tables with columns that are not stored.
    virtual int GetColumnInfoOverride(CDataAccessBase* /*table*/, std::string_view /*column*/, CString& /*defaultText*/,
                                      int& /*value*/)
    {
        return 0;
    }
    virtual void OnRowRead(CDataAccessBase* /*table*/, std::vector<COleVariant>& /*values*/) {}
    virtual void OnRowWritten(CDataAccessBase* /*table*/, const std::vector<COleVariant>& /*stored*/,
                              const std::vector<COleVariant>& /*values*/, BOOL /*isInsert*/)
    {}

    // Edit transactions (the outermost opened sends update hint 13, the last closed hint 14).
    virtual void OnFirstTransactionOpened() {}
    virtual void OnTransactionOpened(CTransactionOb* /*transaction*/, int /*kind*/) {}
    virtual void OnTransactionClosed(int /*changeCount*/, CTransactionOb* /*transaction*/, int /*kind*/) {}
    virtual void OnLastTransactionClosed() {}
    // A new row is removed, a modified row gets its stored values back.
    virtual void DiscardItemChanges(CTagItem* item, void* reserved);

    // Location paths of rows, for clipboard records and references.
    virtual CString GetItemLocation(CTagItem* /*item*/) { return {}; }
    virtual CTagItem* FindItemByPath(CDataAccessBase* /*table*/, std::string_view /*path*/) { return nullptr; }
    virtual BOOL LoadsOnDemand() { return FALSE; }
    virtual CString GetPathName() { return {}; }
    virtual CDocDatabase* GetDocDatabase() { return nullptr; }
};

// The single document of the process; null when none is registered.
IDataDocument* GetDataDocument() noexcept;
void SetDataDocument(IDataDocument* document) noexcept;

// A file chooser's question.
struct CFileDialogRequest
{
    BOOL open = TRUE; // open or save
    CString title;
    CString initialPath;
    std::vector<std::pair<CString, CString>> filters; // (extension, description)
    // A save onto this file is refused by the caller, so choosing it asks no overwrite question.
    CString sourcePath;
};

// Compact/Repair dialog: which database and how.
struct CCompactRepairRequest
{
    BOOL offerOpenDatabase = FALSE;
    CString openDatabase;
    // Answers:
    BOOL useOpenDatabase = FALSE;
    CString otherDatabase;
    CString userName = "Admin";
    CString password;
    BOOL useBlankPassword = TRUE;
    BOOL backup = TRUE;
};

// Everything the data layer asks of the user. The Qt implementation lives in the data layer's
// dialogs (DataDialogs.h); tests register scripted answers.
class IDataPrompts
{
public:
    virtual ~IDataPrompts() = default;
    // A message box: text, MB_* style; answers IDOK, IDYES, IDNO or IDCANCEL.
    virtual int MessageBox(std::string_view text, UINT style) = 0;
    // IDOK with the chosen path in `path`, or IDCANCEL.
    virtual int ChooseFile(const CFileDialogRequest& request, CString& path) = 0;
    // IDOK with the answers filled in, or IDCANCEL.
    virtual int CompactRepair(CCompactRepairRequest& request) = 0;
    // The connection's properties under its file name and provider, as (name, value) rows; nothing
    // is changed.
    virtual void ShowProperties(std::string_view fileName, std::string_view providerText,
                                const std::vector<std::pair<CString, CString>>& rows) = 0;
    // Asks before an upgrade: non-zero to go on.
    virtual int ConfirmUpgrade(std::string_view dataSourceName, std::string_view description) = 0;
    // An error text with the provider's records.
    virtual void ShowErrors(std::string_view text, const std::vector<CString>& records) = 0;
    // Wait cursor around long operations.
    virtual void BeginWait() {}
    virtual void EndWait() {}
};

// The registered prompts; without any, every question is answered No/Cancel and messages are
// written to the trace.
IDataPrompts& GetDataPrompts() noexcept;
void SetDataPrompts(IDataPrompts* prompts) noexcept;

// A message box with a catalogue text.
int DataMessageBox(UINT id, UINT style, std::initializer_list<std::string_view> inserts = {});
