/*
 * Unpacks zip archives with minizip and compresses a single file to gzip with zlib, reporting
 * unpacking progress through a replaceable status callback. Every walk over an archive goes
 * through for_each_member, which visits members in directory order and hands each one's decoded
 * name and information to a visitor. R8K2_ZIP_unzip walks twice: first it checks that every name
 * stays inside the target and sums the sizes so that percentages have a total, then it extracts
 * each member in 4096-byte chunks. Failures are logged and returned as negative codes. Archives
 * and files are closed by their wrappers' destructors unless Close is called so that its result
 * can decide the outcome.
 */
#include "R8K2_ZIP.h"

#include <minizip/unzip.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "R8K2_log_file_lnx.h"

namespace {

// Size of every read and write buffer; the static thread_local buffers below each take this size.
constexpr size_t kChunk = 4096;
// Longest output path that is opened; a longer one is replaced by an empty path, so the open fails
// with -194 instead of writing somewhere else.
constexpr size_t kMaxOutputPath = R8K2_ZIP_MAX_OUTPUT_PATH;
// Longest stored member name accepted; a longer name makes member_info fail and ends the walk with
// -194.
constexpr size_t kMaxMemberName = 1024;

// Logs at level 3 and returns 0, so the default never aborts an unpacking.
int default_status_callback(unsigned percent, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_ZIP_StatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

// Shared by every extraction; R8K2_ZIP_SetStatusCallback never leaves it null.
R8K2_StatusCallback_t status_callback = default_status_callback;

// The format is given code as its only argument, so each format must hold exactly one %d;
// returning code lets callers write return fail(...).
R8K2_ERR_t fail(R8K2_ERR_t code, const char *format) __attribute__((format(printf, 2, 0)));
R8K2_ERR_t fail(R8K2_ERR_t code, const char *format)
{
    R8K2_LOG_printf(1, format, code);
    return code;
}

// Owns an open archive; closing is explicit where its result matters.
struct Archive {
    unzFile handle = nullptr;
    // handle stays null when path is null or unzOpen64 fails; every caller tests handle before
    // use.
    explicit Archive(const char *path) : handle(path != nullptr ? unzOpen64(path) : nullptr) {}
    ~Archive()
    {
        if (handle != nullptr) unzClose(handle);
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    // Nulls handle so the destructor does not close the archive a second time.
    int Close()
    {
        const int r = unzClose(handle);
        handle = nullptr;
        return r;
    }
};

// Owns a stdio stream in the same way as Archive owns an archive.
struct File {
    FILE *f = nullptr;
    File(const char *path, const char *mode) : f(fopen(path, mode)) {}
    ~File()
    {
        if (f != nullptr) fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    // Nulls f so the destructor does not close the stream a second time.
    int Close()
    {
        const int r = fclose(f);
        f = nullptr;
        return r;
    }
};

// The general-purpose flag that says a member's name (and comment) is UTF-8; without it the zip
// format's names are in code page 437.
constexpr unsigned long kNameIsUtf8 = 1ul << 11;

// Code page 437's characters 0x80 to 0xFF.
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes cp as one to three bytes, which covers every value in kCp437High. Example: 0x00E9 gives
// 0xC3 0xA9, and 0x2591 gives 0xE2 0x96 0x91.
void append_utf8(std::string *out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xE0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// A stored name as text: as it is when its flag says UTF-8, else decoded from code page 437 (the
// code page Windows' zip tools write), so that the screen, the log, the record and the unpacked
// file all carry the name the archive's author saw.
std::string decoded_name(const char *stored, unsigned long flag)
{
    if ((flag & kNameIsUtf8) != 0) return stored;
    std::string out;
    // Bytes below 0x80 are the same in both encodings; byte 0x82 looks up index 2, U+00E9, and
    // becomes two bytes.
    for (const char *at = stored; *at != '\0'; ++at) {
        const unsigned char c = (unsigned char)*at;
        if (c < 0x80) out.push_back((char)c);
        else append_utf8(&out, kCp437High[c - 0x80]);
    }
    return out;
}

// The current member's name (decoded) and information; false when it cannot be read, and when the
// name cannot be held whole: a longer name would be cut and a name with a zero byte would end
// early, so the member would be listed, checked and written under a name it does not have.
bool member_info(unzFile zip, std::string *name, unz_file_info64 *info)
{
    // One byte more than the longest accepted name, so a terminator always fits.
    char buf[kMaxMemberName + 1];
    if (unzGetCurrentFileInfo64(zip, info, buf, sizeof buf, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    // minizip need not terminate a name that fills the buffer, so the last byte is forced to zero.
    buf[kMaxMemberName] = '\0';
    // strlen shorter than size_filename means the stored name holds a zero byte.
    if (info->size_filename > kMaxMemberName || strlen(buf) != info->size_filename) return false;
    *name = decoded_name(buf, info->flag);
    return true;
}

// A stored name that, joined to a directory, stays inside it: not absolute, no ".." component.
bool name_stays_inside(const std::string &name)
{
    // An empty name or one starting with either slash is refused. Components are compared whole,
    // so "a/../b" fails while "a..b" and "..." pass. Both '/' and '\\' separate components.
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    // The test is <= so that the empty component after a trailing separator is also visited, and
    // the loop ends once start passes the end.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

unsigned percent_of(uint64_t so_far, uint64_t total)
{
    // A total of 0, as with an archive of empty members, reports 100 instead of dividing by zero;
    // 2048 of 8192 bytes gives 25.
    return total == 0 ? 100u : (unsigned)(so_far * 100 / total);
}

// Whether bytes, all that the current member gave, are the size its directory entry states:
// minizip checks the CRC only when that many came, so a member whose data ends early would
// otherwise pass as a shorter file.
bool is_whole(unzFile zip, uint64_t bytes)
{
    unz_file_info64 info;
    return unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
           info.uncompressed_size == bytes;
}

// Unpacks the current member of zip into "directory/name", reporting progress.
R8K2_ERR_t uncompress_in_4kbyte_chunks(unzFile zip, const std::string &directory, const std::string &name,
                                       uint64_t total, uint64_t &so_far)
{
    // No directory is created here, so every directory named in name must already exist for the
    // open to succeed.
    const std::string out_path = directory + "/" + name;
    // The member is opened before the output file, so this failure leaves no output file behind.
    if (unzOpenCurrentFile(zip) != UNZ_OK) return fail(-194, "Error UNZIP: open input file failed - error %d\n");
    File out(out_path.size() <= kMaxOutputPath ? out_path.c_str() : "", "wb");
    if (out.f == nullptr) {
        // The member is closed on this path too, so that the archive can move on to its next
        // member.
        unzCloseCurrentFile(zip);
        return fail(-194, "Error UNZIP: open output file failed - error %d\n");
    }
    // Static so the 4 KiB is not on the stack; thread_local so concurrent threads do not share it.
    static thread_local char buffer[kChunk];
    R8K2_ERR_t err = R8K2_SUCCESS;
    uint64_t member_bytes = 0;
    for (;;) {
        const int n = unzReadCurrentFile(zip, buffer, sizeof buffer);
        // 0 means minizip has no more data; is_whole then decides whether that was the whole
        // member.
        if (n == 0) {
            if (!is_whole(zip, member_bytes)) err = fail(-194, "Error UNZIP: read input file failed - error %d\n");
            break;
        }
        if (n < 0) {
            err = fail(-194, "Error UNZIP: read input file failed - error %d\n");
            break;
        }
        if (fwrite(buffer, 1, (size_t)n, out.f) != (size_t)n) {
            err = fail(-194, "Error UNZIP: write output file failed - error %d\n");
            break;
        }
        // so_far is the caller's running count over every member, so the percentage covers the
        // whole archive rather than this member.
        so_far += (uint64_t)n;
        member_bytes += (uint64_t)n;
        // A nonzero answer from the callback stops with -144 and leaves the partly written file in
        // place. The path is cut to 121 characters in the report.
        if (R8K2_ReportStatus(status_callback, percent_of(so_far, total), 0, "unzip %.121s", out_path.c_str())) {
            err = fail(-144, "Error UNZIP: Callback abort error %d\n");
            break;
        }
    }
    // The output is closed on every path; a close failure replaces the result only when nothing
    // failed earlier, so the first error is the one returned.
    if (out.Close() != 0 && err == R8K2_SUCCESS) err = fail(-194, "Error UNZIP: close output file failed - error %d\n");
    // Closing after a complete read is where a wrong CRC shows.
    const int closed = unzCloseCurrentFile(zip);
    if (closed != UNZ_OK && err == R8K2_SUCCESS) err = fail(-194, "Error UNZIP: close input file failed - error %d\n");
    return err;
}

// Goes to the first member; an empty archive has none and fails too.
R8K2_ERR_t first_member(unzFile zip, const char *text)
{
    return unzGoToFirstFile(zip) == UNZ_OK ? R8K2_SUCCESS : fail(-194, text);
}

// Calls visit for every member in order until it fails; next_error ends the walk on a broken
// directory. visit gets the member's name and information.
template <typename Visit>
R8K2_ERR_t for_each_member(unzFile zip, const char *first_error, Visit visit)
{
    // Visiting starts only when the first member could be reached; an empty archive returns
    // first_member's error.
    R8K2_ERR_t err = first_member(zip, first_error);
    while (err == R8K2_SUCCESS) {
        std::string name;
        unz_file_info64 info;
        if (!member_info(zip, &name, &info)) return fail(-194, "Error UNZIP: get file info failed - error %d\n");
        // A visitor's nonzero result ends the walk and is returned unchanged, which
        // R8K2_ZIP_UnzipSingleFile relies on to stop at its match with -1.
        if ((err = visit(name, info)) != R8K2_SUCCESS) return err;
        const int next = unzGoToNextFile(zip);
        // Reaching the end of the directory ends the walk with success.
        if (next == UNZ_END_OF_LIST_OF_FILE) break;
        if (next != UNZ_OK) return fail(-194, "Error UNZIP: go to next file failed - error %d\n");
    }
    return err;
}

// Closes the archive on every path, but a close failure is reported only when err was success.
R8K2_ERR_t close_archive(Archive &zip, R8K2_ERR_t err, const char *text)
{
    if (zip.Close() != UNZ_OK && err == R8K2_SUCCESS) return fail(-194, text);
    return err;
}

}  // namespace

void R8K2_ZIP_SetStatusCallback(R8K2_StatusCallback_t callback)
{
    // A null callback restores the default rather than leaving no callback.
    status_callback = callback != nullptr ? callback : default_status_callback;
}

R8K2_ERR_t R8K2_ZIP_gzip(const char *source, const char *target)
{
    if (source == nullptr || target == nullptr)
        return fail(-3, "Error ZIP: R8K2_ZIP_gzip() - parameter isn't valid - error %d\n");
    File in(source, "rb");
    if (in.f == nullptr) return fail(-112, "Error ZIP: R8K2_ZIP_gzip() - open input file failed - error %d\n");
    gzFile out = gzopen(target, "wb");
    // On this return the input file is closed by its destructor.
    if (out == nullptr) return fail(-112, "Error ZIP: R8K2_ZIP_gzip() - open output file failed - error %d\n");
    static thread_local char buffer[kChunk];
    R8K2_ERR_t err = R8K2_SUCCESS;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in.f)) > 0) {
        // gzwrite counts uncompressed bytes, so anything other than n means the write failed.
        if (gzwrite(out, buffer, (unsigned)n) != (int)n) {
            err = fail(-194, "Error ZIP: R8K2_ZIP_gzip() - write output file failed - error %d\n");
            break;
        }
    }
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    if (err == R8K2_SUCCESS && ferror(in.f))
        err = fail(-112, "Error ZIP: R8K2_ZIP_gzip() - read input file failed - error %d\n");
    // gzclose flushes the last compressed data, so its failure also fails the whole call.
    if (gzclose(out) != Z_OK && err == R8K2_SUCCESS)
        err = fail(-194, "Error ZIP: R8K2_ZIP_gzip() - close output file failed - error %d\n");
    // A partial gzip file would pass for a whole one by its name.
    if (err != R8K2_SUCCESS) unlink(target);
    return err;
}

R8K2_ERR_t R8K2_ZIP_unzip(const char *archive, const char *directory)
{
    if (archive == nullptr || directory == nullptr)
        return fail(-3, "Error UNZIP: R8K2_ZIP_unzip() - parameter isn't valid - error %d\n");
    // The result is not checked; an existing directory is fine, and any other failure shows up
    // later when an output file cannot be opened. Only the last level of the path is created.
    mkdir(directory, 0777);
    Archive zip(archive);
    if (zip.handle == nullptr)
        return fail(-112, "Error UNZIP: R8K2_ZIP_unzip() - open input file failed - error %d\n");
    uint64_t total = 0, so_far = 0;
    const char kFirst[] = "Error UNZIP: R8K2_ZIP_unzip() - go to first file failed - error %d\n";
    // Every name is checked before any file is written, so a single escaping name leaves nothing
    // unpacked; the same pass sums the sizes for the percentages.
    R8K2_ERR_t err = for_each_member(zip.handle, kFirst, [&total](const std::string &name, const unz_file_info64 &info) {
        if (!name_stays_inside(name)) {
            R8K2_LOG_printf(1, "Error UNZIP: R8K2_ZIP_unzip() - member %s would leave the target directory - error %d\n",
                            name.c_str(), -194);
            return (R8K2_ERR_t)-194;
        }
        total += info.uncompressed_size;
        return R8K2_SUCCESS;
    });
    if (err == R8K2_SUCCESS) {
        // Extraction stops at the first member that fails; the files already written stay in
        // place.
        err = for_each_member(zip.handle, kFirst, [&](const std::string &name, const unz_file_info64 &) {
            return uncompress_in_4kbyte_chunks(zip.handle, directory, name, total, so_far);
        });
    }
    return close_archive(zip, err, "Error UNZIP: R8K2_ZIP_unzip() - close input file failed - error %d\n");
}

R8K2_ERR_t R8K2_ZIP_UnzipSingleFile(const std::string &member, const std::string &directory,
                                    const std::string &archive, uint64_t total, uint64_t &so_far)
{
    // total and so_far come from the caller, so one progress count can span several calls, one per
    // member.
    Archive zip(archive.c_str());
    if (zip.handle == nullptr) return fail(-112, "Error UNZIP: open input file failed - error %d\n");
    bool found = false;
    R8K2_ERR_t err = for_each_member(zip.handle, "Error UNZIP: go to first file failed - error %d\n",
                                     [&](const std::string &name, const unz_file_info64 &) {
                                         if (name != member) return R8K2_SUCCESS;
                                         found = true;
                                         return (R8K2_ERR_t)-1;  // ends the walk at the match
                                     });
    // The walk stopped at the match, so the match is the current member.
    if (found) {
        // The member is written under its last component alone; a directory entry ends with '/',
        // gives an empty base and is refused with -194.
        const size_t slash = member.find_last_of('/');
        const std::string base = slash == std::string::npos ? member : member.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") {
            err = fail(-194, "Error UNZIP: member is not a file - error %d\n");
        } else {
            err = uncompress_in_4kbyte_chunks(zip.handle, directory, base, total, so_far);
        }
    } else if (err == R8K2_SUCCESS || err == -194) {
        err = fail(-194, "Error UNZIP: file not found - error %d\n");
    }
    return close_archive(zip, err, "Error UNZIP: close input file failed - error %d\n");
}

// Appends to entries without clearing them first. For "a/b/c.txt" it adds the directories "a" and
// "a/b" when entries does not yet hold them, then the file itself. Only the implied parents are
// checked against entries; the member itself is always appended.
R8K2_ERR_t R8K2_ZIP_GetZipFileContents(std::vector<ZipFileContentEntry_t> &entries, const std::string &archive)
{
    Archive zip(archive.c_str());
    if (zip.handle == nullptr) return fail(-112, "Error UNZIP: open input file failed - error %d\n");
    auto holds = [&entries](const std::string &name) {
        for (const ZipFileContentEntry_t &e : entries)
            if (e.name == name) return true;
        return false;
    };
    R8K2_ERR_t err = for_each_member(zip.handle, "Error UNZIP: go to first file failed - error %d\n",
                                     [&](const std::string &stored, const unz_file_info64 &info) {
                                         const bool is_dir = !stored.empty() && stored.back() == '/';
                                         const size_t end = stored.find_last_not_of('/');
                                         // Trailing slashes are stripped; a name made only of
                                         // slashes becomes empty.
                                         const std::string name = stored.substr(0, end == std::string::npos ? 0 : end + 1);
                                         // Repeated or leading slashes imply no parent of their own.
                                         for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1)) {
                                             // For "a//b" the slash at index 2 is skipped because
                                             // a slash precedes it, so "a" is added once; a
                                             // leading slash at index 0 adds no empty parent.
                                             if (s == 0 || name[s - 1] == '/') continue;
                                             const std::string parent = name.substr(0, s);
                                             if (!holds(parent)) entries.push_back({0, parent, true});
                                         }
                                         entries.push_back({(uint64_t)info.uncompressed_size, name, is_dir});
                                         return R8K2_SUCCESS;
                                     });
    return close_archive(zip, err, "Error UNZIP: close input file failed - error %d\n");
}

// Reads every member to its end without writing anything: a member counts as damaged when a read
// fails, when fewer bytes came than its entry states, or when the close reports a wrong CRC.
R8K2_ERR_t R8K2_ZIP_TestArchive(const char *archive)
{
    if (archive == nullptr) return fail(-3, "Error UNZIP: R8K2_ZIP_TestArchive() - parameter isn't valid - error %d\n");
    Archive zip(archive);
    if (zip.handle == nullptr) return fail(-112, "Error UNZIP: open input file failed - error %d\n");
    R8K2_ERR_t err = for_each_member(zip.handle, "Error UNZIP: go to first file failed - error %d\n",
                                     [&zip](const std::string &name, const unz_file_info64 &) {
                                         if (unzOpenCurrentFile(zip.handle) != UNZ_OK)
                                             return fail(-194, "Error UNZIP: open input file failed - error %d\n");
                                         static thread_local char buffer[kChunk];
                                         int n;
                                         uint64_t bytes = 0;
                                         while ((n = unzReadCurrentFile(zip.handle, buffer, sizeof buffer)) > 0)
                                             bytes += (uint64_t)n;
                                         // A negative n is a read error, so it counts as damage
                                         // like a short member.
                                         const bool whole = n == 0 && is_whole(zip.handle, bytes);
                                         const int closed = unzCloseCurrentFile(zip.handle);
                                         if (!whole || closed != UNZ_OK) {
                                             R8K2_LOG_printf(1, "Error UNZIP: member %s is damaged - error %d\n",
                                                             name.c_str(), -194);
                                             return (R8K2_ERR_t)-194;
                                         }
                                         return R8K2_SUCCESS;
                                     });
    return close_archive(zip, err, "Error UNZIP: close input file failed - error %d\n");
}

// Gives callers outside this file the same test that R8K2_ZIP_unzip applies to each member name.
bool R8K2_ZIP_NameStaysInside(const std::string &name)
{
    return name_stays_inside(name);
}
