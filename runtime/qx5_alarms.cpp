/*
 * Keeps the alarm table as a mutex-guarded map from identifier to priority, group and status.
 * qx5_alarm_define adds or updates entries, qx5_alarm_set_active and qx5_alarm_ack move an alarm
 * through the four statuses, and qx5_alarm_find walks the map in identifier order under filters.
 * Every status change goes through change, which logs it.
 */
#include "qx5_alarms.h"

#include <map>
#include <mutex>

#include "qx5_eventlog.h"

namespace {

struct Alarm {
    uint8_t priority = 0;
    uint8_t group = 0;
    uint8_t status = QX5_ALARM_INACTIVE;
};

std::mutex mutex;  // guards table
std::map<uint32_t, Alarm> table;

// Changes the status and records the transition (mutex held).
void change(uint32_t aguid, Alarm &alarm, uint8_t status)
{
    if (alarm.status == status) return;
    // Two bits hold each status (0 to 3), so ACTIVE_UNACKED (1) to ACTIVE_ACKED (2) gives 1 << 2 |
    // 2 = 6.
    const uint8_t transition = (uint8_t)(alarm.status << 2 | status);
    alarm.status = status;
    // Event log 0 takes the transition only when its size is not 0.
    if (qx5_eventlog_size(0) != 0) qx5_eventlog_add_event(0, aguid, transition, 0, nullptr);
}

bool passes(const Alarm &a, unsigned status_filter, uint8_t priority, uint8_t group)
{
    // Bit s of status_filter accepts status s; for example 0b0110 accepts statuses 1 and 2 only.
    return (status_filter == 0 || (status_filter >> a.status) & 1) && (priority == 0 || a.priority == priority) &&
           (group == 0 || a.group == group);
}

}  // namespace

int qx5_alarm_define(uint32_t aguid, uint8_t priority, uint8_t group)
{
    if (aguid == 0) return -3;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] creates a new alarm with the defaults (inactive); redefining an existing one
    // keeps its status.
    Alarm &a = table[aguid];
    a.priority = priority;
    a.group = group;
    return 0;
}

void qx5_alarm_clear_table(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    table.clear();
}

int qx5_alarm_set_active(uint32_t aguid, bool active)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table.find(aguid);
    if (it == table.end()) return -1;
    Alarm &a = it->second;
    // Raising an already active alarm or clearing an inactive one changes nothing, and the result
    // is still 0.
    if (active && (a.status == QX5_ALARM_INACTIVE || a.status == QX5_ALARM_GONE_UNACKED))
        change(aguid, a, QX5_ALARM_ACTIVE_UNACKED);
    else if (!active && a.status == QX5_ALARM_ACTIVE_UNACKED)
        change(aguid, a, QX5_ALARM_GONE_UNACKED);
    else if (!active && a.status == QX5_ALARM_ACTIVE_ACKED)
        change(aguid, a, QX5_ALARM_INACTIVE);
    return 0;
}

int qx5_alarm_find(uint32_t aguid, unsigned direction, unsigned status_filter, uint8_t priority, uint8_t group,
                   uint32_t *found, uint8_t *status)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto hit = table.end();
    if (direction == QX5_ALARM_FIND_EXACT) {
        auto it = table.find(aguid);
        if (it != table.end() && passes(it->second, status_filter, priority, group)) hit = it;
    } else if (direction == QX5_ALARM_FIND_NEXT) {
        // upper_bound skips the alarm named itself.
        for (auto it = aguid == 0 ? table.begin() : table.upper_bound(aguid); it != table.end(); ++it)
            if (passes(it->second, status_filter, priority, group)) {
                hit = it;
                break;
            }
    } else if (direction == QX5_ALARM_FIND_PREVIOUS) {
        // lower_bound stops at the first identifier not below aguid, so stepping back yields the
        // last one below it.
        auto end = aguid == 0 ? table.end() : table.lower_bound(aguid);
        for (auto it = end; it != table.begin();) {
            --it;
            if (passes(it->second, status_filter, priority, group)) {
                hit = it;
                break;
            }
        }
    }
    // An unknown direction also ends here with -1.
    if (hit == table.end()) return -1;
    if (found != nullptr) *found = hit->first;
    if (status != nullptr) *status = hit->second.status;
    return 0;
}

int qx5_alarm_ack(uint32_t aguid, uint8_t *before, uint8_t *after)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table.find(aguid);
    if (it == table.end()) return -1;
    Alarm &a = it->second;
    const uint8_t old = a.status;
    if (old == QX5_ALARM_ACTIVE_UNACKED)
        change(aguid, a, QX5_ALARM_ACTIVE_ACKED);
    else if (old == QX5_ALARM_GONE_UNACKED)
        change(aguid, a, QX5_ALARM_INACTIVE);
    else
        return -2;
    // The outputs are written only on success; -2 leaves them untouched.
    if (before != nullptr) *before = old;
    if (after != nullptr) *after = a.status;
    return 0;
}

int qx5_alarm_status(uint32_t aguid)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table.find(aguid);
    return it == table.end() ? -1 : it->second.status;
}
