// The destination pass. Only the payloads go through this process: each is
// read back from the source, checked against the scan's fingerprints, scaled
// and written at its place. Everything else reaches the destination without
// being read here: shared with the source where the file system clones files
// (XFS with reflink, Btrfs), copied inside the kernel elsewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "common/dst_file.h"

#include "metering/measurement.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_source.h"
#include "normalizer/unit_gain.h"

// How the destination is written.
struct write_settings {
    // The destination is made as an unnamed file where the file system
    // allows; false takes the named temporary file of other file systems.
    bool unnamed = true;
    // A new destination on the source's file system shares the source's
    // blocks where the file system allows (FICLONE); false copies them.
    bool clone = true;
    bool progress = false;  // a progress line on a terminal's standard error
};

// Writes the destination: the source's bytes with every payload of a unit in
// `gains` scaled by its unit's gain (and envelope), the other payloads as they
// are. A regular (or absent) destination is written to a file without a name
// in its folder and linked into place when complete (see dst_file.h). Every
// payload read back is checked against the scan's fingerprints, and the
// source against its size and last change when it was opened. m holds the
// scan's tracks. Where result is not null (a measurement of the same tracks
// and programmes, from measurement_copy_layout), what the destination holds
// is metered into it as it is written. Returns 0 or minus an errno value.
int inplace_norm_write(const payload_source& src, const payload_index& index, const measurement& m,
                       const std::vector<unit_gain>& gains, const write_settings& settings, const char* dst_path,
                       measurement* result);

// A destination written whole but not yet in its place: it can be committed,
// or discarded to be written again (a pipe or a device was written directly,
// and cannot be).
struct pending_destination {
    dst_file file;
    bool open = false;
    bool replaceable = false;      // discarding it leaves nothing behind
    std::vector<int64_t> clipped;  // per track ordinal: samples saturated
    ~pending_destination();
};

// inplace_norm_write up to its commit: *out holds the complete destination.
// Returns 0, or minus an errno value with nothing left behind.
int inplace_norm_write_pending(const payload_source& src, const payload_index& index, const measurement& m,
                               const std::vector<unit_gain>& gains, const write_settings& settings,
                               const char* dst_path, measurement* result, pending_destination* out);

// Puts a pending destination in its place after the clip lines, once the
// source is checked to be as it was when opened. Returns 0 or minus an errno
// value (nothing left behind).
int inplace_norm_commit(const payload_source& src, const measurement& m, const char* dst_path,
                        pending_destination* pending);

// Drops a pending destination: nothing is left behind.
void inplace_norm_discard(pending_destination* pending);
