#include "R8K2_support_functions.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

uint64_t R8K2_timespec_to_ms(const struct timespec *ts)
{
    return (uint64_t)ts->tv_sec * 1000u + (uint64_t)ts->tv_nsec / 1000000u;
}

int timespec_cmp(const struct timespec *a, const struct timespec *b)
{
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

struct timespec timespec_sub(const struct timespec *a, const struct timespec *b)
{
    struct timespec d = {0, 0};
    if (timespec_cmp(a, b) <= 0) return d;
    d.tv_sec = a->tv_sec - b->tv_sec;
    d.tv_nsec = a->tv_nsec - b->tv_nsec;
    if (d.tv_nsec < 0) {
        d.tv_nsec += 1000000000L;
        d.tv_sec -= 1;
    }
    return d;
}

void swap32BitWord(uint32_t *word)
{
    uint32_t w = *word;
    *word = (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
}

void trimString(char *text)
{
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    size_t start = 0;
    while (text[start] == ' ') ++start;
    if (start > 0) memmove(text, text + start, len - start + 1);
}

void dos2unix(char *text)
{
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
}

size_t R8K2_CopyText(char *dst, size_t size, const char *src)
{
    if (size == 0) return 0;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

std::string R8K2_TerminalPath(const char *path)
{
    const char *root = getenv("QX5_ROOT");
    if (root == nullptr || root[0] == '\0') return path;
    std::string resolved(root);
    while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
    if (path[0] != '/') resolved += '/';
    return resolved + path;
}

bool R8K2_ReportStatusV(R8K2_StatusCallback_t callback, size_t text_size, unsigned percent, int value,
                        const char *format, va_list args)
{
    char text[256];
    if (text_size == 0 || text_size > sizeof text) text_size = sizeof text;
    vsnprintf(text, text_size, format, args);
    return callback(percent, value, text) != 0;
}

bool R8K2_ReportStatus(R8K2_StatusCallback_t callback, size_t text_size, unsigned percent, int value,
                       const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const bool stop = R8K2_ReportStatusV(callback, text_size, percent, value, format, ap);
    va_end(ap);
    return stop;
}

double R8K2_SecondsSince(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec d = timespec_sub(&now, start);
    return (double)d.tv_sec + (double)d.tv_nsec / 1e9;
}

bool R8K2_ReadLine(FILE *f, char *buf, size_t size, bool *too_long)
{
    *too_long = false;
    if (fgets(buf, (int)size, f) == nullptr) return false;
    const size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    } else if (!feof(f)) {
        *too_long = true;
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}
