// The loudness fields of a Broadcast WAV file's bext chunk (EBU Tech 3285,
// version 2): the one place outside the samples that a normalisation changes,
// so that the file states the loudness it now has.
#pragma once

#include <cstdint>

// The figures a version 2 bext chunk carries, in LUFS, LU and dBTP.
struct bext_loudness {
    double loudness = 0;        // LoudnessValue: integrated loudness
    double range = 0;           // LoudnessRange
    double true_peak = 0;       // MaxTruePeakLevel
    double max_momentary = 0;   // MaxMomentaryLoudness
    double max_short_term = 0;  // MaxShortTermLoudness
};

// Bytes of the five fields, one after the other from LoudnessValue.
inline constexpr int bext_loudness_bytes = 10;

// The file offset of LoudnessValue in the bext chunk of the RIFF, RF64 or BW64
// WAVE file of `size` bytes at fd, when that chunk is of version 2; -1 when
// there is none, or it is of version 0 or 1 (whose bytes there are reserved).
int64_t bext_loudness_offset(int fd, int64_t size);

// The fields as they are stored: little-endian 16-bit integers in hundredths,
// rounded to the nearest, within the range of such an integer. A figure that
// is not finite (the loudness of silence) is stored as 0x7fff, unknown.
void bext_loudness_encode(const bext_loudness& figures, uint8_t out[bext_loudness_bytes]);
