// Reading reply texts as a server does: lines, and "Name=value" lines.
#ifndef ZIB_TESTS_SUPPORT_REPLIES_H
#define ZIB_TESTS_SUPPORT_REPLIES_H

#include <string>
#include <vector>

#include "util/qdstring.h"

namespace support {

// The reply text split into lines at LF; a final lone CR (the end marker) is dropped.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            std::string last = text.substr(start);
            if (last != "\r") lines.push_back(last);
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

inline std::vector<std::string> Lines(const String& reply) {
    return Lines(std::string(reply.Data() ? reply.Data() : "", (size_t)reply.Length()));
}

// Line n (from 1) of the reply, or "" when it has fewer lines.
inline std::string Line(const String& reply, size_t n) {
    std::vector<std::string> l = Lines(reply);
    return n >= 1 && n <= l.size() ? l[n - 1] : std::string();
}

// The value of the first "name=value" line, or "" when missing.
inline std::string ValueOf(const String& reply, const std::string& name) {
    for (const auto& line : Lines(reply))
        if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    return "";
}

}  // namespace support

#endif
