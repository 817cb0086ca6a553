// Layer 2 of the CAN stack: the one process-wide CAN line behind an exchangeable table of
// operations, and the CAN configuration file (bit rate and the loader's own source address).
#ifndef R8K2_L2_COMMON_H
#define R8K2_L2_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "R8K2_support_functions.h"

// The CAN frame of every layer.
typedef struct {
    uint32_t extended;  // 0: 11-bit identifier, 1: 29-bit identifier
    uint32_t COB_ID;
    uint32_t DLC;       // 0..8
    uint8_t data[8];
} R8K2_L2_CAN_MsgData_t;

// The operations of one backend, in the order every backend table keeps.
typedef struct {
    R8K2_ERR_t (*Open)(const char *line_name, unsigned bitrate);
    R8K2_ERR_t (*Close)(void);
    R8K2_ERR_t (*Read)(R8K2_L2_CAN_MsgData_t *msg);
    R8K2_ERR_t (*Write)(const R8K2_L2_CAN_MsgData_t *msg);
    R8K2_ERR_t (*GetStatus)(unsigned *p_errcode);
    R8K2_ERR_t (*Reset)(void);
    R8K2_ERR_t (*SetFilter)(unsigned long mask, unsigned long value, unsigned extended);
    R8K2_ERR_t (*SetTimeout)(unsigned timeout_milliseconds);
    R8K2_ERR_t (*Flush)(void);
    R8K2_ERR_t (*Clean)(void);
    bool (*IsOpen)(void);
    void (*Sleep)(unsigned milliseconds);
    unsigned (*GetBitRate)(void);
} R8K2_L2_Interface_t;

// Each calls the same-named operation of the active table and returns its result unchanged.
R8K2_ERR_t R8K2_L2_Open(const char *line_name, unsigned bitrate);
R8K2_ERR_t R8K2_L2_Close(void);
R8K2_ERR_t R8K2_L2_Read(R8K2_L2_CAN_MsgData_t *msg);
R8K2_ERR_t R8K2_L2_Write(const R8K2_L2_CAN_MsgData_t *msg);
R8K2_ERR_t R8K2_L2_GetStatus(unsigned *p_errcode);
R8K2_ERR_t R8K2_L2_Reset(void);
R8K2_ERR_t R8K2_L2_SetFilter(unsigned long mask, unsigned long value, unsigned extended);
R8K2_ERR_t R8K2_L2_SetTimeout(unsigned timeout_milliseconds);
R8K2_ERR_t R8K2_L2_Flush(void);
R8K2_ERR_t R8K2_L2_Clean(void);
bool R8K2_L2_IsOpen(void);
void R8K2_L2_Sleep(unsigned milliseconds);
unsigned R8K2_L2_GetBitRate(void);

// Wire bits of one frame from its start of frame to the end of the intermission after it, stuff
// bits counted (11-bit or 29-bit identifier, data or remote frame; dlc above 8 counts as 8).
unsigned R8K2_L2_WireBits(bool extended, uint32_t id, bool remote, unsigned dlc, const uint8_t *data);

// The frames that R8K2_L2_Read took and R8K2_L2_Write sent since the process started, and their
// wire bits: what the bus carried for the station, so that a job's bus time exists at any bit
// rate and on a real line alike. Either pointer may be null.
void R8K2_L2_GetTraffic(uint64_t *frames, uint64_t *bits);

// Waits that a procedure prescribes whatever the bus and the devices do (a pause, a deadline that
// expired, an answer the procedure must wait for), summed per rule since the process started, so
// that a job's time can be told apart into bus time, such waits and the rest. The rule names
// the wait ("scan pause 50 ms"); count and ns add up.
struct R8K2_L2_Wait {
    uint64_t count;
    uint64_t ns;
};
void R8K2_L2_NoteWait(const char *rule, uint64_t ns);
std::map<std::string, R8K2_L2_Wait> R8K2_L2_GetWaits(void);
// R8K2_L2_Sleep, noted as a wait under rule, in slices of at most R8K2_STOP_SLICE_MS that end at
// a stop request (R8K2_StopRequested). 0 after the whole pause; -144 when a stop request ended
// it early (logged).
R8K2_ERR_t R8K2_L2_Pause(unsigned milliseconds, const char *rule);

// The active table (initially the can4linux backend). Switch tables only while the line is
// closed; there is no locking.
const R8K2_L2_Interface_t *R8K2_L2_GetInterface(void);
void R8K2_L2_SetInterface(const R8K2_L2_Interface_t *table);

// The argument checks of a write, in order: -3 null frame, -38 DLC above 8, -39 extended flag
// above 1, -40 identifier beyond its format. Logs the failure when log is true.
R8K2_ERR_t R8K2_L2_CheckFrame(const R8K2_L2_CAN_MsgData_t *msg, bool log);

// CAN configuration file, "/usr/apps/etc/can0.conf" below the terminal root.
#define R8K2_L2_DEFAULT_BITRATE 250u
#define R8K2_L2_DEFAULT_SA 18u

// Copies the file's path, cut to size - 1 and terminated. -3 for a null buffer or size 0.
R8K2_ERR_t get_can_conf_filename(char *buffer, size_t size);
// Fills both with the defaults, then takes the values the file has. A missing file is no error.
// -3 for a null pointer.
R8K2_ERR_t read_can_param_from_file(unsigned *bitrate, unsigned *source_address);
// Rewrites the whole file. -112 when it cannot be written.
R8K2_ERR_t write_can_param_to_file(unsigned bitrate, unsigned source_address);

#endif
