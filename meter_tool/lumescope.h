// lumescope: measures the loudness of every supported audio track of any input
// FFmpeg can open and prints a text or JSON report on the standard output.
#pragma once

#include <cstddef>
#include <cstdio>

struct lumescope_settings {
    unsigned threads = 0;  // metering threads, 0: one per core; the figures do not depend on it
    // Samples of a programme's tracks that may wait for the other tracks'
    // before the programme's tracks are decoded again side by side instead.
    size_t programme_queue_bytes = 16 << 20;
};

// The program: returns the exit status (0 after a report, 3 after a report
// whose check failed, 1 on every failure), with the report written to `out`.
// A report that cannot be written to `out` and flushed is a failure. Tests
// and fuzzers call it in the same process.
int lumescope_main(int argc, char** argv, FILE* out = stdout, const lumescope_settings& settings = {});
