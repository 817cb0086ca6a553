/*
 * Tests for the support helpers: time conversion and arithmetic on timespec values, a byte swap,
 * in-place string edits, bounded copying, path mapping under a terminal root, line reading with
 * overlong-line detection, byte order mark skipping and status reporting through a callback. Each
 * test builds its own inputs. TerminalPath also changes QX5_ROOT and unsets it before it returns.
 */
#include "R8K2_support_functions.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx5_test_support.h"

TEST(SupportFunctions, TimespecToMs)
{
    // 5000000 s give 5000000000 ms; the 999999999 ns are cut to whole milliseconds, 999, not
    // rounded up.
    struct timespec ts = {5000000000LL / 1000, 999999999};
    EXPECT_EQ(R8K2_timespec_to_ms(&ts), 5000000999ULL);
    struct timespec zero = {0, 0};
    EXPECT_EQ(R8K2_timespec_to_ms(&zero), 0u);
}

TEST(SupportFunctions, TimespecCompareAndSubtract)
{
    struct timespec a = {10, 100}, b = {10, 200}, c = {9, 999999999};
    EXPECT_EQ(timespec_cmp(&a, &b), -1);
    EXPECT_EQ(timespec_cmp(&b, &a), 1);
    EXPECT_EQ(timespec_cmp(&a, &a), 0);
    EXPECT_EQ(timespec_cmp(&c, &a), -1);

    // 10.000000100 minus 9.999999999: the nanoseconds go negative, so one second is borrowed,
    // giving 0 s and 101 ns.
    struct timespec d = timespec_sub(&a, &c);  // borrow across the second
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 101);
    struct timespec neg = timespec_sub(&c, &a);  // negative difference is zero
    EXPECT_EQ(neg.tv_sec, 0);
    EXPECT_EQ(neg.tv_nsec, 0);
}

TEST(SupportFunctions, Swap32BitWord)
{
    uint32_t w = 0x12345678u;
    // Reversing the four bytes twice must give back the original word.
    swap32BitWord(&w);
    EXPECT_EQ(w, 0x78563412u);
    swap32BitWord(&w);
    EXPECT_EQ(w, 0x12345678u);
}

TEST(SupportFunctions, TrimAndDos2Unix)
{
    struct Case {
        const char *in, *trimmed, *unixed;
    } cases[] = {
        {"  ab c  ", "ab c", "  ab c  "},
        {"\tab\t", "\tab\t", "\tab\t"},  // only space characters are trimmed
        {"    ", "", "    "},
        {"", "", ""},
        {"line\r", "line\r", "line"},
        {"line\r\r", "line\r\r", "line\r"},  // one carriage return only
        {"line\r\n", "line\r\n", "line\r\n"},
    };
    // Both functions change the text in place, so each one gets a fresh copy of the input.
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        trimString(buf);
        EXPECT_STREQ(buf, c.trimmed) << "trim of \"" << c.in << "\"";
        strcpy(buf, c.in);
        dos2unix(buf);
        EXPECT_STREQ(buf, c.unixed) << "dos2unix of \"" << c.in << "\"";
    }
}

