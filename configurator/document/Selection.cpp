// The document's selection, the views the right pane shows for it, confirmed deletes and the
// commands of the run-time menus.
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"

namespace {

const CMessageEntry kSelectionMessages[] = {
    {50200, "The data (%1) has been changed.\n\nDo you want to save the changes ?"},
    {50204, "%1 '%2' is not empty.\n\nAre you sure you want to delete it ?"},
    {50205, "Are you sure you want to delete %1 '%2' ?"},
};
const CMessageTable kSelectionMessageTable(kSelectionMessages);

constexpr UINT kCmdSortBy = 40100;
constexpr UINT kCmdShowHideColumn = 40101;
constexpr UINT kCmdInsertNew = 40102;
// The menu whose commands act on m_contextId; with another menu id they act on m_selectedId.
constexpr UINT kMenuTreeEdit = 24622;
constexpr UINT MB_YESNOCANCEL = 0x3;

} // namespace

// Moves the selection in a fixed order: form input is applied or dropped, edits still pending in
// the old row are discarded, and then the id changes. FALSE means the old selection stands;
// selecting the current id again returns TRUE without touching its edits.
BOOL COPCDocument::SelectObject(DWORD objectId, IDocumentView* /*sender*/)
{
    if (objectId == m_selectedId)
        return TRUE;
    if (!SaveModified())
        return FALSE;
    if (CTagItem* current = GetSelectedRow(); current != nullptr && current->GetEditState() != kEditStateUnchanged) {
        DiscardItemChanges(current, nullptr);
        // The discard may remove the row, so current is read again only if its id still leads to
        // it. A row that is gone counts as discarded; one that is still changed blocks the move.
        if (FindObject(m_selectedId) == current && current->GetEditState() != kEditStateUnchanged)
            return FALSE;
    }
    const int oldType = m_selectedType;
    const DWORD oldId = m_selectedId;
    m_selectedId = objectId;
    // Type 0 stands for an id with no row or a row without a table.
    m_selectedType = 0;
    if (CTagItem* row = FindObject(objectId); row != nullptr && row->GetTable() != nullptr)
        m_selectedType = row->GetTable()->m_recordType;
    UpdateRightPane();
    OnSelectionChanged(oldType, oldId, objectId);
    return TRUE;
}

// Both strings are in and out: the caller puts its default list class in listClass, and this
// method clears what must not show. A row without a view class keeps that list and gets no form.
void COPCDocument::GetPaneClasses(CTagItem* row, std::string& listClass, std::string& formClass)
{
    const char* view = row->GetTable() != nullptr ? row->GetTable()->m_viewClass : nullptr;
    if (view == nullptr) {
        formClass.clear();
        return;
    }
    formClass = view;
    if (!IsLevel(row)) {
        listClass.clear();
        return;
    }
    const CSettingsOpt& settings = GetSettingsOptions();
    // For a level, DetailsView 1 with ListView 1 shows list and form, DetailsView 1 with ListView
    // 0 the form alone. DetailsView 0 shows the list whatever ListView says, so the pane is not
    // left empty.
    if (settings.DetailsView != 0) {
        if (settings.ListView == 0)
            listClass.clear();
    } else {
        formClass.clear();
    }
}

void COPCDocument::UpdateRightPane()
{
    std::string listClass = kListViewClass;
    std::string formClass;
    if (CTagItem* row = GetSelectedRow())
        GetPaneClasses(row, listClass, formClass);
    if (m_frame != nullptr)
        m_frame->PostShowViews(listClass, formClass);
}

// A plain item gives FALSE even with a view class, because GetPaneClasses shows its form
// regardless of the settings.
BOOL COPCDocument::HasFormView()
{
    CTagItem* row = GetSelectedRow();
    return IsLevel(row) && row->GetTable() != nullptr && row->GetTable()->m_viewClass != nullptr;
}

