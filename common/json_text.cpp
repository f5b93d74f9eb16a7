#include "common/json_text.h"

#include <charconv>
#include <cstdio>

#include "common/utf8.h"

std::string json_escape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t n = utf8_decode(text, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string json_number(double v)
{
    char buf[32];
    // The shortest form that round-trips; never longer than 24 characters.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
