// The log expression language: a boolean expression over quoted search strings, such as
// ('disk' or 'volume') and 'error', converted to Polish (postfix) order and evaluated
// against one line at a time.
//
// The parser is driven by an operator table. The log search uses PriorityTable1
// (parentheses, not, and, or); PriorityTable2 adds comparison and arithmetic operators for
// tokenising only: nothing evaluates them.
//
// Priorities give the language its shape: "and" and "or" share one priority and group from
// the left, and "not" is never moved out by a two-operand operator, so it applies to the
// whole rest of its parenthesised group ("not 'a' and 'b'" is "not ('a' and 'b')").
//
// Everything here may run on several threads at once: the tables are constant and every
// parser and stack belongs to its caller.
#ifndef ZIB_TEXTLOG_RPOLISH_H
#define ZIB_TEXTLOG_RPOLISH_H

#include <cstdint>
#include <string>

#include "util/qdstring.h"

// One row of an operator table.
class TPriorityItem {
public:
    constexpr TPriorityItem(const char* token, int inPriority, int sPriority)
        : Token(token),
          TokenLength(static_cast<int32_t>(std::char_traits<char>::length(token))),
          InPriority(inPriority),
          SPriority(sPriority) {}

    const char* Token;  // the operator's text, lower case
    int32_t TokenLength;
    int32_t InPriority;  // priority when it arrives from the input
    int32_t SPriority;   // priority while it waits on the operator stack
};

extern const TPriorityItem PriorityTable1[5];
extern const TPriorityItem PriorityTable2[13];

// Infix to Polish conversion over an operator table that the caller keeps alive.
class TExprParser {
public:
    // tableBytes is the size of the whole table (sizeof), not its row count.
    TExprParser(const TPriorityItem* table, int tableBytes);

    // Index of the first row (table order) whose text stands at 1-based pos of s, compared
    // byte for byte; -1 if none.
    int TokenInPos(const String& s, int pos) const;
    // Cuts the next token from the front of s; empty at the end of the input or after a
    // syntax error (then Error is set).
    String GetToken(String& s);
    // Priorities of a token, looked up in lower case (so AND finds "and"); -1 if unknown.
    int TokenInPriority(const String& token) const;
    int TokenSPriority(const String& token) const;
    // 1 on success, 0 on a syntax error with Error set. Consumes expr. checkOnly non-zero
    // leaves Polish untouched.
    int Expr2Polish(String& expr, int checkOnly);

    const TPriorityItem* Table;
    int32_t TableCount;
    TStrList Polish;
    String Error;

private:
    int RowOf(const String& token) const;
    int InPosAt(const char* s, int n, int at) const;
    // Next token of s[pos..end) after trimming; advances pos. Empty token: end or error.
    String NextToken(const String& s, int& pos, int end);
    static int TrimmedEnd(const String& s);
    int IsOpening(int row) const;
};

// A stack of truth values with a capacity fixed at construction. An operation that fails
// sets Failed for good; a failed stack's values mean nothing.
class BoolStack {
public:
    explicit BoolStack(int size);
    ~BoolStack();
    BoolStack(const BoolStack&) = delete;
    BoolStack& operator=(const BoolStack&) = delete;

    int Count() const { return Used; }
    void Push(int v);
    int Pop();
    void Not();
    void And();
    void Or();

    int32_t Used;
    int32_t Size;
    unsigned char* Values;
    int32_t Failed;

    // Empties the stack and forgets a failure, for the next line.
    void Clear() {
        Used = 0;
        Failed = 0;
    }
};

#endif
