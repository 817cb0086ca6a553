// Layer 3 of the CAN stack: recording and playback of the CAN traffic through exchanged
// layer-2 tables (and the shared receive deadline of the message transport).
#ifndef R8K2_L3_API_H
#define R8K2_L3_API_H

#include <stddef.h>

#include "R8K2_L2_common.h"

// ---- Recording and playback ----------------------------------------------------------------
//
// A record file holds one frame per line:
//   "TX       : 0 :      705 : 2 : 01 02"     a frame sent (standard identifier)
//   "RX       : 1 : 18FF1234 : 0 :"           a frame received (extended identifier)
//   "RX TIMEOUT"                              a receive that ended without a frame
//
// Recording wraps the active table's Read and Write. The playbacks replace the driver by such a
// file: a write must match the next "TX" line, a read returns the next "RX" line. Synchronous
// playback makes sleeps return at once and requires the file to be consumed completely; the
// asynchronous modes sleep for real, and the "WithTimeOut" one waits 1500 ms on "RX TIMEOUT".
//
// Any deviation of the traffic from the file, a malformed line and misuse print a message on
// standard output ("CAN playback error: ...") and stop the program through the stop handler.
//
// Each start returns 0, -3 for a null file name, or -112 when the file cannot be created or
// opened (the active table is then left as it was). Starting a recording while a record or
// playback file is open, or a playback while the line is open, is a programming error.
R8K2_ERR_t R8K2_L3_StartRecord(const char *file_name);
R8K2_ERR_t R8K2_L3_StartPlayback(const char *file_name);
R8K2_ERR_t R8K2_L3_StartAsyncPlayback(const char *file_name);
R8K2_ERR_t R8K2_L3_StartAsyncPlaybackWithTimeOut(const char *file_name);

// Closes the record or playback file (a synchronous playback must have been consumed
// completely, as at exit) and makes the table active again that was active before recording or
// playback started. Harmless when neither is running.
void R8K2_L3_StopRecordAndPlayback(void);

// What stops the program after a playback message; the default flushes and aborts.
// A handler that returns (tests) makes the playback operation fail instead: a read with -37,
// a write with -41. Returns the previous handler; null restores the default.
typedef void (*R8K2_L3_StopHandler_t)(void);
R8K2_L3_StopHandler_t R8K2_L3_SetStopHandler(R8K2_L3_StopHandler_t handler);

// One record-file line for a frame, with the line end: name is "TX" or "RX".
// Cut to size - 1 and terminated; returns the length of the full line.
#define R8K2_L3_RECORD_LINE_SIZE 64
size_t R8K2_L3_FormatRecordLine(char *buffer, size_t size, const char *name, const R8K2_L2_CAN_MsgData_t *msg);

// Reads one record-file line (with or without its line end): "TX"/"RX" in name (room for 3) and
// the frame, or timeout set for "RX TIMEOUT". -3 for a null argument, -116 for a line that does
// not describe exactly one frame or a time-out. The name is not checked.
R8K2_ERR_t R8K2_L3_ParseRecordLine(const char *line, char name[3], R8K2_L2_CAN_MsgData_t *frame, bool *timeout);

// ---- Read loop timer ------------------------------------------------------------------------
//
// One process-wide receive deadline shared by successive reads: started once, then every
// R8K2_L3_ReadUntilTimeout waits at most for what is left of it.

// Discards what is waiting to be read (R8K2_L2_Flush), then starts the deadline of ms
// milliseconds. Returns Flush's result.
R8K2_ERR_t R8K2_L3_StartReadLoopTimer(unsigned ms);
// Reads the next frame that passes the layer-2 filter before the deadline: 0 with the frame,
// -1 once the deadline has passed, or the layer-2 read error.
R8K2_ERR_t R8K2_L3_ReadUntilTimeout(R8K2_L2_CAN_MsgData_t *msg);

#endif
