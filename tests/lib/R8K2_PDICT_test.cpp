/*
 * Tests the R8K2_PDICT dictionary library through its C API with GoogleTest. It covers qx5
 * dictionaries (semicolon rows checked against a closing Signature line), KBT headers made of
 * #define lines, the small type and memory-class look-ups, and the Level 0 device list. Each test
 * either writes text into the fixture's own temporary directory or reads fixtures from the dict
 * data directory. The parsed result goes into a unique_ptr whose deleter calls the library's free
 * function. The test then checks records, return codes and the messages the library wrote to the
 * log file. Expected signatures come from running md5sum in a child process, so that tool must be
 * on PATH.
 */
#include "R8K2_PDICT.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

// The fixtures station.dict, station_tampered.dict, controller.h and level0.ini live here; the
// trailing slash lets a bare file name be appended.
const std::string kDictDir = std::string(QX5_TEST_DATA_DIR) + "/dict/";

// Deleter that lets Store release a parsed dictionary with R8K2_PDICT_Free; unique_ptr calls it
// only for a non-null pointer.
struct StoreFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *s) const { R8K2_PDICT_Free(s); }
};
using Store = std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, StoreFree>;

// Same pattern for the Level 0 list, released with R8K2_PDICT_LEVEL0_Free.
struct Level0Free {
    void operator()(R8K2_PDICT_LEVEL0_ObjectStruct_t *o) const { R8K2_PDICT_LEVEL0_Free(o); }
};
using Level0 = std::unique_ptr<R8K2_PDICT_LEVEL0_ObjectStruct_t, Level0Free>;

// Copies 16-bit units up to the first zero unit, e.g. k,m,/,h,0 gives four units; a null pointer
// gives an empty vector, so unset texts compare as empty.
std::vector<uint16_t> Units(const uint16_t *text)
{
    std::vector<uint16_t> out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(*text);
    return out;
}

std::string Upper(std::string s)
{
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// The signature an exporter writes: md5sum over the hashed lines and the key, in upper case.
std::string SignatureOf(const std::vector<std::string> &hashedLines)
{
    // Lines are concatenated with no line ends, matching WhatTheDigestCovers, where LF and CR LF
    // files sign alike.
    std::string text;
    for (const std::string &l : hashedLines) text += l;
    text += "Torvil Askan";
    // The text goes to md5sum on standard input; env finds md5sum on PATH.
    qx5test::CommandResult r = qx5test::RunCommand({"/usr/bin/env", "md5sum"}, text);
    // EXPECT rather than ASSERT because the helper returns a value; a failed command then shows up
    // as a signature mismatch in the caller.
    EXPECT_EQ(r.status, 0);
    // md5sum prints 32 lower-case hex digits and then a file marker; only the digest is kept,
    // upper-cased because the lower-case test case is rejected.
    return Upper(r.output.substr(0, 32));
}

// The end is appended after every line, including the last, so Join({"a","b"}) gives "a\nb\n" and
// a following Signature line starts on its own line.
std::string Join(const std::vector<std::string> &lines, const char *end = "\n")
{
    std::string out;
    for (const std::string &l : lines) out += l + end;
    return out;
}

// The lines as an exporter writes them, signed.
std::string Signed(const std::vector<std::string> &lines)
{
    // The Signature line goes last and is not part of its own digest.
    return Join(lines) + "Signature = " + SignatureOf(lines) + "\n";
}

class PdictTest : public ::testing::Test {
protected:
    // Verbose level 2 makes the library write the error messages the tests search for; each test
    // logs into its own temporary directory.
    void SetUp() override
    {
        R8K2_LOG_SetVerboseLevel(2);
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
    }
    // Only the verbosity is restored; the log path keeps pointing into this test's directory.
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    // Returns an empty string when nothing was logged, so find() gives npos instead of failing on
    // a missing file.
    std::string Log() const
    {
        return qx5test::FileExists(dir_.file("marlin.log")) ? qx5test::ReadFile(dir_.file("marlin.log"))
                                                            : std::string();
    }

    // Parses the text written to a file of the given name.
    R8K2_ERR_t ParseText(const std::string &name, const std::string &text, Store &store,
                         int unitNumber = -1)
    {
        qx5test::WriteFile(dir_.file(name), text);
        // Starts non-null so only a pointer that ParseFile writes reaches the store;
        // ArgumentAndLookUpErrors checks that ParseFile sets it to null on argument and open
        // errors.
        R8K2_PDICT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PDICT_ObjectStoreStruct_t *>(1);
        R8K2_ERR_t err = R8K2_PDICT_ParseFile(&raw, dir_.file(name).c_str(), unitNumber);
        // Taking ownership here also frees any store the caller passed in.
        store.reset(raw);
        return err;
    }

    // Looks a variable up by name into a zeroed record, so after a failed lookup (reported with
    // the name) every field reads as zero.
    R8K2_PDICT_Record_t Var(const Store &store, const char *name)
    {
        R8K2_PDICT_Record_t record;
        memset(&record, 0, sizeof record);
        EXPECT_EQ(R8K2_PDICT_GetVarByName(store.get(), name, &record), 0) << name;
        return record;
    }

    // A fresh temporary directory per test, so dictionaries and logs never carry over between
    // tests.
    qx5test::TempDir dir_;
};

// Every row has 15 fields: number, name, type, size, memory class, address, unit number, min, max,
// unit text, offset, scale, read level, write level, description. RecordFieldsAndDefaults checks
// this order.
const std::vector<std::string> kVariables = {
    "1;SPEED;INT;2;%M;0;1;-100;100;km/h;0;1;10;20;Vehicle speed",
    "2;NAME;STRING[20];25;%P;16;1;;;;;;;;Machine name",
    "3;TEMP;REAL;4;%R;100;2;-40.5;125.0;\xC2\xB0" "C;-273.15;0.1;5;;Oil temperature \xC3\xA4",
};

// ---------------------------------------------------------------------------------------------
// qx5 dictionaries and their signature

TEST_F(PdictTest, SignedByMd5sumIsAccepted)
{
    std::vector<std::string> lines = kVariables;
    // The parameter line goes into the same vector, so it is hashed along with the rows.
    lines.insert(lines.begin(), "DefaultLevelWrite = 40");
    Store store;
    // The .dict name makes this a qx5 dictionary; UpperCaseHIsAKbtHeaderEvenWithQx5Content shows
    // that a .H name selects KBT parsing whatever the content.
    ASSERT_EQ(ParseText("a.dict", Join(lines) + "Signature = " + SignatureOf(lines) + "\n", store), 0)
        << Log();
    ASSERT_TRUE(store);
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(store.get()), 1);
    EXPECT_EQ(R8K2_PDICT_IsDictionaryQX5(store.get()), 1);
    EXPECT_EQ(R8K2_PDICT_IsDictionaryKBT(store.get()), 0);
    // The store keeps the digest text from the Signature line, which must equal the recomputed
    // upper-case md5.
    EXPECT_EQ(std::string(store->signature), SignatureOf(lines));
    // Three rows are counted; the DefaultLevelWrite parameter line is not a variable.
    EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), 3);
}

