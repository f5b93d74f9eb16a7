// In-place loudness normaliser for the PCM tracks of an MXF file (or, where
// admitted, a QuickTime, WAV, Wave64 or AIFF file).
//
// A run is one context: inplace_norm_create opens the source and selects its
// PCM tracks, inplace_norm_meters_init prepares their meters, inplace_norm_read
// scans every packet once (locating each PCM payload in the file and measuring
// it) and returns where the payloads lie, inplace_norm_measure_print reports,
// and inplace_norm_normalize gives every programme or lone track one gain and
// writes the destination as a byte copy of the source with only those
// payloads rescaled. Every function prints its own diagnostics to the
// standard error stream and returns 0 (or a count) on success and a negative
// value (minus an errno value, or an FFmpeg error code) on failure.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/av_ptr.h"
#include "metering/delivery_check.h"
#include "metering/measurement.h"
#include "normalizer/inplace_norm_limit.h"
#include "normalizer/inplace_norm_write.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_locator.h"
#include "normalizer/payload_source.h"
#include "normalizer/source_io.h"

// A PCM track of the source that is not measured, and so never rescaled.
struct unmeasured_track {
    int32_t stream = 0;
    std::string why;  // "PCM track without channels", "cannot measure 2 channels at 100 Hz"
};

// What lives for the whole run: the source, the container read from it, and
// what is measured.
struct inplace_norm_ctx {
    payload_source source;
    // The demuxer reads the source through this; it outlives the container.
    source_io_ptr io;
    av_format_ptr container;
    payload_framing framing = payload_framing_klv;  // how its sound is laid out
    // Where a Broadcast WAV file's bext chunk of version 2 holds its loudness
    // fields, or -1.
    int64_t bext_loudness_at = -1;
    // The selected PCM tracks (in ascending stream order) and the programmes
    // asked for, with their meters.
    measurement measured;
    std::vector<unmeasured_track> unmeasured;
};

// Opens and probes the source, refuses anything but MXF (-95) or, with
// any_container, anything but MXF, QuickTime, WAV (BWF, RF64), W64 and AIFF,
// selects the PCM tracks and prepares their meters. Returns the number of
// selected tracks, or a negative error. A context is handed out (and must be
// destroyed) once the source has been probed, also when a later step fails.
int inplace_norm_create(inplace_norm_ctx** ctx, const char* path, bool any_container = false);

// Releases the context and everything it owns; nulls *ctx. Returns 0, or -22
// for a null pointer or handle.
int inplace_norm_destroy(inplace_norm_ctx** ctx);

// Makes sure every selected track has its loudness states and four quasi-peak
// meters per channel. Returns 0.
int inplace_norm_meters_init(inplace_norm_ctx* ctx);
// Releases the meters. Returns 0.
int inplace_norm_meters_free(inplace_norm_ctx* ctx);

// Makes the given groups programmes of the context. Every stream a group names
// must be a selected track of the same sample rate as the group's others, and
// no stream may be in two groups. Returns 0, or -22 with *why set to a one-line
// diagnostic (no newline). Before inplace_norm_read.
int inplace_norm_set_programmes(inplace_norm_ctx* ctx, const std::vector<programme_group>& groups, std::string* why);

// Scans the whole source once: locates every payload of the selected tracks
// and meters its samples, showing a progress line on a terminal's standard
// error where asked. Fills *index with where the payloads lie (and their
// fingerprints, when `fingerprints`: needed for anything read back later).
// Returns 0, -22 when a payload was not found or sound was skipped, -5 when
// the source changed, or the demuxer's error when the source cannot be read
// to its end.
int inplace_norm_read(inplace_norm_ctx* ctx, bool progress, bool fingerprints, payload_index* index);

// Prints loudness, loudness range and per-channel peaks of every track, and
// the figures of every programme. Returns 0.
int inplace_norm_measure_print(const inplace_norm_ctx* ctx);

