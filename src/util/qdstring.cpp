/*
 * Keeps byte strings with an explicit length, and a list that owns copies of such strings. Text
 * reaches a String through CopyData (replace) or AddData and AddChar (append), and these resize
 * the buffer through String::prAllocMem, which ends the process when memory runs out; TryReserve
 * is the way to ask for room and be told of failure instead. The fixed flag decides whether a full
 * string grows or cuts what it is given. Bytes past the length are not part of the text, so
 * SetZero must run before the buffer is read as a C string. Searches count positions from 1 and
 * return 0 for no match, whereas the list counts its items from 0.
 */
#include "util/qdstring.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Largest byte count a String accepts; keeps the 128-byte rounding and the
// terminator of SetZero() clear of signed overflow.
const int kMaxBytes = INT_MAX - 512;

// The result is strictly above n, even for a multiple of 128: 100 gives 128, and 128 gives 256. A
// string sized this way has at least one spare byte.
int roundUp128(int n) { return (n / 128) * 128 + 128; }

// Room for at least need bytes when a string grows by appending: half as much again as it
// has, so appending byte by byte or chunk by chunk costs linear time in all.
int GrownCapacity(int capacity, int need) {
    // The limit is tested before the sum, so capacity + capacity / 2 cannot overflow. With
    // capacity 128 and need 129 this yields 192, which String::prAllocMem rounds up to 256.
    int grown = capacity < kMaxBytes / 3 * 2 ? capacity + capacity / 2 : kMaxBytes;
    return grown > need ? grown : need;
}

// The cast matters: a byte above 127 may be a negative char, and isalnum is undefined for negative
// values other than EOF.
bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Only reports; the caller goes on and must still return something sensible.
void failedCheck(const char* function) {
    std::fprintf(stderr, "qdstring: %s: check failed: 0\n", function);
}

}  // namespace

// ---- String: memory ------------------------------------------------------------------------

String::String(int n) : length(0), capacity(0), buffer(nullptr), fixed(0) {
    if (n > 0) {
        // Has to be set before the allocation, which then takes exactly n bytes instead of
        // rounding up.
        fixed = 1;
        prAllocMem(n);
    }
}

String::String(const char* s) : length(0), capacity(0), buffer(nullptr), fixed(0) { CopyData(s); }

// The copy is an ordinary growing string even when the source is fixed.
String::String(const String& s) : length(0), capacity(0), buffer(nullptr), fixed(0) {
    if (s.length > 0) {
        prAllocMem(s.length);
        std::memcpy(buffer, s.buffer, static_cast<size_t>(s.length));
        length = s.length;
    }
}

String::String(String&& s) noexcept
    : length(s.length), capacity(s.capacity), buffer(s.buffer), fixed(s.fixed) {
    // The source gives up its buffer, so its destructor frees a null pointer and the block keeps
    // one owner.
    s.length = 0;
    s.capacity = 0;
    s.buffer = nullptr;
    s.fixed = 0;
}

String::~String() { std::free(buffer); }

String& String::operator=(const String& s) {
    // A fixed target keeps its capacity and cuts longer text. An empty source releases the
    // target's buffer and also ends its fixed state.
    if (this != &s) CopyData(s.buffer, s.length > 0 ? s.length : 0);
    return *this;
}

String& String::operator=(String&& s) noexcept {
    if (this != &s) {
        std::free(buffer);
        length = s.length;
        capacity = s.capacity;
        buffer = s.buffer;
        // Unlike copying, moving hands over the fixed flag along with the buffer.
        fixed = s.fixed;
        s.length = 0;
        s.capacity = 0;
        s.buffer = nullptr;
        s.fixed = 0;
    }
    return *this;
}

String& String::operator=(const char* s) {
    CopyData(s);
    return *this;
}

// Sets the capacity for n bytes, up or down; the length is cut when it no longer fits, but never
// raised. Zero or less frees everything and makes the string an ordinary growing one again.
void String::prAllocMem(int n) {
    if (n <= 0) {
        std::free(buffer);
        buffer = nullptr;
        length = 0;
        capacity = 0;
        fixed = 0;
        return;
    }
    if (n > kMaxBytes) n = kMaxBytes;
    int newCap = fixed ? n : roundUp128(n);
    if (newCap == capacity && buffer != nullptr) {
        // Room made beforehand (TryReserve) is taken as it is: nothing to allocate, nothing
        // that can fail.
        if (length > capacity) length = capacity;
        return;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block valid
    // and still owned by buffer.
    char* p = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(newCap)));
    if (p == nullptr && newCap < capacity) {
        // A smaller block could not be had: the larger one serves as well.
        if (length > newCap) length = newCap;
        return;
    }
    if (p == nullptr) {
        // Out of memory: nothing sensible can go on without the buffer.
        std::fprintf(stderr, "qdstring: out of memory (%d bytes)\n", newCap);
        std::abort();
    }
    // Only the newly gained bytes are zeroed; those below the old capacity keep their contents.
    if (newCap > capacity) std::memset(p + capacity, 0, static_cast<size_t>(newCap - capacity));
    buffer = p;
    capacity = newCap;
    if (length > capacity) length = capacity;
}

