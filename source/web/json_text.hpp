#pragma once

#include <cstdio>
#include <string>

// A JSON string of `text`, for the page's script to parse: quotes, backslashes and control
// characters escaped.
inline void append_json_string(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        else {
            out += c;
        }
    }
    out += '"';
}
