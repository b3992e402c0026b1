// Feeds arbitrary strings and buffers to the content search and checks that it reports
// exactly the occurrences a plain position-by-position scan finds, in order, with and
// without ASCII case folding. The first byte picks folding (low bit) and the string's length
// (the rest, at least 1); the string follows, then the buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "handlers/file_compare_ops.h"

namespace {

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int fold = data[0] & 1;
    size_t m = (size_t)(data[0] >> 1) + 1;
    if (m > size - 1) m = size - 1;
    std::vector<unsigned char> needle(data + 1, data + 1 + m);
    if (fold)
        for (unsigned char& c : needle) c = Fold(c);
    const unsigned char* hay = data + 1 + m;
    const size_t n = size - 1 - m;

    TByteSearch search(needle.data(), m, fold);
    TByteSearch::Cursor cur;
    size_t expected = 0;  // next position the plain scan tries
    for (;;) {
        ptrdiff_t got = search.Next(hay, n, cur);
        // The plain scan's next occurrence.
        ptrdiff_t want = -1;
        for (; expected + m <= n; expected++) {
            size_t k = 0;
            while (k < m && (fold ? Fold(hay[expected + k]) : hay[expected + k]) == needle[k]) k++;
            if (k == m) {
                want = (ptrdiff_t)expected++;
                break;
            }
        }
        if (got != want) abort();
        if (got < 0) break;
    }
    return 0;
}
