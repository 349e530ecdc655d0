// The database layer in the shape the code expects of OLE DB: data sources (from a file path, a
// data-link file or an initialisation string), sessions with local transactions and schema
// information, commands with bound parameters whose rowsets are read through accessors bound by
// column position with a status per column, and copy, backup and compaction of database files.
// The engine behind them is a backend (platform/db/backend.h) chosen by the provider name.
//
// Every operation answers an HRESULT; a failure leaves error records on the object (GetErrorInfo)
// and as the thread's error information (GetDBErrorInfo). Values travel as bound parameters only.
// Objects are used by one thread at a time; each session has a connection of its own.
#pragma once

#include "platform/db/accessor.h"
#include "platform/db/column_info.h"
#include "platform/db/command.h"
#include "platform/db/data_source.h"
#include "platform/db/database_files.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"
#include "platform/db/session.h"
#include "platform/db/value.h"
