#include "R8K2_L3_api.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"

// ============================================================================================
// Recording and playback
// ============================================================================================

namespace {

enum FileRole { FILE_NONE, FILE_RECORDING, FILE_PLAYBACK };

FILE *record_file = nullptr;
FileRole record_role = FILE_NONE;
bool playback_isopen = false;
int playback_sync = 0;  // 1 synchronous playback, 0 the asynchronous modes
bool close_registered = false;

R8K2_L2_Interface_t original_L2_interface;   // the table recording wraps
const R8K2_L2_Interface_t *live_L2_interface = &production_L2_interface;  // real sleeps

R8K2_L2_Interface_t record_interface;
R8K2_L2_Interface_t sync_playback_interface;
// Set while the read loop timer waits one slice of a budget longer than a layer-2 read can wait.
bool read_loop_slicing = false;
R8K2_L2_Interface_t async_playback_interface;
R8K2_L2_Interface_t async_wait_playback_interface;

// A recorded time-out replayed by the waiting mode takes as long as the live receive did.
constexpr unsigned kRecordedTimeoutMs = 1500;
// Playback lines are short; a longer line is malformed.
constexpr size_t kPlaybackLineSize = 60;
const char kPlaybackScanFormat[] = "%2s       : %1u : %8x : %1u : %2x %2x %2x %2x %2x %2x %2x %2x\n";

void default_stop(void)
{
    fflush(stdout);
    abort();
}

R8K2_L3_StopHandler_t stop_handler = default_stop;

// Prints the message on standard output, then stops. Returns only when a test's handler does.
void playback_stop(const char *format, ...) __attribute__((format(printf, 1, 2)));
void playback_stop(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
    stop_handler();
}

bool is_playback_table(const R8K2_L2_Interface_t *t)
{
    return t == &sync_playback_interface || t == &async_playback_interface || t == &async_wait_playback_interface;
}

bool is_l3_table(const R8K2_L2_Interface_t *t) { return t == &record_interface || is_playback_table(t); }

// ---- recording -----------------------------------------------------------------------------

void append_line(const char *name, const R8K2_L2_CAN_MsgData_t *msg)
{
    if (record_file == nullptr || record_role != FILE_RECORDING) return;
    char line[R8K2_L3_RECORD_LINE_SIZE];
    R8K2_L3_FormatRecordLine(line, sizeof line, name, msg);
    fputs(line, record_file);
    fflush(record_file);  // the record is read after crashes too
}

R8K2_ERR_t record_write(const R8K2_L2_CAN_MsgData_t *msg)
{
    R8K2_ERR_t r = original_L2_interface.Write(msg);
    // A frame refused for its arguments never reached the line and has no record form;
    // playback refuses it the same way.
    if (R8K2_L2_CheckFrame(msg, false) == R8K2_SUCCESS) append_line("TX", msg);
    return r;
}

R8K2_ERR_t record_read(R8K2_L2_CAN_MsgData_t *msg)
{
    R8K2_ERR_t r = original_L2_interface.Read(msg);
    if (r == R8K2_SUCCESS) {
        append_line("RX", msg);
    } else if (record_file != nullptr && record_role == FILE_RECORDING && !(r == -1 && read_loop_slicing)) {
        fputs("RX TIMEOUT\n", record_file);
        fflush(record_file);
    }
    return r;
}

// ---- playback ------------------------------------------------------------------------------

struct PlaybackLine {
    bool timeout;
    char name[3];
    R8K2_L2_CAN_MsgData_t frame;
};

bool blank(const char *line)
{
    for (; *line; ++line)
        if (*line != ' ' && *line != '\t' && *line != '\r' && *line != '\n') return false;
    return true;
}

// The next line of the playback file. False (after the stop message) at the end of the file or
// for a line that does not describe exactly one frame or a time-out.
bool next_playback_line(const char *expected, PlaybackLine *out)
{
    char line[kPlaybackLineSize];
    if (record_file == nullptr || fgets(line, sizeof line, record_file) == nullptr) {
        playback_stop("CAN playback error: \"%s\" expected, end of file found\n", expected);
        return false;
    }
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !feof(record_file)) {
        playback_stop("CAN playback error: line too long \"%s...\"\n", line);
        return false;
    }
    if (R8K2_L3_ParseRecordLine(line, out->name, &out->frame, &out->timeout) != R8K2_SUCCESS) {
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
        playback_stop("CAN playback error: malformed line \"%s\"\n", line);
        return false;
    }
    return true;
}

