// A PostgreSQL server of a test's own: a cluster made with initdb in a temporary directory,
// listening only on a Unix socket in that directory (no TCP port), stopped and removed when the
// holder goes. Run as root, the server runs as the user postgres (which owns the directory).
// Debian's server programs: the initdb on PATH, else /usr/lib/postgresql/<version>/bin.
#ifndef QX5_PG_CLUSTER_H
#define QX5_PG_CLUSTER_H

#include <string>

namespace qx5test {

class PgCluster {
public:
    PgCluster();   // initdb and start; ok() tells whether the server runs
    ~PgCluster();  // stop and remove
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;
    bool ok() const { return ok_; }
    // What went wrong making or starting it (the programs' output).
    const std::string &error() const { return error_; }
    // A libpq connection string for database (created by CreateDatabase, or "postgres").
    std::string ConnInfo(const std::string &database = "postgres") const;
    // A new empty database; false when it cannot be made.
    bool CreateDatabase(const std::string &name);
    // Stops the server: "immediate" (its processes killed, no checkpoint) or "fast". Start again.
    bool Stop(const std::string &mode = "fast");
    bool Start();

private:
    bool Run(const std::string &command);
    std::string bin_, dir_, error_;
    bool ok_ = false, running_ = false;
};

}  // namespace qx5test

#endif
