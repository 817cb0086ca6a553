// The callback slots through which script functions and the parameter and calibration modules
// report to whoever shows their progress. The library calls only the forwarders; the front end
// installs its own functions before it runs scripts. Until then each default logs one line at
// level 3 and returns 0. A non-zero return asks the running operation to stop.
#ifndef R8K2_EOL_API_H
#define R8K2_EOL_API_H

#include "R8K2_support_functions.h"

typedef int (*R8K2_EOL_MsgCallback_t)(const char *text);
typedef R8K2_StatusCallback_t R8K2_EOL_StatusCallback_t;  // (status, value, text)

// The setters take a valid function; null is a programming error.
void R8K2_EOL_Set_API_Msg_Callback(R8K2_EOL_MsgCallback_t callback);
void R8K2_EOL_Set_LoadParametersStatusCallback(R8K2_EOL_StatusCallback_t callback);
void R8K2_EOL_Set_SaveParametersStatusCallback(R8K2_EOL_StatusCallback_t callback);
void R8K2_EOL_Set_CalibrationsStatusCallback(R8K2_EOL_StatusCallback_t callback);

// Display messages of a script's Msg and End_Unit commands.
int R8K2_EOL_API_Msg(const char *text);
int R8K2_EOL_LoadParametersStatusCallback(unsigned status, int value, const char *text);
int R8K2_EOL_SaveParametersStatusCallback(unsigned status, int value, const char *text);
int R8K2_EOL_CalibrationsStatusCallback(unsigned status, int value, const char *text);

#endif
