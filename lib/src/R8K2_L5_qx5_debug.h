// Layer 5 of the CAN stack: the client of the debug protocol of the display nodes (login,
// logout, node discovery, reset, memory arrays) on the layer-4 transport. Memory classes of the
// KBT controllers (128..136, 139, 143, 254) are read and written through the KBT protocol instead.
//
// Before each request the client lets through only frames of that node to its own address and
// empties the receive queue. The client keeps no login state: callers log in before they read or
// write and may log out afterwards.
#ifndef R8K2_L5_QX5_DEBUG_H
#define R8K2_L5_QX5_DEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "R8K2_support_functions.h"

// Request PFs of the debug protocol; the answer is PF + 1, a refusal PF 0xFF.
#define R8K2_L5_PF_READ_ARRAY 4u
#define R8K2_L5_PF_WRITE_ARRAY 6u
#define R8K2_L5_PF_READ_FILE 12u
#define R8K2_L5_PF_WRITE_FILE 14u
#define R8K2_L5_PF_READ_EVENT_LOG 16u
#define R8K2_L5_PF_FORMAT_EVENT_LOG 18u
#define R8K2_L5_PF_READ_ALARM 20u
#define R8K2_L5_PF_SHELL 22u
#define R8K2_L5_PF_LOGIN 24u
#define R8K2_L5_PF_READ_CLOCK 26u
#define R8K2_L5_PF_WRITE_CLOCK 28u
#define R8K2_L5_PF_MEM_ARRAY_CMD 30u
#define R8K2_L5_PF_RESET 32u
#define R8K2_L5_PF_ACK_ALARM 34u

// Login defaults, the key shared by client and node, and the CRC that protects the login and the
// event-log records: polynomial 0x080D, most significant bit first, initial value 0x5555.
#define R8K2_L5_DEFAULT_LICENSE_ID 1u
#define R8K2_L5_DEFAULT_CUSTOMER_ID 51027u
#define R8K2_L5_LOGIN_KEY "Torvil Askan"
#define R8K2_L5_CRC16_INIT 0x5555u

// Continues a CRC over length bytes; start with R8K2_L5_CRC16_INIT.
uint16_t R8K2_L5_CRC16(uint16_t crc, const uint8_t *data, size_t length);
// The answer to a login challenge (bytes 2 and 3 of the first login answer): the CRC over
// [challenge 0, challenge 1, license low, high, customer low, high, 0xFF, the key].
uint16_t R8K2_L5_LoginResponse(const uint8_t challenge[2], unsigned license_ID, unsigned customer_ID);

// Flags by node address: 1 = the node answered the login probe.
typedef struct {
    uint8_t answered[256];
} R8K2_L5_LoginParallelProbeResult_t;

// Stores the values sent at login (checked there: each up to 0xFFFF). Returns 0.
R8K2_ERR_t R8K2_L5_SetLoginParameters(uint32_t license_ID, uint32_t customer_ID);

// Logs in to node (1..253) in two steps, challenge and response. Returns the granted user level
// (> 0) and stores it in *user_level, or -80 for every failure (*user_level -1); -3 null pointer.
R8K2_ERR_t R8K2_L5_Login(unsigned node, int *user_level);
// The same login; *byte_order becomes the node's flag (1 = big-endian), 1 until known.
// Returns 0 or -80 for every failure.
R8K2_ERR_t R8K2_L5_GetEndiannessFromQx5Login(unsigned node, int *byte_order);
// The same login with the exchange's own codes: 0; -64 node; -70 login parameters; -80 a request,
// an answer or its length failed; -123 denied; layer-2 filter and clean errors. *user_level -1
// until granted.
R8K2_ERR_t R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(unsigned node, int *byte_order, int *user_level);

// Ends the login with node. 0; -64 node; -1 no answer; -66 NACK; layer-2 errors.
R8K2_ERR_t R8K2_L5_Logout(unsigned node);

// Sends a login request to every node 1..253 and marks those that answer within 1500 ms of the
// last request; the first with license 1 and customer 51027, the second with the stored values.
// 0; -3 null result; -70 stored values out of range; -80 a request failed; layer-2 errors.
R8K2_ERR_t R8K2_L5_LoginParallelProbe(R8K2_L5_LoginParallelProbeResult_t *result);
R8K2_ERR_t R8K2_L5_LoginParallelProbeWithLoginParams(R8K2_L5_LoginParallelProbeResult_t *result);

// Asks node to reset; no answer is awaited and the receive filter is left alone.
R8K2_ERR_t R8K2_L5_ResetDevice(unsigned node);

