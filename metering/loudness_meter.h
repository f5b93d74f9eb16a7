// Integrated loudness and loudness range of one multichannel signal, bit for
// bit as libebur128 1.2.6 measures them (EBUR128_MODE_I | EBUR128_MODE_LRA,
// its default channel map), and several times faster.
//
// The signal is K-weighted by a fourth-order direct-form-II filter in double,
// each channel one sample after the other (its recursion fixes the order of
// every operation): channels go side by side in vector lanes instead, four or
// eight to a vector. Every 100 ms a 400 ms gating block, and every second a
// 3 s short-term block, gets the mean square of the filtered signal: per
// channel a plain sum of squares in a fixed order (oldest first, except that a
// block straddling a multiple of the 3 s window is summed from that multiple
// on first, then its older part, as libebur128's ring buffer has it). Each
// frame's squares are added to the sums of the blocks it belongs to as it is
// filtered, one vector operation for all channels; only the older parts of
// the blocks that straddle a multiple of the window are read back from the
// filtered signal, kept frame after frame, every channel of a frame side by
// side. Those sums run interleaved with the filter of the next samples, where
// they cost little more than the filter alone.
//
// One channel's filter is a chain of dependent operations that leaves the
// processor waiting and most lanes of a vector idle. A meter can therefore
// also measure several signals of one rate side by side, fed together frame
// for frame (the tracks of a file): their channels share the vectors, and
// each block's energy is filed with the meter of the signal it belongs to.
// Every figure stays what that signal's meter alone gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct qpm_meter;

// A stretch of filtered signal a running sum is still to add, in order.
struct loudness_segment {
    size_t at = 0;  // first frame, as a position in loudness_meter::filtered
    size_t n = 0;
    size_t chain = 0;   // where its sums go in loudness_meter::sums
    bool last = false;  // the chain's last stretch
};

// Running sums of squares, one per channel (their values in
// loudness_meter::acc), and the stretches they are still to add.
struct loudness_lane {
    std::vector<loudness_segment> segments;
    size_t next = 0;  // segment being summed
    size_t left = 0;  // its frames still to add
    size_t at = 0;    // the next of them, in loudness_meter::filtered
    size_t rate = 0;  // frames added per filtered frame; 0 when idle
};

// A block whose sums run forward as the frames are filtered: from its first
// frame, or from the multiple of libebur128's window within it, whose older
// part it adds after its end.
struct loudness_open {
    uint64_t end = 0;
    bool short_term = false;
};

// A gating or short-term block that has ended, its older part's sums maybe
// still under way.
struct loudness_block {
    bool short_term = false;
    size_t chain = 0;  // its sums in loudness_meter::sums
};

constexpr int loudness_lanes = 4;

// Block energies in order, kept in chunks of a fixed size: growing copies
// nothing and leaves no room spare but in the last chunk, so that hours of
// blocks take 8 bytes each and nothing more.
struct loudness_energies {
    static constexpr size_t chunk = 4096;
    std::vector<std::unique_ptr<double[]>> chunks;
    size_t count = 0;
};

void loudness_energies_push(loudness_energies* e, double energy);
inline double loudness_energies_at(const loudness_energies& e, size_t i)
{
    return e.chunks[i / loudness_energies::chunk][i % loudness_energies::chunk];
}

// The vector code that filters: each gives the same bits.
enum loudness_kernel {
    LOUDNESS_BASELINE,  // two SSE2 halves per vector of four
    LOUDNESS_AVX2,      // four channels to a register
    LOUDNESS_AVX512,    // eight
};

bool loudness_kernel_available(loudness_kernel k);

struct loudness_meter;

// One signal of a meter that measures several side by side: its used
// channels are the meter's `count` from `first` on, and its block energies go
// to `meter`, its own.
struct loudness_part {
    loudness_meter* meter = nullptr;
    size_t first = 0;
    size_t count = 0;
    int channels = 0;  // of its frames as fed
};

// Quasi-peak meters stepping in the filter's pass, by meter slot (four per
// channel) and used channel: [slot * width + u]. Loaded from the meters for
// a feed and stored back after it.
struct loudness_riders {
    std::vector<double> cur, max, t1, rise, fall;
    std::vector<int64_t> peak;       // all ones for a peak follower
    std::vector<qpm_meter*> meters;  // [u * 4 + slot], null without
    double dt = 0;
    bool usual = false;  // every channel's first meter a peak follower, the others integrating
};

