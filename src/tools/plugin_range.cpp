#include "tools/plugin_range.h"

#include <cerrno>
#include <cstdio>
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

namespace {

// A number of a range, '%' after it counted in percents; a plain 0 is one in any unit.
int RangeNumber(const char* p, int n, double& out, int& percents, int& plain) {
    if (n > 1 && p[n - 1] == '%') {
        percents++;
        n--;
        return ParsePluginNumber(p, n, out);
    }
    int ok = ParsePluginNumber(p, n, out);
    if (ok && out != 0) plain++;
    return ok;
}

}  // namespace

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
    int percents = 0, plain = 0;
    if (!colon) {
        // A bare end: the start is 0.
        ok = RangeNumber(p, (int)std::strlen(p), r.end, percents, plain);
        r.bare = 1;
    } else {
        int startLen = (int)(colon - p);
        if (startLen == 1 && p[0] == '~') r.noStart = 1;
        else if (startLen > 0) ok = RangeNumber(p, startLen, r.start, percents, plain);
        const char* e = colon + 1;
        if (*e == '\0') r.noEnd = 1;
        else if (ok) ok = RangeNumber(e, (int)std::strlen(e), r.end, percents, plain);
    }
    // "10%:20" would mix two units.
    if (percents > 0 && plain > 0) ok = 0;
    r.percent = percents > 0;
    if (!ok) {
        error = String("invalid range '") + text + "'";
        return 0;
    }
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

TPluginRange PluginRangeOfWhole(const TPluginRange& range, double whole, int freeSpace) {
    TPluginRange r = range;
    if (!r.given || !r.percent) return r;
    r.percent = 0;
    if (freeSpace && r.bare && !r.inside) {
        r.start = r.end;
        r.noEnd = 1;
        r.bare = 0;
    }
    r.start = r.start * whole / 100;
    r.end = r.end * whole / 100;
    return r;
}

String PluginRangeText(const TPluginRange& range) {
    auto number = [](double v) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.6f", v);
        String t(buf);
        int n = t.Length();
        while (n > 1 && t[n] == '0') n--;
        if (t[n] == '.') n--;
        t.SetLength(n);
        return t;
    };
    String text = range.inside ? "@" : "";
    const char* unit = range.percent ? "%" : "";
    if (range.noStart) text += "~:";
    else if (range.start != 0 || range.noEnd) text += number(range.start) + unit + ":";
    if (!range.noEnd) text += number(range.end) + unit;
    return text;
}
