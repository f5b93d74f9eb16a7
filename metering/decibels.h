// Levels in decibels and as linear ratios of amplitude (20 dB a decade), the
// one conversion every gain, ceiling and threshold goes through.
#pragma once

#include <cmath>

inline double decibels_to_ratio(double db)
{
    return exp10(db / 20.0);
}

inline double decibels_of_ratio(double ratio)
{
    return 20.0 * std::log10(ratio);
}