TEST_F(PdictTest, ChangedDigitOrLowerCaseSignatureIsAMismatch)
{
    // One digest, computed over the unchanged rows, is reused so that each case differs from a
    // valid file in exactly one way.
    const std::string signature = SignatureOf(kVariables);
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"changed digit", Join({kVariables[0], "2;NAME;STRING[20];25;%P;17;1;;;;;;;;Machine name",
                                kVariables[2]}) +
                              "Signature = " + signature + "\n"},
        {"lower case", Join(kVariables) + "Signature = " + [&] {
             std::string s = signature;
             for (char &c : s) c = (char)tolower((unsigned char)c);
             return s;
         }() + "\n"},
        {"trailing blank", Join(kVariables) + "Signature = " + signature + " \n"},
    };
    for (const Case &c : cases) {
        // The log is deleted so the search below sees only the current case's messages.
        remove(dir_.file("marlin.log").c_str());
        Store store;
        // -118 is the wrong-signature result.
        EXPECT_EQ(ParseText("b.dict", c.text, store), -118) << c.what;
        // A parsed store still comes back on a mismatch, with all three rows, so callers must
        // check the return code or IsSignatureOk and not just the pointer.
        ASSERT_TRUE(store) << c.what << ": the store is handed out anyway";
        EXPECT_EQ(R8K2_PDICT_IsSignatureOk(store.get()), 0) << c.what;
        EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), 3) << c.what;
        EXPECT_NE(Log().find("Wrong signature in file '" + dir_.file("b.dict") + "'\n"),
                  std::string::npos)
            << c.what;
    }
}

TEST_F(PdictTest, WhatTheDigestCovers)
{
    // Blank lines and line ends (LF or CR LF) are not hashed; invalid rows are.
    std::vector<std::string> withInvalid = kVariables;
    // The non-variable row is inserted at index 1, so it becomes row #2 of the file, which is the
    // row number the log check at the end expects.
    withInvalid.insert(withInvalid.begin() + 1, "this is no variable");
    struct Case {
        const char *what;
        std::string text;
        R8K2_ERR_t expected;
    } cases[] = {
        {"blank lines", "\n  \t\n" + kVariables[0] + "\n\n" + kVariables[1] + "\n" + kVariables[2] +
                            "\n   \nSignature = " + SignatureOf(kVariables) + "\n",
         0},
        {"CR LF", Join(kVariables, "\r\n") + "Signature = " + SignatureOf(kVariables) + "\r\n", 0},
        {"invalid row hashed", Join(withInvalid) + "Signature = " + SignatureOf(withInvalid) + "\n",
         -116},
        {"invalid row left out of the signature",
         Join(withInvalid) + "Signature = " + SignatureOf(kVariables) + "\n", -118},
        {"no final line end", Join(kVariables) + "Signature = " + SignatureOf(kVariables), 0},
    };
    // The log is not cleared between cases, so the check after the loop sees messages from every
    // case.
    for (const Case &c : cases) {
        Store store;
        // An invalid row under a valid signature gives -116, but when the digest also fails, -118
        // is returned instead; the bad row is never stored, so the count stays 3.
        EXPECT_EQ(ParseText("c.dict", c.text, store), c.expected) << c.what;
        ASSERT_TRUE(store) << c.what;
        EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), 3) << c.what;
    }
    EXPECT_NE(Log().find("invalid row #2 in file '" + dir_.file("c.dict") + "'\n"), std::string::npos);
}

