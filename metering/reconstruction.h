// The peak of a signal's reconstruction, as a listener's converter (or a
// broadcaster's quality-control meter) will make it: what a true-peak
// ceiling must hold. The reported true peak is libebur128's (a 49-tap 4x
// interpolator whose response falls by 0.8 dB at 20 kHz and 2.7 dB at 22
// kHz): on full-band material clipped hard, meters that reconstruct more
// closely read up to 2 dB above it.
//
// No one filter bounds every meter's reading: where a signal has much of its
// energy in the last octave, a gentle filter that passes content up to half
// the sample rate reads the highest, and where its level changes quickly (a
// limiter's work) a steep one that stops short of it rings the most, as the
// oversamplers of quality-control meters do. The reading is the larger of
// two:
// - 4x by a 64-tap Kaiser-windowed sinc (beta 4, cut off at half the sample
//   rate, flat within 0.02 dB to 23 kHz at 48 kHz; phase 0 is the sample);
// - 4x by a 128-tap Kaiser-windowed sinc (beta 10, cut off at 0.955 of half
//   the sample rate, as the resamplers of quality-control meters: 22.9 kHz
//   at 48 kHz);
// each phase of unit gain at 0 Hz, and around every local maximum of the
// oversampled magnitude a parabola through it and its neighbours giving the
// peak between the points. With reconstruction_margin_db added, as the gain
// decisions do, it reads at or above FFmpeg's 192 kHz reading and a 16x soxr
// reconstruction on full-band clipped noise, before and after limiting.
//
// The reported meter's short interpolator is no bound of the reconstruction
// either way: where a clipped master runs at full scale for a few samples it
// rings up to 0.6 dB above it. Its points, over the margin, are the third
// reading, so that the reading with the margin holds the reported true peak
// too (to the rounding of floats).
//
// Every filter is symmetric about the middle of a frame's window, so the
// kernels take each mirrored pair of inputs' sum and difference once, with
// half the multiplies. The scalar and the vector kernel (eight frames at a
// time) sum in the same order and give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the gain decisions add to the reading (dB): it covers what other
// meters' filters read above these two.
inline constexpr double reconstruction_margin_db = 0.15;

struct reconstruction_meter {
    // The filters folded about the middle of a frame's window (see
    // reconstruction.cpp), pair by pair: the steep filter's five sums, the
    // gentle filter's three, the reported meter's three or one (over the
    // margin; none at the rates where it reads the samples alone).
    std::vector<float> steep;
    std::vector<float> gentle;
    std::vector<float> reported;
    std::vector<int> reported_points;  // the points its sums give
    int reported_first_pair = 0;
    // The 63 inputs before the next frame whose points are not known yet,
    // then `held` inputs from that frame on.
    std::vector<float> window;
    size_t held = 0;
    float gentle_last = 0;  // the magnitude of the last point of each filter
    float steep_last = 0;
    double peak = 0;  // linear
    int lanes = 1;    // frames at a time: 1 (scalar) or 8 (AVX2)
    // Below this (linear) the peaks need not be known exactly: where the
    // samples around a few frames bound their points under it (the filters'
    // gain is at most `gain_bound`), that bound stands for their peaks.
    float floor = 0;
    float gain_bound = 0;  // the largest sum of the magnitudes of a point's taps
    // Scratch: the largest magnitudes of eight inputs at a time, in runs.
    std::vector<float> chunk_from_start, chunk_to_end;
};

// Prepares a meter of one channel at the given rate (which chooses the
// reported meter's interpolator). Returns 0 or -22.
int reconstruction_init(reconstruction_meter* rm, int sample_rate);

// The same meter with the scalar kernel, for the tests that compare them.
int reconstruction_init_scalar(reconstruction_meter* rm, int sample_rate);

// The same meter with a kernel of 1 or 8 (AVX2) frames at a time. Returns
// 0, or -22 where this processor has no such kernel.
int reconstruction_init_lanes(reconstruction_meter* rm, int sample_rate, int lanes);

// Peaks below `floor` (linear) need not be known exactly: an upper bound of
// them, under the floor, may stand for them, at a fraction of the cost where
// the signal is quiet.
void reconstruction_set_floor(reconstruction_meter* rm, double floor);

// Feeds `frames` samples taken every `stride` elements from src. Where
// frame_peaks is not null, appends the peak of every frame whose points are
// now all known (each frame's points lie between its sample and the next),
// 64 frames behind the input. Returns the number of frames appended.
size_t reconstruction_add(reconstruction_meter* rm, const float* src, size_t frames, size_t stride,
                          std::vector<float>* frame_peaks);

// Ends the signal (silence after it) and appends the peaks of its last
// frames. Returns their number.
size_t reconstruction_finish(reconstruction_meter* rm, std::vector<float>* frame_peaks);

// The largest peak so far, linear.
double reconstruction_peak(const reconstruction_meter& rm);
