// Runs the whole lumescope program on arbitrary input files, both reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "meter_tool/lumescope.h"
#include "tests/fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input_file in(data, size);
    // The sink opens once per process and is reused on every run, so the reports' output is
    // discarded.
    static FILE* sink = std::fopen("/dev/null", "w");
    // An odd input size picks "-j", an even one "-t", so both reports get exercised.
    std::string path = in.path, mode = size % 2 ? "-j" : "-t";
    char* argv[] = {const_cast<char*>("lumescope"), mode.data(), path.data()};
    const int r = lumescope_main(3, argv, sink, {2});
    // Only 0 and 1 count as normal exits; any other result aborts.
    if (r != 0 && r != 1)
        abort();
    return 0;
}
