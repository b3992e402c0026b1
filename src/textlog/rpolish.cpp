// Tokenising, conversion to Polish order and the truth-value stack of the log expression
// language.
#include "textlog/rpolish.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Expr2Polish moves a waiting operator out when its second number is at least the first number of
// the one arriving. "(" and "not" arrive at 65535 and so move nothing, and they wait at 0, below
// the 1 at which "and", "or" and ")" arrive. A ")" is not put on the stack itself, so its 65520 is
// not compared there.
const TPriorityItem PriorityTable1[5] = {
    {"(", 65535, 0}, {"not", 65535, 0}, {")", 1, 65520}, {"and", 1, 1}, {"or", 1, 1},
};

// Table order matters: "<>" and "<=" must be tried before "<".
const TPriorityItem PriorityTable2[13] = {
    {"(", 65535, 0}, {"not", 65535, 0}, {")", 1, 65520}, {"and", 1, 1}, {"or", 1, 1},
    {"<>", 2, 2},    {"<=", 2, 2},      {">=", 2, 2},    {"==", 2, 2},  {">", 2, 2},
    {"<", 2, 2},     {"div", 4, 4},     {"mod", 4, 4},
};

namespace {

// The bytes String::Trim removes: controls, space and everything from 128 up.
bool IsTrimByte(char c) { return static_cast<signed char>(c) <= 32; }

}  // namespace

TExprParser::TExprParser(const TPriorityItem* table, int tableBytes)
    : Table(table),
      TableCount(table && tableBytes > 0 ? tableBytes / static_cast<int>(sizeof(TPriorityItem))
                                         : 0) {}

int TExprParser::InPosAt(const char* s, int n, int at) const {
    for (int i = 0; i < TableCount; i++) {
        int len = Table[i].TokenLength;
        // The length test comes first so that memcmp does not read beyond n. Bytes are compared as
        // they are, so AND in capitals is not found here but later, by RowOf.
        if (len > 0 && at + len <= n &&
            std::memcmp(s + at, Table[i].Token, static_cast<size_t>(len)) == 0)
            return i;
    }
    return -1;
}

int TExprParser::TokenInPos(const String& s, int pos) const {
    if (pos < 1 || pos > s.Length()) return -1;
    return InPosAt(s.Data(), s.Length(), pos - 1);
}

int TExprParser::RowOf(const String& token) const {
    int n = token.Length();
    for (int i = 0; i < TableCount; i++) {
        // Equal lengths are required first, so the loop below stays inside both texts and "an"
        // does not match "and".
        if (n != Table[i].TokenLength) continue;
        int k = 0;
        while (k < n && LoCase(token.Data()[k]) == Table[i].Token[k]) k++;
        if (k == n) return i;
    }
    return -1;
}

int TExprParser::TokenInPriority(const String& token) const {
    int row = RowOf(token);
    return row < 0 ? -1 : Table[row].InPriority;
}

int TExprParser::TokenSPriority(const String& token) const {
    int row = RowOf(token);
    return row < 0 ? -1 : Table[row].SPriority;
}

// The tokeniser works on an index into the input so that a long expression is read in one
// pass; trimming the far end once is the same as trimming the rest before every token.
String TExprParser::NextToken(const String& s, int& pos, int end) {
    const char* d = s.Data();
    while (pos < end && IsTrimByte(d[pos])) pos++;
    String token;
    if (pos >= end) return token;

    int row = InPosAt(d, end, pos);
    if (row >= 0) {
        token.CopyData(d + pos, Table[row].TokenLength);
        pos += Table[row].TokenLength;
        return token;
    }
    // The quotes stay in the token, because Expr2Polish tells a search string from an unknown word
    // by them. Operators inside are not looked for: 'a and b' is one token, and the other kind of
    // quote may stand in it.
    if (d[pos] == '"' || d[pos] == '\'') {
        const void* close = std::memchr(d + pos + 1, d[pos], static_cast<size_t>(end - pos - 1));
        if (close == nullptr) {
            Error = "Unterminated string: ";
            Error.AddData(d + pos, end - pos);
            pos = end;
            return token;
        }
        int stop = static_cast<int>(static_cast<const char*>(close) - d) + 1;
        token.CopyData(d + pos, stop - pos);
        pos = stop;
        return token;
    }
    // Starting one byte on makes the token at least one byte long, so pos advances. "12)" gives
    // "12" and leaves ")" for the next call; AND, which InPosAt does not know, is read up to the
    // space.
    int stop = pos + 1;
    while (stop < end && d[stop] != ' ' && InPosAt(d, end, stop) < 0) stop++;
    token.CopyData(d + pos, stop - pos);
    pos = stop;
    return token;
}

