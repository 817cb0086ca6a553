// Shared types and helpers of the loader library and the runtime.
#ifndef R8K2_SUPPORT_FUNCTIONS_H
#define R8K2_SUPPORT_FUNCTIONS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <string>

// Result of every library operation: 0 is success, every failure is negative.
typedef int32_t R8K2_ERR_t;
#define R8K2_SUCCESS ((R8K2_ERR_t)0)

// Memory class: 0 to 12 and 32 are classes of the debug protocol (the dictionaries name 1 to 12
// by letters); 128 to 136, 139, 143 and 254 are areas of the KBT memory protocol.
typedef unsigned R8K2_MEM_CLASS_t;

#define R8K2_MEM_CLASS_M ((R8K2_MEM_CLASS_t)1)
#define R8K2_MEM_CLASS_P ((R8K2_MEM_CLASS_t)2)
#define R8K2_MEM_CLASS_R ((R8K2_MEM_CLASS_t)3)
#define R8K2_MEM_CLASS_I ((R8K2_MEM_CLASS_t)4)
#define R8K2_MEM_CLASS_Q ((R8K2_MEM_CLASS_t)5)
#define R8K2_MEM_CLASS_S ((R8K2_MEM_CLASS_t)6)
#define R8K2_MEM_CLASS_F ((R8K2_MEM_CLASS_t)9)
#define R8K2_MEM_CLASS_E ((R8K2_MEM_CLASS_t)10)
#define R8K2_MEM_CLASS_K ((R8K2_MEM_CLASS_t)11)
#define R8K2_MEM_CLASS_T ((R8K2_MEM_CLASS_t)12)
#define R8K2_MEM_CLASS_BYTEI ((R8K2_MEM_CLASS_t)128)
#define R8K2_MEM_CLASS_BYTEO ((R8K2_MEM_CLASS_t)129)
#define R8K2_MEM_CLASS_BYTEM ((R8K2_MEM_CLASS_t)130)
#define R8K2_MEM_CLASS_WORDI ((R8K2_MEM_CLASS_t)131)
#define R8K2_MEM_CLASS_WORDO ((R8K2_MEM_CLASS_t)132)
#define R8K2_MEM_CLASS_WORDM ((R8K2_MEM_CLASS_t)133)
#define R8K2_MEM_CLASS_WORDP ((R8K2_MEM_CLASS_t)134)
#define R8K2_MEM_CLASS_DWORM ((R8K2_MEM_CLASS_t)135)
#define R8K2_MEM_CLASS_DWORP ((R8K2_MEM_CLASS_t)136)
#define R8K2_MEM_CLASS_WORDT ((R8K2_MEM_CLASS_t)139)

// The IEC STRING: maximum length, current length, the characters and a terminating zero.
// Storage for a string of capacity N is 4 + N + 1 bytes; body is the trailing character array.
// A current length above the maximum marks a corrupt string.
typedef struct STRING1 {
    uint16_t maximum_length;
    uint16_t current_length;
    char body[1];
} STRING1;

// Statically sized storage for a STRING1 of capacity N.
template <uint16_t N>
union STRING1_STORAGE {
    STRING1 s;
    unsigned char bytes[4 + N + 1];
};

// The status callback every module reports through: percent (or progress), 0 or an error code,
// and a text. A non-zero return asks the running operation to stop.
typedef int (*R8K2_StatusCallback_t)(unsigned percent, int value, const char *text);

// Formats the text (cut to text_size - 1 characters, at most 255) and calls callback with it.
// Returns true when the callback asks to stop. Modules wrap it in their own printf-style report.
bool R8K2_ReportStatusV(R8K2_StatusCallback_t callback, size_t text_size, unsigned percent, int value,
                        const char *format, va_list args) __attribute__((format(printf, 5, 0)));
