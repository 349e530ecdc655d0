// Renaming a row in place, shared by the tree and the list: the views own the label editor, this
// owns what the document does with the name.
#pragma once

#include "platform/com/types.h"

#include <QString>

class COPCDocument;
class CTagItem;
class IDocumentView;

namespace cfgui {

// Starts the rename of row for view: false when the row may not be renamed or its edit cannot begin.
bool BeginRowRename(COPCDocument& document, CTagItem* row, IDocumentView* view);

enum class RenameOutcome
{
    NotEditing, // the row is gone or was never put in edit
    Saved,
    Discarded, // the save was refused (its message shown) and the row's stored name is back
};

// Ends the rename of the row with this object id: an accepted, non-empty text becomes its name and
// the row is saved; a refused save discards the change.
RenameOutcome EndRowRename(COPCDocument& document, DWORD objectId, const QString& text, bool accepted,
                           IDocumentView* view);

} // namespace cfgui
