// A temporary terminal root for a benchmark run: made under /tmp, named by QX5_ROOT while the
// holder lives, removed with everything in it afterwards.
#ifndef QX5_BENCH_ROOT_H
#define QX5_BENCH_ROOT_H

#include <stdlib.h>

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

#endif