struct loudness_meter {
    int channels = 0;
    unsigned long sample_rate = 0;
    size_t step = 0;             // frames in 100 ms, as libebur128 rounds them
    size_t window = 0;           // libebur128's ring: where a block's wrapped sums start over
    size_t kept = 0;             // frames of filtered signal kept
    std::vector<int> used;       // channels that count, in order (of their part's frames)
    std::vector<double> weight;  // per used channel: 1.41 for the surrounds, else 1
    size_t width = 0;            // used channels rounded up to a whole vector of four
    loudness_kernel kernel = LOUDNESS_BASELINE;
    double a[5] = {};                 // filter denominator
    double b[5] = {};                 // numerator
    std::vector<double> state;        // the filter's v1..v4: state[k * width + u]
    std::vector<double> filtered;     // the last `kept` frames, ring: filtered[pos * width + u]
    uint64_t frames = 0;              // frames filtered so far
    uint64_t next_gating_end = 0;     // end of the next gating block not yet open
    uint64_t next_short_end = 0;      // likewise for short-term blocks
    std::vector<loudness_open> open;  // blocks being summed as their frames are filtered
    std::vector<double> open_acc;     // per open block: its running sums, width of them
    loudness_lane lanes[loudness_lanes];
    std::vector<double> acc;             // per lane: its running sums, width of them
    std::vector<loudness_block> blocks;  // ended, not yet filed, in order of their ends
    std::vector<double> sums;            // per ended block: width channel sums
    loudness_energies gating;            // energies of the gating blocks above -70 LUFS, in order
    std::vector<double> short_term;      // energies of the short-term blocks above -70 LUFS
    std::vector<loudness_part> parts;    // the signals side by side; empty: one, this meter's
    std::vector<double> staged;          // samples being fed, frame-major like `filtered`
    loudness_riders riders;
};

// Prepares a meter. Returns 0, or -22 for the channel counts and rates
// libebur128 refuses (0 or over 64 channels, under 16 Hz or over 2,822,400 Hz).
int loudness_meter_init(loudness_meter* lm, int channels, int sample_rate);

// Quasi-peak meters of the same signal, four per channel (meters[4 * c + i],
// as qpm_process_frames takes them), for samples dt seconds apart.
struct loudness_qpm {
    qpm_meter* const* meters = nullptr;
    double dt = 0;
};

// Feeds `frames` interleaved frames of all channels. s16 and s32 samples are
// read as fractions of 2^15 and 2^31, floats as they are. With qpm, and when
// every channel counts (loudness_meter_uses_all), the quasi-peak meters step
// on the same samples in the filter's pass, ending exactly as after
// qpm_process_frames (but for a level decayed below about 1e-300 by long
// digital silence: see qpm_lanes.h); otherwise qpm is ignored.
void loudness_meter_add_s16(loudness_meter* lm, const int16_t* src, size_t frames, const loudness_qpm* qpm = nullptr);
void loudness_meter_add_s32(loudness_meter* lm, const int32_t* src, size_t frames, const loudness_qpm* qpm = nullptr);
void loudness_meter_add_float(loudness_meter* lm, const float* src, size_t frames, const loudness_qpm* qpm = nullptr);

// Makes `group` measure the signals of `count` meters of one rate side by
// side, from where they are: each must have been flushed since it was last
// fed, and all must have filtered the same frames. Until
// loudness_meter_leave they are fed only through the group, which files
// their block energies with them. Returns 0, or -22 (nothing changed) when
// they differ in rate or frames.
int loudness_meter_join(loudness_meter* group, loudness_meter* const* members, size_t count);

// Feeds `frames` frames of every part of a group, src[p] interleaved as
// part p's meter takes them, with qpm[p] (null for none) riding along as in
// loudness_meter_add_*.
void loudness_meter_add_parts_s16(loudness_meter* group, const int16_t* const* src, size_t frames,
                                  const loudness_qpm* const* qpm);
void loudness_meter_add_parts_s32(loudness_meter* group, const int32_t* const* src, size_t frames,
                                  const loudness_qpm* const* qpm);
void loudness_meter_add_parts_float(loudness_meter* group, const float* const* src, size_t frames,
                                    const loudness_qpm* const* qpm);

// Completes the group's blocks and hands every part's filter back to its own
// meter, which goes on from there alone; the group is left without parts.
void loudness_meter_leave(loudness_meter* group);

// Every channel counts in the loudness (none is left out by the channel map).
bool loudness_meter_uses_all(const loudness_meter& lm);

// Completes the sums of every block the samples fed so far have ended: what
// the integrated loudness and the loudness range see. Feeding may go on after.
void loudness_meter_flush(loudness_meter* lm);

// Integrated loudness, LUFS (-inf when no block is above the gates), of the
// blocks completed by the last flush.
double loudness_meter_integrated(const loudness_meter& lm);

// Loudness range, LU (0 without short-term blocks), of the blocks completed by
// the last flush.
double loudness_meter_range(const loudness_meter& lm);

// The loudness, LUFS, of a mean square of the K-weighted signal: -inf for 0.
double loudness_meter_lufs(double energy);

// The mean square of the last `frames` frames fed to part p (0 for a meter of
// one signal), those before the first counting as silence: libebur128's
// momentary energy for 4 × step frames, short-term for 30 × step, and its
// window's for rate × ms / 1000. Returns 0, or -22 when the frames exceed
// libebur128's 3 s window.
int loudness_meter_part_energy(const loudness_meter& lm, size_t p, size_t frames, double* energy);

// The same as a loudness, LUFS, for a meter of one signal.
int loudness_meter_window(const loudness_meter& lm, size_t frames, double* out);
