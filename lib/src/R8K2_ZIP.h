// Archive helpers over zlib and minizip: gzip one file, unpack a zip archive or one of its
// members, list an archive with the parent directories its member paths imply. Unpacking reports
// its progress through the module's status callback; a non-zero return stops it with -144.
//
// Codes: -112 an input that cannot be opened (minizip opens no archive without members);
// -194 any other archive, read or write failure (a corrupt member, a member name that would
// leave the target directory); -144 stopped by the callback; -3 a null argument.
#ifndef R8K2_ZIP_H
#define R8K2_ZIP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// One archive member or implied directory.
typedef struct {
    uint64_t size;      // uncompressed size; 0 for an implied directory
    std::string name;   // the stored path without a trailing "/", in UTF-8 (decoded from code page 437
                        // unless the member's UTF-8 flag is set, as the zip format says)
    bool is_directory;  // the stored path ended with "/", or an implied parent directory
} ZipFileContentEntry_t;

// Compresses source into the gzip file target (default compression). 0, -112 or -194; a failed
// target is removed.
R8K2_ERR_t R8K2_ZIP_gzip(const char *source, const char *target);

// Member names are decoded as the zip format says (code page 437 unless the member's UTF-8 flag,
// general-purpose bit 11, is set): every name these functions take, list, log and unpack to is
// UTF-8.
//
// Unpacks every member of archive into directory (created when missing) under its stored name.
// Names that are absolute or hold a ".." component are refused before anything is written.
// 0, -112, -144 or -194.
R8K2_ERR_t R8K2_ZIP_unzip(const char *archive, const char *directory);

// Unpacks the member whose stored path equals member into directory under the last component of
// that path; total and so_far (updated) give the percentage reported. 0, -112, -144 or -194.
R8K2_ERR_t R8K2_ZIP_UnzipSingleFile(const std::string &member, const std::string &directory,
                                    const std::string &archive, uint64_t total, uint64_t &so_far);

// Appends the members of archive to entries, each preceded by the parent directories its path
// implies that entries does not hold yet. 0, -112 or -194.
R8K2_ERR_t R8K2_ZIP_GetZipFileContents(std::vector<ZipFileContentEntry_t> &entries, const std::string &archive);

// Reads every member of archive to its end and checks its CRC, writing nothing. 0, -112 or -194.
R8K2_ERR_t R8K2_ZIP_TestArchive(const char *archive);

// The longest path a member is unpacked to (target directory, "/", name).
#define R8K2_ZIP_MAX_OUTPUT_PATH 255u

// True when the stored name, joined to a directory, stays inside it (not absolute, no ".."
// component): the rule R8K2_ZIP_unzip applies to every member.
bool R8K2_ZIP_NameStaysInside(const std::string &name);

// The status callback of unpacking; null restores the default (logs at level 3, returns 0).
void R8K2_ZIP_SetStatusCallback(R8K2_StatusCallback_t callback);

#endif