// Returns 0 where String::prAllocMem would abort, and leaves the string untouched then. Both round
// alike, so TryReserve(200) gives 256 bytes and a later SetLength(200) on that string finds its
// capacity already right.
int String::TryReserve(int n) {
    if (n <= capacity) return 1;
    if (fixed || n > kMaxBytes) return 0;
    const int newCap = roundUp128(n);
    char* p = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(newCap)));
    if (p == nullptr) return 0;
    std::memset(p + capacity, 0, static_cast<size_t>(newCap - capacity));
    buffer = p;
    capacity = newCap;
    return 1;
}

// ---- String: building ----------------------------------------------------------------------

void String::AddChar(char c) {
    if (length >= capacity) {
        // A full fixed string drops the character without a report.
        if (fixed) return;
        if (length >= kMaxBytes) return;
        prAllocMem(GrownCapacity(capacity, length + 1));
    }
    buffer[length++] = c;
}

// A negative n means that p is zero-terminated and gets measured. A null p adds nothing, which
// lets callers pass the buffer of an empty string.
void String::AddData(const char* p, int n) {
    if (p == nullptr) return;
    if (n < 0) {
        size_t l = std::strlen(p);
        n = l > static_cast<size_t>(kMaxBytes) ? kMaxBytes : static_cast<int>(l);
    }
    if (n == 0) return;
    // Written as a subtraction so that length + n below cannot overflow.
    if (n > kMaxBytes - length) n = kMaxBytes - length;
    if (length + n > capacity) {
        if (fixed) {
            // A fixed string takes as much as still fits: with capacity 10 and length 8, five
            // bytes become two.
            n = capacity - length;
            if (n <= 0) return;
        } else {
            // p may point into our own buffer, which the reallocation would move.
            if (p >= buffer && buffer != nullptr && p < buffer + capacity) {
                // The offset is taken while the old buffer is still valid, and p is rebuilt from
                // it afterwards. This is what makes appending a string to itself work.
                std::ptrdiff_t off = p - buffer;
                prAllocMem(GrownCapacity(capacity, length + n));
                p = buffer + off;
            } else {
                prAllocMem(GrownCapacity(capacity, length + n));
            }
        }
    }
    std::memmove(buffer + length, p, static_cast<size_t>(n));
    length += n;
}

void String::CopyData(const char* p, int n) {
    if (p == nullptr || n == 0) {
        prAllocMem(0);
        return;
    }
    if (buffer != nullptr && p == buffer) return;
    if (n < 0) {
        size_t l = std::strlen(p);
        n = l > static_cast<size_t>(kMaxBytes) ? kMaxBytes : static_cast<int>(l);
        // An empty C text keeps the buffer for reuse, whereas a null pointer or an explicit n of 0
        // gives it back.
        if (n == 0) {
            length = 0;
            return;
        }
    }
    if (n > capacity) {
        if (fixed) {
            n = capacity;
        } else if (buffer != nullptr && p > buffer && p < buffer + capacity) {
            std::ptrdiff_t off = p - buffer;
            prAllocMem(n);
            p = buffer + off;
        } else {
            prAllocMem(n);
        }
    }
    // The source may be a later part of this same buffer, so the ranges can overlap and memcpy
    // would not do.
    std::memmove(buffer, p, static_cast<size_t>(n));
    length = n;
}

String& String::operator+=(const char* s) {
    AddData(s);
    return *this;
}

String& String::operator+=(char c) {
    AddChar(c);
    return *this;
}

String& String::operator+=(const String& s) {
    if (s.length > 0) AddData(s.buffer, s.length);
    return *this;
}

String String::operator+(char c) const {
    String r(length + 1);
    r.AddData(buffer, length);
    r.AddChar(c);
    // The exact size was wanted for this one allocation only; with the flag left on, the caller's
    // result could not grow.
    r.fixed = 0;
    return r;
}

