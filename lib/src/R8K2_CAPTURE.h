// CAN captures in the formats of the CAN world's tools, beside the station's own record file:
//   record   "TX       : 0 :      705 : 2 : 01 02" (layer 3), no time stamps, no line
//   candump  "(1700000000.001500) can0 705#0102", remote frames "123#R" or with a DLC "123#R3",
//            as candump -l writes them (can-utils); an
//            optional " R"/" T" after the frame (python-can, asc2log) is read as the direction
//   asc      Vector ASC as python-can and log2asc write it: a header, then
//            "   0.001500 1  705             Rx   d 2 01 02", comments "//"; times count from the
//            date of "Begin Triggerblock <date>" (else the "date" line), read and written in local
//            time as python-can does
//
// A capture is read whole into entries, and written whole or entry by entry (a live dump).
// Everything the target format cannot hold is named in the writer's losses, one text per kind.
#ifndef R8K2_CAPTURE_H
#define R8K2_CAPTURE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"

typedef enum { R8K2_CAPTURE_RECORD, R8K2_CAPTURE_CANDUMP, R8K2_CAPTURE_ASC } R8K2_CAPTURE_Format_t;

typedef enum {
    R8K2_CAPTURE_DIR_UNKNOWN,  // the format holds none (candump without a suffix)
    R8K2_CAPTURE_DIR_RX,
    R8K2_CAPTURE_DIR_TX,
} R8K2_CAPTURE_Direction_t;

typedef struct {
    bool timeout;  // an "RX TIMEOUT" mark: a receive that ended without a frame
    bool remote;   // a remote frame: a DLC without data
    R8K2_CAPTURE_Direction_t direction;
    bool timed;  // time_us holds the frame's time (microseconds since 1970, or since the start)
    uint64_t time_us;
    bool has_line;  // line holds the CAN line (0 for can0, ASC channel 1)
    unsigned line;
    R8K2_L2_CAN_MsgData_t frame;
} R8K2_CAPTURE_Entry_t;

typedef struct {
    std::vector<R8K2_CAPTURE_Entry_t> entries;
    // Lines of the source that hold no classic CAN frame: error frames, CAN FD frames, events.
    unsigned long skipped;
    // An ASC file with frames but neither a "Begin Triggerblock" date nor a "date" line: the
    // start of its measurement is unknown and its times count from 1970.
    bool undated = false;
} R8K2_CAPTURE_t;

// "record", "candump" or "asc"; with by_extension the name is a file name whose extension decides
// (".rec", ".log", ".asc"). -3 for a null argument or a name it does not know.
R8K2_ERR_t R8K2_CAPTURE_FormatByName(const char *name, bool by_extension, R8K2_CAPTURE_Format_t *format);

// Reads a whole capture. -3 for a null argument, -116 for a line that is none of the format's
// (its number, from 1, in bad_line when given; the capture holds the entries before it).
R8K2_ERR_t R8K2_CAPTURE_Read(FILE *in, R8K2_CAPTURE_Format_t format, R8K2_CAPTURE_t *capture,
                             unsigned long *bad_line);

typedef struct {
    unsigned line;         // the line of entries that have none (a record file's frames)
    uint64_t interval_us;  // frames without a time stamp are numbered at this interval from 0
} R8K2_CAPTURE_WriteOptions_t;

// Writes the whole capture and appends to losses one text for each kind of content the format
// cannot hold (directions, time stamps, lines, remote frames, time-out marks, skipped lines).
// -3 for a null argument, -112 when writing fails.
R8K2_ERR_t R8K2_CAPTURE_Write(FILE *out, R8K2_CAPTURE_Format_t format, const R8K2_CAPTURE_t *capture,
                              const R8K2_CAPTURE_WriteOptions_t *options, std::vector<std::string> *losses);

// The pieces of Write, for a live dump: the header (ASC only; start_us is the time of the
// measurement's start), one entry (its time relative to start_us in ASC; a remote frame or a
// time-out mark in a record file is not written, false), and the end (ASC only).
void R8K2_CAPTURE_WriteHeader(FILE *out, R8K2_CAPTURE_Format_t format, uint64_t start_us);
bool R8K2_CAPTURE_WriteEntry(FILE *out, R8K2_CAPTURE_Format_t format, const R8K2_CAPTURE_Entry_t *entry,
                             uint64_t start_us);
void R8K2_CAPTURE_WriteFooter(FILE *out, R8K2_CAPTURE_Format_t format);

// How a capture taken on a line becomes a playback file for the loader.
#define R8K2_CAPTURE_MAX_GAP_DEADLINES 100u
typedef struct {
    unsigned source_address;  // the station's: 29-bit frames with it as source are sent ones
    std::vector<R8K2_L2_CAN_MsgData_t> tx;  // more identifiers the station sends (extended, COB_ID)
    unsigned deadline_ms;     // a gap of n whole deadlines is n receives that timed out
} R8K2_CAPTURE_PlaybackRules_t;

// Gives every frame the direction the station saw it in: TX for the controller protocol's
// request identifier (standard 0x40), 29-bit frames from the source address and the rules' other
// identifiers, RX for everything else; keeps the capture's time-out marks and inserts one
// "RX TIMEOUT" mark for every whole deadline in a gap between two timed frames. Remote frames,
// which a playback file cannot hold, stay as they are. -3 for a null argument; -116 (logged, the
// capture unchanged) for a gap of more than R8K2_CAPTURE_MAX_GAP_DEADLINES deadlines, which no
// job waits through: such a capture holds more than one job and must be cut to the job first.
R8K2_ERR_t R8K2_CAPTURE_MarkForPlayback(R8K2_CAPTURE_t *capture, const R8K2_CAPTURE_PlaybackRules_t *rules);

#endif
