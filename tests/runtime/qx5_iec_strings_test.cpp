/*
 * Tests the IEC string functions for byte and wide strings. It covers per-thread temporary
 * allocation and its size limits, the fixing of declared string sizes, and the slicing, editing,
 * search, move, widening and UTF-8 narrowing functions. Each test holds an ErrorRecorder and calls
 * Take after a call or batch, so each raised code is tied to the call that raised it. Inputs come
 * from an iectest::Strings, whose destructor frees the thread's temporaries, so results are read
 * as text while it is still in scope. Text turns a null result into "<missing>", which is how a
 * null return is asserted.
 */
#include "qx5_iec_strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "qx5_iec_test_support.h"

namespace {

using iectest::ErrorRecorder;
using iectest::None;
using iectest::Raised;
using iectest::Text;

// Same text that Text gives for a null string, so comparing with it asserts that a call returned
// null.
const std::string kMissing = "<missing>";

TEST(IecTemporaryStrings, AllocationSizesAndErrors)
{
    ErrorRecorder errors;
    // Only its destructor is used: it frees the temporaries still held when the test ends, even
    // after a failed ASSERT.
    iectest::Strings keep;
    // Earlier tests on this thread may have left temporaries, so the count is checked relative to
    // this value.
    size_t before = qx5_temporary_string_count();
    STRING1 *s = qx5_alloc_string(5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->maximum_length, 5);
    // A fresh temporary reports its whole maximum as its current length, and its body is zeroed:
    // five bytes plus the terminator read as six zero bytes.
    EXPECT_EQ(s->current_length, 5);
    EXPECT_EQ(std::string(s->body, 6), std::string(6, '\0'));
    WSTRING1 *w = qx5_alloc_wstring(65535);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->maximum_length, 65535);
    // 65535 is the largest accepted length, and its terminator sits at index 65535, one past the
    // body.
    EXPECT_EQ(w->body[65535], 0);
    EXPECT_EQ(qx5_temporary_string_count(), before + 2);
    EXPECT_EQ(errors.Take(), None());

    // Length 0 gives null without raising. -1 and 65536 are out of range and raise -8, and none of
    // the three adds to the count.
    EXPECT_EQ(qx5_alloc_string(0), nullptr);
    EXPECT_EQ(errors.Take(), None());
    EXPECT_EQ(qx5_alloc_string(-1), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-8));
    EXPECT_EQ(qx5_alloc_wstring(65536), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-8));
    EXPECT_EQ(qx5_temporary_string_count(), before + 2);

    // The count drops to 0, not back to before, so the free releases every temporary of this
    // thread, including ones left by earlier tests.
    qx5_free_temporary_strings();
    EXPECT_EQ(qx5_temporary_string_count(), 0u);
}

TEST(IecTemporaryStrings, ExhaustedHeapGivesOutOfMemory)
{
    ErrorRecorder errors;
    // The installed allocator always returns null. The one it replaces is kept to be put back at
    // the end.
    qx5_string_allocator_t previous = qx5_iec_set_string_allocator([](size_t) -> void * { return nullptr; });
    EXPECT_EQ(qx5_alloc_string(3), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-7));
    iectest::Strings strings;
    // LEFT of 2 from six characters needs a new string, so it goes through the same failing
    // allocator and also raises -7.
    EXPECT_EQ(LEFT_STRING(strings.S("abcdef"), 2), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-7));
    // Putting the old allocator back returns the failing lambda, which differs from it.
    EXPECT_NE(qx5_iec_set_string_allocator(previous), previous);
}

TEST(IecTemporaryStrings, EachThreadFreesOnlyItsOwn)
{
    iectest::Strings keep;
    STRING1 *mine = qx5_alloc_string(4);
    ASSERT_NE(mine, nullptr);
    // The other thread sees only its own allocation, a count of 1. Freeing there must leave this
    // thread's string in place.
    std::thread other([] {
        qx5_alloc_string(8);
        EXPECT_EQ(qx5_temporary_string_count(), 1u);
        qx5_free_temporary_strings();
    });
    other.join();
    // Still ours to use: ASan would report a use after free otherwise.
    mine->body[0] = 'x';
    EXPECT_EQ(mine->maximum_length, 4);
    // A thread that ends with temporaries left frees them (LeakSanitizer checks at exit).
    std::thread forgetful([] { EXPECT_NE(qx5_alloc_string(16), nullptr); });
    forgetful.join();
}

