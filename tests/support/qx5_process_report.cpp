/*
 * Reads /proc to tell whether a process still runs, to find its descendants and to describe what
 * each of their threads is waiting on. Numbers lists numeric directory entries, StateAndParent
 * parses a stat line, and Describe combines cmdline, stat, wchan and syscall into text.
 * DescendantsOf builds a parent-to-children map from one scan of /proc and walks it level by
 * level. DescribeProcessTree describes the root and then each descendant, up to a size limit. A
 * process that ends mid-scan just reads as empty files.
 */
#include "qx5_process_report.h"

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace qx5test {
namespace {

std::string ReadSmallFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string rather than an error.
    text << in.rdbuf();
    return text.str();
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The numeric entries of a /proc directory.
std::vector<pid_t> Numbers(const std::string &dir)
{
    std::vector<pid_t> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const struct dirent *e = readdir(d)) {
        char *end = nullptr;
        const long n = strtol(e->d_name, &end, 10);
        // The whole name must be a positive number, so ".", ".." and "self" are skipped.
        if (end != e->d_name && *end == '\0' && n > 0) found.push_back((pid_t)n);
    }
    closedir(d);
    return found;
}

// State and parent from /proc/PID/stat; the name in parentheses may hold blanks and parentheses.
bool StateAndParent(const std::string &stat, char *state, pid_t *parent)
{
    const size_t close = stat.rfind(')');
    // Worked example: for "42 (a) b) S 7 ...", rfind finds the ")" before " S", the rest is "S 7
    // ...", the state is 'S' and the parent is 7. At least four characters must follow the
    // bracket.
    if (close == std::string::npos || close + 4 > stat.size()) return false;
    std::istringstream rest(stat.substr(close + 2));
    long ppid = 0;
    if (!(rest >> *state >> ppid)) return false;
    *parent = (pid_t)ppid;
    return true;
}

void Describe(pid_t pid, std::string *out)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::string command = ReadSmallFile(base + "/cmdline");
    // cmdline separates arguments with NUL bytes; turning them into blanks gives one readable
    // line.
    for (char &c : command)
        if (c == '\0') c = ' ';
    char state = '?';
    pid_t parent = 0;
    // On a parse failure the state stays '?' and the parent stays 0.
    StateAndParent(ReadSmallFile(base + "/stat"), &state, &parent);
    *out += "process " + std::to_string(pid) + " (parent " + std::to_string(parent) + ", state " + state + "): " +
            Trimmed(command) + "\n";
    for (pid_t tid : Numbers(base + "/task")) {
        const std::string task = base + "/task/" + std::to_string(tid);
        char thread_state = '?';
        pid_t unused = 0;
        StateAndParent(ReadSmallFile(task + "/stat"), &thread_state, &unused);
        *out += "  thread " + std::to_string(tid) + " " + thread_state + " wchan=" +
                Trimmed(ReadSmallFile(task + "/wchan")) + " syscall=" + Trimmed(ReadSmallFile(task + "/syscall")) +
                "\n";
    }
}

}  // namespace

bool ProcessRuns(pid_t pid)
{
    char state = '?';
    pid_t parent = 0;
    return pid > 0 && StateAndParent(ReadSmallFile("/proc/" + std::to_string(pid) + "/stat"), &state, &parent) &&
           state != 'Z';
}

std::vector<pid_t> DescendantsOf(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : Numbers("/proc")) {
        char state = '?';
        pid_t parent = 0;
        // Processes whose stat cannot be read or parsed, such as ones that ended during the scan,
        // are left out.
        if (StateAndParent(ReadSmallFile("/proc/" + std::to_string(pid) + "/stat"), &state, &parent))
            children.emplace(parent, pid);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> level = {root};
    // The 1000 limit bounds the walk, but each level is added whole, so the result can exceed it.
    while (!level.empty() && found.size() < 1000) {
        std::vector<pid_t> next;
        for (pid_t pid : level) {
            const auto range = children.equal_range(pid);
            for (auto it = range.first; it != range.second; ++it) next.push_back(it->second);
        }
        // Appending level by level gives breadth-first order: all children before any
        // grandchildren.
        found.insert(found.end(), next.begin(), next.end());
        level.swap(next);
    }
    return found;
}

std::string DescribeProcessTree(pid_t root)
{
    if (root <= 0 || ReadSmallFile("/proc/" + std::to_string(root) + "/stat").empty()) return "";
    std::string out;
    Describe(root, &out);
    for (pid_t pid : DescendantsOf(root)) {
        // Stops adding blocks once the text passes 64 KiB; the block that crosses the limit is
        // kept whole.
        if (out.size() > 64 * 1024) break;
        Describe(pid, &out);
    }
    return out;
}

}  // namespace qx5test