TEST_F(PdictTest, SignedFixtureAndItsTamperedCopy)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    // The fixture's parameter lines fill defaultLevelWrite, refresh and diskSpace in the store.
    EXPECT_EQ(R8K2_PDICT_ParseFile(&raw, (kDictDir + "station.dict").c_str(), -1), 0);
    Store good(raw);
    ASSERT_TRUE(good);
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(good.get()), 1);
    EXPECT_EQ(good->defaultLevelWrite, 40u);
    EXPECT_EQ(good->refresh, 200u);
    EXPECT_EQ(good->diskSpace, 3u);

    // Reusing raw is fine because good already owns the first pointer; ParseFile fills raw with a
    // new store.
    EXPECT_EQ(R8K2_PDICT_ParseFile(&raw, (kDictDir + "station_tampered.dict").c_str(), -1), -118);
    Store bad(raw);
    ASSERT_TRUE(bad);
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(bad.get()), 0);
}

TEST_F(PdictTest, RecordFieldsAndDefaults)
{
    std::vector<std::string> lines = {
        "DefaultLevelWrite = 33",
        "1.2;SPEED;INT;2;%M;6;7;-100;100;km/h;0.5;2.5;10;20;Vehicle speed",
        "2;UNTYPED;;4;%K;4;1;;;;;;;;No type",
        "3;GIVEN;;4;%K;8;1;1;2;;3;4;;;",
        "4;TEMP;REAL;4;%R;100;2;;;\xC2\xB0" "C;;;;;Oil \xC3\xA4 \xF0\x9F\x98\x80",
        "5;WIDE;DATE_AND_TIME;8;%F;0;1;;;;;;;;",
    };
    Store store;
    // Rows end in CR LF and an unhashed row follows the Signature line; the parse still returns 0.
    ASSERT_EQ(ParseText("d.dict", Join(lines, "\r\n") + "Signature = " + SignatureOf(lines) + "\r\n" +
                                      "6;LATE;DINT;4;%T;0;1;;;;;;;;After\r\n",
                        store),
              0)
        << Log();

    R8K2_PDICT_Record_t speed = Var(store, "SPEED");
    EXPECT_STREQ(speed.type, "INT");
    EXPECT_EQ(speed.size, 2u);
    EXPECT_EQ(speed.memClass, R8K2_MEM_CLASS_M);
    EXPECT_EQ(speed.address, 6u);
    EXPECT_EQ(speed.unitNumber, 7u);
    EXPECT_EQ(speed.minValue, -100.0);
    EXPECT_EQ(speed.maxValue, 100.0);
    EXPECT_EQ(speed.offset, 0.5);
    EXPECT_EQ(speed.scale, 2.5);
    EXPECT_EQ(speed.levelRead, 10u);
    EXPECT_EQ(speed.levelWrite, 20u);
    EXPECT_EQ(speed.flags, 0u);
    EXPECT_EQ(Units(speed.unitText), std::vector<uint16_t>({'k', 'm', '/', 'h'}));
    // The CR of CR LF is not kept in the last field.
    EXPECT_EQ(Units(speed.description).size(), strlen("Vehicle speed")) << "no carriage return kept";

    R8K2_PDICT_Record_t untyped = Var(store, "UNTYPED");
    EXPECT_STREQ(untyped.type, "");
    EXPECT_EQ(untyped.minValue, 0.0);
    EXPECT_EQ(untyped.maxValue, 0.0);
    EXPECT_EQ(untyped.scale, 0.0);
    EXPECT_EQ(untyped.offset, 0.0);
    // 0x3F here against 0x30 for GIVEN shows that the low four bits stand for missing min, max,
    // offset and scale, and 0x30 for the two missing levels.
    EXPECT_EQ(untyped.flags, 0x3Fu);
    // A missing write level takes the DefaultLevelWrite parameter (33), which only applies to rows
    // before the Signature line.
    EXPECT_EQ(untyped.levelWrite, 33u) << "default write level before the Signature line";

    R8K2_PDICT_Record_t given = Var(store, "GIVEN");
    EXPECT_EQ(given.minValue, 1.0);
    EXPECT_EQ(given.maxValue, 2.0);
    EXPECT_EQ(given.offset, 3.0);
    EXPECT_EQ(given.scale, 4.0);
    EXPECT_EQ(given.flags, 0x30u);
    EXPECT_EQ(Units(given.description).size(), 0u);

    R8K2_PDICT_Record_t temp = Var(store, "TEMP");
    // With min and max empty, TEMP gets the REAL default range and a scale of 1, while UNTYPED and
    // WIDE keep zeros.
    EXPECT_EQ(temp.minValue, -HUGE_VAL);
    EXPECT_EQ(temp.maxValue, HUGE_VAL);
    EXPECT_EQ(temp.scale, 1.0);
    EXPECT_EQ(temp.offset, 0.0);
    // Text fields are UTF-8 in the file and come out as 16-bit units.
    EXPECT_EQ(Units(temp.unitText), std::vector<uint16_t>({0xB0, 'C'}));
    // A code point beyond 16 bits keeps its low 16 bits.
    EXPECT_EQ(Units(temp.description), std::vector<uint16_t>({'O', 'i', 'l', ' ', 0xE4, ' ', 0xF600}));

    R8K2_PDICT_Record_t wide = Var(store, "WIDE");
    EXPECT_EQ(wide.memClass, R8K2_MEM_CLASS_F);
    EXPECT_EQ(wide.minValue, 0.0) << "DATE_AND_TIME has no default range";
    EXPECT_EQ(wide.scale, 0.0);

    // LATE follows the Signature line, so the default write level is not applied to it.
    EXPECT_EQ(Var(store, "LATE").levelWrite, 0u) << "after the Signature line";
}

