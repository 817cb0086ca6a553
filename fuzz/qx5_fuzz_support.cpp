/*
 * Gives each process a private temporary directory, made under TMPDIR or /tmp by qx5_fuzz_setup
 * and removed at exit, which also becomes QX5_ROOT, while the library log goes to /dev/null at
 * verbose level 4. qx5_fuzz_path calls the setup itself, so a target may ask for a path before
 * anything else. File writes and failed checks stop the process with a message.
 */
#include "qx5_fuzz_support.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "R8K2_log_file_lnx.h"

namespace {

// Empty until the setup succeeds, so it also marks that the setup has run.
std::string private_dir;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_private_dir()
{
    // FTW_DEPTH removes a directory's entries before the directory itself; FTW_PHYS keeps links
    // from being followed.
    if (!private_dir.empty()) nftw(private_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void qx5_fuzz_setup()
{
    if (!private_dir.empty()) return;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qx5_fuzz_XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer.
    if (mkdtemp(&pattern[0]) == nullptr) qx5_fuzz_fail("mkdtemp", __FILE__, __LINE__);
    private_dir = pattern;
    atexit(remove_private_dir);
    setenv("QX5_ROOT", private_dir.c_str(), 1);
    R8K2_LOG_SetLogFilePath("/dev/null");
    R8K2_LOG_SetVerboseLevel(4);
}

std::string qx5_fuzz_path(const char *name)
{
    qx5_fuzz_setup();
    return private_dir + "/" + name;
}

void qx5_fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) qx5_fuzz_fail(path.c_str(), __FILE__, __LINE__);
    // Close errors are checked too, since buffered data may only fail to reach the file at fclose.
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !written) qx5_fuzz_fail(path.c_str(), __FILE__, __LINE__);
}

std::vector<std::string> qx5_fuzz_split(const uint8_t *data, size_t size, const std::string &separator,
                                        size_t max_parts)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    // Stopping one part short of max_parts leaves every further separator inside the last part.
    while (parts.size() + 1 < max_parts) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    // Pads with empty parts: "a" split into 3 gives {"a", "", ""}.
    parts.resize(max_parts);
    return parts;
}

void qx5_fuzz_fail(const char *what, const char *file, int line)
{
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    fflush(stderr);
    abort();
}