int TExprParser::TrimmedEnd(const String& s) {
    // s[end] is 1-based, so the position of the last kept byte is also the 0-based end that
    // NextToken stops before.
    int end = s.Length();
    while (end > 0 && IsTrimByte(s[end])) end--;
    return end;
}

String TExprParser::GetToken(String& s) {
    int pos = 0;
    String token = NextToken(s, pos, TrimmedEnd(s));
    // An empty token deletes nothing: at the end of the input or on an error s stays as it was.
    if (token.Length() > 0) s.Delete(1, pos);
    return token;
}

// Operands go to Polish at once; operators wait on the stack until a later operator, a ")" or the
// end moves them out. For "not 'a' and 'b'", "and" arrives at 1, does not move "not" waiting at 0,
// and is stacked above it; the end then gives 'a' 'b' and not.
int TExprParser::Expr2Polish(String& expr, int checkOnly) {
    Error = "";
    if (!checkOnly) Polish.Clear();
    // The operator stack holds table rows: each token is looked up once.
    std::vector<int> stack;
    auto moveTop = [&]() {
        if (!checkOnly) Polish.Add(String(Table[stack.back()].Token));
        stack.pop_back();
    };
    int pos = 0;
    int end = TrimmedEnd(expr);
    for (;;) {
        String token = NextToken(expr, pos, end);
        if (token.Length() == 0 || Error.Length() > 0) break;
        int row = RowOf(token);
        if (row < 0) {
            if (token[1] != '"' && token[1] != '\'' &&
                !isdecimalnum(token.Data(), token.Length())) {
                Error = "Unknown operator: \"";
                Error += token;
                Error += '"';
                break;
            }
            if (!checkOnly) Polish.Add(token);
            continue;
        }
        int inPriority = Table[row].InPriority;
        while (!stack.empty() && Table[stack.back()].SPriority >= inPriority) moveTop();
        // The loop above stops at a "not", which waits at 0, so a ")" has to go on to its "(" by
        // itself. Neither parenthesis reaches Polish.
        if (Table[row].TokenLength == 1 && Table[row].Token[0] == ')') {
            while (!stack.empty() && !IsOpening(stack.back())) moveTop();
            if (stack.empty()) {
                Error = "Missing \"(\"";
                break;
            }
            stack.pop_back();
        } else {
            stack.push_back(row);
        }
    }
    expr = "";
    int ok = Error.Length() == 0;
    // An opening parenthesis never closed is as much an error as a stray closing one;
    // left in the output it would become an operand and give surprising results.
    while (ok && !stack.empty()) {
        if (IsOpening(stack.back())) {
            Error = "Missing \")\"";
            ok = 0;
        } else {
            moveTop();
        }
    }
    // A failed conversion leaves no half-built output behind.
    if (!ok && !checkOnly) Polish.Clear();
    return ok;
}

int TExprParser::IsOpening(int row) const {
    return Table[row].TokenLength == 1 && Table[row].Token[0] == '(';
}

// ---- BoolStack ------------------------------------------------------------------------------

BoolStack::BoolStack(int size) : Used(0), Size(size > 0 ? size : 0), Values(nullptr), Failed(0) {
    if (Size > 0) {
        Values = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(Size)));
        if (Values == nullptr) {
            // With Size 0 Push refuses before it touches the null Values, and goes on refusing
            // after Clear has reset Failed.
            Size = 0;
            Failed = 1;
        }
    }
}

BoolStack::~BoolStack() { std::free(Values); }

void BoolStack::Push(int v) {
    if (Used >= Size) {
        Failed = 1;
        return;
    }
    Values[Used++] = v ? 1 : 0;
}

int BoolStack::Pop() {
    if (Used <= 0) {
        Failed = 1;
        return 0;
    }
    return Values[--Used];
}

void BoolStack::Not() {
    if (Used <= 0) {
        Failed = 1;
        return;
    }
    Values[Used - 1] = Values[Used - 1] ? 0 : 1;
}

void BoolStack::And() {
    // Both operands are checked before either is popped, so a failure leaves the stack as it was,
    // and the Push below has room in the places just freed.
    if (Used < 2) {
        Failed = 1;
        return;
    }
    int b = Pop();
    int a = Pop();
    Push(a && b);
}

void BoolStack::Or() {
    if (Used < 2) {
        Failed = 1;
        return;
    }
    int b = Pop();
    int a = Pop();
    Push(a || b);
}
