// The param-check program: what a load of a parameter file would write, line by line, without a bus.
#include <gtest/gtest.h>

#include <string>

#include "qx5_parameter_test_support.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = std::string(QX5_TOOLS_DIR) + "/param-check";

class ParamCheckTool : public ::testing::Test {
protected:
    ParamCheckTool() : root_(dir_.path()) { qx5test::MakeDirs(dir_.file("tmp")); }
    // Writes the file inside the temporary directory and returns its full path, which the expected
    // output then repeats.
    std::string File(const std::string &name, const std::string &contents)
    {
        qx5test::WriteFile(dir_.file(name), contents);
        return dir_.file(name);
    }
    qx5test::CommandResult Run(const std::vector<std::string> &args)
    {
        // The tool's path becomes argv[0], followed by the caller's arguments in order.
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return qx5test::RunCommand(argv, "", &err_);
    }
    qx5test::TempDir dir_;
    qx5test::ScopedTerminalRoot root_;
    std::string err_;
};

TEST_F(ParamCheckTool, ShowsWhatALoadWouldWrite)
{
    // The dictionary entries map SPEED to INT at %M address 10 with size 2, and NAME to STRING[4]
    // at %P address 16 with size 9.
    const std::string dict = File("station.dict", qx5test::Qx5Dictionary({"SPEED;INT;2;M;10", "NAME;STRING[4];9;P;16"}));
    const std::string file = File("p.txt", "; set\r\nSPEED = -2\r\n%MW100 = 16#1234\nwordm(3) = 1\nNAME = 'ab'\n");
    qx5test::CommandResult r = Run({file, "--dict", dict});
    EXPECT_EQ(r.status, 0) << err_;
    // -2 encodes as FE FF and 16#1234 as 34 12. wordm(3) lands at address 6, two bytes per index.
    // NAME is max length 4, length 2, "ab", padded with zeros to 9 bytes.
    EXPECT_EQ(r.output, file + ": 4 lines to load\n"
                               "line 2: SPEED INT class %M address 10 size 2 bytes FE FF\n"
                               "line 3: %MW100 UINT class %M address 100 size 2 bytes 34 12\n"
                               "line 4: wordm(3) INT class wordm address 6 size 2 bytes 01 00\n"
                               "line 5: NAME STRING[4] class %P address 16 size 9 bytes 04 00 02 00 61 62 00 00 00\n");
    // The same file in big-endian order swaps SPEED's bytes to FF FE.
    r = Run({file, "--dict", dict, "--big-endian"});
    EXPECT_NE(r.output.find("line 2: SPEED INT class %M address 10 size 2 bytes FF FE\n"), std::string::npos) << r.output;
}

TEST_F(ParamCheckTool, NamesEveryRefusedLine)
{
    const std::string dict = File("station.dict", qx5test::Qx5Dictionary({"SPEED;INT;2;M;10", "NAME;STRING[4];9;P;16"}));
    const std::string file = File("p.txt", "SPEED = 1\nSPEED 1\nNOPE = 1\n%MW = 1\nSPEED = 99999\nNAME = 'too long'\n%ZX1 = 1\n");
    qx5test::CommandResult r = Run({file, "--dict", dict});
    // One refused line is enough for status 1, yet the valid lines are still listed.
    EXPECT_EQ(r.status, 1);
    for (const char *expected : {"line 1: SPEED INT", "line 2: refused: syntax error", "line 3: refused: unknown variable NOPE",
                                 "line 4: refused: invalid direct address %MW",
                                 "line 5: refused: value of SPEED does not parse as INT (error -131)",
                                 "line 6: refused: value of NAME does not parse as STRING[4] (error -136)",
                                 "line 7: refused: invalid direct address %ZX1"})
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    // Without a dictionary, dictionary names are refused as unknown.
    r = Run({File("q.txt", "SPEED = 1\n%MB0 = 255\n")});
    EXPECT_EQ(r.status, 1);
    // Dictionary names are refused, while direct addresses such as %MB0 still resolve.
    EXPECT_NE(r.output.find("line 1: refused: unknown variable SPEED (no dictionary given)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("line 2: %MB0 USINT class %M address 0 size 1 bytes FF"), std::string::npos) << r.output;
}

TEST_F(ParamCheckTool, UxxFilesByTheirName)
{
    // The typo ';' would drop PO 5 and PO 6, and 70000 does not fit 16 bits: the load refuses the
    // file whole, and so does param-check.
    qx5test::CommandResult r =
        Run({File("set.U03", ":PO 0\nPO...1: -5\tPM..12: 7\nPO...4: 70000\tPO...5;     3\tPO...6:    9\n"
                             "PO...7: 1\tPO...8;  2\nPO.40000: 1\n")});
    // PO and PM indices both map into wordp at index times 2: PO 1 goes to address 2 and PM 12 to
    // 24. 70000 exceeds 65535, which refuses the whole file.
    EXPECT_EQ(r.status, 1);
    // The unit number comes from the file's suffix: set.U03 gives unit 3.
    EXPECT_EQ(r.output, "Uxx header match: PO, 0 (IGNORED)\n" + dir_.file("set.U03") + ": Uxx file for unit 3, 2 entries\n"
                        "line 2: PO 1 = -5 -> wordp address 2 size 2 bytes FB FF\n"
                        "line 2: PM 12 = 7 -> wordp address 24 size 2 bytes 07 00\n"
                        "line 3: refused: PO 4: value 70000 out of range -32768..65535 (16 bits)\n"
                        "line 4: refused: entry after the last good one does not parse: 'PO...8;  2' (an entry is PO...5: value)\n"
                        "line 5: refused: PO index 40000 lies beyond wordp (0..32767)\n"
                        "refused: the load writes nothing of this file\n")
        << r.output;
    // The two ends of the accepted range, 65535 and -32768, both pass.
    r = Run({File("ok.U03", "PO...1: 1\tPO...2: 65535\tPO...3: -32768\n")});
    EXPECT_EQ(r.status, 0) << r.output;
    // A typo 3 -> 4 gives index 4 two values and leaves wordp(3) unwritten: both lines are named.
    r = Run({File("twice.U03", "PO...1: 1\tPO...2: 2\tPO...4: 3\nPO...4: 4\tPO...5: 5\nPM...4: 6\n")});
    EXPECT_EQ(r.status, 1);
    // The duplicate's message names both lines and both values.
    EXPECT_NE(r.output.find("line 2: refused: PO index 4 given two values: line 1 sets 3, line 2 sets 4\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("refused: the load writes nothing of this file\n"), std::string::npos) << r.output;
}

TEST_F(ParamCheckTool, FilesThatCannotBeReadAndBadArguments)
{
    // A missing file, a directory and a missing dictionary each give status 1.
    EXPECT_EQ(Run({dir_.file("missing.txt")}).status, 1);
    EXPECT_EQ(Run({dir_.path()}).status, 1);
    EXPECT_EQ(Run({File("p.txt", "%MB0 = 1\n"), "--dict", dir_.file("none.dict")}).status, 1);
    // A wrong argument count, either none or two positional ones, gives status 2.
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({"a", "b"}).status, 2);
    // An empty file passes with zero lines to load.
    qx5test::CommandResult r = Run({File("empty.txt", "")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, dir_.file("empty.txt") + ": 0 lines to load\n");
}

}  // namespace