String String::operator+(const char* s) const {
    if (s == nullptr) return *this;
    size_t l = std::strlen(s);
    int n = l > static_cast<size_t>(kMaxBytes) ? kMaxBytes : static_cast<int>(l);
    if (length + n == 0) return String();
    String r(length + n);
    r.AddData(buffer, length);
    r.AddData(s, n);
    r.fixed = 0;
    return r;
}

String String::operator+(const String& s) const {
    if (length + s.length == 0) return String();
    String r(length + s.length);
    r.AddData(buffer, length);
    r.AddData(s.buffer, s.length);
    r.fixed = 0;
    return r;
}

String& String::SetZero() {
    // A full buffer has no room for the terminator: grow (a fixed string by exactly 128).
    if (length == capacity) prAllocMem(capacity + 128);
    // The zeros are not counted in the length, and the next append overwrites them, so the call
    // has to be repeated after a change.
    std::memset(buffer + length, 0, static_cast<size_t>(capacity - length));
    return *this;
}

void String::SetLength(int n) {
    if (n < 0) n = 0;
    if (n > kMaxBytes) n = kMaxBytes;
    int old = length;
    prAllocMem(n);
    // Bytes past the old length may be left over from longer text. After Delete shortens a string
    // from 5 to 3, SetLength(5) must show two zeros, not the old bytes.
    if (n > old) std::memset(buffer + old, 0, static_cast<size_t>(n - old));
    length = n;
}

// A negative size means no limit, and 0 writes nothing at all. Otherwise the terminator is
// counted: size 4 turns "hello" into "hel".
char* String::StrCpy(char* dst, int size) const {
    if (dst == nullptr || size == 0) return dst;
    int n = length;
    if (size > 0 && n > size - 1) n = size - 1;
    if (n > 0) std::memcpy(dst, buffer, static_cast<size_t>(n));
    dst[n] = '\0';
    return dst;
}

// ---- String: searching and cutting ---------------------------------------------------------

int String::Pos(char c) const {
    for (int i = 0; i < length; i++)
        if (buffer[i] == c) return i + 1;
    return 0;
}

int String::Pos(const char* s, int n) const {
    if (s == nullptr) return 0;
    if (n < 0) {
        size_t l = std::strlen(s);
        n = l > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(l);
    }
    return mempos(buffer, length, s, n);
}

int String::Pos(const String& s) const { return mempos(buffer, length, s.buffer, s.length); }

int String::Search(String pattern, int caseSensitive, int wholeWord) const {
    if (pattern.length == 0 || length == 0) return 0;
    // Lower-casing works in place, so it is done on a copy; the pattern is passed by value for the
    // same reason.
    String text(*this);
    if (!caseSensitive) {
        text.LowerCase();
        pattern.LowerCase();
    }
    int p = 1;
    while (p <= text.length) {
        int rel = mempos(text.buffer + p - 1, text.length - p + 1, pattern.buffer, pattern.length);
        if (rel == 0) return 0;
        int m = p + rel - 1;
        if (!wholeWord) return m;
        bool rejected = false;
        // m counts from 1, so index m - 2 is the byte before the match and m + pattern.length - 1
        // the one after it. For "cat" in "concat cat" the match at 4 follows an 'n' and is
        // rejected; the search resumes at 5 and returns 8.
        if (m > 1 && isWordByte(text.buffer[m - 2])) rejected = true;
        else if (m + pattern.length <= text.length &&
                 isWordByte(text.buffer[m + pattern.length - 1]))
            rejected = true;
        if (!rejected) return m;
        p = m + 1;
    }
    return 0;
}

String String::Copy(int start, int count) const {
    String r;
    if (start < 1 || start > length) return r;
    // An oversized count means the rest of the string.
    if (count > length - start + 1) count = length - start + 1;
    if (count <= 0) return r;
    r.CopyData(buffer + start - 1, count);
    return r;
}

void String::Delete(int start, int count) {
    if (count < 1 || start < 1 || start > length) return;
    if (count > length - start + 1) count = length - start + 1;
    // Closes the gap with the tail: Delete(2, 3) on "abcdef" moves two bytes to index 1 and leaves
    // "aef". The capacity stays as it was.
    std::memmove(buffer + start - 1, buffer + start - 1 + count,
                 static_cast<size_t>(length - (start - 1) - count));
    length -= count;
}