// A file without a Signature line is as untrustworthy as a wrongly signed one; what follows the
// Signature line is not covered, and the log says so.
TEST_F(PdictTest, SignatureMissingOrNotCoveringEveryVariable)
{
    // Row 1 holds the parameter, rows 2 to 4 the variables and row 5 the Signature, so a variable
    // appended after it is row #6, as in the log text checked below.
    std::vector<std::string> lines = kVariables;
    lines.insert(lines.begin(), "DefaultLevelWrite = 40");
    struct Case {
        const char *what;
        std::string text;
        R8K2_ERR_t expected;
        int signatureOk;
        bool lateReported;
    } cases[] = {
        {"no Signature line", Join(lines), -118, 0, false},
        {"empty file", "", -118, 0, false},
        {"variable after the Signature line", Signed(lines) + "9;LATE;DINT;4;%T;0;1;;;;;;;;\n", 0, 1, true},
        {"blank and parameter lines after it", Signed(lines) + "\nRefresh = 7\n", 0, 1, false},
    };
    for (const Case &c : cases) {
        Store store;
        // Truncating the log gives each case a clean search.
        qx5test::WriteFile(dir_.file("marlin.log"), "");
        EXPECT_EQ(ParseText("s.dict", c.text, store), c.expected) << c.what;
        ASSERT_TRUE(store) << c.what;
        EXPECT_EQ(R8K2_PDICT_IsSignatureOk(store.get()), c.signatureOk) << c.what;
        const bool wrongLogged =
            Log().find("Wrong signature in file '" + dir_.file("s.dict") + "'\n") != std::string::npos;
        // A missing Signature line is logged as a wrong signature, exactly like a bad digest.
        EXPECT_EQ(wrongLogged, c.signatureOk == 0) << c.what;
        const bool lateLogged = Log().find("variable in row #6 of file '" + dir_.file("s.dict") +
                                           "' follows the signature and is not covered by it\n") !=
                                std::string::npos;
        EXPECT_EQ(lateLogged, c.lateReported) << c.what << "\n" << Log();
        // The empty file has no records, so the name lookups below would fail.
        if (R8K2_PDICT_GetVarCount(store.get()) == 0) continue;
        // The default write level holds whether the file is signed or not.
        EXPECT_EQ(Var(store, "NAME").levelWrite, 40u) << c.what;
        EXPECT_EQ(Var(store, "SPEED").levelWrite, 20u) << c.what;
    }
}

TEST_F(PdictTest, DefaultWriteLevelWithoutParameterIs50)
{
    Store store;
    ASSERT_EQ(ParseText("e.dict", Join(kVariables) + "Signature = " + SignatureOf(kVariables) + "\n",
                        store),
              0);
    // Without a DefaultLevelWrite line, a missing write level becomes 50.
    EXPECT_EQ(Var(store, "NAME").levelWrite, 50u);
    EXPECT_EQ(Var(store, "SPEED").levelWrite, 20u);
}

TEST_F(PdictTest, DuplicateNamesAreCountedAndTheLaterWins)
{
    Store store;
    ASSERT_EQ(ParseText("f.dict",
                        Signed({"1;X;INT;2;%M;0;1;;;;;;;;first", "2;Y;INT;2;%M;2;1;;;;;;;;",
                                "3;X;DINT;4;%M;4;1;;;;;;;;second"}),
                        store),
              0);
    // Both X rows are stored and counted.
    EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), 3);
    // The name lookup returns the later X (address 4), while index 0 still holds the first
    // (address 0), so records keep file order.
    EXPECT_EQ(Var(store, "X").address, 4u);
    R8K2_PDICT_Record_t first;
    ASSERT_EQ(R8K2_PDICT_GetVarByNumber(store.get(), 0, &first), 0);
    EXPECT_EQ(first.address, 0u);
}

