// Item property ids of OPC Data Access and the descriptions that the standard gives them.
// Ids below 5000 are reserved for the standard; servers number their own from 5000 up.
#pragma once

#include "platform/com/types.h"

// ---- Fixed properties: the item's own value and attributes ----------------------------------
inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
// Ids 2, 3 and 4 are parts of one reading. A client that fetches them in separate calls may
// combine the value of one reading with the quality or time of another.
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
// The value is a set of bits, not an enumeration: readable is 1 and writable is 2, so an item that
// allows both reports 3.
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
// The EU type decides how the EU info is to be read, so a client needs property 7 before it can
// make sense of property 8.
inline constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;
inline constexpr DWORD OPC_PROPERTY_EU_INFO = 8;

// ---- Recommended properties of the value ---------------------------------------------------
inline constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
inline constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
// The high end has the lower id, here 102 before 103 and again 104 before 105 for the instrument
// range. Code that takes the first id of a pair as the lower bound would turn the range around.
inline constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
inline constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
inline constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
inline constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
// The two labels name the states of a contact, 106 for closed and 107 for open, so swapping them
// would show an operator the opposite state.
inline constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
inline constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
inline constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;

// ---- Recommended operator-display properties (Data Access 2.0; 3.0 no longer lists them) ---
inline constexpr DWORD OPC_PROPERTY_DEFAULT_DISPLAY = 200;
inline constexpr DWORD OPC_PROPERTY_FOREGROUND_COLOR = 201;
inline constexpr DWORD OPC_PROPERTY_BACKGROUND_COLOR = 202;
inline constexpr DWORD OPC_PROPERTY_BLINK = 203;
inline constexpr DWORD OPC_PROPERTY_BMP_FILE = 204;
// Ids 205 and 313 both name a sound file: this one belongs to the operator display, the other to
// the alarm.
inline constexpr DWORD OPC_PROPERTY_DISPLAY_SOUND_FILE = 205;
inline constexpr DWORD OPC_PROPERTY_HTML_FILE = 206;
inline constexpr DWORD OPC_PROPERTY_AVI_FILE = 207;

// ---- Recommended alarm and condition properties --------------------------------------------
inline constexpr DWORD OPC_PROPERTY_CONDITION_STATUS = 300;
inline constexpr DWORD OPC_PROPERTY_ALARM_QUICK_HELP = 301;
inline constexpr DWORD OPC_PROPERTY_ALARM_AREA_LIST = 302;
inline constexpr DWORD OPC_PROPERTY_PRIMARY_ALARM_AREA = 303;
inline constexpr DWORD OPC_PROPERTY_CONDITION_LOGIC = 304;
inline constexpr DWORD OPC_PROPERTY_LIMIT_EXCEEDED = 305;
inline constexpr DWORD OPC_PROPERTY_DEADBAND = 306;
// The limits run downwards, from HiHi at 307 to LoLo at 310, so ascending ids mean descending
// thresholds.
inline constexpr DWORD OPC_PROPERTY_HIHI_LIMIT = 307;
inline constexpr DWORD OPC_PROPERTY_HI_LIMIT = 308;
inline constexpr DWORD OPC_PROPERTY_LO_LIMIT = 309;
inline constexpr DWORD OPC_PROPERTY_LOLO_LIMIT = 310;
inline constexpr DWORD OPC_PROPERTY_CHANGE_RATE_LIMIT = 311;
inline constexpr DWORD OPC_PROPERTY_DEVIATION_LIMIT = 312;
inline constexpr DWORD OPC_PROPERTY_SOUND_FILE = 313;

// ---- Complex data (Data Access 3.0) ---------------------------------------------------------
inline constexpr DWORD OPC_PROPERTY_TYPE_SYSTEM_ID = 600;
inline constexpr DWORD OPC_PROPERTY_DICTIONARY_ID = 601;
inline constexpr DWORD OPC_PROPERTY_TYPE_ID = 602;
inline constexpr DWORD OPC_PROPERTY_DICTIONARY = 603;
inline constexpr DWORD OPC_PROPERTY_TYPE_DESCRIPTION = 604;
inline constexpr DWORD OPC_PROPERTY_CONSISTENCY_WINDOW = 605;
inline constexpr DWORD OPC_PROPERTY_WRITE_BEHAVIOR = 606;
// Properties 607 and 608 hold the ids of other items, not data; a client has to read the named
// item to get at the value.
inline constexpr DWORD OPC_PROPERTY_UNCONVERTED_ITEM_ID = 607;
inline constexpr DWORD OPC_PROPERTY_UNFILTERED_ITEM_ID = 608;
inline constexpr DWORD OPC_PROPERTY_DATA_FILTER_VALUE = 609;