// Adjacent delimiters enclose an empty field: in "a,,b" field 2 is empty and field 3 is "b". A
// field that does not exist also comes back empty, so the two look the same.
String String::GetWord(int n, char delimiter) const {
    String r;
    if (n < 1) n = 1;  // n <= 1 takes the first field
    int i = 0;
    for (int passed = 0; passed < n - 1; passed++) {
        while (i < length && buffer[i] != delimiter) i++;
        if (i >= length) return r;  // fewer delimiters than asked for
        i++;                        // step over the delimiter
    }
    if (i >= length) return r;
    int j = i;
    while (j < length && buffer[j] != delimiter) j++;
    if (j > i) r.CopyData(buffer + i, j - i);
    return r;
}

String& String::Trim() {
    int b = 0;
    int e = length;
    // Bytes at or below 32 as signed chars: controls, space and everything 128-255.
    while (b < e && static_cast<signed char>(buffer[b]) <= 32) b++;
    while (e > b && static_cast<signed char>(buffer[e - 1]) <= 32) e--;
    if (b > 0 && e > b) std::memmove(buffer, buffer + b, static_cast<size_t>(e - b));
    length = e - b;
    return *this;
}

String& String::RemoveRepeats(char ch) {
    int w = 0;
    for (int r = 0; r < length; r++) {
        // Skips each byte whose successor repeats it, so the last of a run is kept. The write
        // index never passes the read index, which allows working in place.
        if (buffer[r] == ch && r + 1 < length && buffer[r + 1] == ch) continue;
        buffer[w++] = buffer[r];
    }
    length = w;
    return *this;
}

String String::ReplaceAll(const char* find, const char* replacement, int caseSensitive) const {
    String r;
    // A null or empty search text gives 0, which skips the loop and returns a plain copy.
    int f = find ? static_cast<int>(std::strlen(find)) : 0;
    int start = 0;
    while (f > 0 && length - start >= f) {
        int rel = caseSensitive ? mempos(buffer + start, length - start, find, f)
                                : memposi(buffer + start, length - start, find, f);
        if (rel == 0) break;
        r.AddData(buffer + start, rel - 1);
        r.AddData(replacement);
        // Continues after the match in the source, so inserted text is never searched again. In
        // "a-b" the dash gives rel 2: one byte is copied and start moves on by two.
        start += rel - 1 + f;
    }
    if (length - start > 0) r.AddData(buffer + start, length - start);
    return r;
}

String& String::LowerCase() {
    if (length > 0) strlower(buffer, length);
    return *this;
}

bool String::operator==(const String& s) const {
    if (length != s.length) return false;
    return length == 0 || std::memcmp(buffer, s.buffer, static_cast<size_t>(length)) == 0;
}

bool String::operator==(const char* s) const {
    if (s == nullptr) return length == 0;
    size_t l = std::strlen(s);
    // A string with a zero byte inside never equals a C text, since strlen stops at the first
    // zero.
    if (l != static_cast<size_t>(length)) return false;
    return length == 0 || std::memcmp(buffer, s, l) == 0;
}

// ---- free helpers --------------------------------------------------------------------------

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters stay
// intact.
char LoCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char* strupper(char* s) {
    if (s == nullptr) return s;
    for (char* p = s; *p; p++) *p = UpCase(*p);
    return s;
}

char* strlower(char* s) {
    if (s == nullptr) return s;
    for (char* p = s; *p; p++) *p = LoCase(*p);
    return s;
}

char* strupper(char* s, int n) {
    if (s == nullptr) return s;
    for (int i = 0; i < n; i++) s[i] = UpCase(s[i]);
    return s;
}

char* strlower(char* s, int n) {
    if (s == nullptr) return s;
    for (int i = 0; i < n; i++) s[i] = LoCase(s[i]);
    return s;
}

// Nothing can be escaped within single quotes in a shell, so each quote closes the text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
String ShellQuoted(const String& text) {
    String q("'");
    for (int i = 1; i <= text.Length(); i++) {
        if (text[i] == '\'') q += "'\\''";
        else q += text[i];
    }
    q += '\'';
    return q;
}

// Accepts '-' at any position, and null or empty text too; the overload with a length takes digits
// only.
bool isdecimalnum(const char* s) {
    if (s == nullptr) return true;
    for (; *s; s++)
        if (!((*s >= '0' && *s <= '9') || *s == '-')) return false;
    return true;
}

bool isdecimalnum(const char* s, int n) {
    for (int i = 0; i < n; i++)
        if (!(s[i] >= '0' && s[i] <= '9')) return false;
    return true;
}