TEST(IecFixStringSizes, WritesMaximaAndCutsLengths)
{
    // The indexing below puts the body after a four-byte header, so the terminator of 8 characters
    // is bytes[4 + 8], and the wide one is words[2 + 4].
    STRING1_STORAGE<8> a = {};
    a.s.current_length = 30;  // garbage from a fresh image
    STRING1_STORAGE<8> b = {};
    b.s.current_length = 3;
    memcpy(b.bytes + 4, "xyz", 3);
    WSTRING1_STORAGE<4> w = {};
    w.s.current_length = 9;
    // Each entry gives the storage, its declared maximum and whether it is wide. The last entry
    // has no storage and must be passed over.
    qx5_string_variable_t table[] = {{&a, 8, QX5_IEC_FALSE}, {&b, 8, QX5_IEC_FALSE}, {&w, 4, QX5_IEC_TRUE}, {nullptr, 3, QX5_IEC_FALSE}};
    qx5_fix_string_sizes(table, 4);
    EXPECT_EQ(a.s.maximum_length, 8);
    // A current length of 30 is cut to the maximum of 8, while b's length of 3 is within bounds
    // and keeps its text.
    EXPECT_EQ(a.s.current_length, 8);
    EXPECT_EQ(a.bytes[4 + 8], 0);  // the terminator
    EXPECT_EQ(b.s.maximum_length, 8);
    EXPECT_EQ(Text(&b.s), "xyz");
    EXPECT_EQ(w.s.maximum_length, 4);
    // The wide length of 9 is cut to 4, and the terminator is written two 16-bit words into the
    // storage plus 4.
    EXPECT_EQ(w.s.current_length, 4);
    EXPECT_EQ(w.words[2 + 4], 0);
    qx5_fix_string_sizes(nullptr, 3);  // no table: nothing to do
}

TEST(IecStrings, Len)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // A missing string has length 0 and raises nothing.
    EXPECT_EQ(LEN_STRING(nullptr), 0);
    EXPECT_EQ(LEN_STRING(s.S("")), 0);
    EXPECT_EQ(LEN_STRING(s.S("hello", 20)), 5);
    // Each of the three characters is one UTF-16 unit, so the length is 3.
    EXPECT_EQ(LEN_WSTRING(s.W(u"\u00e9t\u00e9")), 3);
    EXPECT_EQ(errors.Take(), None());
    EXPECT_EQ(LEN_STRING(s.Corrupt()), 6);  // still tells its length
    EXPECT_EQ(errors.Take(), Raised(-5));
    EXPECT_EQ(LEN_WSTRING(s.CorruptW()), 6);
    EXPECT_EQ(errors.Take(), Raised(-5));
}

// One LEFT/RIGHT or MID row. l is the length, and p is the position counted from 1.
struct SliceCase {
    const char *name;
    const char *in;  // nullptr: missing
    unsigned l;
    unsigned p;
    const char *expected;  // "<missing>" for a missing string
    bool same;             // the input itself comes back
};

// A null text stands for a missing input rather than an empty one.
const STRING1 *Input(iectest::Strings &s, const char *in)
{
    return in == nullptr ? nullptr : s.S(in);
}

TEST(IecStrings, LeftAndRight)
{
    // A '|' splits LEFT's expectation from RIGHT's. For "L 5", "abcde|bcdef" expects "abcde" from
    // LEFT and "bcdef" from RIGHT. Rows without '|' expect the same text from both.
    const SliceCase cases[] = {
        {"missing", nullptr, 2, 0, "<missing>", false},
        {"empty", "", 2, 0, "<missing>", false},
        {"L 0", "abcdef", 0, 0, "<missing>", false},
        {"L 1", "abcdef", 1, 0, "a|f", false},
        {"L 5", "abcdef", 5, 0, "abcde|bcdef", false},
        {"L length", "abcdef", 6, 0, "abcdef", true},
        {"L beyond", "abcdef", 60, 0, "abcdef", true},
    };
    ErrorRecorder errors;
    for (const SliceCase &c : cases) {
        // A new Strings for each row frees the row's temporaries before the next row starts.
        iectest::Strings s;
        const STRING1 *in = Input(s, c.in);
        STRING1 *left = LEFT_STRING(in, (UINT)c.l);
        STRING1 *right = RIGHT_STRING(in, (UINT)c.l);
        std::string expected = c.expected, expected_right = c.expected;
        size_t bar = expected.find('|');
        if (bar != std::string::npos) {
            expected_right = expected.substr(bar + 1);
            expected.resize(bar);
        }
        EXPECT_EQ(Text(left), expected) << c.name;
        EXPECT_EQ(Text(right), expected_right) << c.name;
        // When l reaches or passes the length, both functions return the input pointer itself.
        // Otherwise the result is a new string sized exactly to its text.
        if (c.same) {
            EXPECT_EQ(left, in) << c.name << ": the same string, not a copy";
            EXPECT_EQ(right, in) << c.name;
        } else if (left != nullptr) {
            EXPECT_NE(left, in) << c.name;
            EXPECT_EQ(left->maximum_length, left->current_length) << c.name;
        }
    }
    EXPECT_EQ(errors.Take(), None());
    iectest::Strings s;
    // A corrupt input gives null and raises -5.
    EXPECT_EQ(LEFT_STRING(s.Corrupt(), 2), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-5));
}

