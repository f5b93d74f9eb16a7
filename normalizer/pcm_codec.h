// Conversion between the raw bytes of an interleaved PCM payload and
// single-precision samples, in place and without changing the payload length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Whether samples of the codec are rewritten: signed 16- and 24-bit, little- or
// big-endian.
bool pcm_rewritable(int codec_id);

// Whether samples of the codec can be measured: the rewritable ones, and
// 8-bit unsigned, 32-bit signed and 32- and 64-bit float of either byte order,
// which are measured and left as they are.
bool pcm_measurable(int codec_id);

// Whether the codec's samples are floating point (32- or 64-bit, either
// byte order): they may be NaN or infinite.
bool pcm_is_float(int codec_id);

// Bytes per sample of a PCM codec identifier: 1, 3, 4 or 8 for the measurable
// codecs of that width, 2 otherwise.
int pcm_sample_width(int codec_id);

// Whole frames of `channels` samples in `size` bytes of the codec.
size_t pcm_frames(int64_t size, int codec_id, int channels);

// Decodes size / width samples of the payload into out (at least that many
// floats), scaled so that full-scale negative is exactly -1.0. Trailing bytes
// that do not fill a sample are ignored. A codec that is not measurable decodes
// as silence. Returns the number of samples.
int pcm_to_float(float* out, const uint8_t* data, int size, int codec_id);

// Encodes size / width samples back into the payload, truncating the low bits.
// A sample at or beyond full scale saturates to the largest or smallest value
// of the sample width. Codecs that are not rewritable leave the payload untouched.
// Returns the number of samples that had to be saturated.
int float_to_pcm(const float* in, uint8_t* data, int size, int codec_id);

// Multiplies every sample of the payload by gain in place: each sample becomes
// the single-precision rounding of the double product, then is encoded like
// float_to_pcm. scratch is grown as needed and reused across calls. Returns
// the number of samples that had to be saturated.
int pcm_apply_gain(uint8_t* data, int size, int codec_id, double gain, std::vector<float>* scratch);

// The same with a gain of its own for every frame: each sample of frame f (of
// `channels` interleaved samples; a last frame may be partial) is multiplied
// by frame_gains[f], which holds a gain for every frame the payload touches.
int pcm_apply_gains(uint8_t* data, int size, int codec_id, int channels, const double* frame_gains,
                    std::vector<float>* scratch);
