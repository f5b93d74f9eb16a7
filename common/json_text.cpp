/*
 * Turns json_value trees into JSON text. The builders set the kind and payload of a fresh value,
 * and json_add keeps keys and items at equal indices, which the writer relies on when it pairs
 * them. Writing recurses through arrays and objects, escaping every string and key with
 * json_escape and printing numbers in json_number's shortest round-trip form.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

std::string json_escape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t n = utf8_decode(text, i, &cp);
        // Each byte that utf8_decode rejects becomes one U+FFFD, and decoding resumes one byte
        // further on.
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
            // Any other character, multibyte ones included, is copied as its original n bytes.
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
    // r.ptr marks the end of what to_chars wrote; no terminator is added, so the string is built
    // from that range.
    return std::string(buf, r.ptr);
}

json_value json_bool(bool b)
{
    json_value v;
    v.type = json_value::kind::boolean;
    v.flag = b;
    return v;
}

json_value json_num(double d)
{
    json_value v;
    // A non-finite value leaves the kind at null, so the writer prints null.
    if (std::isfinite(d)) {
        v.type = json_value::kind::number;
        v.number = d;
    }
    return v;
}

json_value json_str(std::string_view s)
{
    json_value v;
    v.type = json_value::kind::string;
    v.text = s;
    return v;
}

json_value json_array()
{
    json_value v;
    v.type = json_value::kind::array;
    return v;
}

json_value json_object()
{
    json_value v;
    v.type = json_value::kind::object;
    return v;
}

json_value& json_add(json_value* object, std::string_view key, json_value v)
{
    // Keys and items grow together, keeping keys[i] the name of items[i]; a repeated key is added
    // again, not merged. The returned reference lasts only until the next add, since push_back may
    // reallocate.
    object->keys.emplace_back(key);
    object->items.push_back(std::move(v));
    return object->items.back();
}

json_value& json_push(json_value* array, json_value v)
{
    array->items.push_back(std::move(v));
    return array->items.back();
}

void json_add_figure(json_value* object, std::string_view key, double v, std::string_view why)
{
    json_add(object, key, json_num(v));
    if (std::isfinite(v))
        return;
    char printed[16];
    // %f prints inf, -inf or nan, which fit easily in 16 bytes.
    snprintf(printed, sizeof printed, "%f", v);
    json_add(object, std::string(key) + "_null", json_str(std::string(printed) + ": " + std::string(why)));
}

namespace {

void json_write_to(std::string* out, const json_value& v, bool indented, int depth)
{
    const auto newline = [&](int level) {
        if (indented)
            out->append("\n").append(static_cast<size_t>(4 * level), ' ');
    };
    switch (v.type) {
    case json_value::kind::null: *out += "null"; return;
    case json_value::kind::boolean: *out += v.flag ? "true" : "false"; return;
    case json_value::kind::number: *out += json_number(v.number); return;
    case json_value::kind::string: *out += '"' + json_escape(v.text) + '"'; return;
    case json_value::kind::array:
    case json_value::kind::object: {
        // An object's members are an array's items with their names.
        const bool object = v.type == json_value::kind::object;
        *out += object ? '{' : '[';
        for (size_t i = 0; i < v.items.size(); ++i) {
            *out += i ? "," : "";
            newline(depth + 1);
            if (object)
                *out += '"' + json_escape(v.keys[i]) + (indented ? "\": " : "\":");
            json_write_to(out, v.items[i], indented, depth + 1);
        }
        // An empty array or object stays [] or {}; otherwise the closing bracket goes on its own
        // line at the parent's depth.
        if (!v.items.empty())
            newline(depth);
        *out += object ? '}' : ']';
        return;
    }
    }
}

}  // namespace

std::string json_write(const json_value& v, bool indented)
{
    std::string out;
    json_write_to(&out, v, indented, 0);
    return out;
}
