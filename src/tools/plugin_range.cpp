/*
 * Turns a threshold's text into two bounds and tests values against them. ParsePluginRange takes
 * off a leading '@', splits the rest at the first ':' and leaves each numeric bound to
 * ParsePluginNumber; RangeAlerts then works from the finished struct alone. A parse that fails
 * leaves the caller's range untouched.
 */
#include "tools/plugin_range.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int ParsePluginNumber(const char* text, int n, double& out) {
    // At most 64 characters, so that the copy below has room for its terminator.
    if (!text || n <= 0 || n > 64) return 0;
    int i = 0;
    if (text[i] == '+' || text[i] == '-') i++;
    int digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++, digits++;
    if (i < n && text[i] == '.') {
        i++;
        while (i < n && text[i] >= '0' && text[i] <= '9') i++, digits++;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while ".", "+" and
    // "1e3" do not.
    if (digits == 0 || i != n) return 0;
    // strtod needs a terminated copy; the grammar above keeps it to plain decimals.
    char copy[65];
    std::memcpy(copy, text, (size_t)n);
    copy[n] = '\0';
    errno = 0;
    double v = std::strtod(copy, nullptr);
    if (errno == ERANGE) return 0;
    out = v;
    return 1;
}

int ParsePluginRange(const char* text, TPluginRange& range, String& error) {
    TPluginRange r;
    r.given = 1;
    if (!text) text = "";
    const char* p = text;
    if (*p == '@') {
        r.inside = 1;
        p++;
    }
    const char* colon = std::strchr(p, ':');
    int ok = 1;
    if (!colon) {
        // A bare end: the start is 0.
        ok = ParsePluginNumber(p, (int)std::strlen(p), r.end);
    } else {
        int startLen = (int)(colon - p);
        if (startLen == 1 && p[0] == '~') r.noStart = 1;
        else if (startLen > 0) ok = ParsePluginNumber(p, startLen, r.start);
        const char* e = colon + 1;
        if (*e == '\0') r.noEnd = 1;
        else if (ok) ok = ParsePluginNumber(e, (int)std::strlen(e), r.end);
    }
    if (!ok) {
        error = String("invalid range '") + text + "'";
        return 0;
    }
    // A bare "-5" is refused here: its start stays 0, above its end.
    if (!r.noStart && !r.noEnd && r.start > r.end) {
        error = String("range '") + text + "' starts above its end";
        return 0;
    }
    range = r;
    return 1;
}

int RangeAlerts(const TPluginRange& range, double value) {
    if (!range.given) return 0;
    // Both ends belong to the range: 10:20 alerts at 9 but not at 10 or 20.
    int within = (range.noStart || value >= range.start) && (range.noEnd || value <= range.end);
    return range.inside ? within : !within;
}
