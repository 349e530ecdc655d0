// The plain libpq baseline of the PostgreSQL columns: every column of every row of each query, as
// text, copied into a fixed buffer or taken as a number.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zrlbench {

inline long long ReadWithLibpq(PGconn* conn, const std::vector<std::string>& queries)
{
    long long checksum = 0;
    char text[16][256];
    for (const std::string& sql : queries)
    {
        PGresult* result = PQexec(conn, sql.c_str());
        const int rows = PQntuples(result);
        const int columns = PQnfields(result);
        for (int r = 0; r < rows; ++r)
        {
            int texts = 0;
            for (int c = 0; c < columns; ++c)
            {
                if (PQgetisnull(result, r, c))
                    continue;
                const char* value = PQgetvalue(result, r, c);
                switch (PQftype(result, c))
                {
                case 21:
                case 23: checksum += std::atoi(value); break;
                case 700:
                case 701: checksum += static_cast<long long>(std::strtod(value, nullptr)); break;
                default:
                {
                    const int bytes = std::min(PQgetlength(result, r, c), 255);
                    std::memcpy(text[texts % 16], value, static_cast<std::size_t>(bytes));
                    text[texts % 16][bytes] = 0;
                    checksum += text[texts % 16][0];
                    ++texts;
                    break;
                }
                }
            }
        }
        PQclear(result);
    }
    return checksum;
}

} // namespace zrlbench
