/*
 * Builds zip archives for tests in two ways: through the Info-ZIP tools run as commands (zip packs
 * a staged tree, zipnote renames a member) or byte by byte, where WriteRawZip lays out local
 * headers, data, central directory and end record itself using the local CRC-32 and little-endian
 * writers.
 */
#include "qx5_archive_test_support.h"

#include <filesystem>
#include <random>

#include "qx5_test_support.h"

namespace qx5test {

void WriteTree(const std::string &dir, const std::map<std::string, std::string> &files)
{
    for (const auto &f : files) {
        const std::string path = dir + "/" + f.first;
        MakeDirs(std::filesystem::path(path).parent_path().string());
        WriteFile(path, f.second);
    }
}

int ZipTool(const std::string &dir, const std::string &archive, const std::vector<std::string> &members)
{
    // The shell's $0 is dir and "$@" is the archive, "--" and the members, so no name is ever
    // parsed as shell text; cd makes member names relative to dir and exec leaves zip's own exit
    // status.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec zip -q -X -D \"$@\"", dir, archive, "--"};
    argv.insert(argv.end(), members.begin(), members.end());
    return RunCommand(argv).status;
}

std::string MakeArchive(const std::string &dir, const std::string &name, const std::map<std::string, std::string> &files)
{
    const std::string stage = dir + "/" + name + ".files";
    std::filesystem::remove_all(stage);
    WriteTree(stage, files);
    std::vector<std::string> members;
    for (const auto &f : files) members.push_back(f.first);
    const std::string archive = dir + "/" + name + ".zip";
    // zip adds to an existing archive, so an old one is removed to leave exactly these members.
    std::filesystem::remove(archive);
    return ZipTool(stage, archive, members) == 0 ? archive : std::string();
}

bool RenameMember(const std::string &archive, const std::string &from, const std::string &to)
{
    // zipnote -w reads its edits from standard input: a line "@ old" names the entry and the
    // "@=new" line after it gives its new name.
    const std::string renames = "@ " + from + "\n@=" + to + "\n";
    return RunCommand({"/bin/sh", "-c", "exec zipnote -w \"$0\"", archive}, renames).status == 0;
}

bool DamageMember(const std::string &archive, const std::string &member)
{
    std::string bytes = ReadFile(archive);
    // A local file header: signature, 22 bytes, name length and extra length, then the name.
    const std::string signature("PK\x03\x04", 4);
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
        if (at + 30 > bytes.size()) break;
        // The name length is at offset 26 and the extra length at 28, both little-endian; e.g.
        // member "a.txt" with no extra field has its data 35 bytes after the signature, and the
        // byte at 36 is flipped.
        const size_t name_length = (uint8_t)bytes[at + 26] | (size_t)(uint8_t)bytes[at + 27] << 8;
        const size_t extra_length = (uint8_t)bytes[at + 28] | (size_t)(uint8_t)bytes[at + 29] << 8;
        const size_t data = at + 30 + name_length + extra_length;
        // The signature can also occur inside stored data, so a match is taken only when the name
        // matches and at least two data bytes lie inside the file.
        if (bytes.compare(at + 30, name_length, member) != 0 || name_length != member.size() || data + 2 > bytes.size())
            continue;
        bytes[data + 1] ^= 0x5A;
        WriteFile(archive, bytes);
        return true;
    }
    return false;
}

std::string Md5Tool(const std::string &path)
{
    const CommandResult r = RunCommand({"/usr/bin/env", "md5sum", "--", path});
    // md5sum prints the 32 hex digits first, then the file name.
    return r.status == 0 && r.output.size() >= 32 ? r.output.substr(0, 32) : std::string();
}

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = (char)(random() & 0xFF);
    return bytes;
}

}  // namespace qx5test

namespace qx5test {

namespace {

// The reflected CRC-32 that zip stores: an all-ones start, polynomial 0xEDB88320 applied a bit at
// a time, and the result inverted.
uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Put16(std::string *out, uint32_t v)
{
    out->push_back((char)(v & 0xFF));
    out->push_back((char)((v >> 8) & 0xFF));
}

void Put32(std::string *out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

bool WriteRawZip(const std::string &path, const std::vector<RawZipMember> &members)
{
    const uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
    std::string body, directory;
    for (const RawZipMember &m : members) {
        // offset is where this member's local header starts, which its central directory entry
        // records.
        const uint32_t offset = (uint32_t)body.size(), crc = Crc32(m.data), size = (uint32_t)m.data.size();
        std::string fields;  // from the version needed to the extra field's length, shared by both headers
        Put16(&fields, 20);
        Put16(&fields, m.flag);
        Put16(&fields, 0);  // stored
        Put16(&fields, 0);  // time
        Put16(&fields, kDosDate);
        Put32(&fields, crc);
        Put32(&fields, size);
        Put32(&fields, size);
        Put16(&fields, (uint32_t)m.stored_name.size());
        Put16(&fields, 0);
        Put32(&body, 0x04034b50u);
        body += fields + m.stored_name + m.data;
        Put32(&directory, 0x02014b50u);
        Put16(&directory, 20);  // made by
        directory += fields;
        Put16(&directory, 0);  // comment
        Put16(&directory, 0);  // disk
        Put16(&directory, 0);  // internal attributes
        Put32(&directory, 0);  // external attributes
        Put32(&directory, offset);
        directory += m.stored_name;
    }
    std::string end;
    // Both disk numbers are zero, the entry count is given for this disk and in total, and the
    // directory offset is body's size because the directory follows the members directly.
    Put32(&end, 0x06054b50u);
    Put16(&end, 0);
    Put16(&end, 0);
    Put16(&end, (uint32_t)members.size());
    Put16(&end, (uint32_t)members.size());
    Put32(&end, (uint32_t)directory.size());
    Put32(&end, (uint32_t)body.size());
    Put16(&end, 0);
    WriteFile(path, body + directory + end);
    return FileExists(path) && ReadFile(path).size() == body.size() + directory.size() + end.size();
}

}  // namespace qx5test
