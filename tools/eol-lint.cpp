// eol-lint ARCHIVE: checks a configuration archive before it goes to a production line, without a
// bus, with the checks that a run makes before its first frame (R8K2_LINT) and those of the whole
// archive (member names, memory.ini and CPU.dat, autorun.txt). One line per finding,
// "MEMBER:LINE: text" (or "MEMBER: text" where no line applies).
// The last line is the archive's signature as a terminal would find it (ARCHIVE.minisig against
// the trusted keys). Exit status 0 clean, 1 findings, 2 bad arguments.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_LINT.h"
#include "R8K2_SIGN.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_tool_common.h"

namespace {

// With --devices or --lines, main prints that list in place of the findings and never checks the
// signature.
const char kUsage[] =
    "usage: eol-lint ARCHIVE [--trusted-keys DIR] [--require-signature]\n"
    "  Checks a configuration archive without a bus, as a run checks the files of its scripts\n"
    "  before its first frame: every script is extracted as a run extracts it, compiled and\n"
    "  followed command by command; each file a command names is read as the command would read\n"
    "  it (S19 files by the programming's own check and against the flash in memory.ini,\n"
    "  dictionaries, text and Uxx parameter files, calibration files, display update images).\n"
    "  Also member names, memory.ini with CPU.dat, and autorun.txt.\n"
    "  One line per finding: MEMBER:LINE: text (MEMBER: text where no line applies).\n"
    "  --devices   print instead the devices the scripts talk to, one a line, for the simulated\n"
    "              bench: \"kbt node=N unit=N cpu=N hwcode=N cputype=N erases-itself=0|1 s19=MEMBER\"\n"
    "              for each controller CPU a BootLoader catches, \"display node=N\" for each\n"
    "              display terminal ProgramVELA updates\n"
    "  --lines     print instead the CAN line and bit rate each script connects to, one Connect a\n"
    "              line: \"MEMBER:LINE: line N at B kbit/s (NetName NAME)\", or \"...: no CAN line\n"
    "              (...)\" for one that opens none; \"MEMBER: no Connect\" for a script without one\n"
    "              and \"MEMBER: updates the station's own display\" (a unit that runs alone)\n"
    "  The last line is the archive's signature (ARCHIVE.minisig) as a terminal checks it:\n"
    "  \"ARCHIVE: signature: verified, key ID, trusted comment: TEXT\", \"...: signature: refused:\n"
    "  REASON (key ID)\" (a finding: the station would refuse the archive), or \"...: signature:\n"
    "  unsigned (...)\" when no trusted key is installed.\n"
    "  --trusted-keys DIR  the public keys (minisign .pub files) to check against; default:\n"
    "              /etc/marlin/trusted-keys below the terminal root (QX5_ROOT)\n"
    "  --require-signature  an archive whose signature does not verify against a trusted key\n"
    "              (also an unsigned one) is a finding\n"
    "  -h, --help  this text\n"
    "  exit status: 0 no findings, 1 findings (or the archive cannot be read), 2 bad arguments\n";

// The signature line and whether it is a finding.
bool signature_line(const char *archive, bool required, std::string *line)
{
    // This is the directory --trusted-keys set earlier in main, else the library's default.
    const std::string keys = R8K2_SIGN_GetTrustedKeysDir();
    const std::string signature_file = std::string(archive) + R8K2_SIGN_SUFFIX;
    // The result starts as unsigned with no key ID and no comment, and VerifyFile fills it in.
    R8K2_SIGN_Result_t r{R8K2_SIGN_UNSIGNED, std::string(), std::string()};
    const R8K2_ERR_t err = R8K2_SIGN_VerifyFile(archive, signature_file.c_str(), keys.c_str(), &r);
    *line = std::string(archive) + ": signature: ";
    // A check that cannot run at all is a finding even without --require-signature.
    if (err != R8K2_SUCCESS) {
        *line += std::string("cannot be checked: ") + R8K2_ErrorText(err) + " (error " + std::to_string(err) + ")";
        return true;
    }
    if (r.state == R8K2_SIGN_VERIFIED) {
        *line += "verified, key " + r.key_id + ", trusted comment: " + r.trusted_comment;
        return false;
    }
    // Any state other than verified or unsigned is a refusal; a missing key ID prints as
    // "unknown".
    if (r.state != R8K2_SIGN_UNSIGNED) {
        *line += std::string("refused: ") + R8K2_SIGN_StateText(r.state) + " (key " +
                 (r.key_id.empty() ? std::string("unknown") : r.key_id) + ")";
        return true;
    }
    // No key to check against: what the signature file says of itself.
    std::string named = "no signature file";
    // With no trusted key, the file is read only to say which key it names; a missing file keeps
    // "no signature file".
    FILE *f = fopen(signature_file.c_str(), "rb");
    if (f != nullptr) {
        // The buffer is one byte larger than the largest allowed file, so n above the limit shows
        // an oversized file, which counts as damaged rather than being parsed cut short.
        std::vector<char> text(R8K2_SIGN_MAX_FILE_BYTES + 1);
        const size_t n = fread(text.data(), 1, text.size(), f);
        fclose(f);
        R8K2_SIGN_Signature_t sig;
        named = n <= R8K2_SIGN_MAX_FILE_BYTES && R8K2_SIGN_ParseSignature(text.data(), n, &sig)
                    ? "its signature file names key " + R8K2_SIGN_KeyIdText(sig.key_id)
                    : "its signature file is damaged";
    }
    *line += "unsigned (no trusted key in " + keys + "; " + named + ")";
    // An unsigned archive is a finding only when --require-signature was given.
    return required;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *archive = nullptr;
    bool list_devices = false;
    bool list_lines = false;
    bool require_signature = false;
    // Options may come in any order, and --help anywhere wins before any other argument is looked
    // at.
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "--devices") == 0) {
            list_devices = true;
            continue;
        }
        if (strcmp(argv[i], "--lines") == 0) {
            list_lines = true;
            continue;
        }
        if (strcmp(argv[i], "--require-signature") == 0) {
            require_signature = true;
            continue;
        }
        if (strcmp(argv[i], "--trusted-keys") == 0) {
            // A missing or empty directory after --trusted-keys is a usage error; the directory is
            // set before signature_line reads it.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return qx5tool::Usage(kUsage, false);
            R8K2_SIGN_SetTrustedKeysDir(argv[++i]);
            continue;
        }
        // An unknown option or a second archive name ends with a usage error.
        if (qx5tool::LooksLikeOption(argv[i]) || archive != nullptr) return qx5tool::Usage(kUsage, false);
        archive = argv[i];
    }
    if (archive == nullptr) return qx5tool::Usage(kUsage, false);

    // An empty path means the work directory could not be made.
    R8K2_TempDir work("eol-lint-log");
    if (work.path().empty()) {
        fprintf(stderr, "eol-lint: cannot make a work directory: %s\n", strerror(errno));
        return 1;
    }
    // The library's log and its console remarks go to the work directory: only findings are printed.
    R8K2_LOG_SetLogFilePath((work.path() + "/eol-lint.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    // Flushing before the swap keeps text already buffered for the terminal from landing in
    // console.txt.
    fflush(stdout);
    // The real standard output is kept as out, and fd 1 is then pointed at console.txt, so
    // whatever the library writes to stdout lands in the work directory while findings go to out.
    const int saved = dup(1);
    FILE *out = saved >= 0 ? fdopen(saved, "w") : nullptr;
    const int quiet = open((work.path() + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When a step fails, out and quiet are closed here; fd 1 may still be the terminal, which is
    // why the error goes to stderr.
    if (out == nullptr || quiet < 0 || dup2(quiet, 1) < 0) {
        fprintf(stderr, "eol-lint: cannot set up the output: %s\n", strerror(errno));
        if (out != nullptr) fclose(out);
        if (quiet >= 0) close(quiet);
        return 1;
    }
    // fd 1 still refers to console.txt after dup2, so the extra descriptor can go.
    close(quiet);
    std::vector<R8K2_LINT_Finding> findings;
    std::vector<R8K2_LINT_Device> devices;
    std::vector<R8K2_LINT_ScriptLines> lines;
    unsigned scripts = 0;
    // One pass fills findings, devices and lines; an error is reported on stderr, which is never
    // redirected, and the lists are still printed.
    const R8K2_ERR_t err = R8K2_LINT_CheckArchive(archive, &findings, &scripts, &devices, &lines);
    if (err != R8K2_SUCCESS) fprintf(stderr, "eol-lint: %s: %s (error %d)\n", archive, R8K2_ErrorText(err), (int)err);
    // --devices is checked first, so with both --devices and --lines only the devices are printed.
    if (list_devices) {
        for (const auto &d : devices) {
            if (d.display)
                fprintf(out, "display node=%d\n", d.node);
            else
                fprintf(out, "kbt node=%d unit=%d cpu=%d hwcode=%u cputype=%u erases-itself=%d s19=%s\n", d.node, d.unit,
                        d.cpu, d.hwcode, d.cputype, d.erases_itself ? 1 : 0, d.s19.c_str());
        }
        // The flush sends the library's buffered console text to console.txt; closing out flushes
        // this tool's own lines to the terminal.
        fflush(stdout);
        fclose(out);
        // An archive that names no device also exits 1, even with no error.
        return err == R8K2_SUCCESS && !devices.empty() ? 0 : 1;
    }
    if (list_lines) {
        for (const auto &l : lines) {
            // A script without a Connect still gets one line; each Connect is printed with its
            // line in the script.
            if (l.connects.empty()) fprintf(out, "%s: no Connect\n", l.member.c_str());
            for (const auto &c : l.connects)
                fprintf(out, "%s:%ld: %s\n", l.member.c_str(), c.line, R8K2_LINT_ConnectText(c).c_str());
            if (l.local_display_update) fprintf(out, "%s: updates the station's own display\n", l.member.c_str());
        }
        fflush(stdout);
        fclose(out);
        return err == R8K2_SUCCESS && !lines.empty() ? 0 : 1;
    }
    std::string signature;
    // The signature is checked before the findings are printed but is printed last, as the usage
    // text promises.
    const bool signature_finding = signature_line(archive, require_signature, &signature);
    for (const auto &f : findings) fprintf(out, "%s\n", R8K2_LINT_FindingText(f).c_str());
    // The summary line appears only when the check ran without error and found nothing.
    if (err == R8K2_SUCCESS && findings.empty()) fprintf(out, "%s: %u scripts checked, no findings\n", archive, scripts);
    fprintf(out, "%s\n", signature.c_str());
    fflush(stdout);
    fclose(out);
    // Exit 0 needs all three: no archive error, no findings and no signature finding.
    return err == R8K2_SUCCESS && findings.empty() && !signature_finding ? 0 : 1;
}
