// Drawing a device-independent bitmap held in global memory, as the data layer stores pictures.
#pragma once

#include "platform/com/hglobal.h"

#include <QRect>

class QPainter;

// Raster operations the painter can express; any other code draws nothing.
inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;
inline constexpr DWORD SRCINVERT = 0x00660046;
inline constexpr DWORD NOTSRCCOPY = 0x00330008;

// Draws `source` of the bitmap stretched into `destination`. Answers the number of source lines
// drawn, 0 for a null handle, a damaged block or an unknown raster operation. A palette has no
// effect on a true-colour surface, so none is taken.
int PaintDIB(QPainter& painter, const QRect& destination, HGLOBAL dib, const QRect& source, DWORD rop);
