/*
 * Parses the station settings file line by line into R8K2_STATION_Settings, where each non-comment
 * line must be exactly serial=required or serial=none and the last such line decides asks_serial.
 * The first other line stops parsing and fills reason, refusal and refused_line. A file that
 * cannot be opened or read fills only reason and refusal.
 */
#include "R8K2_STATION.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

namespace {

// Strips spaces and tabs at both ends; a string of only blanks gives an empty string.
std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

R8K2_STATION_Settings R8K2_STATION_Read(const char *path)
{
    R8K2_STATION_Settings settings;
    std::unique_ptr<FILE, int (*)(FILE *)> f(path != nullptr ? fopen(path, "r") : nullptr, fclose);
    if (f == nullptr) {
        // A null path gives the EINVAL text, since no fopen ran to set errno.
        settings.reason = std::string("cannot be read: ") + strerror(path ? errno : EINVAL);
        settings.refusal = std::string(R8K2_STATION_FILE_NAME) + " " + settings.reason;
        return settings;
    }
    std::string text;
    unsigned number = 0;
    int c = 0;
    while (c != EOF) {
        // One line, however long: a long line is refused whole, never read as two.
        text.clear();
        while ((c = fgetc(f.get())) != EOF && c != '\n') text += (char)c;
        // A last line without a newline is still parsed; only an empty tail ends the loop.
        if (c == EOF && text.empty()) break;
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        text = trim(text);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        const size_t eq = text.find('=');
        const std::string key = eq == std::string::npos ? text : trim(text.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
        if (eq != std::string::npos && key == "serial" && (value == "required" || value == "none")) {
            settings.asks_serial = value == "required";
            continue;
        }
        // Keeps the quoted line at 80 characters at most: 77 of text and three dots.
        if (text.size() > 80) text = text.substr(0, 77) + "...";
        settings.asks_serial = false;
        settings.refused_line = number;
        settings.reason = "'" + text + "' is not a setting of this station (serial=required or serial=none)";
        settings.refusal = std::string(R8K2_STATION_FILE_NAME) + " line " + std::to_string(number) + ": " + settings.reason;
        return settings;
    }
    if (ferror(f.get())) {
        settings.reason = "cannot be read";
        settings.refusal = std::string(R8K2_STATION_FILE_NAME) + " " + settings.reason;
    }
    return settings;
}
