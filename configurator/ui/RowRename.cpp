/*
 * Carries a label edit into the document: one step puts the row in edit unless it already is, the
 * other stores the text, then saves or discards.
 */
#include "configurator/ui/RowRename.h"

#include "configurator/document/OPCDocument.h"

namespace cfgui {

bool BeginRowRename(COPCDocument& document, CTagItem* row, IDocumentView* view)
{
    if (row == nullptr || !document.CanRenameItem(row))
        return false;
    return row->GetEditState() != kEditStateUnchanged || document.BeginEditItem(row, view);
}

RenameOutcome EndRowRename(COPCDocument& document, DWORD objectId, const QString& text, bool accepted,
                           IDocumentView* view)
{
    CTagItem* row = document.FindObject(objectId);
    if (row == nullptr || row->GetEditState() == kEditStateUnchanged)
        return RenameOutcome::NotEditing;
    if (accepted && !text.isEmpty())
        document.SetItemValueByName(row, "Name", COleVariant(std::string_view(text.toStdString())));
    if (document.SaveItem(row, view, TRUE))
        return RenameOutcome::Saved;
    // A refused save may leave the id without its row, so only the same, still present object is
    // discarded.
    if (document.FindObject(objectId) == row)
        document.DiscardItemChanges(row, view);
    return RenameOutcome::Discarded;
}

} // namespace cfgui
