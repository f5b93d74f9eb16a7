// A payload's samples: how many whole frames it holds, decoded as floats, and
// scaled in place as the destination holds them (by a static gain and, under
// the limiter, by its envelope frame by frame as well, with the codec's
// arithmetic, truncation and saturation). A payload is plain PCM of its
// track's codec, or the value of a D-10 AES3 element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "metering/limiter.h"
#include "metering/measurement.h"
#include "normalizer/packet_table.h"

struct payload_scratch {
    std::vector<float> samples;
    std::vector<double> gains;
};

// Whole frames of the track in the payload.
size_t payload_frames(const payload_place& place, const audio_track& track, const uint8_t* bytes);

// Decodes the payload's whole frames into out, interleaved: out holds
// payload_frames of them. Returns the number of frames.
size_t payload_decode(const uint8_t* bytes, const payload_place& place, const audio_track& track, float* out);

// Scales the payload's bytes in place by the linear gain, and by the
// envelope's gains of the track's frames from first_frame on where it is not
// null. Returns the number of samples that had to be saturated; a gain that
// is not finite leaves the bytes as they are.
int payload_scale(uint8_t* bytes, const payload_place& place, const audio_track& track, double gain,
                  const limiter_envelope* envelope, uint64_t first_frame, payload_scratch* scratch);
