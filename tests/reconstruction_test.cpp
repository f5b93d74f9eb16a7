// The reconstruction meter's vector kernel against its scalar one, which
// sums in the same order: the same bits of every frame's peak, for any
// signal, rate, floor and way of cutting the input. The scalar readings
// answer to what a reconstruction must read: a sine's amplitude between its
// samples, never less than a sample nor, with the margin, than the reported
// true peak, and under a floor only bounds above the exact peaks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "metering/reconstruction.h"
#include "metering/true_peak.h"
#include "tests/test_signals.h"

namespace {

struct reading {
    std::vector<float> frames;
    double peak = 0;
};

// Channel c of the float samples d, fed in the pieces `chunks`.
reading read_channel(int lanes, const test_case& tc, const signal_data& d, int c, const std::vector<size_t>& chunks,
                     double floor)
{
    reconstruction_meter rm;
    EXPECT_EQ(reconstruction_init_lanes(&rm, tc.rate, lanes), 0);
    reconstruction_set_floor(&rm, floor);
    reading r;
    size_t at = 0;
    const size_t k = static_cast<size_t>(tc.channels);
    for (size_t n : chunks) {
        reconstruction_add(&rm, d.f.data() + at * k + static_cast<size_t>(c), n, k, &r.frames);
        at += n;
    }
    reconstruction_finish(&rm, &r.frames);
    r.peak = reconstruction_peak(rm);
    return r;
}

}  // namespace

TEST(Reconstruction, theVectorKernelGivesTheScalarsBitsAndTheScalarReadsWhatAReconstructionMust)
{
    if (reconstruction_meter probe; reconstruction_init_lanes(&probe, 48000, 8) != 0)
        GTEST_SKIP() << "no vector kernel on this processor";
    unsigned seed = 11;
    for (int kind : {NOISE, QUARTER_SINE, SQUARE, NYQUIST_SQUARE, IMPULSES, OVER_FULL_SCALE, TINY, NOT_FINITE, DECAY})
        for (double floor : {0.0, 0.25}) {
            // libebur128 interpolates 4x, 2x or not at all by the rate.
            const int rates[] = {48000, 44100, 96000, 192000};
            const test_case tc{static_cast<signal_kind>(kind), FLOAT, rates[seed % 4], 2,
                               static_cast<size_t>(30000 + (seed * 7919) % 200000)};
            const signal_data d = make_signal(tc, ++seed);
            const std::vector<size_t> chunks = make_chunks(tc.frames, ++seed);
            for (int c = 0; c < tc.channels; ++c) {
                const std::string what =
                    describe(tc) + " channel " + std::to_string(c) + " floor " + std::to_string(floor);
                const reading scalar = read_channel(1, tc, d, c, {tc.frames}, floor);
                ASSERT_EQ(scalar.frames.size(), tc.frames) << what;
                const reading vector = read_channel(8, tc, d, c, chunks, floor);
                ASSERT_EQ(vector.frames.size(), tc.frames) << what;
                for (size_t n = 0; n < tc.frames; ++n)
                    ASSERT_EQ(std::bit_cast<uint32_t>(scalar.frames[n]), std::bit_cast<uint32_t>(vector.frames[n]))
                        << what << " frame " << n << ": " << scalar.frames[n] << " vs " << vector.frames[n];
                EXPECT_EQ(std::bit_cast<uint64_t>(scalar.peak), std::bit_cast<uint64_t>(vector.peak)) << what;
                if (kind == NOT_FINITE)
                    continue;
                // Where the floor reads bounds, they lie above the exact
                // peaks and under the floor; above it, the peaks are exact.
                const reading exact = floor > 0 ? read_channel(1, tc, d, c, {tc.frames}, 0) : scalar;
                for (size_t n = 0; n < tc.frames; ++n) {
                    const float s = std::fabs(d.f[n * 2 + static_cast<size_t>(c)]);
                    ASSERT_GE(exact.frames[n], s) << what << " frame " << n;
                    if (exact.frames[n] >= floor)
                        ASSERT_EQ(scalar.frames[n], exact.frames[n]) << what << " frame " << n;
                    else
                        ASSERT_TRUE(scalar.frames[n] >= exact.frames[n] && scalar.frames[n] < floor)
                            << what << " frame " << n << ": " << scalar.frames[n] << " for " << exact.frames[n];
                }
                // With the margin, at or above the reported true peak.
                true_peak_meter tp;
                ASSERT_EQ(true_peak_init_kernel(&tp, tc.rate, TRUE_PEAK_SCALAR), 0);
                true_peak_add_float(&tp, d.f.data() + c, tc.frames, 2);
                EXPECT_GE(exact.peak * std::pow(10.0, reconstruction_margin_db / 20) * (1 + 1e-6),
                          true_peak_true_peak(tp))
                    << what;
                // A sine at a quarter of the rate, sampled off its crests:
                // the reconstruction finds its amplitude between them (away
                // from its abrupt start and end, which ring).
                if (kind == QUARTER_SINE) {
                    const float middle = *std::max_element(exact.frames.begin() + 200, exact.frames.end() - 200);
                    EXPECT_NEAR(20 * std::log10(middle / 0.9), 0.0, 0.02) << what;
                }
            }
        }
}
