/*
 * Finds the SysV key of the CAN service's shared block and the size of its current layout. With
 * QX5_ROOT set, the key is read from a file below that root; qx5_can_shm_publish_key writes that
 * file via rename. Without the root, the fixed key 7890 is used.
 */
#include "qx5_can_shm.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

size_t qx5_can_shm_page_size(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    // 4096 is used when sysconf fails.
    return page > 0 ? (size_t)page : 4096u;
}

std::string qx5_can_shm_key_file(void)
{
    const char *root = getenv("QX5_ROOT");
    // An unset and an empty root both mean terminal mode.
    if (root == nullptr || root[0] == '\0') return std::string();
    return std::string(root) + QX5_CAN_SHM_KEY_FILE;
}

bool qx5_can_shm_key(key_t *key)
{
    const std::string file = qx5_can_shm_key_file();
    if (file.empty()) {
        *key = QX5_CAN_SHM_KEY;
        return true;
    }
    FILE *f = fopen(file.c_str(), "r");
    if (f == nullptr) return false;
    long value = 0;
    // A value that does not parse, or a zero, is refused with EINVAL; a file that cannot be opened
    // keeps fopen's errno.
    const bool ok = fscanf(f, "%ld", &value) == 1 && value != 0;
    fclose(f);
    if (!ok) {
        errno = EINVAL;
        return false;
    }
    *key = (key_t)value;
    return true;
}

bool qx5_can_shm_publish_key(key_t key)
{
    const std::string file = qx5_can_shm_key_file();
    if (file.empty()) {
        errno = EINVAL;
        return false;
    }
    // Makes each parent directory in turn, and errors such as EEXIST are ignored. For example,
    // "/r/var/run/qx5_can_shm.key" gives "/r", then "/r/var", then "/r/var/run". Starting the
    // search at index 1 skips the leading slash.
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0755);
    // Written beside and renamed, so a runtime never reads half a key.
    const std::string temp = file + ".new";
    FILE *f = fopen(temp.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = fprintf(f, "%ld\n", (long)key) > 0;
    // fclose is checked because buffered write errors surface there.
    if (fclose(f) != 0 || !written) return false;
    return rename(temp.c_str(), file.c_str()) == 0;
}
