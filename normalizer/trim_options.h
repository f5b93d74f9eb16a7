// lumetrim's command line.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "metering/delivery_check.h"
#include "metering/programme.h"

struct trim_options {
    const char* program = "lumetrim";
    const char* src = nullptr;
    const char* target_text = nullptr;  // with a destination, as written
    const char* dst = nullptr;
    double target = -23.0;  // LUFS: auto is -23, or with --check the check's own loudness
    std::vector<programme_group> groups;
    const char* ceiling_text = nullptr;
    double ceiling = NAN;  // dBTP; NaN: none
    bool limit = false;
    const char* check_text = nullptr;
    bool check = false;
    delivery_spec spec;
    // -j: the JSON document on the standard output too. On a refused command
    // line, set where -j stands anywhere on it, so that the refusal is said
    // in a document as well.
    bool json = false;
    bool target_read = false;    // the target's text is auto or a number (target holds it)
    bool any_container = false;  // --any-container: QuickTime, WAV, W64 and AIFF beside MXF
    bool help = false;           // -h or --help
    bool version = false;        // --version
};

// What the command line asks for: 0 with *o filled (help or version set when
// asked for), 1 when the usage text alone is to be shown (a wrong number of
// files), or 2 when it is refused with the one-line diagnostic *why before the
// usage text.
int trim_options_parse(int argc, char** argv, trim_options* o, std::string* why);

// The usage text for a wrong command line, with the program's name.
std::string trim_options_usage(const char* program);

// The usage with every option, what -h and --help show.
std::string trim_options_help(const char* program);
