/*
 * Routes each payload to the AES3 element routines when its place marks one, and to the plain PCM
 * codec otherwise, for counting frames, scaling in place and decoding to floats. Scaling uses the
 * static gain alone, or the limiter envelope's gains from first_frame on multiplied by it, built
 * in the scratch's gains vector. Decoding covers whole frames only.
 */
#include "normalizer/payload_samples.h"

#include <cmath>

#include "normalizer/aes3_element.h"
#include "normalizer/pcm_codec.h"

size_t payload_frames(const payload_place& place, const audio_track& track, const uint8_t* bytes)
{
    if (place.aes3_element) {
        const int n = aes3_sample_count(bytes, place.size);
        // A count from the element parser that is not positive gives zero frames.
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    return pcm_frames(place.size, track.codec_id, track.channels);
}

int payload_scale(uint8_t* bytes, const payload_place& place, const audio_track& track, double gain,
                  const limiter_envelope* envelope, uint64_t first_frame, payload_scratch* scratch)
{
    // Returns before touching the bytes, so no samples are reported as saturated.
    if (!std::isfinite(gain))
        return 0;
    if (!envelope) {
        if (place.aes3_element)
            return aes3_apply_gain(bytes, place.size, track.channels, track.codec_id, gain, &scratch->samples);
        return pcm_apply_gain(bytes, place.size, track.codec_id, gain, &scratch->samples);
    }
    // Every frame the payload touches gets a gain, a last partial one too.
    const size_t samples = place.aes3_element ? payload_frames(place, track, bytes) * track.channels
                                              : static_cast<size_t>(place.size / pcm_sample_width(track.codec_id));
    // Rounds up: 7 samples of 2 channels give 4 frames, so a lone last sample still gets a gain.
    const size_t frames = (samples + static_cast<size_t>(track.channels) - 1) / static_cast<size_t>(track.channels);
    scratch->gains.resize(frames);
    limiter_envelope_gains(*envelope, first_frame, frames, scratch->gains.data());
    // The envelope's gain for each frame is multiplied by the static gain.
    for (double& g : scratch->gains)
        g *= gain;
    if (place.aes3_element)
        return aes3_apply_gains(bytes, place.size, track.channels, track.codec_id, scratch->gains.data(),
                                &scratch->samples);
    return pcm_apply_gains(bytes, place.size, track.codec_id, track.channels, scratch->gains.data(), &scratch->samples);
}

size_t payload_decode(const uint8_t* bytes, const payload_place& place, const audio_track& track, float* out)
{
    if (place.aes3_element)
        return static_cast<size_t>(aes3_to_float(out, bytes, place.size, track.channels, track.codec_id) /
                                   track.channels);
    const size_t frames = pcm_frames(place.size, track.codec_id, track.channels);
    // Only whole frames' bytes are decoded: 10 bytes of 16-bit stereo give 2 frames, which is 8
    // bytes.
    pcm_to_float(out, bytes, static_cast<int>(frames) * track.channels * pcm_sample_width(track.codec_id),
                 track.codec_id);
    return frames;
}
