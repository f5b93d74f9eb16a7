/*
 * Runs lumescope with the default settings, writing its report to the standard output and
 * returning its result as the exit status.
 */
#include "meter_tool/lumescope.h"

int main(int argc, char** argv)
{
    return lumescope_main(argc, argv);
}
