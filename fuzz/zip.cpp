// Hostile zip archives: the input is the archive. Listing, testing and unpacking (whole, and one
// member) end with one of their codes; the listing names no entry with a trailing "/"; unpacking writes only below its own target directory (never a link, never a
// file anywhere else), and a successful unpack leaves every listed member at its listed size.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "R8K2_ZIP.h"
#include "qx5_fuzz_support.h"

namespace fs = std::filesystem;

namespace {

bool is_code(R8K2_ERR_t err) { return err == R8K2_SUCCESS || err == -112 || err == -194; }

// Everything below root, as paths relative to it; a symbolic link is a finding.
std::set<std::string> tree_of(const fs::path &root)
{
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        QX5_FUZZ_CHECK(!it->is_symlink());
        found.insert(fs::relative(it->path(), root).string());
    }
    QX5_FUZZ_CHECK(!ec);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fs::path root = qx5_fuzz_path("zip");
    std::error_code ec;
    fs::remove_all(root, ec);
    // The archive beside the jail, the target two levels inside it: a member that climbs out of
    // the target by one or two levels still lands inside root and is seen.
    const fs::path jail = root / "jail";
    const fs::path target = jail / "deeper" / "target";
    fs::create_directories(target, ec);
    QX5_FUZZ_CHECK(!ec);
    const std::string archive = (root / "archive.zip").string();
    qx5_fuzz_write_file(archive, data, size);
    const std::set<std::string> before = tree_of(root);

    std::vector<ZipFileContentEntry_t> entries;
    const R8K2_ERR_t listed = R8K2_ZIP_GetZipFileContents(entries, archive);
    QX5_FUZZ_CHECK(is_code(listed));
    std::multiset<std::string> names;
    uint64_t total = 0;
    for (const ZipFileContentEntry_t &e : entries) {
        QX5_FUZZ_CHECK(e.name.empty() || e.name.back() != '/');
        // "a", "./a" and "a//b" name the same file as "a" and "a/b".
        names.insert(fs::path(e.name).lexically_normal().string());
        total += e.size;
    }
    QX5_FUZZ_CHECK(is_code(R8K2_ZIP_TestArchive(archive.c_str())));
    QX5_FUZZ_CHECK(tree_of(root) == before);

    const R8K2_ERR_t unzipped = R8K2_ZIP_unzip(archive.c_str(), target.c_str());
    QX5_FUZZ_CHECK(is_code(unzipped));
    // Nothing outside the target changed.
    for (const std::string &p : tree_of(root)) {
        const bool inside = p.compare(0, 19, "jail/deeper/target/") == 0;
        QX5_FUZZ_CHECK(inside || before.count(p) == 1);
    }
    if (unzipped == R8K2_SUCCESS && listed == R8K2_SUCCESS) {
        for (const ZipFileContentEntry_t &e : entries) {
            if (e.is_directory || e.name.empty()) continue;
            // A member stored twice under one name ends as either copy.
            if (names.count(fs::path(e.name).lexically_normal().string()) != 1) continue;
            struct stat st;
            QX5_FUZZ_CHECK(stat((target / e.name).c_str(), &st) == 0 && S_ISREG(st.st_mode));
            QX5_FUZZ_CHECK((uint64_t)st.st_size == e.size);
        }
    }

    for (const ZipFileContentEntry_t &e : entries) {
        if (e.is_directory) continue;
        const fs::path single = jail / "single";
        fs::remove_all(single, ec);
        fs::create_directories(single, ec);
        uint64_t so_far = 0;
        const R8K2_ERR_t one = R8K2_ZIP_UnzipSingleFile(e.name, single.string(), archive, total, so_far);
        QX5_FUZZ_CHECK(is_code(one));
        for (const std::string &p : tree_of(jail / "single")) QX5_FUZZ_CHECK(p.find('/') == std::string::npos);
        break;
    }
    return 0;
}
