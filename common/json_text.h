// JSON text both programs write: strings that are UTF-8 whatever bytes they
// were given, numbers that read back as the very double they were, and
// documents built as values and written compact or indented.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text as the contents of a JSON string: quotes, backslashes and control
// characters escaped, and each byte that does not belong to well-formed UTF-8
// as U+FFFD, so that the document is UTF-8, as JSON must be, for any name.
std::string json_escape(std::string_view text);

// The shortest decimal form of v that reads back as v (-23, 0.46005049374,
// 1e-300). v must be finite: JSON has no infinities and no NaN.
std::string json_number(double v);

// One JSON value. Objects keep their members in the order they were added.
struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<json_value> items;  // an array's, or an object's members' values
    std::vector<std::string> keys;  // an object's members' names, beside their values
};

json_value json_bool(bool b);
// A number; null for an infinity or NaN (see json_add_figure).
json_value json_num(double v);
json_value json_str(std::string_view s);
json_value json_array();
json_value json_object();

// Adds a member to an object, or an item to an array; returns the value added.
json_value& json_add(json_value* object, std::string_view key, json_value v);
json_value& json_push(json_value* array, json_value v);

// Adds a figure: its number, or where it is not finite null and beside it
// "<key>_null", the value as printf prints it and why ("-inf: silence").
void json_add_figure(json_value* object, std::string_view key, double v, std::string_view why);

// The document's text: on one line, or indented by four blanks a level (for a
// person at a terminal). No newline at the end.
std::string json_write(const json_value& v, bool indented);