// The same with the arguments given directly and texts of up to 255 characters.
bool R8K2_ReportStatus(R8K2_StatusCallback_t callback, unsigned percent, int value, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The run's stop request, asked by every wait of the library (pauses, deadlines of the CAN
// line, the script's Lua instructions) so that an abort ends a run within 100 ms of the request
// whatever the run waits for. The front end that runs scripts installs the question (it holds
// the operator's abort); null, the default, never stops.
typedef bool (*R8K2_StopCheck_t)(void);
void R8K2_SetStopCheck(R8K2_StopCheck_t check);
bool R8K2_StopRequested(void);
// The longest stretch a wait goes without asking R8K2_StopRequested.
#define R8K2_STOP_SLICE_MS 20u

// The checks of an accessor that copies element index of an object parsed from a file: object
// and output present (-3, "Error <module>: <function>() - parameter <object_name> isn't valid"
// or "... var_attr isn't valid"), index below count (-115, "... var_index out of range").
R8K2_ERR_t R8K2_CheckIndexedAccess(const char *module, const char *function, const void *object,
                                   const char *object_name, const void *out, size_t index, size_t count);

// Seconds since start on the monotonic clock (start taken with clock_gettime(CLOCK_MONOTONIC)).
double R8K2_SecondsSince(const struct timespec *start);

// Reads one line of at most size - 1 characters into buf, without its line feed. A longer line
// is consumed to its end and reported through *too_long (buf then holds its beginning), so that
// reading always reaches the end of the file. Returns false at the end of the file.
bool R8K2_ReadLine(FILE *f, char *buf, size_t size, bool *too_long);
// Steps over a UTF-8 byte-order mark at the current position (the start of a text file); leaves
// the position unchanged when there is none.
void R8K2_SkipByteOrderMark(FILE *f);

// Seconds and nanoseconds to milliseconds.
uint64_t R8K2_timespec_to_ms(const struct timespec *ts);
// -1, 0 or 1 as a is before, equal to or after b.
int timespec_cmp(const struct timespec *a, const struct timespec *b);
// a - b, or zero when b is after a.
struct timespec timespec_sub(const struct timespec *a, const struct timespec *b);
// Reverses the four bytes of a 32-bit word in place.
void swap32BitWord(uint32_t *word);
// Removes leading and trailing space characters (only ' ').
void trimString(char *text);
// Removes one trailing carriage return.
void dos2unix(char *text);

// Copies src into dst, cut to size - 1 characters and always terminated (size >= 1).
// Returns the number of characters copied.
size_t R8K2_CopyText(char *dst, size_t size, const char *src);

// A file that replaces its target only once it is complete: written under a temporary name in
// the target's directory and renamed over the target by Commit, so that a failure halfway never
// destroys the old file nor leaves a partial one. Dropped without Commit, the temporary file is
// removed. A new file gets the mode fopen would give it; a replaced one keeps its mode.
// Its bytes reach the disk through R8K2_SetReplacementFileWriter's writer.
class R8K2_ReplacementFile {
public:
    R8K2_ReplacementFile() = default;
    ~R8K2_ReplacementFile() { Discard(); }
    R8K2_ReplacementFile(const R8K2_ReplacementFile &) = delete;
    R8K2_ReplacementFile &operator=(const R8K2_ReplacementFile &) = delete;

    // Creates the temporary file for target; false when target is a directory or the file cannot
    // be made.
    bool Open(const char *target);
    FILE *file() const { return file_; }
    // Flushes, closes and renames over the target; false when any step failed (the temporary
    // file is removed then and the target left as it was).
    bool Commit();
    void Discard();

private:
    FILE *file_ = nullptr;
    int fd_ = -1;  // the stream's descriptor, for fsync (a cookie stream has no fileno)
    std::string target_;
    std::string temp_;
};

// The writes of every R8K2_ReplacementFile go through one writer with write()'s contract; tests
// install one that stops at a chosen byte to play a power cut there. Null restores write();
// returns the writer that was installed.
typedef ssize_t (*R8K2_FileWriter_t)(int fd, const void *data, size_t length);
R8K2_FileWriter_t R8K2_SetReplacementFileWriter(R8K2_FileWriter_t writer);

// The terminal application's working directory on the terminal.
#define R8K2_TERMINAL_WORKING_DIRECTORY "/usr/apps/8k2"

// A fixed path of the terminal resolved through the terminal root: when QX5_ROOT names one, an
// absolute path goes below it, and a relative one (such as "../qx5_data/BYTEP_0") is taken from
// the application's working directory below it, as on the terminal, so that nothing resolves
// outside the root; without a root the path is used as written.
std::string R8K2_TerminalPath(const char *path);

// What a result code means, in words (for the tools, the log and the failure verdict).
const char *R8K2_ErrorText(R8K2_ERR_t code);

#endif