// The gain of one unit: the factor that takes its loudness to the target,
// lowered where a ceiling is set just enough that its true peak times the
// factor stays at the ceiling.
struct gain_choice {
    double loudness = 0;    // measured, LUFS
    double amplify_db = 0;  // target minus loudness
    double factor = 0;      // 10^(amplify_db / 20); not finite without a gated loudness
    double lowered_db = 0;  // what the ceiling took off, 0 when nothing
    double applied = 0;     // the factor to apply
};
// ceiling_dbtp NaN: none; true_peak linear.
gain_choice inplace_norm_choose_gain(double loudness, double true_peak, double target, double ceiling_dbtp);

// Whether the target gives every unit that has a gated loudness a finite gain
// that is not 0: 9000 LUFS does not, nor -1e5.
bool inplace_norm_target_reachable(const measurement& m, double target);

// Whether a true-peak ceiling leaves sound in every track it acts on: one
// below the least significant bit of a track's samples (-90.3 dBTP for 16
// bits, -138.5 for 24) would truncate it all to silence.
bool inplace_norm_ceiling_audible(const measurement& m, double target, double ceiling_dbtp);

// How a normalisation is to be made, beyond its target.
struct normalize_settings {
    double ceiling = NAN;       // true-peak ceiling in dBTP for the gains; NaN: none
    bool limit = false;         // a true-peak limiter keeps the peaks at the ceiling instead of a lower gain
    bool meter_result = false;  // meter what the destination holds even without a ceiling
    // Where the destination's bext chunk holds loudness fields to be set to
    // what it holds (with meter_result), or -1.
    int64_t bext_loudness_at = -1;
    write_settings write;
};

// What one track got, as its gain lines say.
enum class stream_gain_kind {
    scaled,   // its unit's factor
    lowered,  // the factor lowered to the ceiling
    limited,  // the limiter's static factor and envelope
    silent,   // no gated loudness: its payloads stay as they are
    data,     // encoded data: no gain, its payloads stay as they are
    kept,     // samples measured but not rewritten (32-bit, float, 8-bit): no gain
};
struct stream_gain {
    int32_t stream = 0;
    stream_gain_kind kind = stream_gain_kind::scaled;
    gain_choice choice;    // its unit's; none for encoded data
    double applied = NAN;  // the static factor written (under the limiter, the raised one); NaN: none
    limit_report limit;    // kind limited
    int64_t clipped = 0;   // samples held at full scale in the destination
};

// What a normalisation did, beyond its lines: every track's gain, in ordinal
// order, once the destination has been written pending; and what the
// destination holds where it was metered.
struct normalize_outcome {
    std::vector<stream_gain> streams;
    bool metered = false;  // result holds what the committed destination holds
    measurement result;    // the same tracks and programmes as the scan's
};

// Computes one gain per programme or track of no programme from its
// integrated loudness and the target in LUFS, lowered to the ceiling or
// limited where asked, prints the gain lines and writes the destination.
// With a ceiling, the limiter or meter_result, what the destination holds is
// measured into outcome->result and its blocks printed; with a bext chunk's
// loudness fields to set, they are set to the figures of the first unit
// before the destination is put in place. Returns 0 or minus an errno value.
int inplace_norm_normalize(const inplace_norm_ctx* ctx, const payload_index& index, const char* dst_path, double target,
                           const normalize_settings& settings, normalize_outcome* outcome);
// inplace_norm_normalize with the target -23 LUFS.
int inplace_norm_normalize_auto(const inplace_norm_ctx* ctx, const payload_index& index, const char* dst_path,
                                const normalize_settings& settings, normalize_outcome* outcome);

// Prints a check line for every unit of the measurement (the scan's, or what
// the destination holds) against the check target, or the one line that a
// measurement without sound fails with. Returns whether all pass.
bool inplace_norm_check(const measurement& m, const delivery_spec& spec);
