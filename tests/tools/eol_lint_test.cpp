// eol-lint on the sample configuration archive and on copies of it with one fault each: every
// finding names its member and line.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "R8K2_ZIP.h"
#include "qx5_archive_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/eol-lint";

// Fixture for the eol-lint tests: each test gets a fresh TempDir, Sample turns the sample archive
// into a map of member path to contents, a case changes that map, and MakeArchive packs it into a
// new archive for the tool to check.
class EolLint : public ::testing::Test {
protected:
    // The members of the sample archive by name.
    std::map<std::string, std::string> Sample()
    {
        // The member list comes from the R8K2 zip reader, while the bytes come from unzip below.
        // Only the listed non-directory members enter the map. EXPECT is used instead of ASSERT
        // because gtest's ASSERT macros can only appear in functions that return void.
        std::vector<ZipFileContentEntry_t> entries;
        EXPECT_EQ(R8K2_ZIP_GetZipFileContents(entries, QX5_SAMPLE_ARCHIVE), R8K2_SUCCESS);
        const std::string dir = dir_.file("sample");
        // -o overwrites without asking, so calling Sample again in the same test, as every case of
        // EachFaultIsFoundAtItsPlace does, rewrites dir_/sample in place.
        EXPECT_EQ(qx5test::RunCommand({"/usr/bin/unzip", "-q", "-o", QX5_SAMPLE_ARCHIVE, "-d", dir}).status, 0);
        std::map<std::string, std::string> files;
        // Keys are the archive-relative paths, such as "devices/unit_a/unit_a.3lf", which is the
        // form the tool uses to name members in its findings.
        for (const auto &e : entries)
            if (!e.is_directory) files[e.name] = qx5test::ReadFile(dir + "/" + e.name);
        // A listing or unzip failure would leave the map empty or short. This check catches it
        // here instead of in confusing Replace failures later.
        EXPECT_GT(files.size(), 10u);
        return files;
    }

    // Replaces only the first occurrence of from. A failed ASSERT returns from Replace alone, not
    // from the calling test, so the case goes on with the text unchanged and its finding check
    // then fails as well. The function is static so the captureless lambdas in the case table can
    // call it.
    static void Replace(std::string &text, const std::string &from, const std::string &to)
    {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }

    qx5test::TempDir dir_;
};

TEST_F(EolLint, SampleArchiveIsClean)
{
    // The unmodified sample has three scripts, and the summary line reports none of them with a
    // finding.
    const auto r = qx5test::RunCommand({kTool, QX5_SAMPLE_ARCHIVE});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(": 3 scripts checked, no findings\n"), std::string::npos) << r.output;
    // Lua's os and io, which the run gives a script, pass the check as well.
    std::map<std::string, std::string> files = Sample();
    // Prepends two Lua lines that use os and io. The format '%Y-%m-%d' gives 4+1+2+1+2 = 10
    // characters, so the assert holds whenever os.date works, and the check must accept both
    // libraries.
    files["devices/unit_a/unit_a.3lf"].insert(0, "local stamp = os.date('%Y-%m-%d')\nassert(io.write and #stamp == 10)\n");
    const auto dated = qx5test::RunCommand({kTool, qx5test::MakeArchive(dir_.path(), "marlin_vela_dated_cfg", files)});
    EXPECT_EQ(dated.status, 0) << dated.output;
}

