// The source file as the run reads it: a plain descriptor, its name for the
// messages, and the size and last change it had when it was opened. Every
// pass reads exactly those bytes, and a source that changes meanwhile (a
// file still being recorded, or one rewritten) fails what depends on it.
#pragma once

#include <string>

#include "common/file_io.h"

struct payload_source {
    int fd = -1;  // opened read-only
    std::string path;
    file_state state;  // when it was opened
};

// Says that the source changed during the run (its bytes are no longer those
// the scan read) and returns -EIO: exit status 251.
int payload_source_changed(const payload_source& src);

// Whether the source still has the size and last change it had when opened.
bool payload_source_unchanged(const payload_source& src);
