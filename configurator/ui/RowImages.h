// The row images of tree and list: one picture per image number of the table definitions, drawn
// at 16 and 32 pixels (configurator/ui/images, made by draw.py there).
#pragma once

#include <QIcon>

namespace cfgui {

inline constexpr int kRowImageCount = 16;
inline constexpr int kOpenFolderImage = 13;
inline constexpr int kDefaultRowImage = 2;

// The image with that number, both sizes; a null icon for a number without one.
QIcon RowIcon(int image);
// The icon of a row: its image, and the selected image shown while it is selected.
QIcon RowIcon(int image, int selectedImage);

} // namespace cfgui