// --lines names the line and the bit rate each script connects to, and what keeps a unit from
// a line of its own.
TEST_F(EolLint, LinesNamesEachScriptsLineAndBitRate)
{
    std::map<std::string, std::string> files = Sample();
    Replace(files["devices/unit_b/unit_b.3lf"], "NetName=250\n", "NetName=250_1\n");
    files["devices/two/two.3lf"] = "[INFO CONFIG]\nNetName=1\n[COMMAND]\nConnect{hwtype=2, netname='250'}\nEnd\n";
    files["devices/none/none.3lf"] = "[INFO CONFIG]\nMsg=no line\nEnd\n";
    files["devices/bad/bad.3lf"] = "[INFO CONFIG]\nNetName=7\n[COMMAND]\nEnd\n";
    files["devices/own/own.3lf"] = "[INFO CONFIG]\n[COMMAND]\nProgramVELA 18 \\vela_image.zip\nEnd\n";
    const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_lines_cfg", files);
    // The status is expected to be 0 even though bad.3lf names no CAN line, so --lines reports
    // these cases rather than failing on them.
    const auto r = qx5test::RunCommand({kTool, zip, "--lines"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char *line : {"devices/unit_a/unit_a.3lf:5: line 0 at 250 kbit/s (NetName 250)\n",
                             "devices/unit_b/unit_b.3lf:5: line 1 at 250 kbit/s (NetName 250_1)\n",
                             "devices/two/two.3lf:3: line 1 at 1 kbit/s (NetName 1)\n",
                             "devices/two/two.3lf:4: line 0 at 250 kbit/s (NetName 250)\n",
                             "devices/none/none.3lf: no Connect\n",
                             "devices/bad/bad.3lf:3: no CAN line (network name 7)\n",
                             "devices/own/own.3lf:2: line 0 at 250 kbit/s (NetName 250)\n",
                             "devices/own/own.3lf: updates the station's own display\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// Each case starts from a fresh Sample, adds exactly one fault, and expects the tool's output to
// begin with that fault's finding.
TEST_F(EolLint, EachFaultIsFoundAtItsPlace)
{
    using Files = std::map<std::string, std::string>;
    const struct {
        const char *name;
        // A plain function pointer works here because every lambda in the table captures nothing
        // and so converts to one.
        void (*damage)(Files &);
        // Matched as a prefix of the whole output, so a shorter text accepts any tail; the S3
        // case, for example, only pins the member name.
        const char *finding;  // the whole line up to the end of this text
    } cases[] = {
        {"missing S19 file", [](Files &f) { f.erase("devices/unit_a/unit_a.s19"); },
         "devices/unit_a/unit_a.3lf:9: ProgramFlash names 'unit_a.s19', which is not among the files this run extracts"},
        {"misspelt variable",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.txt"], "TORQUE_MAX", "TORQUE_MXA"); },
         "devices/unit_a/unit_a.txt:3: unknown variable TORQUE_MXA (did you mean TORQUE_MAX?) (dictionary "
         "devices/unit_a/unit_a.h)"},
        {"value outside its type",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.txt"], "FAN_ON_TEMP = 85", "FAN_ON_TEMP = 70000"); },
         "devices/unit_a/unit_a.txt:4: value '70000' of FAN_ON_TEMP out of range -32768..32767 (INT) (error -131)"},
        // The dictionary the script names is not there: one finding, not one per variable.
        {"wrong dictionary name",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.3lf"], "filename=\"unit_a.h\"", "filename=\"unit_x.h\""); },
         "devices/unit_a/unit_a.3lf:13: SetDictionary names 'unit_x.h', which is not among the files this run extracts"},
        {"misspelt command",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.3lf"], "SetVariable wordm(12)", "SetVariabel wordm(12)"); },
         "devices/unit_a/unit_a.3lf:16: syntax error: syntax error near 'wordm' (did you mean SetVariable?)"},
        {"misspelt script function",
         [](Files &f) { Replace(f["devices/unit_b/unit_b.3lf"], "BootLoader 6 7 1 KBT-D", "BootLoadr{nodeid=6}"); },
         "devices/unit_b/unit_b.3lf:9: error: attempt to call global 'BootLoadr' (a nil value) (did you mean BootLoader?)"},
        {"bad checksum",
         [](Files &f) {
             std::string &s = f["devices/unit_a/unit_a.s19"];
             // After the newline come the two characters "S2", two count digits and six address
             // digits (1+2+2+6 = 11). Offset 11 is therefore the first data digit and offset 12
             // the second.
             const size_t data = s.find("\nS2") + 12;  // a data digit of the first data line
             // A 0 becomes 1 and anything else becomes 0, so the digit always changes and the
             // stored checksum no longer fits the record.
             s[data] = s[data] == '0' ? '1' : '0';
         },
         "devices/unit_a/unit_a.s19:2: checksum, byte count or hex digits wrong"},
        // srec_cat without an execution start address writes no termination record: the run
        // would refuse the file after the controller was put into its boot loader.
        {"S19 file without a termination record",
         [](Files &f) {
             std::string &s = f["devices/unit_a/unit_a.s19"];
             // Erases from the S8 record's first character to the end of the file, keeping the
             // newline that ends the last data line.
             s.erase(s.find("\nS8") + 1);
         },
         "devices/unit_a/unit_a.s19: no termination record after the last data line"},
        {"S19 file with data after its termination record",
         [](Files &f) {
             std::string &s = f["devices/unit_a/unit_a.s19"];
             // Start of the second data record. The inner find locates the first "\nS2", and the
             // outer search begins one past it.
             const size_t second = s.find("\nS2", s.find("\nS2") + 1) + 1;
             const size_t s8 = s.find("\nS8") + 1;
             // The whole S8 line, including its newline.
             const std::string termination = s.substr(s8, s.find('\n', s8) + 1 - s8);
             s.insert(second, termination);
         },
         "devices/unit_a/unit_a.s19:4: data after a termination record"},
        {"Uxx entry with a typo",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.U02"], "PO...5:", "PO...5;"); },
         "devices/unit_a/unit_a.U02:2: entry after the last good one does not parse: 'PO...5;       0' (an entry is "
         "PO...5: value); the load refuses the file"},
        {"Uxx value beyond 16 bits",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.U02"], "   2500", "  70000"); },
         "devices/unit_a/unit_a.U02:2: PO 4: value 70000 out of range -32768..65535 (16 bits); the load refuses the file"},
        // A typo 3 -> 4 gives index 4 two values; wordp(3) would stay unwritten.
        {"Uxx index given twice",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.U02"], "PO...3:     120", "PO...4:     120"); },
         "devices/unit_a/unit_a.U02:2: PO index 4 given two values: line 2 sets 120, line 2 sets 2500; the load "
         "refuses the file"},
        // The run refuses os.exit; so does the check, in the run's own Lua environment.
        {"os.exit in a script", [](Files &f) { f["devices/unit_a/unit_a.3lf"].insert(0, "os.exit(1)\n"); },
         "devices/unit_a/unit_a.3lf:1: error: os.exit is not available to 3LF scripts"},
        {"S19 file with an S3 line",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.s19"], "\nS8", "\nS30900E08000010203048C\nS8"); },
         "devices/unit_a/unit_a.s19:"},
        {"autorun naming nothing", [](Files &f) { f["autorun.txt"] = "devices/unit_z\r\n"; },
         "autorun.txt:1: names 'devices/unit_z', which is neither a script nor a devices directory"},
        // A misspelt setting would let machines go unnamed: the station refuses the archive's runs.
        {"station.txt with a misspelt setting", [](Files &f) { f["station.txt"] = "# serial numbers\nserial=requried\n"; },
         "station.txt:2: 'serial=requried' is not a setting of this station (serial=required or serial=none): the "
         "station refuses every run of the archive (error -196)\n"},
        {"script with a syntax error",
         [](Files &f) { Replace(f["devices/unit_b/unit_b.3lf"], "LoadParameters PO", "LoadParameter PO"); },
         "devices/unit_b/unit_b.3lf:17: syntax error: "},
        {"dictionary changed after signing",
         [](Files &f) { Replace(f["devices/vela/vela.dict"], "LANGUAGE;UINT;2;%M;2;", "LANGUAGE;UINT;2;%M;3;"); },
         "devices/vela/vela.dict: signature does not match"},
        {"data outside the device's flash",
         [](Files &f) { f["devices/unit_b/unit_b_cpu1.s19"] = "S20801000001020304EC\nS804E080009B\n"; },
         "devices/unit_b/unit_b_cpu1.s19:1: data at 0x010000..0x010003 lies outside the device's flash"},
        {"a line longer than the script reader takes",
         [](Files &f) { f["devices/unit_a/unit_a.3lf"].insert(0, "local s = '" + std::string(1100, 's') + "'\n"); },
         "devices/unit_a/unit_a.3lf:1: line is longer than the 1023 characters (line end included) a line may have; "
         "the run fails there (error -112)"},
        {"an old copy of a unit's S19 file",
         [](Files &f) { f["devices/unit_a/old/unit_a.s19"] = f["devices/unit_a/unit_a.s19"]; },
         "devices/unit_a/unit_a.3lf: its run would extract both devices/unit_a/old/unit_a.s19 and "
         "devices/unit_a/unit_a.s19 as unit_a.s19, so the run is refused (error -194)"},
        // UpdateFlash programs from the last catch, which must be CPU 0.
        {"BootLoader lines of a dual-CPU controller in the reversed order",
         [](Files &f) {
             Replace(f["devices/unit_b/unit_b.3lf"], "BootLoader 6 7 1 KBT-D\nBootLoader 6 7 0 KBT-D",
                     "BootLoader 6 7 0 KBT-D\nBootLoader 6 7 1 KBT-D");
         },
         "devices/unit_b/unit_b.3lf:12: UpdateFlash after a BootLoader of CPU 1 of KBT-D: the run refuses it before "
         "its first frame (catch CPU 1 first, then CPU 0)\n"},
        {"a second file for a controller described with one CPU",
         [](Files &f) { Replace(f["memory.ini"], "CPUnumber=0\nDualCPU=1", "CPUnumber=0\nDualCPU=0"); },
         "devices/unit_b/unit_b.3lf:12: UpdateFlash gives a file for CPU 1, but memory.ini describes KBT-D with "
         "DualCPU=0: the run refuses it before its first frame\n"},
        // CPU 1's file is judged by CPU 1's own section.
        {"CPU 1's flash narrower than its file",
         [](Files &f) {
             // Raising CPU 1's internal flash start to 0xF0xxxx puts its file's data at 0xE10000
             // below the range 0xF00000..0xFFFFFF that the finding quotes.
             Replace(f["memory.ini"], "CPUnumber=1\nDualCPU=1\nInternalFlashStart=0xE0",
                     "CPUnumber=1\nDualCPU=1\nInternalFlashStart=0xF0");
         },
         "devices/unit_b/unit_b_cpu1.s19:2: data at 0xE10000..0xE1001F lies outside the device's flash (KBT-D CPU 1: "
         "0xF00000..0xFFFFFF)\n"},
        // External flash without an FPGA: only ExternalFlashAccess=2 permits LoadFPGA.
        {"LoadFPGA on a type without an FPGA",
         [](Files &f) {
             Replace(f["memory.ini"], "CPUnumber=0\nDualCPU=1", "CPUnumber=0\nDualCPU=1\nExternalFlashAccess=1");
             Replace(f["devices/unit_b/unit_b.3lf"], "RestartApplication CPU0", "LoadFPGA\nRestartApplication CPU0");
         },
         "devices/unit_b/unit_b.3lf:13: LoadFPGA on KBT-D, whose memory.ini description has ExternalFlashAccess=1 (2 "
         "needed): the run refuses it before its first frame\n"},
        {"a value the cell cannot hold",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.3lf"], "wordm(12) UNIT2 500", "wordm(12) UNIT2 70000"); },
         "devices/unit_a/unit_a.3lf:16: SetVariable: value 70000 does not fit wordm(12), a 16-bit cell "
         "(-32768..65535)\n"},
        {"a cell RecordVariable_KBT cannot read",
         [](Files &f) {
             Replace(f["devices/unit_a/unit_a.3lf"], "wordm(12) UNIT2 500",
                     "wordm(12) UNIT2 500\nRecordVariable_KBT{kbtunit=2, varname=\"gain(2)\", name=\"serial\"}");
         },
         "devices/unit_a/unit_a.3lf:17: RecordVariable_KBT: "},
        {"device type memory.ini does not know",
         [](Files &f) { Replace(f["devices/unit_a/unit_a.3lf"], "0 KBT-S", "0 KBT-X"); },
         "devices/unit_a/unit_a.3lf:7: BootLoader names device type 'KBT-X', which memory.ini does not describe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Files files = Sample();
        // Damage functions write into this fresh copy, so faults from earlier cases never build
        // up. Every case reuses the same archive name, and MakeArchive rewrites it.
        c.damage(files);
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_broken_cfg", files);
        std::string err;
        const auto r = qx5test::RunCommand({kTool, zip}, "", &err);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output.compare(0, strlen(c.finding), c.finding), 0) << r.output;
        // One fault, one finding; the signature's line last.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
        // With no --trusted-keys given, the sample is reported as unsigned. The leading newline
        // keeps this from matching the first line.
        EXPECT_NE(r.output.find("\n" + zip + ": signature: unsigned ("), std::string::npos) << r.output;
        // Findings go to standard output, and a fault in the archive writes nothing to standard
        // error.
        EXPECT_EQ(err, "");
    }
}

// A display image with a member whose name begins with "." is one that a remote update refuses.
TEST_F(EolLint, ADisplayImageWithADotNameIsFound)
{
    auto files = Sample();
    const std::string image = dir_.file("image");
    // The display image is pulled out of the sample, extracted into dir_/image, and given a
    // .settings member by ZipTool. Adding the member to the existing zip keeps the image's other
    // members in place.
    qx5test::WriteFile(dir_.file("vela_image.zip"), files["devices/vela/vela_image.zip"]);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/unzip", "-q", dir_.file("vela_image.zip"), "-d", image}).status, 0);
    qx5test::WriteFile(image + "/.settings", "s\n");
    ASSERT_EQ(qx5test::ZipTool(image, dir_.file("vela_image.zip"), {".settings"}), 0);
    files["devices/vela/vela_image.zip"] = qx5test::ReadFile(dir_.file("vela_image.zip"));
    const auto r = qx5test::RunCommand({kTool, qx5test::MakeArchive(dir_.path(), "marlin_vela_dot_cfg", files)});
    EXPECT_EQ(r.status, 1);
    // The dot-name finding must be the first line, word for word. The count below confirms it is
    // the only finding besides the signature line.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1),
              "devices/vela/vela_image.zip: display update image holds .settings: a remote update refuses "
              "names beginning with '.' (the terminal's md5sum never lists them)\n");
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
}

// Names a run would write outside its directory; the archive is written by Python's zipfile,
// which stores such names as given.
TEST_F(EolLint, UnsafeMemberNames)
{
    const std::string zip = dir_.file("marlin_vela_unsafe_cfg.zip");
    // Python's zipfile stores member names exactly as given, so the archive can hold a parent
    // reference, an absolute path and a "." component. The safe members, including ok.3lf with a
    // valid script, act as controls.
    const auto made = qx5test::RunCommand(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
         "for name in ['../evil.txt', '/abs.txt', 'a/./b.txt', 'CPU.dat', 'memory.ini', 'ok.3lf']:\n"
         "    z.writestr(name, 'Msg=hi\\nEnd\\n' if name.endswith('.3lf') else '')\n",
         zip});
    ASSERT_EQ(made.status, 0);
    const auto r = qx5test::RunCommand({kTool, zip});
    EXPECT_EQ(r.status, 1);
    // A "\n" is put in front of the output so that a finding on the first line matches the same
    // "\n" + name pattern as the others.
    for (const char *name : {"../evil.txt", "/abs.txt", "a/./b.txt"})
        EXPECT_NE(("\n" + r.output).find(std::string("\n") + name + ": unsafe member name"), std::string::npos) << name << "\n" << r.output;
    // No finding may be reported under the bare name "..", separately from the member
    // "../evil.txt".
    EXPECT_EQ(("\n" + r.output).find("\n..: "), std::string::npos) << r.output;
    // ok.3lf is a valid script with a plain name, so it must not appear in any finding.
    EXPECT_EQ(r.output.find("ok.3lf"), std::string::npos) << r.output;
}