int mempos(const char* data, int dataLen, const char* pat, int patLen) {
    if (data == nullptr || pat == nullptr || dataLen <= 0 || patLen <= 0 || patLen > dataLen)
        return 0;
    const char first = pat[0];
    // One past the last possible start: 10 bytes of data and a pattern of 3 allow starts 0 to 7.
    // Limiting memchr to these keeps memcmp from reading beyond the data.
    const char* end = data + (dataLen - patLen) + 1;
    const char* p = data;
    while (p < end) {
        const void* hit = std::memchr(p, first, static_cast<size_t>(end - p));
        if (hit == nullptr) return 0;
        p = static_cast<const char*>(hit);
        if (std::memcmp(p, pat, static_cast<size_t>(patLen)) == 0)
            return static_cast<int>(p - data) + 1;
        p++;
    }
    return 0;
}

int memposi(const char* data, int dataLen, const char* pat, int patLen) {
    if (data == nullptr || pat == nullptr || dataLen <= 0 || patLen <= 0 || patLen > dataLen)
        return 0;
    for (int i = 0; i + patLen <= dataLen; i++) {
        int k = 0;
        while (k < patLen && LoCase(data[i + k]) == LoCase(pat[k])) k++;
        if (k == patLen) return i + 1;
    }
    return 0;
}

// ---- TStrList ------------------------------------------------------------------------------

TStrList::TStrList() : count(0), capacity(0), lengths(nullptr), items(nullptr) {}

TStrList::~TStrList() { Clear(); }

// Only ever grows, except that zero or less clears the list. Both arrays get the same number of
// slots, and capacity is raised only once both have them.
void TStrList::prAllocMem(int n) {
    if (n <= 0) {
        Clear();
        return;
    }
    if (n <= capacity) return;
    if (n > INT_MAX / 2 - 128) n = INT_MAX / 2 - 128;
    int newCap = roundUp128(n);
    int32_t* nl =
        static_cast<int32_t*>(std::realloc(lengths, sizeof(int32_t) * static_cast<size_t>(newCap)));
    if (nl == nullptr) {
        std::fprintf(stderr, "qdstring: out of memory (%d list slots)\n", newCap);
        std::abort();
    }
    lengths = nl;
    char** ni =
        static_cast<char**>(std::realloc(items, sizeof(char*) * static_cast<size_t>(newCap)));
    if (ni == nullptr) {
        std::fprintf(stderr, "qdstring: out of memory (%d list slots)\n", newCap);
        std::abort();
    }
    items = ni;
    for (int i = capacity; i < newCap; i++) {
        lengths[i] = 0;
        items[i] = nullptr;
    }
    capacity = newCap;
}

void TStrList::Add(const String& s) {
    if (count >= capacity) prAllocMem(count + 1);
    // An empty string takes no block: its slot holds null and length 0. Other items are stored
    // without a terminator, so they are readable only together with their length.
    char* copy = nullptr;
    if (s.Length() > 0) {
        copy = static_cast<char*>(std::malloc(static_cast<size_t>(s.Length())));
        if (copy == nullptr) {
            std::fprintf(stderr, "qdstring: out of memory (list item)\n");
            std::abort();
        }
        std::memcpy(copy, s.Data(), static_cast<size_t>(s.Length()));
    }
    items[count] = copy;
    lengths[count] = s.Length();
    count++;
}

// Returns a copy, so changing the result does not change the list. A bad index is reported on
// stderr and gives an empty string.
String TStrList::operator[](int i) const {
    String r;
    if (i < 0 || i >= count) {
        failedCheck("String TStrList::operator[](int)");
        return r;
    }
    if (lengths[i] > 0) r.CopyData(items[i], lengths[i]);
    return r;
}

void TStrList::Delete(int i) {
    if (i < 0 || i >= count) {
        failedCheck("void TStrList::Delete(int)");
        return;
    }
    std::free(items[i]);
    for (int k = i; k + 1 < count; k++) {
        items[k] = items[k + 1];
        lengths[k] = lengths[k + 1];
    }
    count--;
    // The shift leaves the last pointer in two slots; wiping the spare one keeps a single owner
    // for each block.
    items[count] = nullptr;
    lengths[count] = 0;
}

void TStrList::Clear() {
    for (int i = 0; i < count; i++) std::free(items[i]);
    std::free(items);
    std::free(lengths);
    // The reset leaves a valid empty list, which can be filled again or destroyed without freeing
    // anything twice.
    items = nullptr;
    lengths = nullptr;
    count = 0;
    capacity = 0;
}