// The next line must be an "RX" line: its frame, or -1 for a recorded time-out.
R8K2_ERR_t fetch_rx(R8K2_L2_CAN_MsgData_t *msg, bool *timed_out)
{
    *timed_out = false;
    PlaybackLine pl;
    if (!next_playback_line("RX", &pl)) return -37;
    if (pl.timeout) {
        *timed_out = true;
        return -1;
    }
    if (strcmp(pl.name, "RX") != 0) {
        playback_stop("CAN playback error: \"RX\" expected, \"%s\" found\n", pl.name);
        return -37;
    }
    if (msg == nullptr) {
        R8K2_LOG_printf(1, "Error L3: R8K2_L2_Read() - parameter msg isn't valid - error %d\n", -3);
        return -3;
    }
    *msg = pl.frame;
    return R8K2_SUCCESS;
}

R8K2_ERR_t playback_read(R8K2_L2_CAN_MsgData_t *msg)
{
    bool timed_out;
    return fetch_rx(msg, &timed_out);
}

// The live line's sleep in slices of at most R8K2_STOP_SLICE_MS, each after a look at the stop
// request; false when the request ended it early.
bool live_sleep_unless_stopped(unsigned ms)
{
    for (unsigned slept = 0; slept < ms;) {
        if (R8K2_StopRequested()) return false;
        const unsigned slice = ms - slept < R8K2_STOP_SLICE_MS ? ms - slept : R8K2_STOP_SLICE_MS;
        live_L2_interface->Sleep(slice);
        slept += slice;
    }
    return true;
}

R8K2_ERR_t playback_read_with_wait(R8K2_L2_CAN_MsgData_t *msg)
{
    bool timed_out;
    R8K2_ERR_t r = fetch_rx(msg, &timed_out);
    if (timed_out && !live_sleep_unless_stopped(kRecordedTimeoutMs)) {
        R8K2_LOG_printf(1, "Error L3: R8K2_L2_Read() - stopped while replaying a recorded time-out - error %d\n", -144);
        return -144;
    }
    return r;
}

