// The PostgreSQL backend, on libpq. A data source names its server with libpq's connection keywords
// (host, port, dbname, user, sslmode, ...); a password is best kept in libpq's password file
// (~/.pgpass or PGPASSFILE) and never appears in an error text.
#pragma once

#include "platform/db/backend.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zrl::db {

using ConnectionKeywords = std::vector<std::pair<std::string, std::string>>;

// Takes libpq's keywords from the properties of an initialisation string: keys libpq knows, and
// "Data Source", "Initial Catalog", "User ID" and "Password" as host, dbname, user and password.
// "Provider", "Mode" and "Persist Security Info" are the data source's own. Any other key is
// refused (E_INVALIDARG) with `error` naming it.
HRESULT PostgresKeywordsFromProperties(const std::vector<std::pair<std::string, std::string>>& properties,
                                       ConnectionKeywords& keywords, std::string& error);

// The keywords as "key=value ..." without the password, for error texts and traces.
std::string DescribeConnection(const ConnectionKeywords& keywords);

HRESULT OpenPostgresConnection(const ConnectionKeywords& keywords, bool readOnly, std::unique_ptr<IConnection>& out,
                               CDBErrorInfo& errors, const FailureContext& where);

// Makes the names the translated schema uses (domains zrl_bit and zrl_datetime, collation
// zrl_nocase) in the connection's database; answers S_OK when they exist already.
HRESULT PreparePostgresDatabase(IConnection& connection, CDBErrorInfo& errors, const FailureContext& where);

} // namespace zrl::db
