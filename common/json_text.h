// JSON text both programs write: strings that are UTF-8 whatever bytes they
// were given, and numbers that read back as the very double they were.
#pragma once

#include <string>
#include <string_view>

// The text as the contents of a JSON string: quotes, backslashes and control
// characters escaped, and each byte that does not belong to well-formed UTF-8
// as U+FFFD, so that the document is UTF-8, as JSON must be, for any name.
std::string json_escape(std::string_view text);

// The shortest decimal form of v that reads back as v (-23, 0.46005049374,
// 1e-300). v must be finite: JSON has no infinities and no NaN.
std::string json_number(double v);
