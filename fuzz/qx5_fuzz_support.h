// Shared pieces of the fuzz targets: a private directory for the files the parsers read, input
// splitting, and a check that stops the run with a message (a finding for libFuzzer, a failed
// test for the corpus replay).
#ifndef QX5_FUZZ_SUPPORT_H
#define QX5_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Once per process: a private directory that is also the terminal root (no target ever touches
// the machine's own fixed paths), and the library log written in full to /dev/null, so that
// every log format runs over the hostile text without filling a disk.
void qx5_fuzz_setup();

// A file name inside the private directory.
std::string qx5_fuzz_path(const char *name);

// Replaces the file at path with size bytes of data; a failure stops the process.
void qx5_fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);

// Splits the input at each occurrence of separator into at most max_parts pieces (the last one
// keeps any further separators); missing pieces are empty.
std::vector<std::string> qx5_fuzz_split(const uint8_t *data, size_t size, const std::string &separator,
                                        size_t max_parts);

[[noreturn]] void qx5_fuzz_fail(const char *what, const char *file, int line);

// A property of the parser that the input broke.
#define QX5_FUZZ_CHECK(condition)                                             \
    do {                                                                      \
        if (!(condition)) qx5_fuzz_fail(#condition, __FILE__, __LINE__);      \
    } while (0)

#endif
