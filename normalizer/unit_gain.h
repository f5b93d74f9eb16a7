// What the destination applies to the tracks of one unit (a programme, or a
// track of no programme): one static gain, and the limiter's envelope on top
// where it has one, so that the image never shifts.
#pragma once

#include <cmath>
#include <vector>

#include "metering/limiter.h"
#include "metering/measurement.h"

struct unit_gain {
    audio_unit unit;
    double gain = NAN;          // linear; not finite: the unit's tracks stay as they are
    limiter_envelope envelope;  // no runs: none
};

// Per track ordinal of a measurement of `tracks` tracks, the gain of its unit,
// or null (encoded data, or a track given no gain).
inline std::vector<const unit_gain*> unit_gain_by_track(const std::vector<unit_gain>& gains, size_t tracks)
{
    std::vector<const unit_gain*> by_track(tracks, nullptr);
    for (const unit_gain& g : gains)
        for (size_t t : g.unit.tracks)
            by_track[t] = &g;
    return by_track;
}
