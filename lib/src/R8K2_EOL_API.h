// The callback slots through which script functions and the parameter and calibration modules
// report to whoever shows their progress. The library calls only the forwarders; the front end
// installs its own functions before it runs scripts. Until then each default logs one line at
// level 3 and returns 0. A non-zero return asks the running operation to stop.
#ifndef R8K2_EOL_API_H
#define R8K2_EOL_API_H

#include <stddef.h>

#include "R8K2_PDICT.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_support_functions.h"

typedef int (*R8K2_EOL_MsgCallback_t)(const char *text);
typedef R8K2_StatusCallback_t R8K2_EOL_StatusCallback_t;  // (status, value, text)

// The setters take a valid function; null is a programming error.
void R8K2_EOL_Set_API_Msg_Callback(R8K2_EOL_MsgCallback_t callback);
void R8K2_EOL_Set_LoadParametersStatusCallback(R8K2_EOL_StatusCallback_t callback);
void R8K2_EOL_Set_SaveParametersStatusCallback(R8K2_EOL_StatusCallback_t callback);
void R8K2_EOL_Set_CalibrationsStatusCallback(R8K2_EOL_StatusCallback_t callback);

// Each step of a script's progress (a script function that talks to a device or waits:
// R8K2_Lua_IsProgressStep), named by its script function: announced when it begins (done false)
// and when it has succeeded (done true), so that whoever shows the progress can count the steps
// of a run. The default logs the step at level 3.
typedef void (*R8K2_EOL_StepCallback_t)(const char *function, bool done);
void R8K2_EOL_Set_StepCallback(R8K2_EOL_StepCallback_t callback);
void R8K2_EOL_API_Step(const char *function, bool done);

// Display messages of a script's Msg and End_Unit commands.
int R8K2_EOL_API_Msg(const char *text);
int R8K2_EOL_LoadParametersStatusCallback(unsigned status, int value, const char *text);
int R8K2_EOL_SaveParametersStatusCallback(unsigned status, int value, const char *text);
int R8K2_EOL_CalibrationsStatusCallback(unsigned status, int value, const char *text);

// The script API: one function per script function of R8K2_LuaFunctions. Each logs its own
// failure and returns 0 or a negative code; the script functions turn a non-zero result into
// a Lua error. Null text arguments are refused with -3.

// hwtype must be 2; opens the CAN line named netname at the bit rate its leading number gives.
R8K2_ERR_t R8K2_EOL_API_Connect(unsigned hwtype, const char *netname);
// Finds the node (nodeid / kbtunit all-ones: not known), catches its boot loader, fills the
// device record. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_BootLoader(unsigned nodeid, unsigned kbtunit, unsigned cpunumber, const char *hwtype);
// Streams an S19 file to the caught boot loader. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_ProgramFlash(const char *filename);
// Erases and programs CPU 0 and, when given, CPU 1 of a dual-CPU controller, each CPU by its own
// memory.ini description. Refused before the first frame (-1, the words reported) when the last
// BootLoader caught CPU 1, when a second file is given for a controller that memory.ini does not
// describe as dual-CPU or whose CPU 1 it does not describe, or when either file fails the check
// against its CPU's flash. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_UpdateFlash(const char *cpu0filename, const char *cpu1filename);
// Updates the display terminal at nodeid from a software archive. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_ProgramVELA(unsigned nodeid, const char *zipfile);
// Loads the FPGA of a controller whose description has ExternalFlashAccess=2; any other is
// refused before the first frame. Every call is a step of the record. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_LoadFPGA(void);
// Waits ms milliseconds. 0; -144 when an abort (R8K2_StopRequested) ended the wait early.
R8K2_ERR_t R8K2_EOL_API_Sleep(unsigned ms);
// param has no effect. The callee's result.
R8K2_ERR_t R8K2_EOL_API_LoadParameters_Uxx(unsigned kbtunit, const char *parfilter, int param, const char *filename);
// nodeid / kbtunit all-ones: not given. The callee's result.
R8K2_ERR_t R8K2_EOL_API_LoadParameters_Txt(unsigned nodeid, unsigned kbtunit, const char *filename);
R8K2_ERR_t R8K2_EOL_API_SaveParameters_Uxx(unsigned kbtunit, const char *partype, unsigned parstartindex,
                                           unsigned parendindex, const char *filename);
R8K2_ERR_t R8K2_EOL_API_SaveParameters_Txt(unsigned nodeid, unsigned kbtunit, const char *filename);
// Writes value into the controller cell varname (e.g. "wordp(1)", "dworp(7)") in the cell's own
// width (R8K2_PTXT_CellValue); cpunum has no effect. -179 no cell name, -70 a value the cell
// cannot hold (refused before any frame, with its words), else the write's result.
R8K2_ERR_t R8K2_EOL_API_SetVariable_KBT(unsigned kbtunit, unsigned cpunum, const char *varname, int value);
// Reads the controller cell varname (as SetVariable_KBT names it) of unit kbtunit, in the cell's own
// width, least significant byte first, as an unsigned number into *value, and keeps it in the
// production record under name (varname when name is null or empty), e.g. the controller's serial
// number. -3 null varname or value, -179 no cell name, else the read's result.
R8K2_ERR_t R8K2_EOL_API_RecordVariable_KBT(unsigned kbtunit, const char *varname, const char *name, uint32_t *value);
// Makes the dictionary file the current dictionary. 0 or -1.
R8K2_ERR_t R8K2_EOL_API_SetDictionary(const char *filename);
// partype 4 (calibrations) or 5 (black box), else -1; then the callee's result.
R8K2_ERR_t R8K2_EOL_API_CalibrationDownload_KBT(unsigned kbtunit, unsigned partype, unsigned itemoffset,
                                                unsigned startrecord, unsigned endrecord, unsigned recordlength,
                                                const char *filename);
R8K2_ERR_t R8K2_EOL_API_CalibrationUpload_KBT(unsigned kbtunit, unsigned itemoffset, unsigned startrecord,
                                              unsigned endrecord, unsigned recordlength, const char *filename);
// Restarts the application of CPU cpunum of the caught controller and waits for its boot
// message. 0; -1 when the restart was not acknowledged (the controller may stay in its boot
// loader) or cpunum is above 1.
R8K2_ERR_t R8K2_EOL_API_RestartApplication(unsigned cpunum);
// Clears the script's message on the screen. Always 0.
R8K2_ERR_t R8K2_EOL_API_End_Unit(void);

// A script's file name made absolute: a name beginning with two backslashes or "/", or a drive
// letter and a colon, is copied; any other is put below the configuration directory. Cut to
// size - 1 characters and terminated (size >= 1).
void prepend_executionpath_to_filename(const char *name, char *out, size_t size);

// The record of the controller caught by the last BootLoader (zero at start); it survives from
// one script to the next.
R8K2_WINLOADER_DEV_PARAMS_t *R8K2_EOL_API_GetDevParam(void);
// The current dictionary of the text parameter commands; null until one was set.
R8K2_PDICT_ObjectStoreStruct_t *R8K2_EOL_API_GetDictionary(void);

#endif
