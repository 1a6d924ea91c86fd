// escape.h - file names and file content made safe to quote in a message.
//
// Names and lines come from files the user (or someone else) made: a NUL, a
// terminal escape sequence or a stray byte printed as it is can hide the
// message, rewrite the terminal or corrupt a log. Valid UTF-8 text stays as
// it is; control characters (C0, DEL, C1), the characters that reorder text
// (bidirectional formatting, line and paragraph separators), bytes that are
// not UTF-8 and the backslash itself are written as C escapes.
#ifndef PELMORA_TOOLS_ESCAPE_H
#define PELMORA_TOOLS_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora_tool {

inline std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    const auto cont = [&](std::size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\')
                out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        default: break;
        }
        // A UTF-8 sequence in its shortest form, not a surrogate, not C1.
        std::size_t len = 0;
        if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef)
            len = 3;
        else if (c >= 0xf0 && c <= 0xf4)
            len = 4;
        bool valid = len > 0;
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = cont(i + k);
        if (valid) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xc2 && c1 < 0xa0) || (c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) ||
                (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
                valid = false;
            // Bidirectional marks, embeddings, overrides and isolates
            // (U+061C, U+200E-F, U+202A-E, U+2066-9) and the line and
            // paragraph separators (U+2028-9) reorder or break what follows.
            const auto c2 = len == 3 ? static_cast<unsigned char>(text[i + 2]) : 0;
            if ((c == 0xd8 && c1 == 0x9c) || (c == 0xe2 && c1 == 0x80 && (c2 == 0x8e || c2 == 0x8f)) ||
                (c == 0xe2 && c1 == 0x80 && c2 >= 0xa8 && c2 <= 0xae) ||
                (c == 0xe2 && c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9))
                valid = false;
        }
        if (!valid) {
            byte(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace pelmora_tool

#endif
