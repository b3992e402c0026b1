// Byte string and string list used throughout the agent, plus a few ASCII helpers.
//
// Positions inside a String are 1-based; 0 means "not found". TStrList indexes are 0-based.
// A String is a counted buffer: it is NUL-terminated only after SetZero().
// Case handling is ASCII only; no locale is ever consulted.
#ifndef ZIB_UTIL_QDSTRING_H
#define ZIB_UTIL_QDSTRING_H

#include <cstdint>

class String {
public:
    // n > 0 makes an empty string whose capacity is fixed at exactly n bytes.
    explicit String(int n = 0);
    String(const char* s);  // NOLINT: implicit on purpose, literals are used as Strings everywhere
    String(const String& s);
    String(String&& s) noexcept;
    ~String();

    String& operator=(const String& s);
    String& operator=(String&& s) noexcept;
    String& operator=(const char* s);

    char* Data() const { return buffer; }
    int Length() const { return length; }
    int Capacity() const { return capacity; }
    // Byte at 1-based position i; the caller keeps i within 1..Length().
    char& operator[](int i) const { return buffer[i - 1]; }

    void AddChar(char c);
    void AddData(const char* p, int n = -1);
    void CopyData(const char* p, int n = -1);

    String& operator+=(const char* s);
    String& operator+=(char c);
    String& operator+=(const String& s);
    String operator+(char c) const;
    String operator+(const char* s) const;
    String operator+(const String& s) const;

    String& SetZero();
    void SetLength(int n);
    char* StrCpy(char* dst, int size) const;

    int Pos(char c) const;
    int Pos(const char* s, int n = -1) const;
    int Pos(const String& s) const;
    int Search(String pattern, int caseSensitive, int wholeWord) const;
    String Copy(int start, int count) const;
    void Delete(int start, int count);
    String GetWord(int n, char delimiter) const;
    String& Trim();
    String& RemoveRepeats(char ch);
    String ReplaceAll(const char* find, const char* replacement, int caseSensitive) const;
    String& LowerCase();

    bool operator==(const String& s) const;
    bool operator==(const char* s) const;
    bool operator!=(const String& s) const { return !(*this == s); }
    bool operator!=(const char* s) const { return !(*this == s); }

    // Resizes the buffer by the growth policy for n bytes (0 releases it).
    void prAllocMem(int n);
    // Makes room for n bytes in all without changing the content. Unlike every other
    // operation, running out of memory here is not fatal: 0 is returned and the string is
    // left as it was. 1 when the room is there.
    int TryReserve(int n);

private:
    int32_t length;
    int32_t capacity;
    char* buffer;
    int32_t fixed;
};

char UpCase(char c);
char LoCase(char c);
char* strupper(char* s);
char* strlower(char* s);
char* strupper(char* s, int n);
char* strlower(char* s, int n);
// 'text' for the shell: nothing inside is interpreted; a single quote inside becomes '\''.
String ShellQuoted(const String& text);
bool isdecimalnum(const char* s);
bool isdecimalnum(const char* s, int n);
int mempos(const char* data, int dataLen, const char* pat, int patLen);
int memposi(const char* data, int dataLen, const char* pat, int patLen);

class TStrList {
public:
    TStrList();
    ~TStrList();
    TStrList(const TStrList&) = delete;
    TStrList& operator=(const TStrList&) = delete;

    void Add(const String& s);
    String operator[](int i) const;
    int Count() const { return count; }
    void Delete(int i);
    void DeleteLast() { Delete(count - 1); }
    void Clear();
    void prAllocMem(int n);

private:
    int32_t count;
    int32_t capacity;
    int32_t* lengths;
    char** items;
};

#endif
