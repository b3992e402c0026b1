// The log expression language: tokens, priorities, error texts and evaluation, as one
// table of cases per layer.
#include <gtest/gtest.h>

#include <string>

#include "textlog/logmatch.h"
#include "textlog/rpolish.h"

namespace {

// The explicit length keeps NUL bytes in the text, and a null Data() is replaced by "" because
// std::string must not be built from a null pointer.
std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", static_cast<size_t>(s.Length()));
}

// The Polish output joined by single spaces, or "!" and the error text.
std::string Convert(const char* expression) {
    // The second argument is the size of the table in bytes, not its number of entries, so sizeof
    // must be applied to the array itself and not to a pointer to it.
    TExprParser parser(PriorityTable1, sizeof(PriorityTable1));
    // Expr2Polish eats the text it parses, so it gets a copy in a local String.
    String e(expression);
    // On failure only the error text is returned; whatever Polish holds by then is ignored.
    if (!parser.Expr2Polish(e, 0)) return "!" + Str(parser.Error);
    std::string out;
    for (int i = 0; i < parser.Polish.Count(); i++) out += (i ? " " : "") + Str(parser.Polish[i]);
    return out;
}

// An expected text starting with "!" stands for a refused expression, anything else for the Polish
// output.
struct TConversionCase {
    const char* expression;
    const char* expected;
};

// "and" and "or" share one priority, so 'a' or 'b' and 'c' means ('a' or 'b') and 'c': "or" is put
// out before 'c' is reached. "not" waits until its group ends, so 'a' and not 'b' or 'c' means 'a'
// and not ('b' or 'c'). The word "error" is cut at its fourth letter, where "or" begins, which is
// why its error text names only "err".
const TConversionCase kConversions[] = {
    {"'a' or 'b' and 'c'", "'a' 'b' or 'c' and"},  // same priority, from the left
    {"not 'a' and 'b'", "'a' 'b' and not"},        // not takes the rest of its group
    {"'a' and not 'b' or 'c'", "'a' 'b' 'c' or not and"},
    {"(not 'a') and 'b'", "'a' not 'b' and"},
    {"('disk' or 'volume') and 'error'", "'disk' 'volume' or 'error' and"},
    {"'x' AND 'y'", "'x' 'y' and"},  // operator words in any case, output lower case
    {"NOT 'x' Or 'y'", "'x' 'y' or not"},
    {"'x'and'y'", "'x' 'y' and"},  // operator texts need no blanks around them
    {"\"it's\" or 'b'", "\"it's\" 'b' or"},
    {"'a' 'b'", "'a' 'b'"},  // accepted here, false at evaluation
    {"'a' and", "'a' and"},
    {"42 or 'x'", "42 'x' or"},
    {"   ", ""},
    {"", ""},
    {"error", "!Unknown operator: \"err\""},  // a bare word stops in front of "or"
    {"'a' or bad", "!Unknown operator: \"bad\""},
    {"-1 or 'x'", "!Unknown operator: \"-1\""},
    {"'a' or 'abc", "!Unterminated string: 'abc"},
    {"'abc  \t", "!Unterminated string: 'abc"},
    {"\"mixed'", "!Unterminated string: \"mixed'"},
    {"'a')", "!Missing \"(\""},
    {")", "!Missing \"(\""},
    {"('a' or 'b'", "!Missing \")\""},
    {"not (", "!Missing \")\""},
    {"((('a')))", "'a'"},
    {"\t'a'\xa0or\r\n'b' ", "'a' 'b' or"},           // controls and bytes above 127 separate tokens
    {"'a' or b\tc", "!Unknown operator: \"b\tc\""},  // a word ends at a space, not a tab
    {"'x'AND'y'", "!Unknown operator: \"AND'y'\""},  // only lower-case texts cut a word
    {"'a' or xANDy", "!Unknown operator: \"xANDy\""},
    {"'it\\'s'", "!Unknown operator: \"s'\""},     // no escape inside a string
    {"4.2 or 'x'", "!Unknown operator: \"4.2\""},  // digits only: no point
};

TEST(ExprParser, ConversionToPolishAndErrorTexts) {
    // Convert builds a new parser for each case, so no error text or output carries over to the
    // next one.
    for (const TConversionCase& c : kConversions)
        EXPECT_EQ(Convert(c.expression), c.expected) << "expression: " << c.expression;
}

