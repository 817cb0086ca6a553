// Helpers for tests of archives and file transfer: file trees, archives made by the zip tool,
// digests from md5sum, and data that does not compress.
#ifndef QX5_ARCHIVE_TEST_SUPPORT_H
#define QX5_ARCHIVE_TEST_SUPPORT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace qx5test {

// Writes every file (name relative to dir, parent directories made) with its contents.
void WriteTree(const std::string &dir, const std::map<std::string, std::string> &files);

// Runs the zip tool in dir: zip -q -X -D archive -- members... (members in that order, no
// directory entries unless named with a trailing "/"). Returns its exit status.
int ZipTool(const std::string &dir, const std::string &archive, const std::vector<std::string> &members);

// Writes a zip archive of files (in map order) into dir/name.zip with the zip tool; the files are
// staged in a directory of their own. Returns the archive path, empty when zip failed.
std::string MakeArchive(const std::string &dir, const std::string &name, const std::map<std::string, std::string> &files);

// Renames a member of an archive with the zip package's zipnote, so that a name no file system
// takes (a component longer than 255 bytes) can stand in an archive. True when it worked.
bool RenameMember(const std::string &archive, const std::string &from, const std::string &to);

// Flips a byte inside the stored data of the archive's member (its first local header with that
// name), so that unpacking it fails its check. True when the member was found.
bool DamageMember(const std::string &archive, const std::string &member);

// One member of a zip archive written byte by byte: its stored name as bytes (in whatever code
// page the tool that made it used), its contents, and its general-purpose flag (bit 11: the name
// is UTF-8).
struct RawZipMember {
    std::string stored_name;
    std::string data;
    uint16_t flag;
};

// Writes a zip archive of stored (uncompressed) members to path exactly as given, as a zip tool
// that is not the Info-ZIP one would (a Windows tool writes names in code page 437 without the
// UTF-8 flag). True when written.
bool WriteRawZip(const std::string &path, const std::vector<RawZipMember> &members);

// The 32-digit digest md5sum prints for path, empty when it fails.
std::string Md5Tool(const std::string &path);

// Deterministic bytes that do not compress.
std::string RandomBytes(size_t size, unsigned seed);

}  // namespace qx5test

#endif
