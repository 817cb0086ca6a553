#include "qx5_eventlog.h"

void qx5_eventlog_init(void)
{
}

void qx5_eventlog_task(void)
{
}

void qx5_eventlog_flush(void)
{
}

void qx5_eventlog_shutdown(void)
{
}
