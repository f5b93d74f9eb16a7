// The true-peak limiter of lumetrim -L, and the reconstruction peak a
// ceiling's gain is decided by.
#pragma once

#include <cmath>
#include <vector>

#include "metering/measurement.h"
#include "normalizer/limit_model.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_source.h"
#include "normalizer/unit_gain.h"

// What the limiter did to one unit.
struct limit_report {
    bool limited = false;         // some of it passed the ceiling
    double raised_db = 0;         // the static gain raised above the plain one
    double reduced_share = 0;     // of its frames, those whose gain the envelope reduces
    double deepest_db = 0;        // the deepest reduction
    double loudness = NAN;        // the limited signal's, as the destination holds it
    bool reached = true;          // within 0.05 LU of the target
    double missed_peak_db = NAN;  // the true peak of a ceiling not held
};

// The most the limiter raises a static gain over the plain one.
inline constexpr double limit_raise_max_db = 6.0;

// A unit's search: its model, and where the search stands.
struct limit_unit {
    unit_model model;
    double plain = NAN;         // the gain without the limiter, linear; not finite: no limiting
    double threshold = 0;       // linear: the reconstruction is kept at or below it
    double aim = 0;             // the loudness the model is searched for
    double model_loudness = 0;  // what the model said of the gain found
    int peak_fixes = 0;         // corrections of the threshold so far
    int loudness_fixes = 0;     // corrections of the aim so far
    bool active = false;        // the envelope reduces it somewhere
};

struct limit_plan {
    double target = 0;              // LUFS
    double ceiling = 0;             // linear
    std::vector<limit_unit> units;  // one per unit of the gains
};

// The reconstruction peak of a unit's tracks (linear, the largest of their
// channels'; see metering/reconstruction.h), read back from the source:
// what a ceiling's gain is decided by. Peaks under `floor` may be read as a
// bound under it. Returns 0 or -errno with the diagnostic printed.
int inplace_norm_unit_peak(const payload_source& src, const payload_index& index, const measurement& m,
                           const audio_unit& u, double floor, double* peak);

// Limits every unit of *gains whose gain is finite: where the gained
// signal's reconstruction (with reconstruction_margin_db) would pass the
// ceiling, an envelope lowers the gain around those places, and the static
// gain is raised until the limited signal is at the target by the unit's
// model, by limit_raise_max_db at the most: a signal that needs more would be
// crushed, and keeps the largest raise with the target missed. A unit that
// never passes the ceiling keeps its gain as it is. Each unit is read back
// from the source once. Fills the plan and one report per unit. Returns 0 or
// -errno with the diagnostic printed.
int inplace_norm_limit(const payload_source& src, const payload_index& index, const measurement& m, double target,
                       double ceiling_dbtp, std::vector<unit_gain>* gains, std::vector<limit_report>* reports,
                       limit_plan* plan);

// Checks what the destination holds (result: a measurement of the same
// units) against the target and the ceiling, and corrects the units that
// missed either: a lower threshold where a peak passed the ceiling, the
// model's aim moved by what it missed by where the loudness is off. Fills the
// reports. Returns whether any gain changed: the destination is then to be
// written again.
bool inplace_norm_limit_check(limit_plan* plan, const measurement& result, std::vector<unit_gain>* gains,
                              std::vector<limit_report>* reports);