TEST_F(EolLint, UsageAndUnreadableArchive)
{
    // Both help spellings print usage to standard output and exit with 0.
    for (const char *help : {"--help", "-h"}) {
        const auto r = qx5test::RunCommand({kTool, help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output.compare(0, 16, "usage: eol-lint "), 0) << r.output;
    }
    std::string err;
    // With no archive, the usage goes to standard error instead and the status is 2, the same
    // status eol-run uses for bad arguments.
    EXPECT_EQ(qx5test::RunCommand({kTool}, "", &err).status, 2);
    EXPECT_EQ(err.compare(0, 16, "usage: eol-lint "), 0) << err;
    // An archive that cannot be opened counts as a finding, with status 1 and the message on
    // standard output, not as an argument error.
    const auto r = qx5test::RunCommand({kTool, dir_.file("none.zip")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("none.zip: cannot be read as a zip archive: file cannot be found"), std::string::npos)
        << r.output;
}


// The archive's signature as a terminal would find it, on the last line: verified with its key id
// and trusted comment, refused with the reason (a finding), or unsigned while no key is
// installed (a finding only when a signature is required).
TEST_F(EolLint, SignatureState)
{
    const std::string keys = dir_.file("keys");
    qx5test::MakeDirs(keys);
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    const std::string other_id = qx5test::MinisignKeyPair(dir_.path(), "stranger");
    const std::string zip = dir_.file("marlin_vela_signed_cfg.zip");
    const std::string original = qx5test::ReadFile(QX5_SAMPLE_ARCHIVE);
    // The fields are: install (put the author's public key into keys), signer (the key that signs,
    // or null for no signing), changed (alter the archive after signing), required (pass
    // --require-signature), status (the expected exit status) and line (the expected signature
    // line).
    const struct {
        const char *name;
        bool install;
        const char *signer;  // null: unsigned
        bool changed;
        bool required;
        int status;
        std::string line;
    } cases[] = {
        {"unsigned, no key", false, nullptr, false, false, 0,
         "signature: unsigned (no trusted key in " + keys + "; no signature file)"},
        {"unsigned, a signature required", false, nullptr, false, true, 1,
         "signature: unsigned (no trusted key in " + keys + "; no signature file)"},
        {"signed, no key to check it", false, "author", false, false, 0,
         "signature: unsigned (no trusted key in " + keys + "; its signature file names key " + id + ")"},
        {"signed by the trusted key", true, "author", false, true, 0,
         "signature: verified, key " + id + ", trusted comment: release 7"},
        {"changed after signing", true, "author", true, false, 1,
         "signature: refused: signature does not match the archive (key " + id + ")"},
        {"signed by another key", true, "stranger", false, false, 1,
         "signature: refused: signed by a key this terminal does not trust (key " + other_id + ")"},
        {"no signature where a key is installed", true, nullptr, false, false, 1,
         "signature: refused: no signature (key unknown)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case removes the key and the signature left by the case before it. On a file that
        // is already gone, unlink just returns an error, which is ignored.
        unlink((keys + "/author.pub").c_str());
        unlink((zip + ".minisig").c_str());
        if (c.install) qx5test::InstallPublicKey(dir_.path(), "author", keys);
        qx5test::WriteFile(zip, original);
        if (c.signer != nullptr) {
            ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), c.signer, zip, "release 7"));
        }
        // Appending one byte after signing leaves the signature file valid but no longer matching
        // the archive.
        if (c.changed) qx5test::WriteFile(zip, original + " ");
        std::vector<std::string> argv = {kTool, zip, "--trusted-keys", keys};
        if (c.required) argv.push_back("--require-signature");
        const auto r = qx5test::RunCommand(argv);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(zip + ": " + c.line + "\n"), std::string::npos) << r.output;
        // Besides appearing somewhere, the signature line must also be the output's last line,
        // newline included.
        EXPECT_EQ(r.output.substr(r.output.size() - c.line.size() - 1), c.line + "\n") << "the last line";
    }
}

}  // namespace