// ---- Descriptions ---------------------------------------------------------------------------
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DATATYPE = u"Item Canonical Data Type";
// A description is tied to its id by the shared name suffix alone, here VALUE. A new property
// needs both constants, and the compiler does not notice when one is absent.
inline constexpr LPCWSTR OPC_PROPERTY_DESC_VALUE = u"Item Value";
// These constants are pointers, so == compares addresses; to compare the text, use a string
// function.
inline constexpr LPCWSTR OPC_PROPERTY_DESC_QUALITY = u"Item Quality";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_TIMESTAMP = u"Item Timestamp";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_ACCESS_RIGHTS = u"Item Access Rights";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_SCAN_RATE = u"Server Scan Rate";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_EU_TYPE = u"Item EU Type";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_EU_INFO = u"Item EU Info";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_EU_UNITS = u"EU Units";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DESCRIPTION = u"Item Description";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_HIGH_EU = u"High EU";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_LOW_EU = u"Low EU";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_HIGH_IR = u"High Instrument Range";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_LOW_IR = u"Low Instrument Range";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_CLOSE_LABEL = u"Contact Close Label";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_OPEN_LABEL = u"Contact Open Label";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_TIMEZONE = u"Item Timezone";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DEFAULT_DISPLAY = u"Default Display";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_FOREGROUND_COLOR = u"Current Foreground Color";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_BACKGROUND_COLOR = u"Current Background Color";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_BLINK = u"Current Blink";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_BMP_FILE = u"BMP File";
// The same text as OPC_PROPERTY_DESC_SOUND_FILE, so a description does not identify a property.
// Look properties up by id: "Sound File" could mean 205 or 313.
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DISPLAY_SOUND_FILE = u"Sound File";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_HTML_FILE = u"HTML File";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_AVI_FILE = u"AVI File";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_CONDITION_STATUS = u"Condition Status";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_ALARM_QUICK_HELP = u"Alarm Quick Help";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_ALARM_AREA_LIST = u"Alarm Area List";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_PRIMARY_ALARM_AREA = u"Primary Alarm Area";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_CONDITION_LOGIC = u"Condition Logic";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_LIMIT_EXCEEDED = u"Limit Exceeded";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DEADBAND = u"Deadband";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_HIHI_LIMIT = u"HiHi Limit";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_HI_LIMIT = u"Hi Limit";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_LO_LIMIT = u"Lo Limit";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_LOLO_LIMIT = u"LoLo Limit";
// The wording differs from the constant's name, so a description cannot be built from the
// identifier.
inline constexpr LPCWSTR OPC_PROPERTY_DESC_CHANGE_RATE_LIMIT = u"Rate of Change Limit";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DEVIATION_LIMIT = u"Deviation Limit";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_SOUND_FILE = u"Sound File";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_TYPE_SYSTEM_ID = u"Type System ID";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DICTIONARY_ID = u"Dictionary ID";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_TYPE_ID = u"Type ID";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DICTIONARY = u"Dictionary";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_TYPE_DESCRIPTION = u"Type Description";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_CONSISTENCY_WINDOW = u"Consistency Window";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_WRITE_BEHAVIOR = u"Write Behavior";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_UNCONVERTED_ITEM_ID = u"Unconverted Item ID";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_UNFILTERED_ITEM_ID = u"Unfiltered Item ID";
inline constexpr LPCWSTR OPC_PROPERTY_DESC_DATA_FILTER_VALUE = u"Data Filter Value";

// Values of the complex-data properties.
inline constexpr LPCWSTR OPC_TYPE_SYSTEM_OPCBINARY = u"OPCBinary";
inline constexpr LPCWSTR OPC_TYPE_SYSTEM_XMLSCHEMA = u"XMLSchema";
// The two texts are different answers: "Unknown" makes no statement, while "Not Consistent" denies
// that the parts of the value belong together.
inline constexpr LPCWSTR OPC_CONSISTENCY_WINDOW_UNKNOWN = u"Unknown";
inline constexpr LPCWSTR OPC_CONSISTENCY_WINDOW_NOT_CONSISTENT = u"Not Consistent";
// With best effort a write may take effect in part, so a client should read the item back; with
// all or nothing a failed write leaves no part behind.
inline constexpr LPCWSTR OPC_WRITE_BEHAVIOR_BEST_EFFORT = u"Best Effort";
inline constexpr LPCWSTR OPC_WRITE_BEHAVIOR_ALL_OR_NOTHING = u"All or Nothing";
