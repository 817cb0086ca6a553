#include "R8K2_EOL_API.h"

#include <assert.h>

#include "R8K2_PUXX.h"
#include "R8K2_log_file_lnx.h"

namespace {

int default_msg(const char *text)
{
    R8K2_LOG_printf(3, "R8K2_EOL_API_Msg(\"%s\")\n", text);
    return 0;
}

int default_calibrations(unsigned status, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_EOL_CalibrationsStatusCallback(%u, %d, \"%s\")\n", status, value, text);
    return 0;
}

R8K2_EOL_MsgCallback_t msg_slot = default_msg;
// The parameter defaults live beside the Uxx module.
R8K2_EOL_StatusCallback_t load_parameters_slot = default_LoadParametersStatusCallback;
R8K2_EOL_StatusCallback_t save_parameters_slot = default_SaveParametersStatusCallback;
R8K2_EOL_StatusCallback_t calibrations_slot = default_calibrations;

}  // namespace

void R8K2_EOL_Set_API_Msg_Callback(R8K2_EOL_MsgCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    msg_slot = callback;
}

void R8K2_EOL_Set_LoadParametersStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    load_parameters_slot = callback;
}

void R8K2_EOL_Set_SaveParametersStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    save_parameters_slot = callback;
}

void R8K2_EOL_Set_CalibrationsStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    calibrations_slot = callback;
}

int R8K2_EOL_API_Msg(const char *text)
{
    return msg_slot(text != nullptr ? text : "");
}

int R8K2_EOL_LoadParametersStatusCallback(unsigned status, int value, const char *text)
{
    return load_parameters_slot(status, value, text != nullptr ? text : "");
}

int R8K2_EOL_SaveParametersStatusCallback(unsigned status, int value, const char *text)
{
    return save_parameters_slot(status, value, text != nullptr ? text : "");
}

int R8K2_EOL_CalibrationsStatusCallback(unsigned status, int value, const char *text)
{
    return calibrations_slot(status, value, text != nullptr ? text : "");
}