// Reads or writes length (1..4) bytes at offset (24 bits) of a memory class of node.
// Debug-protocol classes 0..12 and 32: 0; -64 node; -70 offset, length or answer length;
// -3 null pointer; -1 no answer; -66 NACK; -82 the write answer does not echo the request.
// Controller classes go to R8K2_L4_KBT_SendReceive with node as unit number. Others: -81.
R8K2_ERR_t R8K2_L5_ReadArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                             uint8_t *buffer);
R8K2_ERR_t R8K2_L5_WriteArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                              const uint8_t *data);

// ---- event logs, alarms and clock of a display node ------------------------------------------

// Event-log record (32 bytes): date word (day 0..4, month 5..8, year - 2000 9..15), time word
// (seconds / 2 0..4, minutes 5..10, hours 11..15), AGUID, transition (two 2-bit state codes in
// bits 2..3 and 0..1), source address, ten 16-bit words, CRC of bytes 0..29. Little-endian.
#define R8K2_L5_EVENT_RECORD_SIZE 32u
#define R8K2_L5_EVENT_INFO_SIZE 24u
#define R8K2_L5_EVENT_LOG_MAX_ID 7u
#define R8K2_L5_EVENT_SEEK_MAX 5u
#define R8K2_L5_EVENT_READ_MAX 55u
#define R8K2_L5_EVENT_FORMAT_TEXT "FORMATELOG"

// Reads nrec (0..55) records of log el_id (0..7) from position in seek_mode (0..5) into buffer
// (24 + 32 x nrec bytes: the information header, then the records). 0; -64 node; -83 el_id;
// -70 seek_mode, nrec, or an answer shorter than the header or ending inside a record (fewer
// whole records than asked is an answer; the rest of the buffer is zero); -3 null buffer;
// transport codes.
R8K2_ERR_t R8K2_L5_ReadEventLog(unsigned node, unsigned el_id, unsigned seek_mode, uint32_t position, unsigned nrec,
                                uint8_t *buffer);
// Formats log el_id to el_size (up to 0xFFFE) records; argument travels in the format record.
// 0; -64; -83 el_id; -84 el_size; -85 the answer is not [el_id, FF, FF, FF, FF]; transport codes.
R8K2_ERR_t R8K2_L5_FormatEventLog(unsigned node, unsigned el_id, uint32_t argument, unsigned el_size);
// Writes the kept records of log el_id to the text file path: "# event log size:  <n>",
// "# absolute count:  <n>", then per record its number and its 32 bytes in hexadecimal.
// 0; -112 the file; read errors as they come (-70 a batch with fewer records than asked, counted
// as they arrived whatever its header claims, or a header naming a log larger than 0xFFFE).
R8K2_ERR_t R8K2_L5_DumpEventLogToBinaryFile(unsigned node, unsigned el_id, const char *path);
// The same from the log's last index (size - 1) and absolute count: records records read in
// batches of 7 from the oldest kept one.
R8K2_ERR_t R8K2_L5_GetWholeEventLog(unsigned node, unsigned el_id, uint32_t last_index, uint32_t absolute_count,
                                    uint32_t records, const char *path);

// Record accessors: -3 for a null pointer, else 0 unless stated.
// *last_index = log size - 1 (0 for an empty log), *count = events ever written.
R8K2_ERR_t R8K2_L5_GetSizeAndCountFromEventLogInfo(const uint8_t *header, uint32_t *last_index, uint32_t *count);
// *crc = the stored CRC; 0 when it equals the CRC of bytes 0..29, else -114.
R8K2_ERR_t R8K2_L5_GetEventLogCRC16(const uint8_t *record, uint16_t *crc);
R8K2_ERR_t R8K2_L5_GetEventLogTimeStruct(const uint8_t *record, struct tm *time);
R8K2_ERR_t R8K2_L5_GetEventLogTransition(const uint8_t *record, uint8_t *high_bits, uint8_t *low_bits);
R8K2_ERR_t R8K2_L5_GetEventLogSa(const uint8_t *record, uint8_t *source_address);
// size must be 20 (ten words), else -115.
R8K2_ERR_t R8K2_L5_GetEventLogWords(const uint8_t *record, uint16_t *words, unsigned size);
R8K2_ERR_t R8K2_L5_GetEventLogAGUID(const uint8_t *record, uint8_t *aguid);
// Fills bytes 30..31 of record with the CRC of bytes 0..29 (for those who write records).
R8K2_ERR_t R8K2_L5_SetEventLogCRC16(uint8_t *record);

