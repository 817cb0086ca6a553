/*
 * Programs a node's application files from a zip archive, either on this machine or on a remote
 * terminal through the L5 shell and file-transfer calls. R8K2_VELALOADER_ProgramVELA takes the
 * local path when the node is the one R8K2_L4_GetSAMaster returns: unzip runs in a worker thread
 * while du -s measures progress. Otherwise remote_update checks the archive's names, logs in,
 * stops qx5_app and runs kUpdateSteps over one Update: unpack into a temporary directory, compare
 * md5 digests with the terminal's, delete and send the changed files gzip-compressed, verify the
 * digests again, then start qx5_app or reboot. Every report goes to the module's status_callback,
 * whose nonzero return stops the update, and running_update lets the file-write callback reach the
 * Update.
 */
#include "R8K2_VELALOADER.h"

#include <dirent.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_MD5.h"
#include "R8K2_RECORD.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"

namespace {

const char kReadTransfer[] = "/var/tmp/candaemon-fileread";
const char kMapFile[] = "qx5_app.map";
const char kCanDaemonName[] = "can_daemon";
// Time-out for the polling shell form, used for md5sum runs and the gunzip of can_daemon, which
// can take long.
constexpr unsigned kLongCommandMs = 30000;
constexpr unsigned kShellTries = 3;
// With kPauseMs, wait_for_gunzip looks for a running gunzip at most 51 times, with about 2.5 s of
// pauses between the checks.
constexpr unsigned kGunzipChecks = 50;
constexpr unsigned kPauseMs = 50;
// Compressed files of at least 2 MiB are sent as 1 MiB pieces; kSpaceReserve is kept free on the
// terminal beyond what the files need.
constexpr long kPieceThreshold = 2097152;
constexpr long kPieceSize = 1048576;
constexpr uint64_t kSpaceReserve = 1048576;
// Largest size of a sent file, checked against the archive's entry and again against the unpacked
// file.
constexpr long kMaxFileSize = 31999999;
// Length limits for the temporary directory setting, local paths and the three terminal command
// lines. check_remote_archive applies them before the terminal is touched, and the steps check
// them again where each string is built.
constexpr size_t kMaxTempPath = 244;
constexpr size_t kMaxLocalPath = 260;
constexpr size_t kMaxRemoveCommand = 263;
constexpr size_t kMaxPlaceCommand = 315;
constexpr size_t kMaxGunzipCommand = 311;

// Used when no callback is set: it only logs the report and never asks to stop.
int default_status_callback(unsigned percent, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_VELALOADER_StatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

// Receives every status report from both update paths; a nonzero return asks the update to stop.
R8K2_StatusCallback_t status_callback = default_status_callback;
// Parent of each remote update's temporary directory, at most kMaxTempPath characters; empty
// leaves the template as "/vldXXXXXX".
std::string temporary_directory_path;

using DigestMap = std::map<std::string, std::string>;

// What one remote update keeps. The temporary directory holds the archive's files in one
// directory and their compressed copies (and the pieces cut from them) in another, so that no
// name of the archive can meet a name the update makes.
struct Update {
    unsigned node = 0;
    std::string archive;
    std::string tmpdir;
    // File name to 32-character hex digest: remote comes from the terminal's md5sum output, local
    // from the unpacked files.
    DigestMap remote, local;
    // update_list names the files to send, delete_list the files to remove from /usr/apps/8k2, and
    // temp_files the local files that del_temp_stuff removes.
    std::vector<std::string> update_list, delete_list, temp_files;
    // Set by check_remote_archive when a member is named can_daemon. reboot is set once the
    // terminal's can_daemon was replaced, so that start_application reboots instead of starting
    // qx5_app.
    bool archive_has_can_daemon = false;
    bool reboot = false;
    // Progress, passed with every status report; the file-write callback moves it on.
    unsigned percent = 0;
    uint64_t space_needed = 0;    // compressed bytes of all files to send
    uint64_t written = 0;         // compressed bytes of the files sent whole
    bool upload_aborted = false;  // the status callback asked to stop during a file write
};

// The remote update in progress, for the file-write callback, which has no argument of its own
// to reach it. Set for the update's duration only.
Update *running_update = nullptr;

// A pause the update's procedure prescribes, noted as such for the job's timeline. An abort ends
// it early; the report that follows every pause then stops the update.
void pause_ms(unsigned ms, const char *rule)
{
    R8K2_L2_Pause(ms, rule);
}

// Logs the line at level and reports (the update's percentage, value, text). -144 when the
// callback asks to stop, else 0.
R8K2_ERR_t print_log_and_callback(int level, int value, const char *text, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
R8K2_ERR_t print_log_and_callback(int level, int value, const char *text, const char *format, ...)
{
    // vsnprintf cuts longer log lines at 511 characters but still returns the full length, so only
    // an encoding error counts as a failure.
    char line[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        R8K2_LOG_printf(1, "Error VELALOADER: build string for log failed\n");
    else
        R8K2_LOG_printf(level, "%s", line);
    // The percentage is the running update's, or 0 outside a remote update.
    if (status_callback(running_update != nullptr ? running_update->percent : 0, value, text) != 0) {
        R8K2_LOG_printf(1, "R8K2_VELALOADER_StatusCallback: Callback abort - error %d\n", -144);
        return -144;
    }
    return R8K2_SUCCESS;
}

// A progress report: the text is also the log line. 0 or -144.
R8K2_ERR_t progress(const char *text)
{
    return print_log_and_callback(3, 0, text, "%s\n", text);
}

// A failure report "ERROR: <what>" with the log line "Error VELALOADER: ProgramVELA() - <what>".
// Returns code.
R8K2_ERR_t failure(R8K2_ERR_t code, const std::string &what)
{
    // The report's own stop request is ignored here: the failure's code is returned either way.
    print_log_and_callback(1, code, ("ERROR: " + what).c_str(), "Error VELALOADER: ProgramVELA() - %s\n", what.c_str());
    return code;
}

// The same with a log line of its own (the part after "ProgramVELA() - ").
R8K2_ERR_t failure(R8K2_ERR_t code, const std::string &what, const std::string &log)
{
    print_log_and_callback(1, code, ("ERROR: " + what).c_str(), "Error VELALOADER: ProgramVELA() - %s\n", log.c_str());
    return code;
}

// A name that can stand inside the single quotes of the terminal's command lines and as a
// plain file name there.
bool safe_name(const std::string &name)
{
    // Rejects names a shell would take as an option or as the current or parent directory. A slash
    // would leave the top-level directory, and a quote would end the quoting.
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '/') return false;
    return true;
}

// A local shell argument in single quotes.
std::string quoted(const std::string &text)
{
    std::string q = "'";
    // Each single quote becomes '\'' (end quote, escaped quote, new quote), so it's gives
    // 'it'\''s'.
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The local places of an archive's files: unpacked, and compressed for the upload.
std::string files_dir(const std::string &tmpdir)
{
    return tmpdir + "/files";
}

std::string compressed_dir(const std::string &tmpdir)
{
    return tmpdir + "/gz";
}

std::string unpacked_path(const std::string &tmpdir, const std::string &name)
{
    return files_dir(tmpdir) + "/" + name;
}

std::string compressed_path(const std::string &tmpdir, const std::string &name)
{
    return compressed_dir(tmpdir) + "/" + name + ".gz";
}

// The terminal's command lines that name an archive's file.
std::string remove_command(const std::string &name)
{
    // The name sits inside single quotes on the terminal; safe_name keeps quotes out of it.
    return "rm /usr/apps/8k2/'" + name + "'";
}

std::string gunzip_command(const std::string &name)
{
    // The trailing & leaves gunzip running in the background; wait_for_gunzip waits for all of
    // them after the last file is sent.
    return "gunzip '/usr/apps/8k2/" + name + ".gz' &";
}

// "mv" (append false) or "cat ... >>" of the write transfer file to the file's place.
std::string place_command(const std::string &name, bool append)
{
    // can_daemon goes to /usr/apps/can_daemon/can_daemon.new.gz, so the running daemon stays in
    // place until write_file_update_list swaps it; every other name goes to
    // /usr/apps/8k2/<name>.gz. For example, appending to a.bin gives cat
    // /var/tmp/candaemon-filewrite >> '/usr/apps/8k2/a.bin.gz'.
    const bool daemon = name == kCanDaemonName;
    return std::string(append ? "cat" : "mv") + " /var/tmp/candaemon-filewrite " + (append ? ">> " : "") +
           "'/usr/apps/" + (daemon ? "can_daemon" : "8k2") + "/" + name + (daemon ? ".new" : "") + ".gz'";
}

// Runs a command on the terminal, repeated up to three times against transfer failures; with a
// time-out the polling form. The exit status goes to *status when given.
R8K2_ERR_t auto_shell_cmd_repeat(unsigned node, const std::string &command, const std::string &error_text,
                                 unsigned timeout_ms, int32_t *status = nullptr)
{
    int32_t result = 0;
    R8K2_ERR_t err = R8K2_SUCCESS;
    // Only a failed call is tried again. A command that runs and exits nonzero counts as a success
    // here, with its status in *status.
    for (unsigned attempt = 0; attempt < kShellTries; ++attempt) {
        err = timeout_ms == 0 ? R8K2_L5_ShellCommandFast(node, command.c_str(), &result, nullptr)
                              : R8K2_L5_ShellCommandPolling(node, command.c_str(), timeout_ms, &result);
        if (err == R8K2_SUCCESS) {
            if (status != nullptr) *status = result;
            return R8K2_SUCCESS;
        }
    }
    // After three failed calls, the last call's error is reported and returned.
    if (timeout_ms == 0)
        return failure(err, error_text, " R8K2_L5_ShellCommandFast() problem - " + error_text);
    return failure(err, "exec of command with polling failed",
                   "R8K2_L5_ShellCommandPolling() problem - exec of command with polling " + command + " failed");
}

R8K2_ERR_t remove_candaemon_tmp_file(unsigned node, const char *suffix)
{
    // suffix "read" or "write" names the terminal's read or write transfer file.
    const std::string command = std::string("rm /var/tmp/candaemon-file") + suffix;
    return auto_shell_cmd_repeat(node, command, "exec of command " + command + " failed", 0);
}

// A local temporary file from the template, entered in the list for removal.
R8K2_ERR_t make_temp_file(Update &u, std::string *path)
{
    std::string name = R8K2_TerminalPath("/tmp/vldXXXXXX");
    // mkstemp creates the file and replaces the XXXXXX in name. The descriptor is closed at once
    // because only the path is used, and the file is listed so that del_temp_stuff removes it.
    const int fd = mkstemp(&name[0]);
    if (fd < 0) return failure(-112, "create temporary file failed", "create temporary file " + name + " failed");
    close(fd);
    u.temp_files.push_back(name);
    *path = name;
    return R8K2_SUCCESS;
}

// Runs command on the terminal (it writes the read transfer file) and fetches that file into
// a local temporary file, whose lines go to *lines. With fetch_only the command is not run.
R8K2_ERR_t fetch_remote_output(Update &u, const std::string &command, unsigned timeout_ms,
                               std::vector<std::string> *lines, bool fetch_only = false)
{
    R8K2_ERR_t err;
    if (!fetch_only &&
        (err = auto_shell_cmd_repeat(u.node, command, "exec of command " + command + " failed", timeout_ms)) != 0)
        return err;
    std::string local;
    if ((err = make_temp_file(u, &local)) != R8K2_SUCCESS) return err;
    if ((err = R8K2_L5_ReadFile(u.node, local.c_str())) != R8K2_SUCCESS)
        return failure(err, "read requested file failed", "R8K2_L5_ReadFile() problem - read requested file failed");
    FILE *f = fopen(local.c_str(), "r");
    if (f == nullptr) return failure(-112, "open temporary file failed", "open temporary file " + local + " failed");
    // Earlier contents of *lines are dropped, so callers can reuse one vector for several fetches.
    lines->clear();
    char line[1024];
    bool too_long = false;
    while (R8K2_ReadLine(f, line, sizeof line, &too_long)) lines->push_back(line);
    fclose(f);
    return R8K2_SUCCESS;
}

// md5sum lines into the map: the digest first, the key after the last "/"; an empty line ends.
void parse_digests(const std::vector<std::string> &lines, DigestMap *map)
{
    // Expects md5sum's form: 32 hex digits, then the path. For '<32 hex digits>
    // /usr/apps/8k2/qx5_app' the key is qx5_app; lines shorter than a digest are skipped.
    for (const std::string &line : lines) {
        if (line.empty()) break;
        if (line.size() < 32) continue;
        const size_t slash = line.find_last_of('/');
        (*map)[slash == std::string::npos ? line : line.substr(slash + 1)] = line.substr(0, 32);
    }
}

bool local_exists(const Update &u, const std::string &name)
{
    struct stat st;
    // True when the name was unpacked from the archive, whatever its type.
    return stat(unpacked_path(u.tmpdir, name).c_str(), &st) == 0;
}

void log_list(const char *title, const DigestMap &map)
{
    R8K2_LOG_printf(4, "VELALOADER: %s:\n", title);
    for (const auto &e : map) R8K2_LOG_printf(4, "%s ==> %s\n", e.first.c_str(), e.second.c_str());
}

void log_names(const char *title, const std::vector<std::string> &names)
{
    R8K2_LOG_printf(4, "VELALOADER: %s:\n", title);
    for (const auto &n : names) R8K2_LOG_printf(4, "%s\n", n.c_str());
}

R8K2_ERR_t get_remote_md5_and_del_list(Update &u)
{
    R8K2_ERR_t err = progress("VELALOADER: Get remote MD5");
    // The read transfer file is removed first, because the ln -s below fails when that file
    // already exists.
    if (err != R8K2_SUCCESS || (err = remove_candaemon_tmp_file(u.node, "read")) != R8K2_SUCCESS) return err;
    int32_t exists = 0;
    // ls exits 0 when the digest cache /tmp/md5_save, written by an earlier verify, exists.
    if ((err = R8K2_L5_ShellCommandFast(u.node, "ls /tmp/md5_save", &exists, nullptr)) != R8K2_SUCCESS)
        return failure(err, "check if file /tmp/md5_save exists failed");
    std::vector<std::string> lines;
    bool fetched = false;
    if (exists == 0) {
        // Links the cache in as the read transfer file, so its digests are read without running
        // md5sum. Error -66 falls back to md5sum; any other error ends the update.
        err = fetch_remote_output(u, "ln -s /tmp/md5_save /var/tmp/candaemon-fileread", 0, &lines);
        if (err == R8K2_SUCCESS) {
            fetched = true;
        } else if (err != -66) {
            return failure(err, "read temporary file /tmp/md5_save failed",
                           "R8K2_L5_ReadFile() problem - read temporary file /tmp/md5_save failed");
        }
    }
    if (!fetched) {
        // Without a usable cache, the digests come from md5sum over every application file, which
        // may take up to 30 s.
        if ((err = remove_candaemon_tmp_file(u.node, "read")) != R8K2_SUCCESS ||
            (err = fetch_remote_output(u, "md5sum /usr/apps/8k2/* > /var/tmp/candaemon-fileread", kLongCommandMs,
                                       &lines)) != R8K2_SUCCESS)
            return err;
    }
    DigestMap listed;
    parse_digests(lines, &listed);
    // Every listed file enters remote. One the archive does not carry, other than can_daemon, goes
    // on delete_list.
    for (const auto &e : listed) {
        u.remote[e.first] = e.second;
        if (e.first == kCanDaemonName || local_exists(u, e.first)) continue;
        // The name goes into a quoted rm command on the terminal.
        if (!safe_name(e.first))
            return failure(-209, "unsafe file name on the terminal", "unsafe file name '" + e.first + "' on the terminal");
        u.delete_list.push_back(e.first);
    }
    // can_daemon lives in its own directory, so its digest is fetched separately and merged under
    // the key can_daemon.
    if ((err = remove_candaemon_tmp_file(u.node, "read")) != R8K2_SUCCESS ||
        (err = fetch_remote_output(u, "md5sum /usr/apps/can_daemon/can_daemon > /var/tmp/candaemon-fileread",
                                   kLongCommandMs, &lines)) != R8K2_SUCCESS)
        return err;
    parse_digests(lines, &u.remote);
    return remove_candaemon_tmp_file(u.node, "read");
}

// The digest of a local file, read 1024 bytes at a time.
R8K2_ERR_t file_md5(const std::string &path, std::string *digest)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return failure(-112, "open file for md5 computation failed", "open file " + path + " for md5 computation failed");
    R8K2_MD5 md5;
    unsigned char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) md5.Update(buffer, n);
    const bool bad = ferror(f) != 0;
    fclose(f);
    if (bad)
        return failure(-112, "read file for md5 computation failed", "read file " + path + " for md5 computation failed");
    *digest = md5.FinalHex();
    return R8K2_SUCCESS;
}

// The top-level entries of a local directory, sorted.
bool list_directory(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

R8K2_ERR_t get_local_md5(Update &u)
{
    R8K2_ERR_t err = progress("VELALOADER: Get local MD5");
    if (err != R8K2_SUCCESS) return err;
    std::vector<std::string> names;
    // Every unpacked top-level file is hashed, the map file included; compare_digests skips the
    // map file later.
    if (!list_directory(files_dir(u.tmpdir), &names)) return failure(-112, "get files in temporary directory failed");
    for (const std::string &name : names) {
        std::string digest;
        if ((err = file_md5(unpacked_path(u.tmpdir, name), &digest)) != R8K2_SUCCESS)
            return failure(err, "calculate local md5 failed");
        u.local[name] = digest;
    }
    log_list("Local MD5 list", u.local);
    return R8K2_SUCCESS;
}

bool file_size(const std::string &path, long *size)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *size = (long)st.st_size;
    return true;
}

R8K2_ERR_t is_disk_space_enough(Update &u)
{
    R8K2_ERR_t err = progress("VELALOADER: Check if disk space is enough to update new app");
    if (err != R8K2_SUCCESS) return err;
    std::vector<std::string> lines;
    if ((err = fetch_remote_output(u, "ls -l /usr/apps/8k2 | awk '{ print $9,$5 }' > /var/tmp/candaemon-fileread", 0,
                                   &lines)) != R8K2_SUCCESS)
        return err;
    uint64_t freed = 0;
    // Each line is 'name size' from ls -l through awk. The size after the last blank is counted
    // when the name is on delete_list, since those files are removed before sending. A line with
    // nothing before its last blank is skipped.
    for (const std::string &line : lines) {
        const size_t blank = line.find_last_of(' ');
        if (blank == std::string::npos || blank == 0) continue;
        const std::string name = line.substr(0, blank);
        if (std::find(u.delete_list.begin(), u.delete_list.end(), name) != u.delete_list.end())
            freed += strtoull(line.c_str() + blank + 1, nullptr, 10);
    }
    uint64_t needed = 0;
    // Needed space counts the unpacked sizes, not the compressed uploads, and each file is capped
    // at kMaxFileSize.
    for (const std::string &name : u.update_list) {
        const std::string path = unpacked_path(u.tmpdir, name);
        long size = 0;
        if (path.size() > kMaxLocalPath) return failure(-209, "build file path (check space occupied on disk) failed");
        if (!file_size(path, &size)) return failure(-210, "check space needed by file to be updated to slave failed");
        if (size > kMaxFileSize) return failure(-211, "file size of file to be updated is too big");
        needed += (uint64_t)size;
    }
    if ((err = fetch_remote_output(
             u, "df /usr/apps | grep -vE '^Filesystem' | awk '{ print $4 }' > /var/tmp/candaemon-fileread", 0,
             &lines)) != R8K2_SUCCESS)
        return err;
    // The first line's figure is taken as 1024-byte blocks; no output counts as no free space.
    const uint64_t free_bytes = lines.empty() ? 0 : strtoull(lines[0].c_str(), nullptr, 10) * 1024;
    R8K2_LOG_printf(4, "VELALOADER: needed %llu, freed %llu, free %llu\n", (unsigned long long)needed,
                    (unsigned long long)freed, (unsigned long long)free_bytes);
    // For example, 3 MiB freed plus 8 MiB free against 10 MiB needed plus the 1 MiB reserve gives
    // 11 MiB against 11 MiB, which passes; one byte less refuses with -208.
    if (freed + free_bytes < needed + kSpaceReserve) return failure(-208, "not enough free space on flash");
    return remove_candaemon_tmp_file(u.node, "read");
}

// Called by the file write after every block: progress over all files to send.
int R8K2_L5_VELALOADER_Callback(unsigned written, unsigned size, const char *path)
{
    // Outside a remote update the write goes on and nothing is reported.
    if (running_update == nullptr) return 0;
    Update &u = *running_update;
    uint64_t done = u.written;
    // written reaching size means this file is done. Its size joins u.written, so the next file's
    // blocks count from there.
    if (written >= size) {
        u.written += size;
        done = u.written;
    } else {
        done += written;
    }
    // Maps the compressed bytes sent onto 4 to 97 percent: with space_needed 1000 and 500 sent, 4
    // + 500*93/1000 = 50.
    if (u.space_needed != 0) u.percent = (unsigned)(4 + done * 93 / u.space_needed);
    const std::string text = std::string("Current file: ") + path + " - Upload in progress";
    // The flag lets upload tell a stop request from a transfer failure once R8K2_L5_WriteFile
    // returns.
    u.upload_aborted = print_log_and_callback(4, 0, text.c_str(), "VELALOADER: Upload in progress(%d%%) - File: %s\n",
                                              (int)u.percent, path) != R8K2_SUCCESS;
    return u.upload_aborted ? 1 : 0;
}

// Uploads a local file; an abort through the status callback gives -144.
R8K2_ERR_t upload(Update &u, const std::string &path)
{
    // Reset for each file, so a stop flag from an earlier write is not carried over.
    u.upload_aborted = false;
    const R8K2_ERR_t err = R8K2_L5_WriteFile(u.node, path.c_str());
    if (err == R8K2_SUCCESS) return R8K2_SUCCESS;
    // A write ended by the stop request returns -144 without a failure report.
    if (u.upload_aborted) return -144;
    return failure(err, "write file failed", "R8K2_L5_WriteFile() problem - write file " + path + " failed");
}

R8K2_ERR_t place_upload(Update &u, const std::string &name, bool append)
{
    const std::string command = place_command(name, append);
    // The append form is the longest place command, so check_remote_archive has already refused
    // names that would fail here.
    if (command.size() > kMaxPlaceCommand)
        return failure(-209, "build command to move /var/tmp/candaemon-filewrite failed",
                       " build command to move /var/tmp/candaemon-filewrite failed");
    return auto_shell_cmd_repeat(u.node, command, "move /var/tmp/candaemon-filewrite failed", 0);
}

// Sends a compressed file of 2 MiB or more in pieces of 1 MiB. The first piece replaces whatever
// an interrupted update may have left at the target; the others are appended.
R8K2_ERR_t upload_in_pieces(Update &u, const std::string &gz, const std::string &name)
{
    FILE *in = fopen(gz.c_str(), "rb");
    if (in == nullptr) return failure(-112, "open file failed", "open file " + gz + " failed");
    // Every piece reuses one local file, <gz>temp, which is overwritten for each piece and listed
    // for removal.
    const std::string piece = gz + "temp";
    u.temp_files.push_back(piece);
    R8K2_ERR_t err = R8K2_SUCCESS;
    for (bool first = true; err == R8K2_SUCCESS; first = false) {
        FILE *out = fopen(piece.c_str(), "wb");
        if (out == nullptr) {
            err = failure(-112, "create temporary file failed", "create temporary file " + piece + " failed");
            break;
        }
        char buffer[1024];
        long copied = 0;
        size_t n = 0;
        // Copies up to kPieceSize bytes per round. A 3.5 MiB file gives pieces of 1, 1, 1 and 0.5
        // MiB, and the fifth round copies nothing and ends the loop.
        while (copied < kPieceSize && (n = fread(buffer, 1, sizeof buffer, in)) > 0) {
            if (fwrite(buffer, 1, n, out) != n) break;
            copied += (long)n;
        }
        const bool bad = ferror(in) != 0 || fclose(out) != 0;
        if (bad) {
            err = failure(-112, "create temporary file failed", "create temporary file " + piece + " failed");
            break;
        }
        // No bytes left means the whole file has been sent.
        if (copied == 0) break;
        if ((err = upload(u, piece)) != R8K2_SUCCESS || (err = place_upload(u, name, !first)) != R8K2_SUCCESS) break;
        // cat leaves the write transfer file behind, while the first piece's mv takes it away, so
        // only appended pieces need this removal.
        if (!first) err = remove_candaemon_tmp_file(u.node, "write");
    }
    fclose(in);
    return err;
}

R8K2_ERR_t wait_for_gunzip(Update &u)
{
    // Up to 51 checks, 50 ms apart. grep exits nonzero when it finds no gunzip line, which ends
    // the wait with success; a final check that still finds one gives -214.
    for (unsigned check = 0; check <= kGunzipChecks; ++check) {
        int32_t status = 0;
        const R8K2_ERR_t err = R8K2_L5_ShellCommandFast(u.node, "ps -ax | grep gunzip | grep -v grep", &status, nullptr);
        if (err != R8K2_SUCCESS)
            return failure(err, "check if gunzip is still running failed",
                           "R8K2_L5_ShellCommandFast() problem - check if gunzip is still running failed");
        if (status != 0) return R8K2_SUCCESS;
        if (check == kGunzipChecks) break;
        pause_ms(kPauseMs, "display update: pause between gunzip checks, 50 ms");
    }
    return failure(-214, "check if gunzip is still running failed (too many tries)");
}

R8K2_ERR_t write_file_update_list(Update &u)
{
    std::vector<std::pair<std::string, std::string>> compressed;  // gzip path, name
    for (const std::string &name : u.update_list) {
        const std::string path = unpacked_path(u.tmpdir, name), gz = compressed_path(u.tmpdir, name);
        if (path.size() > kMaxLocalPath) return failure(-209, "build file path (local) failed");
        if (gz.size() > kMaxLocalPath) return failure(-209, "build file path (gzip) failed");
        R8K2_ERR_t err = R8K2_ZIP_gzip(path.c_str(), gz.c_str());
        if (err != R8K2_SUCCESS)
            return failure(err, "gzip of file failed", "R8K2_ZIP_gzip() problem - gzip of file " + path + " failed");
        long size = 0;
        if (!file_size(gz, &size)) return failure(-210, "check space needed by gzip file to be updated to slave failed");
        // space_needed sums the compressed sizes before anything is sent, so the write callback's
        // percentage has its total from the first block on.
        u.space_needed += (uint64_t)size;
        compressed.push_back({gz, name});
    }
    R8K2_ERR_t err = remove_candaemon_tmp_file(u.node, "write");
    if (err != R8K2_SUCCESS) return err;
    // All gzip paths share one directory, so sorting orders the sends by file name.
    std::sort(compressed.begin(), compressed.end());
    for (const auto &c : compressed) {
        const std::string &gz = c.first, &name = c.second;
        long size = 0;
        if (!file_size(gz, &size)) return failure(-210, "check space needed by gzip file to be updated to slave failed");
        // Under 2 MiB, the file goes in one write and is moved into place.
        if (size < kPieceThreshold) {
            if ((err = upload(u, gz)) != R8K2_SUCCESS || (err = place_upload(u, name, false)) != R8K2_SUCCESS) return err;
        } else if ((err = upload_in_pieces(u, gz, name)) != R8K2_SUCCESS) {
            return err;
        }
        R8K2_RECORD_Count(R8K2_RECORD_FILES_SENT, 1);
        R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, (uint64_t)size);
        // Other files are unpacked by a background gunzip while the next file uploads;
        // wait_for_gunzip below waits for them.
        if (name != kCanDaemonName) {
            const std::string command = gunzip_command(name);
            if (command.size() > kMaxGunzipCommand) return failure(-209, "build file path when updating files failed");
            if ((err = auto_shell_cmd_repeat(u.node, command, "gunzip of file failed", 0)) != R8K2_SUCCESS) return err;
            continue;
        }
        int32_t status = 0;
        // can_daemon is unpacked in the foreground, because the moves below need can_daemon.new at
        // once.
        if ((err = R8K2_L5_ShellCommandPolling(u.node, "gunzip '/usr/apps/can_daemon/can_daemon.new.gz'",
                                               kLongCommandMs, &status)) != R8K2_SUCCESS)
            return failure(err, "gunzip of can_demon failed", "R8K2_L5_ShellCommandPolling() problem - gunzip of can_demon failed");
        // The old daemon is kept as can_daemon.old, the new one takes its name and is made
        // executable; each step stops the update on failure.
        const std::pair<const char *, const char *> steps[] = {
            {"mv /usr/apps/can_daemon/can_daemon /usr/apps/can_daemon/can_daemon.old", "backup of can_daemon failed"},
            {"mv /usr/apps/can_daemon/can_daemon.new /usr/apps/can_daemon/can_daemon", "replace of can_daemon failed"},
            {"chmod 777 /usr/apps/can_daemon/can_daemon", "permits can_daemon command failed"},
        };
        for (const auto &s : steps)
            if ((err = auto_shell_cmd_repeat(u.node, s.first, s.second, 0)) != R8K2_SUCCESS) return err;
        u.reboot = true;
    }
    return wait_for_gunzip(u);
}

R8K2_ERR_t save_md5_and_check_files(Update &u)
{
    // The remote map is rebuilt from scratch, so digests read before the upload cannot match files
    // that are now gone.
    u.remote.clear();
    int32_t status = 0;
    R8K2_ERR_t err;
    // Writes the digest cache that the next update's get_remote_md5_and_del_list can read instead
    // of running md5sum.
    if ((err = auto_shell_cmd_repeat(u.node, "md5sum /usr/apps/8k2/* > /tmp/md5_save",
                                     "creating md5 project cache failed", kLongCommandMs, &status)) != R8K2_SUCCESS)
        return failure(err, "creating md5 project cache failed",
                       "R8K2_L5_ShellCommandFast() problem - creating md5 project cache failed");
    if ((err = auto_shell_cmd_repeat(u.node, "md5sum /usr/apps/can_daemon/can_daemon >> /tmp/md5_save",
                                     "creating md5 can_daemon cache failed", kLongCommandMs, &status)) != R8K2_SUCCESS)
        return failure(err, "creating md5 can_daemon cache failed",
                       "R8K2_L5_ShellCommandFast() problem - creating md5 can_daemon cache failed");
    // get_remote_md5_and_del_list appends to delete_list. Clearing it first means only terminal
    // files still missing from the archive are counted.
    u.delete_list.clear();
    if ((err = get_remote_md5_and_del_list(u)) != R8K2_SUCCESS) return failure(err, "remote md5sum failed");
    log_list("Remote MD5 list", u.remote);
    log_names("Delete list list", u.delete_list);
    // Only what the update is responsible for: the archive's files (the map file is never sent)
    // and the CAN daemon when the archive carries one.
    for (const auto &e : u.local) {
        if (e.first == kMapFile) continue;
        const auto it = u.remote.find(e.first);
        if (it == u.remote.end() || it->second != e.second) {
            R8K2_LOG_printf(1, "Error VELALOADER: ProgramVELA() - %s differs after upload\n", e.first.c_str());
            return failure(-212, "files not match after upload");
        }
    }
    // A non-empty list means a terminal file that the archive lacks survived delete_changed.
    if (!u.delete_list.empty()) return failure(-213, "delete list is not empty after upload");
    return R8K2_SUCCESS;
}

R8K2_ERR_t start_application(Update &u)
{
    R8K2_ERR_t err = progress("VELALOADER: Starting qx5_app");
    if (err != R8K2_SUCCESS) return err;
    err = auto_shell_cmd_repeat(u.node, "chmod 777 /usr/apps/8k2/qx5_app", "permits qx5_app command failed", 0);
    // After can_daemon was replaced, the terminal is rebooted; otherwise the terminal syncs and
    // starts qx5_app in the background.
    if (err == R8K2_SUCCESS && u.reboot) {
        err = auto_shell_cmd_repeat(u.node, "reboot", "reboot command failed", 0);
    } else if (err == R8K2_SUCCESS) {
        err = auto_shell_cmd_repeat(u.node, "sync", "sync command failed", 0);
        if (err == R8K2_SUCCESS)
            err = auto_shell_cmd_repeat(u.node, "/usr/apps/8k2/qx5_app &", "start qx5_app command failed", 0);
    }
    if (err != R8K2_SUCCESS) return failure(err, "set permits and start qx5_app failed");
    return R8K2_SUCCESS;
}

// ---- the update protocol: steps over one update, each with the percentage it reports ----

R8K2_ERR_t unpack(Update &u)
{
    // Unpacked and compressed copies live in separate subdirectories; mkdir fails when either
    // already exists.
    if (mkdir(files_dir(u.tmpdir).c_str(), 0700) != 0 || mkdir(compressed_dir(u.tmpdir).c_str(), 0700) != 0)
        return failure(-112, "create temporary directory failed");
    const R8K2_ERR_t err = R8K2_ZIP_unzip(u.archive.c_str(), files_dir(u.tmpdir).c_str());
    if (err != R8K2_SUCCESS) return failure(err, "unzip failed", "R8K2_ZIP_unzip() problem - unzip failed");
    return R8K2_SUCCESS;
}

// The terminal's digests; its cache is invalid from here until the final check writes it again.
R8K2_ERR_t read_remote_digests(Update &u)
{
    R8K2_ERR_t err = get_remote_md5_and_del_list(u);
    if (err != R8K2_SUCCESS) return failure(err, "get remote md5sum failed");
    // Removing the cache means an update that stops midway leaves no cache for the next run to
    // read.
    if ((err = auto_shell_cmd_repeat(u.node, "rm /tmp/md5_save", "exec of command \"rm /tmp/md5_save\" failed", 0)) !=
        R8K2_SUCCESS)
        return err;
    log_list("Remote MD5 list", u.remote);
    return R8K2_SUCCESS;
}

// The local digests, and what to send and what to delete first.
R8K2_ERR_t compare_digests(Update &u)
{
    const R8K2_ERR_t err = get_local_md5(u);
    if (err != R8K2_SUCCESS) return err;
    for (const auto &e : u.local) {
        // The map file is unpacked but never compared or sent.
        if (e.first == kMapFile) continue;
        const auto it = u.remote.find(e.first);
        if (it == u.remote.end()) {
            // A file the terminal lacks is only sent. A changed file is also deleted first, except
            // can_daemon, which write_file_update_list moves to can_daemon.old instead.
            u.update_list.push_back(e.first);
        } else if (it->second != e.second) {
            u.update_list.push_back(e.first);
            if (e.first != kCanDaemonName) u.delete_list.push_back(e.first);
        } else {
            R8K2_RECORD_Count(R8K2_RECORD_FILES_UNCHANGED, 1);
        }
    }
    log_names("Update list list", u.update_list);
    log_names("Delete list list", u.delete_list);
    return R8K2_SUCCESS;
}

R8K2_ERR_t check_space(Update &u)
{
    const R8K2_ERR_t err = is_disk_space_enough(u);
    return err == R8K2_SUCCESS ? err : failure(err, "check if disk space is enough failed");
}

R8K2_ERR_t delete_changed(Update &u)
{
    for (const std::string &name : u.delete_list) {
        const std::string command = remove_command(name);
        R8K2_ERR_t err = R8K2_SUCCESS;
        // A command longer than kMaxRemoveCommand fails without being run. Each failure is
        // reported twice: once for the file and once for the step.
        if (command.size() > kMaxRemoveCommand) err = failure(-209, "build file path (remove files in del list) failed");
        if (err == R8K2_SUCCESS) err = auto_shell_cmd_repeat(u.node, command, "remove file in del list failed", 0);
        if (err != R8K2_SUCCESS) return failure(err, "remove files in delete list failed");
    }
    u.delete_list.clear();
    return R8K2_SUCCESS;
}

R8K2_ERR_t send_changed(Update &u)
{
    const R8K2_ERR_t err = write_file_update_list(u);
    // -144 is a stop request and is passed on without a failure report.
    return err == R8K2_SUCCESS || err == -144 ? err : failure(err, "write files in update list failed");
}

R8K2_ERR_t verify(Update &u)
{
    const R8K2_ERR_t err = save_md5_and_check_files(u);
    return err == R8K2_SUCCESS ? err : failure(err, "md5 check after upload failed");
}

struct Step {
    unsigned percent;  // reported from the step's start
    R8K2_ERR_t (*run)(Update &);
};

// delete_changed and send_changed both start at 4. send_changed's file writes raise percent toward
// 97, so verify's 98 and start_application's 99 follow on.
const Step kUpdateSteps[] = {
    {0, unpack}, {1, read_remote_digests}, {2, compare_digests}, {3, check_space},
    {4, delete_changed}, {4, send_changed}, {98, verify}, {99, start_application},
};

// The steps in order; the first failure ends the protocol with its code.
R8K2_ERR_t update_protocol(Update &u)
{
    for (const Step &step : kUpdateSteps) {
        // std::max keeps the percentage from falling below what the write callback reached.
        u.percent = std::max(u.percent, step.percent);
        const R8K2_ERR_t err = step.run(u);
        if (err != R8K2_SUCCESS) return err;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t del_temp_stuff(Update &u)
{
    // A stop request from this report is returned only when every removal succeeds.
    R8K2_ERR_t err = progress("VELALOADER: Delete all temporary files created");
    for (const std::string &f : u.temp_files) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) continue;  // a piece file that was never made
        if (system(("rm " + quoted(f)).c_str()) != 0)
            err = failure(-112, "delete temporary file failed", "delete temporary file " + f + " failed");
    }
    // Removes the whole temporary directory, with the unpacked and compressed copies.
    if (system(("rm -rf " + quoted(u.tmpdir)).c_str()) != 0)
        err = failure(-112, "delete temporary directory failed");
    return err;
}

// The archive is read whole and its names checked before the terminal is touched: a damaged
// archive, or a file that the update could not name, place, send or verify, would otherwise be
// found after the terminal's application was stopped and its files deleted.
R8K2_ERR_t read_archive(const char *archive, std::vector<ZipFileContentEntry_t> *entries)
{
    R8K2_ERR_t err = R8K2_ZIP_GetZipFileContents(*entries, archive);
    if (err == R8K2_SUCCESS) err = R8K2_ZIP_TestArchive(archive);
    return err;
}

R8K2_ERR_t refuse_member(R8K2_ERR_t code, const std::string &name, const char *why)
{
    R8K2_LOG_printf(1, "Error VELALOADER: ProgramVELA() - file '%s' in archive: %s - error %d\n", name.c_str(), why, code);
    return code;
}

// The remote update sends top-level files by name through the terminal's command lines and
// verifies them with "md5sum /usr/apps/8k2/*", which lists no name beginning with ".".
R8K2_ERR_t check_remote_archive(const char *archive, const std::string &tmpdir, bool *has_can_daemon)
{
    std::vector<ZipFileContentEntry_t> entries;
    const R8K2_ERR_t err = read_archive(archive, &entries);
    if (err != R8K2_SUCCESS) return err;
    for (const ZipFileContentEntry_t &e : entries) {
        const std::string &n = e.name;
        // A directory or an unsafe name ends the check with -194 before any other rule applies.
        if (e.is_directory || !safe_name(n)) {
            R8K2_LOG_printf(1, "Error VELALOADER: ProgramVELA() - unsafe file name '%s' in archive\n", n.c_str());
            return -194;
        }
        if (n[0] == '.') return refuse_member(-194, n, "a name beginning with '.' is never listed by md5sum, so never verified");
        const bool sent = n != kMapFile;  // unpacked here like every file, never sent
        if (sent && e.size > (uint64_t)kMaxFileSize)
            return refuse_member(-211, n, "file size of file to be updated is too big");
        // place_command(n, true) is the longer place form, since cat and ">> " add four characters
        // to mv's command. The map file skips these command checks but not the path checks,
        // because it is still unpacked.
        const bool commands_fit = !sent || (remove_command(n).size() <= kMaxRemoveCommand &&
                                            gunzip_command(n).size() <= kMaxGunzipCommand &&
                                            place_command(n, true).size() <= kMaxPlaceCommand);
        // tmpdir is still the template. mkdtemp later replaces only the XXXXXX, so the real paths
        // have the same lengths.
        const bool paths_fit = unpacked_path(tmpdir, n).size() <= R8K2_ZIP_MAX_OUTPUT_PATH &&
                               compressed_path(tmpdir, n).size() <= kMaxLocalPath;
        if (!commands_fit || !paths_fit)
            return refuse_member(-209, n, "the name is too long for the update's paths and command lines");
        if (n == kCanDaemonName) *has_can_daemon = true;
    }
    return R8K2_SUCCESS;
}

// The local update unpacks the archive with unzip below the application directory, directories
// and all, through no command line of its own: names need only stay below that directory.
R8K2_ERR_t check_local_archive(const char *archive)
{
    std::vector<ZipFileContentEntry_t> entries;
    const R8K2_ERR_t err = read_archive(archive, &entries);
    if (err != R8K2_SUCCESS) return err;
    // Only names that lead outside the directory are refused; directories and dot names are
    // allowed here.
    for (const ZipFileContentEntry_t &e : entries)
        if (!R8K2_ZIP_NameStaysInside(e.name)) return refuse_member(-194, e.name, "the name leads out of the application directory");
    return R8K2_SUCCESS;
}

R8K2_ERR_t remote_update(unsigned node, const char *archive)
{
    Update u;
    u.node = node;
    u.archive = archive;
    // Running sets running_update for the file-write callback and clears it on every return from
    // remote_update.
    struct Running {
        explicit Running(Update *u) { running_update = u; }
        ~Running() { running_update = nullptr; }
    } running(&u);
    R8K2_L5_WriteFile_SetStatusCallback(R8K2_L5_VELALOADER_Callback);
    // The first report can already stop the update, before anything is checked.
    if (print_log_and_callback(3, 0, "VELALOADER: START", "VELALOADER: START\n") != R8K2_SUCCESS) return -144;
    std::string tmpl = R8K2_TerminalPath((temporary_directory_path + "/vldXXXXXX").c_str());
    R8K2_ERR_t err = check_remote_archive(archive, tmpl, &u.archive_has_can_daemon);
    if (err != R8K2_SUCCESS) return failure(err, "archive check failed");
    R8K2_L5_SetLoginParameters(R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
    int level = 0;
    err = R8K2_L5_Login(node, &level);
    // A login that returns no error but a level of 0 or less counts as failed, with -123.
    if (err < 0 || level <= 0)
        return failure(err < 0 ? err : -123, "login failed", "R8K2_L5_Login() problem - login failed");
    if ((err = progress("VELALOADER: Kill qx5_app")) != R8K2_SUCCESS) return err;
    int32_t status = 0;
    if ((err = R8K2_L5_ShellCommandFast(node, "killall qx5_app", &status, nullptr)) != R8K2_SUCCESS)
        return failure(err, "killall qx5_app failed", "R8K2_L5_ShellCommandFast() problem - killall qx5_app failed");
    // A nonzero status from the first killall leads to killall -9; the second command's status is
    // not checked.
    if (status != 0 && (err = auto_shell_cmd_repeat(node, "killall -9 qx5_app", "killall -9 qx5_app failed", 0)) != 0)
        return err;
    if (mkdtemp(&tmpl[0]) == nullptr) return failure(-112, "create temporary directory failed");
    u.tmpdir = tmpl;
    err = update_protocol(u);
    // Cleanup runs after a failure too, and the protocol's error takes precedence over a cleanup
    // error.
    const R8K2_ERR_t cleaned = del_temp_stuff(u);
    if (err != R8K2_SUCCESS) return err;
    if (cleaned != R8K2_SUCCESS) return cleaned;
    // 100 is reported only after the full protocol and the cleanup have succeeded.
    u.percent = 100;
    return print_log_and_callback(3, 0, "VELA programming completed", "VELALOADER: load completed\n");
}

// ---- local update ----------------------------------------------------------------------------

bool report_local(unsigned percent, int value, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool report_local(unsigned percent, int value, const char *format, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // A nonzero value marks an error and is also logged; the text is cut to 127 characters.
    if (value != 0) R8K2_LOG_printf(1, "Error VELALOADER: ProgramVELA() - %s\n", text);
    // Returns true when the callback asks to stop.
    return status_callback(percent, value, text) != 0;
}

// The first integer of the last line of a command's output; false when the command fails.
bool last_line_number(const std::string &command, uint64_t *number)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char line[512], last[512] = "";
    bool too_long = false;
    while (R8K2_ReadLine(p, line, sizeof line, &too_long))
        if (line[0] != '\0') R8K2_CopyText(last, sizeof last, line);
    const int status = pclose(p);
    char *end = nullptr;
    *number = strtoull(last, &end, 10);
    // Also false when the last line does not start with a number, since strtoull then leaves end
    // at last.
    return status == 0 && end != last;
}

struct LocalJob {
    std::string archive, app_dir;
    // The worker writes done and local_update polls it through __atomic calls; failed is read only
    // after pthread_join.
    volatile bool done = false;
    volatile bool failed = false;
};

void *local_unzip_worker(void *arg)
{
    LocalJob *job = static_cast<LocalJob *>(arg);
    // unzip or chmod failing marks the job failed; done is set in both cases, after failed.
    if (system(("unzip -q " + quoted(job->archive) + " -d " + quoted(job->app_dir)).c_str()) != 0 ||
        system(("chmod +x " + quoted(job->app_dir + "/qx5_app")).c_str()) != 0)
        job->failed = true;
    // This release store pairs with the acquire load in local_update's loop.
    __atomic_store_n(&job->done, true, __ATOMIC_RELEASE);
    return nullptr;
}

R8K2_ERR_t local_update(const char *archive)
{
    // Nothing is removed before the archive is known to unpack whole.
    R8K2_ERR_t err = check_local_archive(archive);
    if (err != R8K2_SUCCESS) {
        report_local(0, err, "ERROR; archive check failed");
        return err;
    }
    const std::string app_dir = R8K2_TerminalPath(R8K2_VELALOADER_APP_DIR);
    // The glob stays outside the quotes, so the shell expands it to the directory's entries. The
    // directory itself remains, and names beginning with a dot are not matched.
    const int removed = system(("rm -rf " + quoted(app_dir) + "/*").c_str());
    if (removed != 0) {
        report_local(0, removed, "ERROR; rm -rf /usr/apps/8k2/* failed");
        return -192;
    }
    uint64_t total = 0;
    if (!last_line_number("unzip -l " + quoted(archive), &total)) {
        report_local(0, -192, "ERROR; unzip -l failed");
        return -192;
    }
    // Converts bytes to kibibytes, to compare with du -s's figure, taken as 1024-byte blocks.
    total /= 1024;
    LocalJob job;
    job.archive = archive;
    job.app_dir = app_dir;
    pthread_t worker;
    const int started = pthread_create(&worker, nullptr, local_unzip_worker, &job);
    if (started != 0) {
        report_local(0, started, "ERROR; pthread_create() error");
        return -193;
    }
    unsigned percent = 0;
    err = R8K2_SUCCESS;
    // Checks about once a second until the worker is done; a du failure or a stop request ends the
    // loop.
    while (err == R8K2_SUCCESS && !__atomic_load_n(&job.done, __ATOMIC_ACQUIRE)) {
        pause_ms(1000, "display update: local unpacking progress, 1 s");
        uint64_t used = 0;
        if (!last_line_number("du -s " + quoted(app_dir), &used)) {
            report_local(percent, -192, "ERROR; du -s");
            err = -192;
            break;
        }
        // Capped at 99 until the worker ends: 40000 KiB used of 50000 gives 40000*99/50000 = 79.
        // An empty archive shows 99 at once.
        percent = total == 0 ? 99u : (unsigned)std::min<uint64_t>(used * 99 / total, 99);
        if (report_local(percent, 0, "%u%% completed", percent)) err = -144;
    }
    // The worker owns the unpacking until it ends, whatever happened here.
    pthread_join(worker, nullptr);
    // After a stop or a du failure, the error is returned and nothing already unpacked is removed.
    if (err != R8K2_SUCCESS) return err;
    if (job.failed) {
        report_local(percent, -193, "ERROR; qx5_app unzip failed");
        return -193;
    }
    report_local(100, 0, "VELA programming completed");
    return R8K2_SUCCESS;
}

}  // namespace

void R8K2_VELALOADER_SetStatusCallback(R8K2_StatusCallback_t callback)
{
    // A null callback restores the default, so status_callback is never null.
    status_callback = callback != nullptr ? callback : default_status_callback;
}

void R8K2_VELALOADER_SetTemporaryDirectoryPath(const char *path)
{
    // Longer paths are cut to their first 244 characters; a null path empties the setting.
    temporary_directory_path = path != nullptr ? std::string(path).substr(0, kMaxTempPath) : std::string();
}

R8K2_ERR_t R8K2_VELALOADER_ProgramVELA(unsigned nodeid, const char *archive)
{
    if (archive == nullptr) {
        R8K2_LOG_printf(1, "Error VELALOADER: ProgramVELA() - parameter archive isn't valid - error %d\n", -3);
        return -3;
    }
    // The node that R8K2_L4_GetSAMaster returns is updated locally; any other node is updated over
    // the terminal calls.
    if (nodeid == R8K2_L4_GetSAMaster()) return local_update(archive);
    return remote_update(nodeid, archive);
}
