// Builds the configuration schema, with its template rows, in the empty database that a data-link
// file names on a database server. A database file starts from the template tarnwick.src instead.
#include "platform/db/provider.h"

#include <cstdio>
#include <string>
#include <string_view>

extern const char* const kSchemaScript;

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-schema <data-link file>\n"
    "Builds the configuration schema, with its template rows, in the empty database that the\n"
    "data-link file names on a database server.\n"
    "Exit status: 0 built; 1 the data link or the database failed (the reason on standard error);\n"
    "2 a bad command line.\n";

} // namespace

int main(int argc, char** argv)
{
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h" || first == "-?")) {
        std::fputs(kUsage, stderr);
        return 0;
    }
    // A file name that starts with '-' is written "./-name", so a mistyped switch is never taken
    // for a file.
    if (argc != 2 || first.empty() || first.front() == '-') {
        if (argc == 2)
            std::fprintf(stderr, "tarnwick-schema: unknown argument \"%s\"\n", argv[1]);
        std::fputs(kUsage, stderr);
        return 2;
    }
    CDataSource source;
    HRESULT hr = source.OpenFromFileName(argv[1]);
    if (FAILED(hr)) {
        std::fprintf(stderr, "tarnwick-schema: %s\n", source.GetErrorInfo().Text().c_str());
        return 1;
    }
    CSession session;
    hr = session.Open(source);
    if (SUCCEEDED(hr))
        hr = session.ExecuteScript(kSchemaScript);
    if (FAILED(hr)) {
        std::fprintf(stderr, "tarnwick-schema: %s\n", session.GetErrorInfo().Text().c_str());
        return 1;
    }
    std::printf("The configuration schema was built in %s.\n", argv[1]);
    return 0;
}
