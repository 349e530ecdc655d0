// The monitor's cell texts: value with its type, timestamp, quality, substatus and limit. The
// texts come from the message catalogue, so they follow the user-interface language.
#pragma once

#include "configurator/data/DataTypes.h"

// A namespace of their own: the data layer has a VarTypeName of other rules for its messages.
namespace monitor {

CString QualityText(WORD quality);
CString SubstatusText(WORD quality);
CString LimitText(WORD quality);
// Local time "%x %H:%M:%S.mmm"; "Bad timestamp" when it cannot be converted.
CString FormatTimestamp(const FILETIME& timestamp);
// Uncertain and good values are shown, and a bad one that is the last known value.
bool IsValueShown(WORD quality);
CString VariantToDisplayText(const VARIANT& value);
CString VarTypeName(VARTYPE vt);
// The Value column: the value text and its type name in parentheses.
CString ValueCellText(const VARIANT& value);

} // namespace monitor
