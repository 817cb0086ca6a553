// A temporary terminal root for a benchmark run: made under /tmp, named by QX5_ROOT while the
// holder lives, removed with everything in it afterwards; and what the harnesses share.
#ifndef QX5_BENCH_ROOT_H
#define QX5_BENCH_ROOT_H

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <system_error>

class BenchRoot {
public:
    BenchRoot()
    {
        char tmpl[] = "/tmp/qx5bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        path_ = tmpl;
        std::error_code ec;
        std::filesystem::create_directories(path_ + "/dev", ec);
        setenv("QX5_ROOT", path_.c_str(), 1);
    }
    ~BenchRoot()
    {
        if (path_.empty()) return;
        unsetenv("QX5_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    BenchRoot(const BenchRoot &) = delete;
    BenchRoot &operator=(const BenchRoot &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Seconds on the monotonic clock, for wall times.
inline double BenchSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A status callback that shows nothing and never stops the job.
inline int BenchQuietStatus(unsigned, int, const char *)
{
    return 0;
}

#endif
