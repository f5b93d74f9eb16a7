/*
 * Detects a changed source by comparing the descriptor's current state with the state stored, and
 * reports it as -EIO.
 */
#include "normalizer/payload_source.h"

#include <cerrno>
#include <cstdio>

int payload_source_changed(const payload_source& src)
{
    fprintf(stderr, "Failed to read %s: the file changed during the run\n", src.path.c_str());
    return -EIO;
}

bool payload_source_unchanged(const payload_source& src)
{
    return file_state_of(src.fd) == src.state;
}
