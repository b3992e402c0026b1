// Error texts. strerror shares one buffer between threads; strerror_r comes in a POSIX form
// (fills buf, returns int) and a GNU form (returns a text that may not be buf).
#include "util/platform.h"

#include <stdio.h>
#include <string.h>

#include "config.h"

namespace {

// The GNU form's result, or the POSIX form's status: an overload for each, so only the one
// this system declares is used.
[[maybe_unused]] const char* Chosen(int status, const char* buf) {
    return status == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* Chosen(const char* text, const char*) { return text; }

}  // namespace

char* PlatformErrorText(int err, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    char text[256];
    text[0] = '\0';
    const char* t = Chosen(strerror_r(err, text, sizeof(text)), text);
    if (!t || !*t) {
        snprintf(text, sizeof(text), "Unknown error %d", err);
        t = text;
    }
    snprintf(buf, size, "%s", t);
    return buf;
}
