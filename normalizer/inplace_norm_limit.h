// The true-peak limiter of lumetrim -L: for each unit whose gained true peak
// would pass the ceiling, an envelope that lowers the gain around those
// places, and the static gain raised until the limited signal is at the
// target again.
#pragma once

#include <cmath>
#include <vector>

#include "metering/measurement.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_source.h"
#include "normalizer/unit_gain.h"

// What the limiter did to one unit.
struct limit_report {
    bool limited = false;         // some of it passed the ceiling
    double raised_db = 0;         // the static gain raised above the plain one
    double reduced_share = 0;     // of its frames, those whose gain the envelope reduces
    double deepest_db = 0;        // the deepest reduction
    double loudness = NAN;        // the limited signal's, as the destination will hold it
    bool reached = true;          // within the search's tolerance of the target
    double missed_peak_db = NAN;  // the true peak of a ceiling no pass held
};

// The reconstruction peak of a unit's tracks (linear, the largest of their
// channels'; see metering/reconstruction.h), read back from the source:
// what a ceiling's gain is decided by. Peaks under `floor` may be read as a
// bound under it. Returns 0 or -errno with the diagnostic printed.
int inplace_norm_unit_peak(const payload_source& src, const payload_index& index, const measurement& m,
                           const audio_unit& u, double floor, double* peak);

// The most the limiter raises a static gain over the plain one.
inline constexpr double limit_raise_max_db = 6.0;

// Limits every unit of *gains whose gain is finite: where the gained
// signal's reconstruction (with reconstruction_margin_db, or libebur128's
// true peak where that reads higher) would pass the ceiling, an envelope
// lowers the gain around those places, and the static gain is raised until
// the limited signal measures the target within 0.05 LU, by
// limit_raise_max_db at the most: a signal that needs more would be crushed,
// and keeps the closest pass with the target missed (reported). A unit that
// never passes the ceiling keeps its gain as it is. The payloads are read back from the source; m holds the
// scan's tracks. Fills one report per unit. Returns 0 or -errno with the
// diagnostic printed.
int inplace_norm_limit(const payload_source& src, const payload_index& index, const measurement& m, double target,
                       double ceiling_dbtp, std::vector<unit_gain>* gains, std::vector<limit_report>* reports);
