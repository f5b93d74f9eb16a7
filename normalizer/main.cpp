/*
 * Program entry point: runs lumetrim_main on the command line and exits with its result.
 */
#include "normalizer/lumetrim.h"

int main(int argc, char** argv)
{
    // Results can be negative (minus an errno); the exit status keeps only their low eight bits.
    return lumetrim_main(argc, argv);
}
