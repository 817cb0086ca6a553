// The archive's settings for the station: an optional top-level text file, station.txt, of
// "key=value" lines (blanks around both allowed; lines beginning with "#" or ";" and empty lines
// are comments). The one setting is "serial": "required" asks for the machine's serial number
// before each run, "none" (the default) asks nothing. Any other key or value, or a line without
// "=", refuses the whole file: a misspelt "serial=required" must not let machines go unnamed.
#ifndef R8K2_STATION_H
#define R8K2_STATION_H

#include <string>

#define R8K2_STATION_FILE_NAME "station.txt"

struct R8K2_STATION_Settings {
    bool asks_serial = false;
    // Empty when the file is usable; else why not, with its line ("station.txt line 2:
    // 'serial=requried' is not a setting of this station (serial=required or serial=none)").
    std::string refusal;
    // The same without the file's name and line, and that line (1-based; 0 for the whole file).
    std::string reason;
    unsigned refused_line = 0;
};

// Reads the settings from the local file path (the file extracted from the archive).
R8K2_STATION_Settings R8K2_STATION_Read(const char *path);

#endif
