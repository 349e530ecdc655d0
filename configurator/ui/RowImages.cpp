#include "configurator/ui/RowImages.h"

#include <QPixmap>
#include <QString>

#include <map>

static void InitRowImageResources()
{
    // The pictures live in a static library: their resource must be registered by name.
    Q_INIT_RESOURCE(rowimages);
}

namespace cfgui {
namespace {

void AddSizes(QIcon& icon, int image, QIcon::Mode mode)
{
    for (int size : {16, 32}) {
        const QPixmap pixmap(QString(":/rows/row%1_%2.png").arg(image).arg(size));
        if (!pixmap.isNull()) {
            icon.addPixmap(pixmap, mode, QIcon::Off);
            icon.addPixmap(pixmap, mode, QIcon::On);
        }
    }
}

} // namespace

QIcon RowIcon(int image)
{
    return RowIcon(image, image);
}

QIcon RowIcon(int image, int selectedImage)
{
    static const bool registered = (InitRowImageResources(), true);
    (void)registered;
    if (image < 0 || image >= kRowImageCount)
        return {};
    // Made once per pair: a tree of thousands of rows shares a handful of icons.
    static std::map<std::pair<int, int>, QIcon> cache;
    auto [it, added] = cache.try_emplace({image, selectedImage});
    if (added) {
        AddSizes(it->second, image, QIcon::Normal);
        if (selectedImage >= 0 && selectedImage < kRowImageCount)
            AddSizes(it->second, selectedImage, QIcon::Selected);
    }
    return it->second;
}

} // namespace cfgui