TEST(IecStrings, Mid)
{
    // Positions count from 1, so P 0 and P 7 on six characters give nothing, while P 6 gives the
    // last character. A length running past the end is cut: l 60 at p 4 gives "def".
    const SliceCase cases[] = {
        {"missing", nullptr, 2, 1, "<missing>", false},
        {"L 0", "abcdef", 0, 2, "<missing>", false},
        {"P 0", "abcdef", 2, 0, "<missing>", false},
        {"P 1", "abcdef", 2, 1, "ab", false},
        {"middle", "abcdef", 3, 2, "bcd", false},
        {"P length", "abcdef", 3, 6, "f", false},
        {"P beyond", "abcdef", 3, 7, "<missing>", false},
        {"L past the end", "abcdef", 60, 4, "def", false},
    };
    ErrorRecorder errors;
    for (const SliceCase &c : cases) {
        iectest::Strings s;
        EXPECT_EQ(Text(MID_STRING(Input(s, c.in), (UINT)c.l, (UINT)c.p)), c.expected) << c.name;
    }
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecStrings, Concat)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // The first argument is the count of strings that follow. A missing string adds nothing, and
    // when every input is empty or missing, or the count is 0, the result is null.
    EXPECT_EQ(Text(CONCAT_STRING(3, s.S("ab"), (STRING1 *)nullptr, s.S("cde", 10))), "abcde");
    EXPECT_EQ(Text(CONCAT_STRING(0)), kMissing);
    EXPECT_EQ(Text(CONCAT_STRING(2, s.S(""), (STRING1 *)nullptr)), kMissing);
    EXPECT_EQ(Text(CONCAT_WSTRING(2, s.W(u"\u20ac"), s.W(u"1"))), u"\u20ac1");
    EXPECT_EQ(errors.Take(), None());

    // Exactly the limit fits; one more overflows.
    std::string half(32768, 'x');
    // 32768 + 32767 = 65535, the largest length, so this fits. 32768 + 32768 = 65536 overflows,
    // which gives null and raises -6.
    STRING1 *big = CONCAT_STRING(2, s.S(half), s.S(std::string(32767, 'y')));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->current_length, 65535);
    EXPECT_EQ(big->body[65534], 'y');
    EXPECT_EQ(Text(CONCAT_STRING(2, s.S(half), s.S(half))), kMissing);
    EXPECT_EQ(errors.Take(), Raised(-6));

    // The corrupt argument raises -5 and is read as empty, so only "ok" is left.
    EXPECT_EQ(Text(CONCAT_STRING(2, s.Corrupt(), s.S("ok"))), "ok");
    EXPECT_EQ(errors.Take(), Raised(-5));
}

// One INSERT, DELETE or REPLACE row, with the code expected from the row's call.
struct EditCase {
    const char *name;
    const char *in1;
    const char *in2;
    unsigned l;
    unsigned p;
    const char *expected;
    int error;       // 0: none
    int same;        // 1: IN1 itself, 2: IN2 itself
};

