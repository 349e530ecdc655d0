// Builds the configuration schema, with its template rows, in the empty database that a data-link
// file names on a database server. A database file starts from the template tarnwick.src instead.
#include "platform/db/provider.h"

#include <cstdio>
#include <string>

extern const char* const kSchemaScript;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: tarnwick-schema <data-link file>\n");
        return 2;
    }
    CDataSource source;
    HRESULT hr = source.OpenFromFileName(argv[1]);
    if (FAILED(hr))
    {
        std::fprintf(stderr, "tarnwick-schema: %s\n", source.GetErrorInfo().Text().c_str());
        return 1;
    }
    CSession session;
    hr = session.Open(source);
    if (SUCCEEDED(hr))
        hr = session.ExecuteScript(kSchemaScript);
    if (FAILED(hr))
    {
        std::fprintf(stderr, "tarnwick-schema: %s\n", session.GetErrorInfo().Text().c_str());
        return 1;
    }
    std::printf("The configuration schema was built in %s.\n", argv[1]);
    return 0;
}
