// The row images of tree and list: one picture per image number of the table definitions, drawn
// at 16 and 32 pixels (configurator/ui/images, made by draw.py there).
#pragma once

#include <QIcon>

class QTreeWidgetItem;
class QWidget;

namespace cfgui {

inline constexpr int kRowImageCount = 16;
inline constexpr int kOpenFolderImage = 13;
inline constexpr int kDefaultRowImage = 2;

// Sets an item's icon only when its image changed: every change of a shown item's data is a
// data change of the view, which would cancel a press that is about to become a drag.
void SetRowIcon(QTreeWidgetItem* item, int image, int selectedImage);

// Greys a row's name (a new row not yet saved, a cut row) in the disabled text colour of view, or
// gives it back the view's own colour. The colours are named, not taken from the view's current
// group: while a progress window disables the frame that group is the disabled one.
void SetRowGreyed(QTreeWidgetItem* item, bool greyed, const QWidget* view);

// The image with that number, both sizes; a null icon for a number without one.
QIcon RowIcon(int image);
// The icon of a row: its image, and the selected image shown while it is selected.
QIcon RowIcon(int image, int selectedImage);

} // namespace cfgui
