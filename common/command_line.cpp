/*
 * Shared command-line helpers: a refusal printed on the standard error stream that returns status
 * 1, an exact option match, and a version line whose flush decides success.
 */
#include "common/command_line.h"

#include <cstring>

int command_line_refuse(const std::string& why, const std::string& usage)
{
    fprintf(stderr, "%s\n%s", why.c_str(), usage.c_str());
    return 1;
}

bool command_line_is_option(const char* arg, std::initializer_list<const char*> options)
{
    for (const char* o : options)
        if (std::strcmp(arg, o) == 0)
            return true;
    return false;
}

int command_line_version(FILE* out, const char* program)
{
    fprintf(out, "%s %s\n", program, LUMETOOLS_VERSION);
    // A failed flush, such as a closed or full output, becomes exit status 1.
    return fflush(out) == 0 ? 0 : 1;
}
