/*
 * Paints small bitmaps, built byte by byte in memory, onto a white 4x4 image and checks the pixels
 * and the returned number. InfoDib lays out the block, ToGlobal copies it into a global handle,
 * and Canvas passes that handle to PaintDIB. The test that receives a handle frees it after
 * painting. Good blocks return their row count, while damaged blocks, an unknown raster operation
 * and a null handle return 0 and leave the canvas white.
 */
#include "configurator/data/dialogs/PaintDIB.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cstring>
#include <vector>

namespace {

// A 40-byte header, a colour table and bottom-up rows padded to four bytes.
std::vector<BYTE> InfoDib(LONG width, LONG height, WORD bits, const std::vector<DWORD>& table,
                          const std::vector<std::vector<BYTE>>& rowsBottomUp, DWORD compression = 0)
{
    std::vector<BYTE> dib(40, 0);
    // The type of `value` decides how many bytes are written, hence the explicit DWORD{40} and
    // WORD{1} below. A plain int in a two-byte field would spill into the next one.
    auto put = [&](std::size_t at, auto value) { std::memcpy(dib.data() + at, &value, sizeof(value)); };
    put(0, DWORD{40});
    put(4, width);
    put(8, height);
    put(12, WORD{1});
    put(14, bits);
    put(16, compression);
    put(32, static_cast<DWORD>(table.size()));
    // Colours go in low byte first: 0x00FF0000 becomes 00 00 FF 00, which is blue 0, green 0, red
    // 255.
    for (DWORD c : table)
        for (int i = 0; i < 4; ++i)
            dib.push_back(static_cast<BYTE>(c >> (8 * i)));
    for (const auto& row : rowsBottomUp) {
        dib.insert(dib.end(), row.begin(), row.end());
        // Pads to the next multiple of four: a 2-byte row gets 2 bytes, a 3-byte row 1, and a
        // 4-byte row none thanks to the outer % 4.
        dib.resize(dib.size() + (4 - row.size() % 4) % 4, 0);
    }
    return dib;
}

HGLOBAL ToGlobal(const std::vector<BYTE>& bytes)
{
    // A movable block has no fixed address, so it is locked for the copy. The caller owns the
    // handle.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

struct Canvas
{
    QImage image{4, 4, QImage::Format_RGB32};
    Canvas() { image.fill(Qt::white); }
    int Paint(HGLOBAL dib, const QRect& destination, const QRect& source, DWORD rop = SRCCOPY)
    {
        // The painter ends with this call, before a test reads pixels from the image.
        QPainter painter(&image);
        return PaintDIB(painter, destination, dib, source, rop);
    }
};

} // namespace

TEST(PaintDIB, DrawsPalettedAndTrueColourBitmapsBottomUpAndStretched)
{
    // 2x2, 8 bits: bottom row red, blue; top row green, black.
    const std::vector<BYTE> paletted =
        InfoDib(2, 2, 8, {0x00FF0000, 0x000000FF, 0x0000FF00, 0x00000000}, {{0, 1}, {2, 3}});
    HGLOBAL h = ToGlobal(paletted);
    Canvas canvas;
    EXPECT_EQ(canvas.Paint(h, QRect(0, 0, 4, 4), QRect(0, 0, 2, 2)), 2);
    EXPECT_EQ(canvas.image.pixel(0, 0), qRgb(0, 255, 0)); // top-left of a bottom-up bitmap
    EXPECT_EQ(canvas.image.pixel(3, 0), qRgb(0, 0, 0));
    EXPECT_EQ(canvas.image.pixel(1, 3), qRgb(255, 0, 0)); // stretched two by two
    EXPECT_EQ(canvas.image.pixel(3, 3), qRgb(0, 0, 255));
    GlobalFree(h);

    // 24 bits, top-down (negative height), one pixel B, G, R.
    HGLOBAL rgb = ToGlobal(InfoDib(1, -1, 24, {}, {{0x10, 0x20, 0x30}}));
    Canvas one;
    EXPECT_EQ(one.Paint(rgb, QRect(1, 1, 1, 1), QRect(0, 0, 1, 1)), 1);
    EXPECT_EQ(one.image.pixel(1, 1), qRgb(0x30, 0x20, 0x10));
    // The destination is the single pixel (1, 1), so its neighbour keeps the white background.
    EXPECT_EQ(one.image.pixel(0, 0), qRgb(255, 255, 255));
    GlobalFree(rgb);
}

TEST(PaintDIB, DamagedBlocksAndUnknownOperationsDrawNothing)
{
    // All pixels are black, so anything drawn by mistake shows on the white canvas.
    std::vector<BYTE> good = InfoDib(2, 2, 24, {}, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}});
    std::vector<BYTE> truncated = good;
    // Each 6-byte row is padded to 8, making 40 + 16 = 56 bytes. Cutting 3 removes the padding and
    // one real pixel byte; cutting 2 would lose padding only.
    truncated.resize(truncated.size() - 3);
    std::vector<BYTE> hugeWidth = good;
    // At 24 bits a pixel, the size of such a row does not fit in 32 bits, so this also covers
    // overflow in the size check.
    const LONG wide = 0x7FFFFFFF;
    std::memcpy(hugeWidth.data() + 4, &wide, sizeof(wide));
    struct Case
    {
        const char* name;
        std::vector<BYTE> bytes;
        DWORD rop;
    };
    const Case cases[] = {
        {"rows cut short", truncated, SRCCOPY},
        {"width beyond the block", hugeWidth, SRCCOPY},
        {"compressed", InfoDib(2, 2, 8, {0}, {{0, 0}, {0, 0}}, 1), SRCCOPY},
        {"header only", std::vector<BYTE>(good.begin(), good.begin() + 20), SRCCOPY},
        {"unknown raster operation", good, 0x12345678},
    };
    for (const Case& c : cases) {
        HGLOBAL h = ToGlobal(c.bytes);
        Canvas canvas;
        EXPECT_EQ(canvas.Paint(h, QRect(0, 0, 4, 4), QRect(0, 0, 2, 2), c.rop), 0) << c.name;
        EXPECT_EQ(canvas.image.pixel(0, 0), qRgb(255, 255, 255)) << c.name;
        GlobalFree(h);
    }
    Canvas canvas;
    EXPECT_EQ(canvas.Paint(nullptr, QRect(0, 0, 4, 4), QRect(0, 0, 2, 2)), 0);
}