TEST(SupportFunctions, CopyTextCutsAndTerminates)
{
    char buf[5];
    memset(buf, 'x', sizeof buf);
    // Five bytes hold four characters and the terminator; the result is the count of characters
    // copied.
    EXPECT_EQ(R8K2_CopyText(buf, sizeof buf, "abcdefgh"), 4u);
    EXPECT_STREQ(buf, "abcd");
    // A size of 1 leaves room only for the terminator.
    EXPECT_EQ(R8K2_CopyText(buf, 1, "abc"), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(SupportFunctions, TerminalPath)
{
    {
        qx5test::ScopedTerminalRoot root("/tmp/root/");
        EXPECT_EQ(R8K2_TerminalPath("/dev/can0"), "/tmp/root/dev/can0");
        // Relative paths start in the application's directory below the root, never above it.
        EXPECT_EQ(R8K2_TerminalPath("../qx5_data/BYTEP_0"), "/tmp/root/usr/apps/qx5_data/BYTEP_0");
        EXPECT_EQ(R8K2_TerminalPath("./memory.ini"), "/tmp/root/usr/apps/8k2/memory.ini");
        // Surplus parent steps stop at the root, so the path cannot leave it.
        EXPECT_EQ(R8K2_TerminalPath("../../../../../etc/passwd"), "/tmp/root/etc/passwd");
    }
    // With no root, or an empty one, paths come back unchanged.
    unsetenv("QX5_ROOT");
    EXPECT_EQ(R8K2_TerminalPath("/dev/can0"), "/dev/can0");
    EXPECT_EQ(R8K2_TerminalPath("../qx5_data/BYTEP_0"), "../qx5_data/BYTEP_0");
    setenv("QX5_ROOT", "", 1);
    EXPECT_EQ(R8K2_TerminalPath("/usr/apps/etc/can0.conf"), "/usr/apps/etc/can0.conf");
    // Unset again so that no later test sees a root.
    unsetenv("QX5_ROOT");
}

TEST(SupportFunctions, ReadLineConsumesOverlongLinesWhole)
{
    qx5test::TempDir dir;
    // The buffer holds 7 characters: a line of exactly 7 fits, with or without a line feed.
    qx5test::WriteFile(dir.file("f"), "short\n" + std::string(20, 'x') + "\nnext\n1234567\n12345678\n7654321");
    FILE *f = fopen(dir.file("f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Eight bytes hold seven characters plus the terminator.
    char buf[8];
    bool too_long;
    struct {
        const char *text;
        bool too_long;
    } expected[] = {{"short", false},   {"xxxxxxx", true}, {"next", false},
                    {"1234567", false}, {"1234567", true}, {"7654321", false}};
    // The 20-character line yields its first seven with too_long set, and its rest is consumed, so
    // the next call reads "next". The last line has no line feed and still fits.
    for (const auto &e : expected) {
        ASSERT_TRUE(R8K2_ReadLine(f, buf, sizeof buf, &too_long)) << e.text;
        EXPECT_STREQ(buf, e.text);
        EXPECT_EQ(too_long, e.too_long) << e.text;
    }
    // The end of the file gives false.
    EXPECT_FALSE(R8K2_ReadLine(f, buf, sizeof buf, &too_long));
    fclose(f);
}

TEST(SupportFunctions, ByteOrderMarkIsSteppedOver)
{
    qx5test::TempDir dir;
    struct {
        const char *contents;
        const char *first_line;
    } cases[] = {{"\xEF\xBB\xBFline", "line"}, {"line", "line"}, {"\xEF\xBBx", "\xEF\xBBx"}, {"\xEF", "\xEF"}};
    for (const auto &c : cases) {
        qx5test::WriteFile(dir.file("f"), c.contents);
        FILE *f = fopen(dir.file("f").c_str(), "r");
        ASSERT_NE(f, nullptr);
        R8K2_SkipByteOrderMark(f);
        char buf[16];
        bool too_long;
        ASSERT_TRUE(R8K2_ReadLine(f, buf, sizeof buf, &too_long)) << c.first_line;
        EXPECT_STREQ(buf, c.first_line);
        fclose(f);
    }
}

TEST(SupportFunctions, ReportStatusCutsTheTextAndPassesTheAnswer)
{
    // Static so that the lambda, which captures nothing, can write it.
    static std::string seen;
    auto callback = [](unsigned percent, int value, const char *text) {
        seen = std::to_string(percent) + "/" + std::to_string(value) + "/" + text;
        // Answering 1 for -1 is what makes the report ask to stop.
        return value == -1 ? 1 : 0;
    };
    auto report = [&](size_t size, int value, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        bool stop = R8K2_ReportStatusV(callback, size, 7, value, format, ap);
        va_end(ap);
        return stop;
    };
    // A size of 8 cuts "page 3 of flash" to its first seven characters.
    EXPECT_FALSE(report(8, 0, "page %d of %s", 3, "flash"));
    EXPECT_EQ(seen, "7/0/page 3 ");
    EXPECT_TRUE(report(128, -1, "stop"));
    EXPECT_EQ(seen, "7/-1/stop");
}
