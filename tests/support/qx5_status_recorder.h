// A status callback for the tests: it keeps every report and asks to stop at a chosen report
// (by its 1-based number) or at the first report that begins with a chosen text.
#ifndef QX5_STATUS_RECORDER_H
#define QX5_STATUS_RECORDER_H

#include <stddef.h>

#include <string>
#include <vector>

namespace qx5test {

struct StatusReport {
    unsigned percent;
    int value;
    std::string text;
};

inline std::vector<StatusReport> reports;
inline size_t stop_at_report = 0;  // 1-based report that asks to stop; 0 never
inline std::string stop_at_text;   // a report beginning with this asks to stop; empty never

inline int RecordStatus(unsigned percent, int value, const char *text)
{
    reports.push_back({percent, value, text});
    if (stop_at_report != 0 && reports.size() >= stop_at_report) return 1;
    return !stop_at_text.empty() && std::string(text).rfind(stop_at_text, 0) == 0 ? 1 : 0;
}

}  // namespace qx5test

#endif
