/*
 * Decodes a packed bitmap held in a global memory block into a 32-bit image and has the painter
 * stretch it onto a rectangle. PaintDIB settles the raster operation first, locks the block just
 * long enough for ToImage to decode it, then draws from the copy. A step that cannot go on ends
 * the call with 0, and after a draw the painter gets back its composition mode and smoothing hint.
 */
#include "configurator/data/dialogs/PaintDIB.h"

#include "configurator/data/Utilities.h"

#include <QImage>
#include <QPainter>

#include <cstring>
#include <optional>

namespace {

// Copies the bytes instead of casting the pointer, because a header field or a 16-bit pixel may
// lie at an address that is not aligned for T.
template <typename T>
T Read(const BYTE* p, std::size_t offset)
{
    T value;
    std::memcpy(&value, p + offset, sizeof(T));
    return value;
}

std::optional<QPainter::CompositionMode> ModeOf(DWORD rop)
{
    switch (rop) {
    case SRCCOPY:
        return QPainter::CompositionMode_Source;
    case SRCPAINT:
        return QPainter::RasterOp_SourceOrDestination;
    case SRCAND:
        return QPainter::RasterOp_SourceAndDestination;
    case SRCINVERT:
        return QPainter::RasterOp_SourceXorDestination;
    case NOTSRCCOPY:
        return QPainter::RasterOp_NotSource;
    default:
        return std::nullopt;
    }
}

// The bitmap as an image; null when its header, colour table or bits do not fit the block.
QImage ToImage(const BYTE* dib, std::size_t size)
{
    const int width = DIBWidth(dib, size);
    const int rawHeight = DIBHeight(dib, size);
    const BYTE* bits = FindDIBBits(dib, size);
    // The limit of 0x8000 either way keeps the negation and the size arithmetic below from
    // overflowing. A negative height is valid and means that the rows run from the top down.
    if (bits == nullptr || width <= 0 || rawHeight == 0 || width > 0x8000 || rawHeight < -0x8000 || rawHeight > 0x8000)
        return {};
    // The header's first field is its own size and tells two layouts apart: from 40 bytes up the
    // bit count is at offset 14 and a compression field at 16, below that the bit count is at
    // offset 10.
    const DWORD header = Read<DWORD>(dib, 0);
    const bool info = header >= 40;
    const WORD bitCount = info ? Read<WORD>(dib, 14) : Read<WORD>(dib, 10);
    if (info && Read<DWORD>(dib, 16) != 0) // compressed or bit-field bitmaps are not drawn
        return {};
    const bool topDown = rawHeight < 0;
    const int height = topDown ? -rawHeight : rawHeight;
    // Rows are padded to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 =
    // 8 words, so 32 bytes.
    const std::size_t stride = ((static_cast<std::size_t>(width) * bitCount + 31) / 32) * 4;
    if (stride == 0 || static_cast<std::size_t>(dib + size - bits) / stride < static_cast<std::size_t>(height))
        return {};

    const std::size_t colours = DIBNumColors(dib, size);
    const std::size_t entry = info ? 4 : 3;
    const BYTE* table = dib + header;
    auto colour = [&](std::size_t index) -> QRgb {
        if (index >= colours)
            return qRgb(0, 0, 0);
        const BYTE* e = table + index * entry;
        return qRgb(e[2], e[1], e[0]);
    };

    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // A bottom-up bitmap stores its last line first: with a height of 3, y = 0 reads stored
        // row 2.
        const BYTE* row = bits + stride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            switch (bitCount) {
            case 1:
                // The leftmost pixel is the highest bit of its byte: x = 9 reads byte 1 shifted
                // right by 6.
                out[x] = colour((row[x / 8] >> (7 - x % 8)) & 1);
                break;
            case 4:
                out[x] = colour((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF);
                break;
            case 8:
                out[x] = colour(row[x]);
                break;
            case 16: {
                const WORD p = Read<WORD>(row, static_cast<std::size_t>(x) * 2);
                // Five bits for each colour are spread over 0 to 255: 31 gives 255, 16 gives 131.
                out[x] = qRgb(((p >> 10) & 0x1F) * 255 / 31, ((p >> 5) & 0x1F) * 255 / 31, (p & 0x1F) * 255 / 31);
                break;
            }
            case 24:
                out[x] = qRgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
                break;
            case 32:
                out[x] = qRgb(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
                break;
            default:
                return {};
            }
        }
    }
    return image;
}

} // namespace

int PaintDIB(QPainter& painter, const QRect& destination, HGLOBAL dib, const QRect& source, DWORD rop)
{
    if (dib == nullptr)
        return 0;
    const std::optional<QPainter::CompositionMode> mode = ModeOf(rop);
    if (!mode)
        return 0;
    const auto* block = static_cast<const BYTE*>(GlobalLock(dib));
    if (block == nullptr)
        return 0;
    const QImage image = ToImage(block, GlobalSize(dib));
    // The image holds its own pixels, so the block can be unlocked before the drawing.
    GlobalUnlock(dib);
    if (image.isNull())
        return 0;
    const QRect drawn = source.intersected(image.rect());
    if (drawn.isEmpty())
        return 0;
    const QPainter::CompositionMode previous = painter.compositionMode();
    // Nearest neighbour, as a colour-on-colour stretch.
    const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setCompositionMode(*mode);
    painter.drawImage(destination, image, source);
    painter.setCompositionMode(previous);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    return drawn.height();
}