TEST_F(PdictTest, RowsThatAreRefused)
{
    const std::string good = "1;OK;INT;2;%M;0;1;;;;;;;;";
    // The filler pads the description so that the row is exactly 1023 characters without its line
    // end.
    const std::string filler(1023 - good.size(), 'x');
    struct Case {
        const char *what;
        std::string line;
        bool accepted;
    } cases[] = {
        {"1023 characters", good + filler, true},
        {"1024 characters", good + filler + "x", false},
        {"100000 characters", good + std::string(100000, 'y'), false},
        {"invalid UTF-8 in the description", good + "\xC3(", false},
        {"invalid UTF-8 in the unit", "1;OK;INT;2;%M;0;1;;;\xFF;;;;;", false},
        {"size beyond 32 bits", "1;OK;INT;4294967296;%M;0;1;;;;;;;;", false},
        {"address at 32 bits", "1;OK;INT;2;%M;4294967295;1;;;;;;;;", true},
        {"unknown class", "1;OK;INT;2;%X;0;1;;;;;;;;", false},
        {"fourteen fields", "1;OK;INT;2;%M;0;1;;;;;;;", false},
        {"nul byte", std::string("1;OK;INT;2;%M;0;1;;;;;;;;a\0b", 28), true},
    };
    for (const Case &c : cases) {
        Store store;
        // Each tested row is followed by a valid one: a refusal gives -116, but the rest of the
        // file is still read, so the count is 1 instead of 2.
        R8K2_ERR_t err = ParseText("g.dict", Signed({c.line, good}), store);
        ASSERT_TRUE(store) << c.what;
        EXPECT_EQ(err, c.accepted ? 0 : -116) << c.what;
        EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), c.accepted ? 2 : 1) << c.what;
    }
}

TEST_F(PdictTest, IoTableKeepsInputsOutputsAndStatus)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    // Fills the store from station.dict with only the IN_1, OUT_1 and STATUS rows, in file order.
    ASSERT_EQ(R8K2_PDICT_GetIOTableObjSt(&raw, (kDictDir + "station.dict").c_str()), 0);
    Store store(raw);
    std::vector<std::string> names;
    for (const R8K2_PDICT_Record_t &r : store->records) names.push_back(r.name);
    EXPECT_EQ(names, std::vector<std::string>({"IN_1", "OUT_1", "STATUS"}));
    // The signature still checks out because the digest is taken over every line, including the
    // rows left out.
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(store.get()), 1) << "the digest still covers every line";

    EXPECT_EQ(R8K2_PDICT_GetIOTableObjSt(nullptr, "x"), -3);
    EXPECT_EQ(R8K2_PDICT_GetIOTableObjSt(&raw, nullptr), -3);
    // With a null file name, the output pointer is set to null.
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(Log().find("Error PDICT: R8K2_PDICT_getIOTable_objst() - parameter filename isn't valid\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// KBT headers

TEST_F(PdictTest, KbtHeaderFixture)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    // The unit number 5 passed here is copied into each record.
    ASSERT_EQ(R8K2_PDICT_ParseFile(&raw, (kDictDir + "controller.h").c_str(), 5), 0);
    Store store(raw);
    EXPECT_EQ(R8K2_PDICT_IsDictionaryKBT(store.get()), 1);
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(store.get()), 1);
    std::vector<std::string> names;
    for (const R8K2_PDICT_Record_t &r : store->records) names.push_back(r.name);
    EXPECT_EQ(names, std::vector<std::string>({"SPEED", "FLAGS", "TORQUE", "AFTER"}));

    R8K2_PDICT_Record_t speed = Var(store, "SPEED");
    // 133 is the wordm class, and the address is the subscript times the element size: 10 × 2 = 20
    // for SPEED and 14 × 2 = 28 for TORQUE.
    EXPECT_EQ(speed.memClass, 133u);
    EXPECT_EQ(speed.size, 2u);
    EXPECT_EQ(speed.address, 20u);
    EXPECT_STREQ(speed.type, "INT");
    EXPECT_EQ(speed.unitNumber, 5u);
    // The record takes the INT default range, a scale of 1 and flags 0x3F, as a qx5 row with no
    // range would.
    EXPECT_EQ(speed.minValue, -32768.0);
    EXPECT_EQ(speed.maxValue, 32767.0);
    EXPECT_EQ(speed.scale, 1.0);
    EXPECT_EQ(speed.flags, 0x3Fu);
    EXPECT_EQ(Units(speed.description).size(), 0u);
    EXPECT_EQ(Var(store, "TORQUE").address, 28u);
    EXPECT_STREQ(Var(store, "FLAGS").type, "BYTE");

    const std::string log = Log();
    // Bad subscripts and unknown areas are logged and skipped; the parse still returns 0.
    EXPECT_NE(log.find("variable subscript out of range wordm[40000]\n"), std::string::npos);
    EXPECT_NE(log.find("invalid variable name wordx[1]\n"), std::string::npos);
}

