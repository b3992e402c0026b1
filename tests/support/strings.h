// String conversions for tests, and a printer so that failed expectations show String values.
#ifndef ZIB_TESTS_SUPPORT_STRINGS_H
#define ZIB_TESTS_SUPPORT_STRINGS_H

#include <ostream>
#include <string>

#include "util/qdstring.h"

// Every byte of s, embedded NULs included.
inline String S(const std::string& s) {
    String r;
    r.CopyData(s.data(), static_cast<int>(s.size()));
    return r;
}

inline std::string Str(const String& s) {
    return s.Length() ? std::string(s.Data(), static_cast<size_t>(s.Length())) : std::string();
}

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const String& s, std::ostream* os) {
    *os << '"';
    for (char c : Str(s)) {
        if (c == '\n') *os << "\\n";
        else if (c == '\r') *os << "\\r";
        else if (static_cast<unsigned char>(c) < 32)
            *os << "\\x" << std::hex << (int)(unsigned char)c << std::dec;
        else *os << c;
    }
    *os << '"';
}

#endif
