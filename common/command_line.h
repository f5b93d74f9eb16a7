// What both programs' command lines share: a mistake named in one line before
// the usage text, an option told from a file, and --version.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

// Prints the one-line diagnostic `why`, then the usage text, on the standard
// error stream. Returns 1, the exit status of a refused command line.
int command_line_refuse(const std::string& why, const std::string& usage);

// Whether arg is exactly one of the options (a file named like one is
// reached as ./-x).
bool command_line_is_option(const char* arg, std::initializer_list<const char*> options);

// Prints "<program> <version>" on out and flushes it. Returns 0, or 1 when it
// could not be written.
int command_line_version(FILE* out, const char* program);
