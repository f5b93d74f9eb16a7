// lumetrim: measures the loudness of the PCM tracks of an MXF file and, given
// a target and a destination, writes a copy in which only their sample bytes
// are rescaled.
#pragma once

// The program: parses the command line, runs one normalisation and returns
// the result whose low eight bits are the exit status. Tests and fuzzers call
// it in the same process.
int lumetrim_main(int argc, char** argv);