TEST(IecStrings, Insert)
{
    // INSERT puts IN2 after the first p characters of IN1, so p 1 into "abc" gives "axybc" and p 3
    // appends. P 0, a p past the length, and an empty or missing IN2 all return IN1 itself. An
    // empty or missing IN1 at p 1 returns IN2 itself.
    const EditCase cases[] = {
        {"P 1 into empty", "", "xy", 0, 1, "xy", 0, 2},
        {"P 1 into missing", nullptr, "xy", 0, 1, "xy", 0, 2},
        {"P 0", "abc", "xy", 0, 0, "abc", 0, 1},
        {"P 1", "abc", "xy", 0, 1, "axybc", 0, 0},
        {"P 2", "abc", "xy", 0, 2, "abxyc", 0, 0},
        {"P length", "abc", "xy", 0, 3, "abcxy", 0, 0},
        {"P beyond", "abc", "xy", 0, 4, "abc", 0, 1},
        {"IN2 empty", "abc", "", 0, 2, "abc", 0, 1},
        {"IN2 missing", "abc", nullptr, 0, 2, "abc", 0, 1},
    };
    ErrorRecorder errors;
    for (const EditCase &c : cases) {
        iectest::Strings s;
        const STRING1 *in1 = Input(s, c.in1), *in2 = Input(s, c.in2);
        STRING1 *r = INSERT_STRING(in1, in2, (UINT)c.p);
        EXPECT_EQ(Text(r), c.expected) << c.name;
        if (c.same == 1) {
            EXPECT_EQ(r, in1) << c.name;
        }
        if (c.same == 2) {
            EXPECT_EQ(r, in2) << c.name;
        }
    }
    EXPECT_EQ(errors.Take(), None());
    iectest::Strings s;
    // Inserting one character into 65535 overflows, which gives null and raises -6.
    std::string full(65535, 'a');
    EXPECT_EQ(INSERT_STRING(s.S(full), s.S("b"), 3), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-6));
}

TEST(IecStrings, Delete)
{
    // DELETE removes l characters starting at position p. P 0 returns IN1 and raises -10, while l
    // 0 or p past the length return IN1 silently. A span past the end is cut: l 9 at p 5 leaves
    // "abcd". Removing everything gives null.
    const EditCase cases[] = {
        {"P 0", "abcdef", nullptr, 2, 0, "abcdef", -10, 1},
        {"P 1 whole", "abcdef", nullptr, 6, 1, "<missing>", 0, 0},
        {"P 1 beyond", "abcdef", nullptr, 9, 1, "<missing>", 0, 0},
        {"L 0", "abcdef", nullptr, 0, 3, "abcdef", 0, 1},
        {"P 1", "abcdef", nullptr, 2, 1, "cdef", 0, 0},
        {"middle", "abcdef", nullptr, 2, 3, "abef", 0, 0},
        {"cut at the end", "abcdef", nullptr, 9, 5, "abcd", 0, 0},
        {"P length", "abcdef", nullptr, 1, 6, "abcde", 0, 0},
        {"P beyond", "abcdef", nullptr, 1, 7, "abcdef", 0, 1},
    };
    ErrorRecorder errors;
    for (const EditCase &c : cases) {
        iectest::Strings s;
        const STRING1 *in = Input(s, c.in1);
        STRING1 *r = DELETE_STRING(in, (UINT)c.l, (UINT)c.p);
        EXPECT_EQ(Text(r), c.expected) << c.name;
        if (c.same == 1) {
            EXPECT_EQ(r, in) << c.name;
        }
        // The codes are taken in each row, so each row's error is checked on its own.
        EXPECT_EQ(errors.Take(), c.error ? Raised(c.error) : None()) << c.name;
    }
}