// The written frame must equal the next "TX" line; the expected values are the written ones.
R8K2_ERR_t playback_write(const R8K2_L2_CAN_MsgData_t *msg)
{
    const R8K2_ERR_t refused = R8K2_L2_CheckFrame(msg, true);
    if (refused != R8K2_SUCCESS) return refused;
    PlaybackLine pl;
    if (!next_playback_line("TX", &pl)) return -41;
    if (pl.timeout || strcmp(pl.name, "TX") != 0) {
        playback_stop("CAN playback error: \"TX\" expected, \"%s\" found\n", pl.timeout ? "RX TIMEOUT" : pl.name);
        return -41;
    }
    const R8K2_L2_CAN_MsgData_t &f = pl.frame;
    if (msg->extended != f.extended) {
        playback_stop("CAN playback error: extended %u expected, %u found\n", msg->extended, f.extended);
        return -41;
    }
    if (msg->COB_ID != f.COB_ID) {
        playback_stop("CAN playback error: COB_ID %lxh expected, %xh found\n", (unsigned long)msg->COB_ID, f.COB_ID);
        return -41;
    }
    if (msg->DLC != f.DLC) {
        playback_stop("CAN playback error: DLC %u expected, %u found\n", msg->DLC, f.DLC);
        return -41;
    }
    for (unsigned i = 0; i < f.DLC; ++i) {
        if (msg->data[i] != f.data[i]) {
            playback_stop("CAN playback error: DB[%u] == %u expected, %u found\n", i, msg->data[i], f.data[i]);
            return -41;
        }
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t playback_open(const char *, unsigned)
{
    playback_isopen = true;
    return R8K2_SUCCESS;
}

R8K2_ERR_t playback_close(void)
{
    playback_isopen = false;
    return R8K2_SUCCESS;
}

R8K2_ERR_t playback_get_status(unsigned *p_errcode)
{
    if (p_errcode != nullptr) *p_errcode = 0;
    return R8K2_SUCCESS;
}

R8K2_ERR_t playback_nothing(void) { return R8K2_SUCCESS; }
R8K2_ERR_t playback_set_filter(unsigned long, unsigned long, unsigned) { return R8K2_SUCCESS; }
R8K2_ERR_t playback_set_timeout(unsigned) { return R8K2_SUCCESS; }
bool playback_is_open(void) { return playback_isopen; }
void playback_no_sleep(unsigned) {}
// A pause that the caller took in one piece still ends at the run's stop request.
void playback_live_sleep(unsigned ms) { live_sleep_unless_stopped(ms); }
unsigned playback_bitrate(void) { return 250; }

// ---- closing -------------------------------------------------------------------------------

// Run by every start and at exit: a synchronous playback must have used every line.
void close_record_file(void)
{
    if (record_file == nullptr) return;
    FILE *f = record_file;
    const bool check_rest = record_role == FILE_PLAYBACK && playback_sync == 1;
    record_file = nullptr;  // forget it first: the stop below may run the exit handlers
    record_role = FILE_NONE;
    if (check_rest) {
        char line[kPlaybackLineSize];
        while (fgets(line, sizeof line, f) != nullptr) {
            if (blank(line)) continue;
            size_t len = strlen(line);
            if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
            fclose(f);
            playback_stop("CAN playback error: playback file not consumed completely, next line \"%s\"\n", line);
            return;
        }
    }
    fclose(f);
}

void register_close_at_exit()
{
    if (close_registered) return;
    close_registered = atexit(close_record_file) == 0;
}

R8K2_L2_Interface_t make_playback_table(R8K2_ERR_t (*read)(R8K2_L2_CAN_MsgData_t *), void (*sleep)(unsigned))
{
    R8K2_L2_Interface_t t = {playback_open,       playback_close,    read,
                             playback_write,      playback_get_status, playback_nothing,
                             playback_set_filter, playback_set_timeout, playback_nothing,
                             playback_nothing,    playback_is_open,  sleep,
                             playback_bitrate};
    return t;
}

R8K2_ERR_t start_playback(const char *file_name, int sync, R8K2_L2_Interface_t *table)
{
    assert(!R8K2_L2_IsOpen());
    if (file_name == nullptr) {
        R8K2_LOG_printf(1, "Error L3: playback - parameter file_name isn't valid - error %d\n", -3);
        return -3;
    }
    close_record_file();
    FILE *f = fopen(file_name, "r");
    if (f == nullptr) {
        R8K2_LOG_printf(1, "Error L3: cannot open playback file %s - error %d\n", file_name, -112);
        return -112;
    }
    const R8K2_L2_Interface_t *active = R8K2_L2_GetInterface();
    if (!is_l3_table(active)) live_L2_interface = active;
    record_file = f;
    record_role = FILE_PLAYBACK;
    playback_sync = sync;
    playback_isopen = false;
    register_close_at_exit();
    R8K2_L2_SetInterface(table);
    return R8K2_SUCCESS;
}

}  // namespace

R8K2_ERR_t R8K2_L3_ParseRecordLine(const char *line, char name[3], R8K2_L2_CAN_MsgData_t *frame, bool *timeout)
{
    if (line == nullptr || name == nullptr || frame == nullptr || timeout == nullptr) return -3;
    memset(frame, 0, sizeof *frame);
    name[0] = '\0';
    *timeout = false;
    if (strcmp(line, "RX TIMEOUT\n") == 0 || strcmp(line, "RX TIMEOUT\r\n") == 0 || strcmp(line, "RX TIMEOUT") == 0) {
        *timeout = true;
        strcpy(name, "RX");
        return R8K2_SUCCESS;
    }
    unsigned ext = 0, id = 0, dlc = 0, b[8] = {0};
    int fields = sscanf(line, kPlaybackScanFormat, name, &ext, &id, &dlc, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                        &b[6], &b[7]);
    const unsigned id_limit = ext == 1 ? 0x1FFFFFFFu : 0x7FFu;
    if (fields < 4 || ext > 1 || dlc > 8 || id > id_limit || fields != 4 + (int)dlc) return -116;
    frame->extended = ext;
    frame->COB_ID = id;
    frame->DLC = dlc;
    for (unsigned i = 0; i < dlc; ++i) frame->data[i] = (uint8_t)b[i];
    return R8K2_SUCCESS;
}

size_t R8K2_L3_FormatRecordLine(char *buffer, size_t size, const char *name, const R8K2_L2_CAN_MsgData_t *msg)
{
    char line[R8K2_L3_RECORD_LINE_SIZE + 32];
    int n = snprintf(line, sizeof line, "%-8s : %u : ", name, msg->extended);
    if (msg->extended != 0)
        n += snprintf(line + n, sizeof line - (size_t)n, "%08lX : ", (unsigned long)msg->COB_ID);
    else
        n += snprintf(line + n, sizeof line - (size_t)n, "     %03lX : ", (unsigned long)msg->COB_ID);
    n += snprintf(line + n, sizeof line - (size_t)n, "%u :", msg->DLC);
    // A refused frame may carry a DLC above 8; only the bytes that exist are printed.
    const unsigned bytes = msg->DLC < 8 ? msg->DLC : 8;
    for (unsigned i = 0; i < bytes; ++i) n += snprintf(line + n, sizeof line - (size_t)n, " %02X", msg->data[i]);
    n += snprintf(line + n, sizeof line - (size_t)n, "\n");
    if (buffer != nullptr && size > 0) R8K2_CopyText(buffer, size, line);
    return (size_t)n;
}

R8K2_L3_StopHandler_t R8K2_L3_SetStopHandler(R8K2_L3_StopHandler_t handler)
{
    R8K2_L3_StopHandler_t previous = stop_handler;
    stop_handler = handler != nullptr ? handler : default_stop;
    return previous;
}

R8K2_ERR_t R8K2_L3_StartRecord(const char *file_name)
{
    assert(record_file == nullptr);
    if (file_name == nullptr) {
        R8K2_LOG_printf(1, "Error L3: R8K2_L3_StartRecord() - parameter file_name isn't valid - error %d\n", -3);
        return -3;
    }
    FILE *f = fopen(file_name, "w");
    if (f == nullptr) {
        R8K2_LOG_printf(1, "Error L3: R8K2_L3_StartRecord() - cannot create %s - error %d\n", file_name, -112);
        return -112;
    }
    const R8K2_L2_Interface_t *active = R8K2_L2_GetInterface();
    if (!is_l3_table(active)) live_L2_interface = active;
    record_file = f;
    record_role = FILE_RECORDING;
    register_close_at_exit();
    original_L2_interface = *active;
    record_interface = original_L2_interface;
    record_interface.Read = record_read;
    record_interface.Write = record_write;
    R8K2_L2_SetInterface(&record_interface);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L3_StartPlayback(const char *file_name)
{
    sync_playback_interface = make_playback_table(playback_read, playback_no_sleep);
    return start_playback(file_name, 1, &sync_playback_interface);
}

R8K2_ERR_t R8K2_L3_StartAsyncPlayback(const char *file_name)
{
    async_playback_interface = make_playback_table(playback_read, playback_live_sleep);
    return start_playback(file_name, 0, &async_playback_interface);
}

R8K2_ERR_t R8K2_L3_StartAsyncPlaybackWithTimeOut(const char *file_name)
{
    async_wait_playback_interface = make_playback_table(playback_read_with_wait, playback_live_sleep);
    return start_playback(file_name, 0, &async_wait_playback_interface);
}

void R8K2_L3_StopRecordAndPlayback(void)
{
    close_record_file();
    playback_isopen = false;
    if (is_l3_table(R8K2_L2_GetInterface())) R8K2_L2_SetInterface(live_L2_interface);
}

// ============================================================================================
// Read loop timer (shared receive deadline of the message transport)
// ============================================================================================

// ---- Read loop timer ------------------------------------------------------------------------

namespace {

// Measured on the monotonic clock, so that setting the terminal's clock during a job neither
// cuts a wait short nor stretches it.
struct timespec read_loop_start = {0, 0};
unsigned read_loop_budget_ms = 0;
// The expiry of the current budget has been noted as a wait (once per budget).
bool read_loop_expiry_noted = false;

// A budget that ran out is a wait the procedure prescribed: the whole budget, noted once.
R8K2_ERR_t read_loop_expired()
{
    if (!read_loop_expiry_noted && !is_playback_table(R8K2_L2_GetInterface())) {
        read_loop_expiry_noted = true;
        const std::string rule = "deadline of " + std::to_string(read_loop_budget_ms) + " ms expired";
        R8K2_L2_NoteWait(rule.c_str(), (uint64_t)read_loop_budget_ms * 1000000u);
    }
    return -1;
}

// The longest receive time-out the layer-2 backends take in one call.
constexpr unsigned kMaxL2TimeoutMs = 10000;

uint64_t read_loop_elapsed_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec d = timespec_sub(&now, &read_loop_start);
    return R8K2_timespec_to_ms(&d);
}

}  // namespace

R8K2_ERR_t R8K2_L3_StartReadLoopTimer(unsigned ms)
{
    const R8K2_ERR_t err = R8K2_L2_Flush();
    clock_gettime(CLOCK_MONOTONIC, &read_loop_start);
    read_loop_budget_ms = ms;
    read_loop_expiry_noted = false;
    return err;
}

R8K2_ERR_t R8K2_L3_ReadUntilTimeout(R8K2_L2_CAN_MsgData_t *msg)
{
    for (;;) {
        const uint64_t elapsed_ms = read_loop_elapsed_ms();
        if (elapsed_ms >= read_loop_budget_ms) return read_loop_expired();
        const uint64_t left = read_loop_budget_ms - elapsed_ms;
        const bool last_slice = left <= kMaxL2TimeoutMs;
        const R8K2_ERR_t set = R8K2_L2_SetTimeout(last_slice ? (unsigned)left : kMaxL2TimeoutMs);
        assert(R8K2_SUCCESS == set && "R8K2_SUCCESS == R8K2_L2_SetTimeout(timeout - (unsigned)elapsed_ms)");
        (void)set;
        // A time-out of an earlier slice is no time-out of the receive: it is not recorded.
        read_loop_slicing = !last_slice;
        const R8K2_ERR_t err = R8K2_L2_Read(msg);
        read_loop_slicing = false;
        // A layer-2 time-out inside a longer budget only ends one slice of the wait. In playback
        // no time passes, and the file holds one time-out for the whole wait.
        if (err == -1 && last_slice) return read_loop_expired();
        if (err != -1 || last_slice || is_playback_table(R8K2_L2_GetInterface())) return err;
    }
}
