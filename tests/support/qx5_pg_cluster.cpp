/*
 * Makes and runs a private PostgreSQL cluster for one test. The constructor finds the server
 * programs and makes a temporary directory, giving it to postgres when the test runs as root. It
 * then runs initdb and starts the server; any failure leaves a message in error_ and ok_ false.
 * Every program goes through Run, which prefixes runuser under root, sends output to command.log
 * and copies that log into error_ on failure. Start and Stop keep running_ current, so the
 * destructor stops only a running server before removing the directory.
 */
#include "qx5_pg_cluster.h"

#include <glob.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qx5test {

namespace {

// The directory of Debian's server programs.
std::string ServerPrograms()
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    // The loop uses <= so that the entry after the last colon is visited; with PATH unset, the
    // single empty entry is skipped.
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start) == std::string::npos ? dirs.size() : dirs.find(':', start);
        const std::string dir = dirs.substr(start, end - start);
        char real[PATH_MAX];
        // A link on PATH (to /usr/lib/postgresql/<version>/bin/initdb) names the programs' directory.
        if (!dir.empty() && realpath((dir + "/initdb").c_str(), real) != nullptr && access(real, X_OK) == 0) {
            std::string found = real;
            // Drops "/initdb" from the resolved path, then requires pg_ctl and createdb in the
            // same directory.
            found.erase(found.rfind('/'));
            if (access((found + "/pg_ctl").c_str(), X_OK) == 0 && access((found + "/createdb").c_str(), X_OK) == 0)
                return found;
        }
        start = end + 1;
    }
    glob_t g;
    std::string found;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        // glob sorts its matches by name, so this is the alphabetically last directory.
        found = g.gl_pathv[g.gl_pathc - 1];  // the newest version
        found.erase(found.size() - strlen("/initdb"));
    }
    globfree(&g);
    return found;
}

std::string Quoted(const std::string &text)
{
    std::string q = "'";
    // Shell single-quoting: each ' becomes '\'' (close, escaped quote, reopen), so it's becomes
    // 'it'\''s'.
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

PgCluster::PgCluster()
{
    bin_ = ServerPrograms();
    if (bin_.empty()) {
        error_ = "no initdb: Debian's postgresql package is not installed";
        return;
    }
    char templ[] = "/tmp/qx5pg.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        error_ = "no temporary directory";
        return;
    }
    dir_ = templ;
    // The server refuses to run as root: it runs as postgres, which then owns its directory.
    if (geteuid() == 0) {
        const struct passwd *pw = getpwnam("postgres");
        if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error_ = "no user postgres to run the server as";
            return;
        }
    }
    // mkdtemp creates the directory with mode 0700; this lets other users read and traverse it.
    chmod(dir_.c_str(), 0755);
    // Trust authentication with superuser qx5, so connections need no password; the C locale and
    // UTF8 fix the cluster's encoding.
    if (!Run(bin_ + "/initdb -D " + Quoted(dir_ + "/data") + " -A trust -U qx5 -E UTF8 --locale=C --no-sync")) return;
    ok_ = Start();
}

PgCluster::~PgCluster()
{
    if (running_) Stop("fast");
    if (!dir_.empty()) {
        const std::string command = "rm -rf " + Quoted(dir_);
        // A failed removal is only reported on stderr.
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
}

bool PgCluster::Run(const std::string &command)
{
    const std::string log = dir_ + "/command.log";
    std::string line = geteuid() == 0 ? "runuser -u postgres -- " + command : command;
    // Each command overwrites command.log in the cluster directory.
    line += " > " + Quoted(log) + " 2>&1";
    const int status = system(line.c_str());
    if (status == 0) return true;
    error_ = command + ": ";
    FILE *f = fopen(log.c_str(), "r");
    if (f != nullptr) {
        char buffer[4096];
        // At most 4095 bytes of the log are kept, leaving room for the terminator.
        const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        buffer[n] = '\0';
        error_ += buffer;
        fclose(f);
    }
    return false;
}

std::string PgCluster::ConnInfo(const std::string &database) const
{
    // A host that is a directory makes libpq use the Unix socket there, which Start set with -k.
    return "host=" + dir_ + " user=qx5 dbname=" + database;
}

bool PgCluster::CreateDatabase(const std::string &name)
{
    return Run(bin_ + "/createdb -h " + Quoted(dir_) + " -U qx5 " + Quoted(name));
}

bool PgCluster::Start()
{
    // Only the socket in the directory; no fsync (the tests' data is thrown away).
    running_ = Run(bin_ + "/pg_ctl -D " + Quoted(dir_ + "/data") + " -l " + Quoted(dir_ + "/server.log") +
                   " -w -t 120 -o " + Quoted("-k " + dir_ + " -c listen_addresses='' -c fsync=off") + " start");
    return running_;
}

bool PgCluster::Stop(const std::string &mode)
{
    const bool stopped = Run(bin_ + "/pg_ctl -D " + Quoted(dir_ + "/data") + " -w -t 120 -m " + mode + " stop");
    // running_ stays true if stop fails, so the destructor tries a fast stop again.
    if (stopped) running_ = false;
    return stopped;
}

}  // namespace qx5test