TEST(IecStrings, Replace)
{
    // REPLACE removes l characters at p and puts IN2 in their place, and an empty or missing IN2
    // acts as DELETE. At p 6 with l 4 only "f" is there to remove, which gives "abcdeXY".
    const EditCase cases[] = {
        {"P 0", "abcdef", "XY", 2, 0, "abcdef", -10, 1},
        {"IN2 empty deletes", "abcdef", "", 2, 3, "abef", 0, 0},
        {"IN2 missing deletes", "abcdef", nullptr, 2, 1, "cdef", 0, 0},
        {"L 0", "abcdef", "XY", 0, 3, "abcdef", 0, 1},
        {"P beyond", "abcdef", "XY", 2, 7, "abcdef", 0, 1},
        {"P 1", "abcdef", "XY", 1, 1, "XYbcdef", 0, 0},
        {"middle", "abcdef", "XY", 3, 2, "aXYef", 0, 0},
        {"P length", "abcdef", "XY", 4, 6, "abcdeXY", 0, 0},
    };
    ErrorRecorder errors;
    for (const EditCase &c : cases) {
        iectest::Strings s;
        const STRING1 *in1 = Input(s, c.in1);
        STRING1 *r = REPLACE_STRING(in1, Input(s, c.in2), (UINT)c.l, (UINT)c.p);
        EXPECT_EQ(Text(r), c.expected) << c.name;
        if (c.same == 1) {
            EXPECT_EQ(r, in1) << c.name;
        }
        EXPECT_EQ(errors.Take(), c.error ? Raised(c.error) : None()) << c.name;
    }
    iectest::Strings s;
    // Removing one of 65535 characters and adding two makes 65536, which overflows: null and -6.
    EXPECT_EQ(REPLACE_STRING(s.S(std::string(65535, 'a')), s.S("bc"), 1, 1), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-6));
}

TEST(IecStrings, CorruptInputRaisesOnceAndReadsAsEmpty)
{
    ErrorRecorder errors;
    iectest::Strings s;
    STRING1 *corrupt = s.Corrupt();
    STRING1 *x = s.S("x");
    // Each call runs while the array is built, and its result is kept as std::string. The wide
    // result of the widen row becomes kMissing when null and "copy" otherwise.
    struct Case {
        const char *name;
        std::string result;
        std::string expected;
    } cases[] = {
        {"RIGHT", Text(RIGHT_STRING(corrupt, 2)), kMissing},
        {"MID", Text(MID_STRING(corrupt, 2, 1)), kMissing},
        {"INSERT into corrupt", Text(INSERT_STRING(corrupt, x, 1)), "x"},
        {"INSERT corrupt", Text(INSERT_STRING(x, corrupt, 1)), "x"},
        {"DELETE", Text(DELETE_STRING(corrupt, 1, 1)), kMissing},
        {"REPLACE by corrupt", Text(REPLACE_STRING(s.S("abc"), corrupt, 1, 2)), "ac"},
        {"FIND", std::to_string(FIND_STRING(corrupt, s.S("a"))), "0"},
        {"widen", Text(STRING_TO_WSTRING(corrupt)) == u"<missing>" ? kMissing : "copy", kMissing},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    // Each of the eight calls reads the corrupt string once and must raise -5 exactly once,
    // treating the string as empty.
    EXPECT_EQ(errors.Take(), std::vector<int>(sizeof cases / sizeof cases[0], -5));
}

TEST(IecStrings, Find)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // FIND gives the 1-based start of the first match, so "ca" in "abcabc" starts at 3. It gives 0
    // for no match, a longer pattern or a missing string.
    EXPECT_EQ(FIND_STRING(s.S("abcabc"), s.S("ca")), 3);
    EXPECT_EQ(FIND_STRING(s.S("abcabc"), s.S("a")), 1);
    EXPECT_EQ(FIND_STRING(s.S("abcabc"), s.S("bc")), 2);
    EXPECT_EQ(FIND_STRING(s.S("abcabc"), s.S("abcabc")), 1);
    EXPECT_EQ(FIND_STRING(s.S("abc"), s.S("abcd")), 0);
    EXPECT_EQ(FIND_STRING(s.S("abc"), s.S("x")), 0);
    EXPECT_EQ(FIND_STRING(s.S("abc"), nullptr), 0);
    EXPECT_EQ(FIND_STRING(nullptr, s.S("a")), 0);
    EXPECT_EQ(FIND_WSTRING(s.W(u"x\u20acy"), s.W(u"y")), 3);
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecStrings, Move)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // The target holds "old" in room for 5.
    STRING1 *target = s.S("old", 5);
    MOVE_STRING(target, s.S("new"));
    EXPECT_EQ(Text(target), "new");
    // The byte after the copied text is zeroed, so the terminator follows the new, shorter length.
    EXPECT_EQ(target->body[3], '\0');
    // A missing source empties the target.
    MOVE_STRING(target, nullptr);
    EXPECT_EQ(Text(target), "");
    EXPECT_EQ(errors.Take(), None());

    // Seven characters into room for 5 keep the first five, terminated, and raise -6.
    MOVE_STRING(target, s.S("toolong"));
    EXPECT_EQ(Text(target), "toolo");
    EXPECT_EQ(target->body[5], '\0');
    EXPECT_EQ(errors.Take(), Raised(-6));

    // A corrupt source raises -5 and leaves the target as it was.
    MOVE_STRING(target, s.Corrupt());
    EXPECT_EQ(Text(target), "toolo");
    EXPECT_EQ(errors.Take(), Raised(-5));
    STRING1 *corrupt = s.Corrupt();
    // A corrupt target raises -5 and is not written, so its length stays 6.
    MOVE_STRING(corrupt, s.S("x"));
    EXPECT_EQ(corrupt->current_length, 6);
    EXPECT_EQ(errors.Take(), Raised(-5));
    // A missing target raises -10.
    MOVE_STRING(nullptr, s.S("x"));
    EXPECT_EQ(errors.Take(), Raised(-10));

    WSTRING1 *wtarget = s.W(u"", 3);
    MOVE_WSTRING(wtarget, s.W(u"\u20acab"));
    EXPECT_EQ(Text(wtarget), u"\u20acab");
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecStrings, WideFamilyMatchesTheByteFamily)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // Each Greek letter is one UTF-16 unit, so the counts behave as in the byte functions: LEFT of
    // 4 returns the input itself.
    WSTRING1 *in = s.W(u"\u03b1\u03b2\u03b3\u03b4");
    EXPECT_EQ(LEFT_WSTRING(in, 4), in);
    EXPECT_EQ(Text(RIGHT_WSTRING(in, 2)), u"\u03b3\u03b4");
    EXPECT_EQ(Text(MID_WSTRING(in, 2, 2)), u"\u03b2\u03b3");
    EXPECT_EQ(Text(INSERT_WSTRING(in, s.W(u"-"), 1)), u"\u03b1-\u03b2\u03b3\u03b4");
    EXPECT_EQ(Text(DELETE_WSTRING(in, 2, 2)), u"\u03b1\u03b4");
    EXPECT_EQ(Text(REPLACE_WSTRING(in, s.W(u"x"), 3, 2)), u"\u03b1x");
    EXPECT_EQ(errors.Take(), None());
    // P 0 returns the input and raises -10, as DELETE_STRING does.
    EXPECT_EQ(DELETE_WSTRING(in, 1, 0), in);
    EXPECT_EQ(errors.Take(), Raised(-10));
}