// TRUE means the caller may move on, not that data was saved: the answer No also clears
// m_modified. Cancel or a failed apply returns FALSE and leaves the flag set, so the question
// comes up again next time.
BOOL COPCDocument::SaveModified()
{
    // The main window is pumping messages inside a long operation: nothing may move now.
    if (m_frameBusy)
        return FALSE;
    CTagItem* row = GetSelectedRow();
    if (row != nullptr && m_modified) {
        int answer = IDYES;
        if (GetSettingsOptions().AutoApplyChanges == 0)
            answer = GetDataPrompts().MessageBox(FormatMessageText(50200, {row->GetTypeName()}),
                                                 MB_YESNOCANCEL | MB_ICONQUESTION);
        if (answer == IDCANCEL)
            return FALSE;
        if (answer == IDYES && m_applyForm && !m_applyForm())
            return FALSE;
    }
    m_modified = FALSE;
    return TRUE;
}

BOOL COPCDocument::ConfirmDeleteItem(CTagItem* row, IDocumentView* sender)
{
    if (row == nullptr)
        return FALSE;
    auto* level = dynamic_cast<CTagLevel*>(row);
    // The cast gives null for a row that is not a level, which then gets the plain question, as an
    // empty level does.
    const UINT id = level != nullptr && !level->IsEmpty() ? 50204 : 50205;
    const CString text = FormatMessageText(id, {row->GetTypeName(), GetItemLocation(row)});
    if (GetDataPrompts().MessageBox(text, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return FALSE;
    return DeleteItem(row, sender, TRUE);
}

BOOL COPCDocument::ShowNewItem(CTagItem* row, UINT menu)
{
    if (row == nullptr)
        return FALSE;
    const bool hasForm = row->GetTable() != nullptr && row->GetTable()->m_viewClass != nullptr;
    // Without this a level's form could be hidden by the settings, and there would be nothing for
    // PostActivateForm to activate.
    if (hasForm)
        GetSettingsOptions().DetailsView = 1;
    m_contextId = row->GetObjectId();
    // A row without a form is named in place; the selection stays where it was.
    if (!hasForm) {
        if (m_frame != nullptr)
            m_frame->PostLabelEdit(menu == kMenuTreeEdit);
        return TRUE;
    }
    if (CTagItem* current = GetSelectedRow();
        current != nullptr && current != row && current->GetEditState() != kEditStateUnchanged) {
        if (!SaveModified())
            return FALSE;
        if (current->GetEditState() != kEditStateUnchanged) {
            DiscardItemChanges(current, nullptr);
            if (FindObject(m_selectedId) == current && current->GetEditState() != kEditStateUnchanged)
                return FALSE;
        }
    }
    if (!SelectObject(row->GetObjectId()))
        return FALSE;
    if (m_frame != nullptr)
        m_frame->PostActivateForm();
    return TRUE;
}

BOOL COPCDocument::OnRuntimeMenuCommand(UINT command, UINT param, UINT menu)
{
    if (command != kCmdInsertNew)
        return FALSE;
    const DWORD parentId = menu == kMenuTreeEdit ? m_contextId : m_selectedId;
    CTagLevel* parent = GetDBConnect()->FindLevel(parentId);
    if (parent == nullptr || IsReadOnly() || parent->GetEditState() == kEditStateNew)
        return FALSE;
    CTagItem* row = InsertNewItem(parent, static_cast<int>(param));
    if (row == nullptr)
        return FALSE;
    // A row that could not be shown is taken back, so a refused selection change leaves no
    // half-made row behind.
    if (!ShowNewItem(row, menu)) {
        DiscardItemChanges(row, nullptr);
        return FALSE;
    }
    return TRUE;
}

// An empty result means the command is not one of these. The test for inserting mirrors the one in
// OnRuntimeMenuCommand; change both together.
std::optional<bool> COPCDocument::OnUpdateRuntimeMenuCommand(UINT command, UINT /*param*/, UINT menu)
{
    if (command == kCmdSortBy || command == kCmdShowHideColumn)
        return IsConnected() != FALSE;
    if (command != kCmdInsertNew)
        return std::nullopt;
    const DWORD parentId = menu == kMenuTreeEdit ? m_contextId : m_selectedId;
    CTagLevel* parent = IsConnected() ? GetDBConnect()->FindLevel(parentId) : nullptr;
    return !IsReadOnly() && parent != nullptr && parent->GetEditState() != kEditStateNew;
}
