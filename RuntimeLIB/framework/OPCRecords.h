// OPC output records that cross the COM boundary (initialise, copy, free), the 16-bit quality
// tests, the post-processing of read results, and the value layout of the DA 1.0 data streams.
// Every string and array in the records comes from the task allocator.
#pragma once

#include "platform/com/types.h"
#include "platform/opc/opc.h"

#include <cstddef>

// ---- DA 1.0 data streams ------------------------------------------------------------------

// The clipboard formats "OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME" and
// "OPCSTMFORMATWRITECOMPLETE", registered on first use (RegisterStreamFormats does it at start).
void RegisterStreamFormats();
CLIPFORMAT GetStreamFormatData();
CLIPFORMAT GetStreamFormatDataTime();
CLIPFORMAT GetStreamFormatWriteComplete();

// Size of one VARIANT in a stream: 16 for the VARIANT image; a BSTR adds its 4-byte length, its
// bytes and a 2-byte terminator; an array adds a 24-byte header and its first dimension's data.
inline constexpr std::size_t kStreamVariantSize = 16;
inline constexpr std::size_t kStreamArrayHeaderSize = 24;

std::size_t GetStreamVariantSize(const VARIANT& value) noexcept;
// Writes the value little-endian in its stream layout and answers the bytes written; the
// destination holds GetStreamVariantSize(value) bytes. No pointer of this process is written:
// the data bytes of a pointer-typed VARIANT and the array header's data pointer are zero.
std::size_t WriteStreamVariant(BYTE* destination, const VARIANT& value) noexcept;

// ---- Records ------------------------------------------------------------------------------

// Clears every element that is not VT_EMPTY, then frees the array; null does nothing.
void FreeVariantArray(DWORD count, VARIANT* values) noexcept;

// Stores id, type and a task-allocated copy of the description at index `counter` and raises
// the counter; answers the copy's result.
HRESULT AppendPropertyEntry(DWORD& counter, DWORD* ids, VARTYPE* types, LPWSTR* descriptions, DWORD propertyId,
                            VARTYPE vt, const WCHAR* description) noexcept;

void FreeItemAttributes(OPCITEMATTRIBUTES* attributes) noexcept;

void InitOnEventStruct(ONEVENTSTRUCT* event) noexcept;
// Deep copy into `destination` (initialised first). On failure nothing stays allocated and the
// destination is empty.
HRESULT CopyOnEventStruct(const ONEVENTSTRUCT& source, ONEVENTSTRUCT* destination) noexcept;
void FreeOnEventStruct(ONEVENTSTRUCT* event) noexcept;

// The later of the two; the second when they are equal.
FILETIME MaxFileTime(const FILETIME& a, const FILETIME& b) noexcept;

void FreeItemDefArray(DWORD count, OPCITEMDEF* defs) noexcept;
void FreeItemResultArray(DWORD count, OPCITEMRESULT* results) noexcept;

// The local zone's standard bias in minutes (UTC = local standard time + bias), daylight saving
// not included; FALSE with *bias untouched when the zone cannot be told.
BOOL GetTimeZoneBias(LONG* bias) noexcept;

void InitItemState(OPCITEMSTATE* state) noexcept;
void ClearItemState(OPCITEMSTATE* state) noexcept;

WORD MinWord(WORD a, WORD b) noexcept;

// ---- Qualities and read results -----------------------------------------------------------

inline constexpr WORD kQualityLastKnownMask = 0x1C;

bool IsQualityBad(WORD quality) noexcept;
bool IsQualityUncertain(WORD quality) noexcept;
bool IsQualityGood(WORD quality) noexcept;
// Bad, last known value: the value is still the one last read and travels with the quality.
bool IsQualityLastKnown(WORD quality) noexcept;

// A bad quality other than "last known value" takes the value away.
HRESULT ClearValueIfBad(WORD quality, VARIANT* value) noexcept;
// S_FALSE becomes S_OK unless keepFalse is set.
void ClearFalseResult(WORD quality, HRESULT* result, BOOL keepFalse) noexcept;
void PrepareItemStates(DWORD count, OPCITEMSTATE* states, HRESULT* results, BOOL keepFalse) noexcept;
void PrepareValueArrays(DWORD count, const WORD* qualities, VARIANT* values, HRESULT* results, BOOL keepFalse) noexcept;

void InitConditionState(OPCCONDITIONSTATE* state) noexcept;
void FreeConditionState(OPCCONDITIONSTATE* state) noexcept;

void InitItemDef(OPCITEMDEF* def) noexcept;

// Frees the given arrays (any may be null); the values are cleared first.
void FreeDataCallbackArrays(DWORD count, OPCHANDLE* clientHandles, VARIANT* values, WORD* qualities,
                            FILETIME* timestamps, HRESULT* errors) noexcept;

// count records with empty task-allocated strings and VT_EMPTY values; the record's error is
// S_OK. FALSE (records' array null, count 0) when memory runs out.
BOOL AllocItemPropertyArray(DWORD count, OPCITEMPROPERTIES* properties) noexcept;
// The same for a count that a client chose: running out of memory is then the client's doing
// and must not put the server into the failed state.
BOOL AllocClientItemPropertyArray(DWORD count, OPCITEMPROPERTIES* properties) noexcept;