TEST_F(PdictTest, KbtBlockComments)
{
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"comment over lines", "/*\n#define A wordm[1]\n*/\n#define B wordm[2]\n", {"B"}},
        {"comment on one line", "/* x */\n#define B wordm[2]\n", {"B"}},
        {"two comments on a line", "/* x */ /* y\n#define A wordm[1]\n*/\n#define B wordm[2]\n", {"B"}},
        {"comment opened behind a definition",
         "#define A wordm[1] /* starts\n#define H wordm[3]\n ends */\n#define B wordm[2]\n",
         {"A", "B"}},
        {"line comment hides an opener", "#define A wordm[1] // see /* here\n#define B wordm[2]\n",
         {"A", "B"}},
        {"close then define on one line", "/*\n*/ #define H wordm[1]\n#define B wordm[2]\n", {"B"}},
        {"unit number negative", "#define B wordm[2]\n", {"B"}},
        {"over-long line", std::string(2000, ' ') + "/*\n#define A wordm[1]\n*/\n#define B wordm[2]\n",
         {"B"}},
        {"8-bit comment", "// Drehzahl \xE4\xF6\n#define B wordm[2] /* \xFC */\n", {"B"}},
    };
    for (const Case &c : cases) {
        Store store;
        // A unit number of -1 is stored as 0 in each record.
        ASSERT_EQ(ParseText("k.h", c.text, store, -1), 0) << c.what;
        std::vector<std::string> names;
        for (const R8K2_PDICT_Record_t &r : store->records) {
            names.push_back(r.name);
            EXPECT_EQ(r.unitNumber, 0u) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST_F(PdictTest, UpperCaseHIsAKbtHeaderEvenWithQx5Content)
{
    Store store;
    ASSERT_EQ(ParseText("dict.H", qx5test::ReadFile(kDictDir + "station.dict"), store), 0);
    EXPECT_EQ(R8K2_PDICT_IsDictionaryKBT(store.get()), 1);
    // qx5 rows contain no #define lines, so the KBT parser finds no variables but still returns 0.
    EXPECT_EQ(R8K2_PDICT_GetVarCount(store.get()), 0);
}

TEST_F(PdictTest, KbtVariableNames)
{
    struct Case {
        const char *area;
        const char *subscript;
        R8K2_ERR_t err;
        R8K2_MEM_CLASS_t memClass;
        uint32_t address;
        uint32_t size;
        const char *type;
    } cases[] = {
        {"wordm", "(12)", 0, 133, 24, 2, "INT"},
        {"wordm", "[12]", 0, 133, 24, 2, "INT"},
        {"bytem", "(7]", 0, 130, 7, 1, "BYTE"},
        {"dworm", "[16383]", 0, 135, 65532, 4, "DINT"},
        {"dworm", "[16384]", -179, 0, 0, 0, ""},
        {"wordm", "[40000]", -179, 0, 0, 0, ""},
        {"wordm", "[99999999999999999999999]", -179, 0, 0, 0, ""},
        {"wordm", "12", -179, 0, 0, 0, ""},
        {"wordm", "(12", -179, 0, 0, 0, ""},
        {"wordm", "()", -179, 0, 0, 0, ""},
        {"wordm", "(a)", -179, 0, 0, 0, ""},
        {"wordx", "(1)", -179, 0, 0, 0, ""},
        {"wordm", "", -179, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.area) + c.subscript;
        R8K2_PDICT_Record_t record;
        // Filling the record with 0x55 first reveals any field the parser leaves unset; the checks
        // below show it clears unitNumber, flags, minValue and description.
        memset(&record, 0x55, sizeof record);
        ASSERT_EQ(R8K2_PDICT_ParseKBTVarName(c.area, c.subscript, &record), c.err) << what;
        if (c.err != 0) continue;
        // The record name is the area and subscript joined exactly as given.
        EXPECT_EQ(std::string(record.name), what);
        EXPECT_STREQ(record.type, c.type) << what;
        EXPECT_EQ(record.memClass, c.memClass) << what;
        EXPECT_EQ(record.address, c.address) << what;
        EXPECT_EQ(record.size, c.size) << what;
        EXPECT_EQ(record.unitNumber, 0u) << what;
        EXPECT_EQ(record.flags, 0u) << what;
        EXPECT_EQ(record.minValue, 0.0) << what;
        EXPECT_EQ(Units(record.description).size(), 0u) << what;
        // Releases the texts the parser allocated and sets name to null.
        R8K2_PDICT_FreeRecordTexts(&record);
        EXPECT_EQ(record.name, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Small look-ups and argument checks

TEST_F(PdictTest, MemoryClassFromString)
{
    const struct {
        const char *text;
        R8K2_ERR_t err;
        R8K2_MEM_CLASS_t memClass;
    } cases[] = {{"%E", 0, 10}, {"%F", 0, 9},  {"%I", 0, 4},  {"%K", 0, 11},    {"%M", 0, 1},
                 {"%P", 0, 2},  {"%Q", 0, 5},  {"%R", 0, 3},  {"%S", 0, 6},     {"%T", 0, 12},
                 {"xM", 0, 1},  {"%X", -116, 77}, {"%m", -116, 77}, {"%", -116, 77}, {"", -116, 77}};
    for (const auto &c : cases) {
        R8K2_MEM_CLASS_t memClass = 77;
        EXPECT_EQ(R8K2_PDICT_MemoryClassFromString(c.text, &memClass), c.err) << c.text;
        EXPECT_EQ(memClass, c.memClass) << c.text;
    }
}

TEST_F(PdictTest, DefaultRanges)
{
    const struct {
        const char *type;
        R8K2_ERR_t err;
        double minValue, maxValue;
    } cases[] = {{"BOOL", 0, 0, 1},
                 {"LWORD", 0, 0, 18446744073709551616.0},
                 {"SINT", 0, -128, 127},
                 {"LINT", 0, -9223372036854775808.0, 9223372036854775808.0},
                 {"REAL", 0, -HUGE_VAL, HUGE_VAL},
                 {"TIME", 0, -2147483648.0, 2147483647.0},
                 {"DATE_TIME", 0, 0, 4294967295.0},
                 {"DATE_AND_TIME", -128, 9, 9},
                 {"STRING[10]", -128, 9, 9},
                 {"int", -128, 9, 9}};
    for (const auto &c : cases) {
        double minValue = 9, maxValue = 9;
        EXPECT_EQ(R8K2_PDICT_GetMinAndMaxForIECType(c.type, minValue, maxValue), c.err) << c.type;
        EXPECT_EQ(minValue, c.minValue) << c.type;
        EXPECT_EQ(maxValue, c.maxValue) << c.type;
    }
}

TEST_F(PdictTest, ArgumentAndLookUpErrors)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PDICT_ObjectStoreStruct_t *>(1);
    // -3 is the result for every null argument.
    EXPECT_EQ(R8K2_PDICT_ParseFile(nullptr, "x", 0), -3);
    EXPECT_EQ(R8K2_PDICT_ParseFile(&raw, nullptr, 0), -3);
    EXPECT_EQ(raw, nullptr);
    raw = reinterpret_cast<R8K2_PDICT_ObjectStoreStruct_t *>(1);
    // -112 means the file could not be opened; the output is set to null as well.
    EXPECT_EQ(R8K2_PDICT_ParseFile(&raw, dir_.file("missing.dict").c_str(), 0), -112);
    EXPECT_EQ(raw, nullptr);
    // A null store is accepted by Free.
    R8K2_PDICT_Free(nullptr);

    R8K2_PDICT_Record_t record;
    EXPECT_EQ(R8K2_PDICT_GetVarCount(nullptr), -3);
    EXPECT_EQ(R8K2_PDICT_GetVarByNumber(nullptr, 0, &record), -3);
    EXPECT_EQ(R8K2_PDICT_GetVarByName(nullptr, "X", &record), -3);
    EXPECT_EQ(R8K2_PDICT_IsSignatureOk(nullptr), -3);

    Store store;
    ASSERT_EQ(ParseText("h.dict", Signed({"1;X;INT;2;%M;0;1;;;;;;;;"}), store), 0);
    EXPECT_EQ(R8K2_PDICT_GetVarByNumber(store.get(), 0, nullptr), -3);
    EXPECT_EQ(R8K2_PDICT_GetVarByName(store.get(), "X", nullptr), -3);
    EXPECT_EQ(R8K2_PDICT_GetVarByName(store.get(), nullptr, &record), -3);
    // With one record, both -1 and 1 are outside the index range and return -115.
    EXPECT_EQ(R8K2_PDICT_GetVarByNumber(store.get(), -1, &record), -115);
    EXPECT_EQ(R8K2_PDICT_GetVarByNumber(store.get(), 1, &record), -115);
    // -117 is the result for an unknown name; "x" misses "X" because the comparison is
    // case-sensitive.
    EXPECT_EQ(R8K2_PDICT_GetVarByName(store.get(), "x", &record), -117) << "names are exact";
    EXPECT_EQ(R8K2_PDICT_GetVarByName(store.get(), "X", &record), 0);

    const std::string log = Log();
    // The file-open message is matched only by its prefix because it goes on to name the path.
    for (const char *expected :
         {"Error PDICT: R8K2_PDICT_ParseFile() - parameter dict_obj isn't valid\n",
          "Error PDICT: R8K2_PDICT_ParseFile() - parameter filename isn't valid\n",
          "Error PDICT: R8K2_PDICT_ParseFile() - file ",
          "Error PDICT: R8K2_PDICT_GetVarCount() - parameter dict_obj isn't valid\n",
          "Error PDICT: R8K2_PDICT_GetVarByNumber() - parameter dict_obj isn't valid\n",
          "Error PDICT: R8K2_PDICT_IsSignatureOk() - parameter dict_obj isn't valid\n",
          "Error PDICT: R8K2_PDICT_GetVarByNumber() - parameter var_attr isn't valid\n",
          "Error PDICT: R8K2_PDICT_GetVarByName() - parameter var_name isn't valid\n",
          "Error PDICT: R8K2_PDICT_GetVarByNumber() - parameter var_index out of range\n",
          "Error PDICT: R8K2_PDICT_GetVarByName() - unknown variable x\n"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
}

// ---------------------------------------------------------------------------------------------
// Level 0 device list

TEST_F(PdictTest, Level0DeviceList)
{
    R8K2_PDICT_LEVEL0_ObjectStruct_t *raw = nullptr;
    ASSERT_EQ(R8K2_PDICT_LEVEL0_ParseFile(&raw, (kDictDir + "level0.ini").c_str()), 0);
    Level0 list(raw);
    // The two sections named 17 are merged into one device, so the list holds 17 and 32 in file
    // order.
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetDevicesCount(list.get()), 2u) << "sections 17 share one record";
    int address = 0;
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(list.get(), 0, &address), 0);
    EXPECT_EQ(address, 17);
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(list.get(), 1, &address), 0);
    EXPECT_EQ(address, 32);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(list.get(), 2, &address), -115);

    unsigned length = 0;
    // A null buffer makes the call report only the name length; the second call gets one more byte
    // for the terminator.
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(list.get(), 32, nullptr, &length), 0);
    ASSERT_EQ(length, strlen("Engine controller"));
    std::vector<char> name(length + 1, 'x');
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(list.get(), 32, name.data(), &length), 0);
    EXPECT_STREQ(name.data(), "Engine controller");
    // -119 is the result for a source address with no device.
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(list.get(), 5, nullptr, &length), -119);

    const struct {
        R8K2_MEM_CLASS_t memClass;
        unsigned sourceAddress;
        R8K2_ERR_t err;
        unsigned size;
    } cases[] = {{R8K2_MEM_CLASS_M, 17, 0, 4096}, {R8K2_MEM_CLASS_P, 17, 0, 1024},
                 {R8K2_MEM_CLASS_R, 17, 0, 512},  {R8K2_MEM_CLASS_T, 32, 0, 64},
                 {R8K2_MEM_CLASS_Q, 32, 0, 0},    {R8K2_MEM_CLASS_BYTEM, 32, -81, 7},
                 {0, 32, -81, 7},                 {R8K2_MEM_CLASS_M, 99, -64, 7}};
    for (const auto &c : cases) {
        unsigned size = 7;
        EXPECT_EQ(R8K2_PDICT_LEVEL0_GetMemoryClassSize(list.get(), c.memClass, c.sourceAddress, &size),
                  c.err)
            << c.memClass << " at " << c.sourceAddress;
        EXPECT_EQ(size, c.size) << c.memClass << " at " << c.sourceAddress;
    }
    // Per-device settings from the ini file are read straight from the record array in device
    // order.
    EXPECT_EQ(list->records[0].Qx5Flag, 1);
    EXPECT_EQ(list->records[1].PageSize, 256);
    EXPECT_STREQ(list->records[0].FileLevelOne, "display.dict");

    const std::string log = Log();
    // An unknown key is logged, but ParseFile still returns 0.
    EXPECT_NE(log.find("Error PDICT: wrong data found parsing Level0 file\n"), std::string::npos)
        << "the unknown key Colour";
    EXPECT_NE(log.find("Error PDICT: R8K2_PDICT_LEVEL0_GetMemoryClassSize() - unknown source address\n"),
              std::string::npos);
    EXPECT_NE(log.find("Error PDICT: R8K2_PDICT_LEVEL0_GetSourceAddressByIndex() - index is out of "
                       "admitted range [0:1]\n"),
              std::string::npos);
}

