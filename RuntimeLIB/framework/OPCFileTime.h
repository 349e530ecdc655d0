// FILETIME comparisons in unsigned 64-bit order, dates, and the server's clock.
#pragma once

#include "platform/com/types.h"

inline constexpr FILETIME kZeroFileTime{0, 0};

bool FileTimeEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeNotEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeLess(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeLessOrEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeGreater(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeGreaterOrEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool IsFileTimeSet(const FILETIME& a) noexcept;

// ---- Dates --------------------------------------------------------------------------------

// FALSE on an invalid field (year above 9999, no such day, hour above 23, minute or second
// above 59); the DATE is left untouched then.
BOOL SystemTimeToDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, DATE* date) noexcept;
// UTC FILETIME to a local-time DATE, milliseconds dropped.
BOOL FileTimeToLocalDate(const FILETIME& fileTime, DATE* date) noexcept;

// ---- The server's clock -------------------------------------------------------------------

// The current UTC time from the COM clock.
void GetCurrentFileTime(FILETIME* now) noexcept;
FILETIME GetCurrentFileTime() noexcept;