// The status of the alarm found from AGUID in direction (0..2) through the filters (status
// 0..15, priority and group 0..255), with request_ID (0..255) echoed. 0; -64; -70 a filter or
// a short answer; -3 null out; -86 no alarm matched; -87 wrong request identifier; -66 NACK.
R8K2_ERR_t R8K2_L5_ReadAlarmStatus(unsigned node, uint32_t AGUID, unsigned direction, unsigned filter_status,
                                   unsigned filter_priority, unsigned filter_group, unsigned request_ID,
                                   uint8_t *alarm_status);
// Acknowledges the alarm AGUID: its status before and after. 0; -64; -3; -86; -70 short answer.
R8K2_ERR_t R8K2_L5_AlarmAck(unsigned node, uint32_t AGUID, uint8_t *alm_sts_before, uint8_t *alm_sts_after);

// The node's clock as [IEC DATE (days since 1 January of year 1), TIME_OF_DAY (ms)].
// Read: 0; -64; -3; -70 short answer. Write: 0 when the node's answer repeats both words, else -88.
R8K2_ERR_t R8K2_L5_ReadDateTime(unsigned node, uint32_t result[2]);
R8K2_ERR_t R8K2_L5_WriteDateTime(unsigned node, const uint32_t date_time[2]);

// Memory array commands of a display runtime.
#define R8K2_L5_MEM_ARRAY_INITIALISE 0u
#define R8K2_L5_MEM_ARRAY_SAVE 1u
// Sends command (initialise or save) for the array of memory_class (2 P, 3 R or 9 F) with
// argument in bytes 2..5 and checks that the answer echoes command and class; *out (optional)
// receives answer bytes 2..5. 0; -64 node; -81 class; -70 command or an answer shorter than 8
// bytes; -1; -66; -82 wrong echo.
R8K2_ERR_t R8K2_L5_MemArrayCmd(unsigned node, R8K2_MEM_CLASS_t memory_class, unsigned command, uint32_t argument,
                               uint32_t *out);

// ---- files and remote shell ------------------------------------------------------------------
// The protocol names no remote files: the node appends uploads to its "/var/tmp/candaemon-filewrite"
// and serves downloads from its "/var/tmp/candaemon-fileread"; callers arrange both with shell
// commands. Blocks are 1789 bytes, the longest layer-4 message.

#define R8K2_L5_FILE_BLOCK_SIZE 1789u
#define R8K2_L5_WRITE_FILE_MAX_SIZE 128000000L

// Called after every block uploaded; a non-zero return stops the upload with -144.
typedef int (*R8K2_L5_WriteFile_StatusCallback_t)(unsigned bytes_sent, unsigned total_bytes, const char *filename);
// Null restores the default, which logs at level 3 and returns 0.
void R8K2_L5_WriteFile_SetStatusCallback(R8K2_L5_WriteFile_StatusCallback_t callback);

// Downloads the node's download file into filename (created or truncated) block by block until
// an empty answer. 0; -64 node; -3 null name; -112 the local file; -1, -66 and layer-4 codes of
// a block (the partial local file is kept).
R8K2_ERR_t R8K2_L5_ReadFile(unsigned node, const char *filename);
// Uploads filename (1..128000000 bytes) block by block into the node's transfer file, which the
// caller has removed first. A refused block is sent twice more. A block whose answer did not
// come is judged by the node's file (digests compared by a shell command): holding the bytes sent
// with it, the block counts as stored; holding those without it, the block is sent again (within
// the same three tries); anything else ends the upload, so no block is ever stored twice.
// 0; -64; -3; -112 the local file or its size; -70 an empty file; -144 stopped by the callback;
// the last block's code after the third failure.
R8K2_ERR_t R8K2_L5_WriteFile(unsigned node, const char *filename);

// Runs one command line (up to 1789 characters) on node and stores the node's 32-bit result;
// *timestamp (optional) receives the calendar second at which the answer arrived.
// 0; -64; -3 null command or result; -1, -66, -70 and layer-4 codes of the exchange.
R8K2_ERR_t R8K2_L5_ShellCommandFast(unsigned node, const char *cmd, int32_t *response, time_t *timestamp);
// Starts cmd in the background on node and polls with "ps -ef | grep -v grep | grep <first word>"
// every 50 ms until the word is no longer listed (the watch's result goes to *response) or
// timeout_ms passed (-1; whole seconds, the answers' time stamps have one-second resolution);
// -144 when an abort ends a pause between two polls.
R8K2_ERR_t R8K2_L5_ShellCommandPolling(unsigned node, const char *cmd, unsigned timeout_ms, int32_t *response);

#endif