// With 0 as second argument the result goes to Polish; with 1 the text is only checked and the
// earlier result must stay.
TEST(ExprParser, CheckOnlyLeavesPolishAndConsumesInput) {
    TExprParser parser(PriorityTable1, sizeof(PriorityTable1));
    String first("'a' or 'b'");
    ASSERT_EQ(parser.Expr2Polish(first, 0), 1);
    EXPECT_EQ(first.Length(), 0);
    String second("'c' and 'd' and 'e'");
    ASSERT_EQ(parser.Expr2Polish(second, 1), 1);
    // The 3 entries are 'a', 'b' and "or" from the first call. The second expression would have
    // given 5, so a check that wrote its output would show here.
    EXPECT_EQ(parser.Polish.Count(), 3);
    String bad("'c' and x");
    EXPECT_EQ(parser.Expr2Polish(bad, 1), 0);
    EXPECT_EQ(Str(parser.Error), "Unknown operator: \"x\"");
    EXPECT_EQ(parser.Polish.Count(), 3);
}

TEST(ExprParser, TokensTableOrderAndPriorities) {
    TExprParser small(PriorityTable1, sizeof(PriorityTable1));
    EXPECT_EQ(small.TableCount, 5);
    // Each GetToken call takes one token off the front of the text, so the expected list depends
    // on the order of calls; the final "" marks the end of input.
    String words("error   AND)'q r' \"x\" 12");
    const char* expected[] = {"err", "or", "AND", ")", "'q r'", "\"x\"", "12", ""};
    for (const char* e : expected) EXPECT_EQ(Str(small.GetToken(words)), e);
    // Positions count from 1: 2 is the "a" of "xand".
    EXPECT_EQ(small.TokenInPos(String("xand"), 2), 3);
    EXPECT_EQ(small.TokenInPos(String("xAND"), 2), -1);  // positions compare with case
    EXPECT_EQ(small.TokenInPriority(String("AnD")), 1);  // priorities without
    EXPECT_EQ(small.TokenSPriority(String(")")), 65520);
    // The quotes belong to the token, so a quoted 'and' is an operand and has no operator
    // priority.
    EXPECT_EQ(small.TokenInPriority(String("'and'")), -1);

    TExprParser large(PriorityTable2, sizeof(PriorityTable2));
    EXPECT_EQ(large.TableCount, 13);
    // Operators that share a first character must come out whole: "<=" may not be split into "<"
    // and "=". "div4" and "7mod" show that digits and operator words part without a blank.
    String cmp("<>1<=2<3 div4>=5==6>7mod");
    const char* ops[] = {"<>", "1", "<=", "2", "<", "3", "div", "4",
                         ">=", "5", "==", "6", ">", "7", "mod", ""};
    for (const char* e : ops) EXPECT_EQ(Str(large.GetToken(cmp)), e);
    EXPECT_EQ(large.TokenSPriority(String("MOD")), 4);
    EXPECT_EQ(large.TokenInPriority(String(">=")), 2);
    EXPECT_EQ(large.TokenInPriority(String("or")), 1);
}

TEST(BoolStack, CapacityAndFailures) {
    BoolStack s(2);
    // Any non-zero value counts as true, not just 1.
    s.Push(5);
    s.Push(0);
    EXPECT_EQ(s.Count(), 2);
    s.Push(1);  // full
    EXPECT_EQ(s.Failed, 1);
    EXPECT_EQ(s.Count(), 2);
    // The refused third push left 5 and 0, so Or gives true and the logical Not turns that into
    // exactly 0; a bitwise one would leave a non-zero value.
    s.Or();
    EXPECT_EQ(s.Count(), 1);
    s.Not();
    EXPECT_EQ(s.Pop(), 0);
    EXPECT_EQ(s.Failed, 1);  // never cleared by operations

    // Each operation gets one value fewer than it needs. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct {
        void (*op)(BoolStack&);
        int pushes;
    } underflows[] = {
        {[](BoolStack& b) { b.Pop(); }, 0},
        {[](BoolStack& b) { b.Not(); }, 0},
        {[](BoolStack& b) { b.And(); }, 1},
        {[](BoolStack& b) { b.Or(); }, 1},
    };
    for (auto& u : underflows) {
        BoolStack b(4);
        for (int i = 0; i < u.pushes; i++) b.Push(1);
        u.op(b);
        EXPECT_EQ(b.Failed, 1);
        // A failed operation leaves the stack as it was: And with a single value must not pop it
        // before noticing that the second is missing.
        EXPECT_EQ(b.Count(), u.pushes);
    }
    BoolStack a(3);
    a.Push(1);
    a.Push(1);
    a.And();
    a.Push(0);
    a.And();
    EXPECT_EQ(a.Pop(), 0);
    // A result of 0 is a valid answer, and only Failed tells it from an error.
    EXPECT_EQ(a.Failed, 0);
}

// An expected 0 covers both a line that does not match and an expression that cannot be parsed or
// evaluated, since SearchForExpression returns the same value for them.
struct TEvalCase {
    const char* expression;
    const char* line;
    int caseSensitive;
    int wholeWord;
    int expected;
};

