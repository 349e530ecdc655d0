// Names of the providers. The SQLite provider It answers to its own name and, since configurations and data-link
// files name the Jet provider, to the Jet provider's name too; both open SQLite database files.
#pragma once

namespace zrl::db {

inline constexpr char kProviderName[] = "ZRL.SQLite.1";
inline constexpr char kVersionIndependentProviderName[] = "ZRL.SQLite";
inline constexpr char kJetProviderName[] = "Microsoft.Jet.OLEDB.4.0";
inline constexpr char kProviderFriendlyName[] = "ZRL SQLite Provider";
inline constexpr char kProviderVersion[] = "01.00.0000";
// DBPROP_PROVIDERFILENAME: what a data source opened under each name reports. Opened as the Jet
// provider it plays the Jet provider's part, including the upgrade steps that recognise it by file.
inline constexpr char kProviderFileName[] = "ZRLSQLITE.DLL";
inline constexpr char kJetProviderFileName[] = "MSJETOLEDB40.DLL";

// The PostgreSQL provider: a data-link file or initialisation string that names it carries libpq's
// connection keywords instead of a Data Source file.
inline constexpr char kPostgresProviderName[] = "ZRL.PostgreSQL.1";
inline constexpr char kVersionIndependentPostgresProviderName[] = "ZRL.PostgreSQL";
inline constexpr char kPostgresProviderFriendlyName[] = "ZRL PostgreSQL Provider";
inline constexpr char kPostgresProviderFileName[] = "ZRLPGSQL.DLL";

} // namespace zrl::db
