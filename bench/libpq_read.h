// The plain libpq baseline of the PostgreSQL columns: each query sent as ours is (extended protocol,
// text results) and read in single-row mode, so each row is worked on as it arrives, as ours does;
// every column of every row taken as a number or copied into a fixed buffer as text.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zrlbench {

inline long long ReadWithLibpq(PGconn* conn, const std::vector<std::string>& queries)
{
    long long checksum = 0;
    char text[16][256];
    for (const std::string& sql : queries) {
        if (PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
            PQsetSingleRowMode(conn) == 0)
            std::abort();
        while (PGresult* result = PQgetResult(conn)) {
            if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
                const int columns = PQnfields(result);
                int texts = 0;
                for (int c = 0; c < columns; ++c) {
                    if (PQgetisnull(result, 0, c))
                        continue;
                    const char* value = PQgetvalue(result, 0, c);
                    const int length = PQgetlength(result, 0, c);
                    switch (PQftype(result, c)) {
                    case 16:
                        checksum += value[0] == 't' ? -1 : 0;
                        break;
                    case 20:
                    case 21:
                    case 23: {
                        long long number = 0;
                        std::from_chars(value, value + length, number);
                        checksum += number;
                        break;
                    }
                    case 700:
                    case 701: {
                        double number = 0;
                        std::from_chars(value, value + length, number);
                        checksum += static_cast<long long>(number);
                        break;
                    }
                    default: {
                        const int bytes = std::min(length, 255);
                        std::memcpy(text[texts % 16], value, static_cast<std::size_t>(bytes));
                        text[texts % 16][bytes] = 0;
                        checksum += text[texts % 16][0];
                        ++texts;
                        break;
                    }
                    }
                }
            } else if (PQresultStatus(result) != PGRES_TUPLES_OK)
                std::abort();
            PQclear(result);
        }
    }
    return checksum;
}

} // namespace zrlbench