// Line "a" fails 'a' or 'b' and 'c' because the last step needs 'c'. 'a' 'b' leaves two values
// with no operator to join them, which gives 0 even though both are found. For whole words, "error
// err" matches 'err' only if the search goes on after the first hit inside "error"; a comma or
// hyphen ends a word.
const TEvalCase kEvaluations[] = {
    {"", "anything", 1, 0, 0},
    {"   ", "anything", 1, 0, 0},
    {"'warn' or 'error'", "disk error 5", 1, 0, 1},
    {"'warn' or 'error'", "a warning", 1, 0, 1},
    {"\"warn\" or \"error\"", "a warning", 1, 0, 1},
    {"'warn' or 'error'", "all fine", 1, 0, 0},
    {"not 'debug' and 'error'", "debug error", 1, 0, 0},
    {"not 'debug' and 'error'", "error", 1, 0, 1},
    {"not 'debug' and 'error'", "neither", 1, 0, 1},
    {"(not 'debug') and 'error'", "an error", 1, 0, 1},
    {"(not 'debug') and 'error'", "debug error", 1, 0, 0},
    {"(not 'debug') and 'error'", "neither", 1, 0, 0},
    {"'a' or 'b' and 'c'", "a", 1, 0, 0},
    {"'a' or 'b' and 'c'", "a c", 1, 0, 1},
    {"'a' and not 'b' or 'c'", "a c", 1, 0, 0},
    {"'a' and not 'b' or 'c'", "a", 1, 0, 1},
    {"'x' AND 'y'", "x y", 1, 0, 1},
    {"'x' AND 'y'", "x", 1, 0, 0},
    {"NOT 'x'", "y", 1, 0, 1},
    {"error", "error", 1, 0, 0},
    {"'abc", "abc", 1, 0, 0},
    {"'a')", "a", 1, 0, 0},
    {"('a'", "a", 1, 0, 0},
    {"'a' or (", "a", 1, 0, 0},
    {"not (", "a", 1, 0, 0},
    {"'a' 'b'", "a b", 1, 0, 0},
    {"'a' and", "a", 1, 0, 0},
    {"not", "a", 1, 0, 0},
    {"'ERROR'", "an error", 0, 0, 1},
    {"'ERROR'", "an error", 1, 0, 0},
    {"'err'", "an error", 1, 1, 0},
    {"'err'", "an err, then error", 1, 1, 1},
    {"'err'", "error err", 1, 1, 1},
    {"'Err'", "ERR-7", 0, 1, 1},
    {"\"it's\"", "it's here", 1, 0, 1},
    {"\"it's\"", "its here", 1, 0, 0},
    {"''", "x", 1, 0, 0},
    {"\"\" or 'x'", "x", 1, 0, 1},
    {"not ''", "x", 1, 0, 1},  // an empty operand is never found, so its negation holds
    {"not 'x'", "", 1, 0, 1},
    {"'x'", "", 1, 0, 0},
    {"404", "status 404 sent", 1, 0, 1},  // a bare number searches for its digits
    {"404", "status 4 sent", 1, 0, 0},
    {"'a' and 'a' and 'a'", "a", 1, 0, 1},
    {"'a' or 'b' or 'c' or 'd'", "d", 1, 0, 1},
    {"('a' or 'b') and ('c' or 'd') and not ('e')", "b c", 1, 0, 1},
    {"('a' or 'b') and ('c' or 'd') and not ('e')", "b c e", 1, 0, 0},
    {"'line\nbreak'", "line\nbreak", 1, 0, 1},  // within SearchForExpression a line may hold LF
};

TEST(SearchForExpression, CasesOfTheLanguage) {
    for (const TEvalCase& c : kEvaluations)
        EXPECT_EQ(
            SearchForExpression(String(c.line), String(c.expression), c.caseSensitive, c.wholeWord),
            c.expected)
            << "expression: " << c.expression << " line: " << c.line << " case: " << c.caseSensitive
            << " word: " << c.wholeWord;
}

TEST(SearchForExpression, LongExpressionsParseInLinearTime) {
    // Many thousands of operands must not take quadratic time or recursion depth.
    std::string e = "'x'";
    // The operands run through 'y0' to 'y6', and only 'y3' is in the line. The last one is 'y5'
    // (49999 % 7), so a true value found earlier must survive the remaining "or" steps.
    for (int i = 0; i < 50000; i++) e += " or 'y" + std::to_string(i % 7) + "'";
    EXPECT_EQ(SearchForExpression(String("a y3 b"), String(e.c_str()), 1, 0), 1);
    std::string nots;
    // None of the 50000 groups is closed, so the 0 comes from the parse error after all of them
    // have been opened, not from evaluating "not".
    for (int i = 0; i < 50000; i++) nots += "not (";
    EXPECT_EQ(SearchForExpression(String("a"), String(nots.c_str()), 1, 0), 0);
}

}  // namespace