TEST_F(PdictTest, Level0Errors)
{
    R8K2_PDICT_LEVEL0_ObjectStruct_t *raw = reinterpret_cast<R8K2_PDICT_LEVEL0_ObjectStruct_t *>(1);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_ParseFile(nullptr, "x"), -3);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_ParseFile(&raw, nullptr), -3);
    EXPECT_EQ(raw, nullptr);
    // -125 means the ini file is missing; the output is set to null here too.
    EXPECT_EQ(R8K2_PDICT_LEVEL0_ParseFile(&raw, dir_.file("missing.ini").c_str()), -125);
    EXPECT_EQ(raw, nullptr);
    // A null list counts as zero devices rather than as an error.
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetDevicesCount(nullptr), 0u);
    int address;
    unsigned value;
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(nullptr, 0, &address), -3);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetMemoryClassSize(nullptr, 1, 0, &value), -3);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(nullptr, 0, nullptr, &value), -3);

    // A section name that is no number counts as address 0.
    qx5test::WriteFile(dir_.file("l0.ini"), "[panel]\nUnitName = P\nSize_M = 12\n");
    // raw was set to null above, so it can be reused for the new list.
    ASSERT_EQ(R8K2_PDICT_LEVEL0_ParseFile(&raw, dir_.file("l0.ini").c_str()), 0);
    Level0 list(raw);
    ASSERT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(list.get(), 0, &address), 0);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(list.get(), 0, nullptr), -3);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetMemoryClassSize(list.get(), 1, 0, nullptr), -3);
    EXPECT_EQ(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(list.get(), 0, nullptr, nullptr), -3);
}

}  // namespace
