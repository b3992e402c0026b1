// Helpers shared by the protocol tests.
#ifndef ZIB_TESTS_PROTO_TEST_UTIL_H
#define ZIB_TESTS_PROTO_TEST_UTIL_H

#include <string>

#include "support/strings.h"
#include "util/qdstring.h"

// Turns bytes into lower-case hex digits and back, so binary values can be written as readable
// text; Unhex(Hex(s)) gives s again, and Unhex drops an odd last digit.
inline std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    // As unsigned char, a byte above 127 still gives an index of 0 to 15.
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

inline std::string Unhex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

#endif
