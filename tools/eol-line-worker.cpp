// eol-line-worker: one CAN line's units of a run of both lines, started by the run (the station's
// run control or eol-run), never by hand. See R8K2_LINEWORKER.
#include "R8K2_LINEWORKER.h"

int main(int argc, char **argv)
{
    return R8K2_LINEWORKER_Main(argc, argv);
}