TEST(IecStrings, WideningAndUtf8)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // The byte 0xE9 becomes U+00E9: each byte widens to the code unit of the same value.
    EXPECT_EQ(Text(STRING_TO_WSTRING(s.S("a\xe9"))), u"a\u00e9");
    // A missing input gives null without raising.
    EXPECT_EQ(STRING_TO_WSTRING(nullptr), nullptr);

    // One, two, three bytes, and a surrogate pair as one four-byte sequence.
    STRING1 *u = WSTRING_TO_STRING(s.W(u"A\u00e9\u20ac\U0001F600"));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Text(u), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Five code units give 5 × 3 = 15, although the text takes only 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(u->maximum_length, 15);  // three bytes a character
    EXPECT_EQ(u->body[u->current_length], '\0');
    // An empty wide string gives null.
    EXPECT_EQ(WSTRING_TO_STRING(s.W(u"")), nullptr);
    EXPECT_EQ(errors.Take(), None());

    // A lone surrogate is encoded on its own.
    std::u16string lone(1, (char16_t)0xD800);
    EXPECT_EQ(Text(WSTRING_TO_STRING(s.W(lone))), "\xed\xa0\x80");

    // 30000 euro signs need 90000 bytes.
    EXPECT_EQ(WSTRING_TO_STRING(s.W(std::u16string(30000, u'\u20ac'))), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-6));
    // 30000 ASCII characters fit although three times the count does not.
    STRING1 *ascii = WSTRING_TO_STRING(s.W(std::u16string(30000, u'a')));
    ASSERT_NE(ascii, nullptr);
    EXPECT_EQ(ascii->current_length, 30000);
    // The maximum is capped at 65535 rather than 3 × 30000 = 90000.
    EXPECT_EQ(ascii->maximum_length, 65535);
    EXPECT_EQ(errors.Take(), None());
    // A corrupt wide input gives null and raises -5.
    EXPECT_EQ(WSTRING_TO_STRING(s.CorruptW()), nullptr);
    EXPECT_EQ(errors.Take(), Raised(-5));
}

}  // namespace
