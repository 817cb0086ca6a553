// A power cut at a chosen write position, for the writer slots that take write()'s contract
// (persistent arrays, replacement files): the first bytes of the budget reach the disk, then every
// write fails as if the power had gone there. At that moment the contents of a watched file are
// taken: what the next start would find.
#ifndef QX5_POWER_CUT_H
#define QX5_POWER_CUT_H

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace qx5test {

class PowerCut {
public:
    // Lets budget more bytes through; watched (may be empty) is read at the cut.
    static void Arm(size_t budget, const std::string &watched = std::string());
    static ssize_t Writer(int fd, const void *data, size_t length);
    // Whether a write was refused since Arm, the bytes written since Arm, and the watched file's
    // contents at the cut (kMissing when it did not exist).
    static bool Happened();
    static size_t Written();
    static const std::string &Found();
    static const std::string kMissing;
};

// Runs save (true when it reports success) once uncut to learn the new contents of path and the
// bytes it writes through the replacement-file writer, then once with a cut at every one of those
// byte positions, path holding old (kMissing: no file) before each run. Every cut save must fail,
// and path must hold old whole both at the cut and afterwards, with no other file left beside it.
// With a stride above 1, only every stride-th position is cut, and every position of the first
// and last stride and next to each multiple of 4096 (where a stream's buffer goes out).
// Returns the bytes the uncut save wrote.
size_t ExpectOldOrNewAtEveryCut(const std::string &path, const std::string &old, const std::function<bool()> &save,
                                size_t stride = 1);

}  // namespace qx5test

#endif
