// A temporary terminal root for a benchmark run: made under /tmp, named by QX5_ROOT while the
// holder lives, removed with everything in it afterwards; and what the harnesses share.
#ifndef QX5_BENCH_ROOT_H
#define QX5_BENCH_ROOT_H

#include <stdint.h>
#include <stdio.h>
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

// Seconds of CPU time the calling thread has used, for the cost of one side of a run.
inline double BenchThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A status callback that shows nothing and never stops the job.
inline int BenchQuietStatus(unsigned, int, const char *)
{
    return 0;
}

// An S19 image of S2 lines with 32 data bytes each from address start on, ended by an S8 record
// naming start; the data are pseudo-random and never 0xFF, so every line goes out.
inline std::string BenchS19Image(uint32_t start, size_t bytes)
{
    std::string out;
    char line[128];
    unsigned seed = 12345;
    for (size_t done = 0; done < bytes; done += 32) {
        const uint32_t address = start + (uint32_t)done;
        unsigned sum = 0x24 + (address >> 16) + ((address >> 8) & 0xFF) + (address & 0xFF);
        int n = snprintf(line, sizeof line, "S224%06X", (unsigned)address);
        for (int i = 0; i < 32; ++i) {
            seed = seed * 1103515245u + 12345u;
            const unsigned b = (seed >> 16) % 0xFF;
            sum += b;
            n += snprintf(line + n, sizeof line - n, "%02X", b);
        }
        snprintf(line + n, sizeof line - n, "%02X\n", (~sum) & 0xFF);
        out += line;
    }
    const unsigned end_sum = 0x04 + (start >> 16) + ((start >> 8) & 0xFF) + (start & 0xFF);
    snprintf(line, sizeof line, "S804%06X%02X\n", (unsigned)start, (~end_sum) & 0xFF);
    return out + line;
}

#endif
