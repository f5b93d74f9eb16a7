// The loudness meter against the installed libebur128 1.2.6, the oracle: the
// integrated loudness, the loudness range and the momentary, short-term and
// 100 ms readings must be libebur128's to the last bit, for any signal, rate,
// channel count, sample format and way of cutting the input into pieces.
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "metering/loudness_meter.h"
#include "quasipeak/qpm.h"
#include "tests/test_signals.h"

namespace {

struct ebur128_closer {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

// What both meters read after some 300 of the pieces (each reading sums up to
// 3 s of signal), then at the end.
struct readings {
    std::vector<double> momentary, short_term, window;
    double integrated = 0, range = 0;
};

size_t reading_every(const std::vector<size_t>& chunks)
{
    return std::max<size_t>(1, chunks.size() / 300);
}

void add_reference(ebur128_state* st, const test_case& tc, const signal_data& d, size_t at, size_t n)
{
    const size_t k = static_cast<size_t>(tc.channels);
    switch (tc.format) {
    case S16: ebur128_add_frames_short(st, d.s16.data() + at * k, n); break;
    case S32: ebur128_add_frames_int(st, d.s32.data() + at * k, n); break;
    case FLOAT: ebur128_add_frames_float(st, d.f.data() + at * k, n); break;
    }
}

readings reference_readings(const test_case& tc, const signal_data& d, const std::vector<size_t>& chunks)
{
    std::unique_ptr<ebur128_state, ebur128_closer> st(ebur128_init(
        static_cast<unsigned>(tc.channels), static_cast<unsigned long>(tc.rate), EBUR128_MODE_I | EBUR128_MODE_LRA));
    EXPECT_TRUE(st);
    readings r;
    size_t at = 0, pieces = 0;
    for (size_t n : chunks) {
        add_reference(st.get(), tc, d, at, n);
        at += n;
        if (++pieces % reading_every(chunks) != 0)
            continue;
        double m = 0, s = 0, w = 0;
        ebur128_loudness_momentary(st.get(), &m);
        ebur128_loudness_shortterm(st.get(), &s);
        ebur128_loudness_window(st.get(), 100, &w);
        r.momentary.push_back(m);
        r.short_term.push_back(s);
        r.window.push_back(w);
    }
    ebur128_loudness_global(st.get(), &r.integrated);
    ebur128_loudness_range(st.get(), &r.range);
    return r;
}

template <typename T>
const T* samples(const signal_data& d)
{
    if constexpr (std::is_same_v<T, int16_t>)
        return d.s16.data();
    else if constexpr (std::is_same_v<T, int32_t>)
        return d.s32.data();
    else
        return d.f.data();
}

// Frames [at, at + n) of every signal: to a meter of its own when alone,
// else side by side to the group.
template <typename T>
void feed(loudness_meter* lm, const std::vector<test_case>& tcs, const std::vector<const signal_data*>& ds, size_t at,
          size_t n)
{
    std::vector<const T*> src;
    for (size_t i = 0; i < tcs.size(); ++i)
        src.push_back(samples<T>(*ds[i]) + at * static_cast<size_t>(tcs[i].channels));
    const std::vector<const loudness_qpm*> none(tcs.size(), nullptr);
    if (tcs.size() == 1) {
        if constexpr (std::is_same_v<T, int16_t>)
            loudness_meter_add_s16(lm, src[0], n);
        else if constexpr (std::is_same_v<T, int32_t>)
            loudness_meter_add_s32(lm, src[0], n);
        else
            loudness_meter_add_float(lm, src[0], n);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        loudness_meter_add_parts_s16(lm, src.data(), n, none.data());
    } else if constexpr (std::is_same_v<T, int32_t>) {
        loudness_meter_add_parts_s32(lm, src.data(), n, none.data());
    } else {
        loudness_meter_add_parts_float(lm, src.data(), n, none.data());
    }
}

// What the meter reads of signals of one rate and format fed side by side in
// one group (a signal alone: in a meter of its own), with the given kernel.
// With `rejoin`, the group hands the filters back to the signals' own meters
// and takes them again after every reading.
std::vector<readings> meter_readings(const std::vector<test_case>& tcs, const std::vector<const signal_data*>& ds,
                                     const std::vector<size_t>& chunks, loudness_kernel kernel, bool rejoin = false)
{
    const size_t count = tcs.size();
    std::vector<loudness_meter> own(count);
    std::vector<loudness_meter*> members;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(loudness_meter_init(&own[i], tcs[i].channels, tcs[i].rate), 0);
        own[i].kernel = kernel;
        members.push_back(&own[i]);
    }
    loudness_meter group;
    loudness_meter* lm = &own[0];
    if (count > 1) {
        EXPECT_EQ(loudness_meter_join(&group, members.data(), count), 0);
        lm = &group;
    }
    const size_t step = static_cast<size_t>(tcs[0].rate + 5) / 10;
    std::vector<readings> r(count);
    size_t at = 0, pieces = 0;
    for (size_t n : chunks) {
        switch (tcs[0].format) {
        case S16: feed<int16_t>(lm, tcs, ds, at, n); break;
        case S32: feed<int32_t>(lm, tcs, ds, at, n); break;
        case FLOAT: feed<float>(lm, tcs, ds, at, n); break;
        }
        at += n;
        if (++pieces % reading_every(chunks) != 0)
            continue;
        for (size_t i = 0; i < count; ++i) {
            // A reading the window cannot hold stays 0, as libebur128 leaves it.
            double lufs[3] = {};
            for (size_t k = 0; k < 3; ++k) {
                const size_t frames = k == 0 ? 4 * step : k == 1 ? 30 * step : static_cast<size_t>(tcs[i].rate) / 10;
                double e = 0;
                if (loudness_meter_part_energy(*lm, count > 1 ? i : 0, frames, &e) == 0)
                    lufs[k] = loudness_meter_lufs(e);
            }
            r[i].momentary.push_back(lufs[0]);
            r[i].short_term.push_back(lufs[1]);
            r[i].window.push_back(lufs[2]);
        }
        if (rejoin && count > 1) {
            loudness_meter_leave(&group);
            EXPECT_EQ(loudness_meter_join(&group, members.data(), count), 0);
        }
    }
    if (count > 1)
        loudness_meter_leave(&group);
    for (size_t i = 0; i < count; ++i) {
        loudness_meter_flush(&own[i]);
        r[i].integrated = loudness_meter_integrated(own[i]);
        r[i].range = loudness_meter_range(own[i]);
    }
    return r;
}

readings meter_readings(const test_case& tc, const signal_data& d, const std::vector<size_t>& chunks,
                        loudness_kernel kernel = LOUDNESS_BASELINE)
{
    if (!loudness_kernel_available(kernel))
        kernel = LOUDNESS_BASELINE;
    return meter_readings({tc}, {&d}, chunks, kernel)[0];
}

const char* const kernel_names[] = {" baseline", " avx2", " avx512"};

std::vector<loudness_kernel> available_kernels()
{
    std::vector<loudness_kernel> kernels;
    for (loudness_kernel k : {LOUDNESS_BASELINE, LOUDNESS_AVX2, LOUDNESS_AVX512})
        if (loudness_kernel_available(k))
            kernels.push_back(k);
    return kernels;
}

// Bits, not values: a difference in the last bit, or of sign, fails.
void expect_same_bits(const readings& want, const readings& got, const std::string& what)
{
    EXPECT_EQ(std::bit_cast<uint64_t>(want.integrated), std::bit_cast<uint64_t>(got.integrated))
        << what << ": integrated " << want.integrated << " vs " << got.integrated;
    EXPECT_EQ(std::bit_cast<uint64_t>(want.range), std::bit_cast<uint64_t>(got.range))
        << what << ": range " << want.range << " vs " << got.range;
    ASSERT_EQ(want.momentary.size(), got.momentary.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.momentary.size() && wrong < 3; ++i)
        for (auto [a, b, name] : {std::tuple{want.momentary[i], got.momentary[i], "momentary"},
                                  std::tuple{want.short_term[i], got.short_term[i], "short-term"},
                                  std::tuple{want.window[i], got.window[i], "100 ms"}})
            if (std::bit_cast<uint64_t>(a) != std::bit_cast<uint64_t>(b)) {
                ADD_FAILURE() << what << ": " << name << " after piece " << i << ": " << a << " vs " << b;
                ++wrong;
            }
}

}  // namespace

TEST(LoudnessMeter, comparesWithLibebur128Version126)
{
    int major = 0, minor = 0, patch = 0;
    ebur128_get_version(&major, &minor, &patch);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10206) << major << "." << minor << "." << patch;
}

TEST(LoudnessMeter, givesLibebur128sBitsForEverySignalRateFormatAndChannelCount)
{
    // Rates where the 3 s window is and is not a whole number of 100 ms steps,
    // and where libebur128 rounds the 100 ms step.
    const int rates[] = {48000, 44100, 32000, 96000, 192000, 8000, 22050, 11025, 44101, 7999, 100};
    unsigned seed = 1;
    size_t gated = 0, ranged = 0;
    for (int kind = NOISE; kind <= DECAY; ++kind)
        for (int format = S16; format <= FLOAT; ++format) {
            const size_t r = static_cast<size_t>(kind * 3 + format);
            const int rate = rates[r % std::size(rates)];
            // Long enough for short-term blocks and a range, and for the 3 s
            // window to wrap many times.
            const size_t seconds = kind >= ENVELOPE ? 16 : 4 + r % 9;
            test_case tc{static_cast<signal_kind>(kind), static_cast<test_format>(format), rate,
                         static_cast<int>(1 + r % 8), seconds * static_cast<size_t>(rate) + (seed * 7919) % 4800};
            const signal_data d = make_signal(tc, ++seed);
            const std::vector<size_t> chunks = make_chunks(tc.frames, ++seed);
            const readings want = reference_readings(tc, d, chunks);
            gated += std::isfinite(want.integrated);
            ranged += want.range > 0;
            // Each kernel in turn.
            const loudness_kernel kernel = static_cast<loudness_kernel>((r + r / 3) % 3);
            expect_same_bits(want, meter_readings(tc, d, chunks, kernel), describe(tc) + kernel_names[kernel]);
        }
    // The comparisons reach the gates and the range, not only silence.
    EXPECT_GT(gated, 15u);
    EXPECT_GT(ranged, 8u);
}

// Surround weights, the unused fourth channel and channels past the sixth,
// the largest channel count, and the smallest and largest rates.
TEST(LoudnessMeter, channelMapsAndExtremes)
{
    unsigned seed = 300;
    for (int channels : {2, 3, 4, 5, 6, 7, 8, 64})
        for (int rate : {16, 48000, 2822400}) {
            if (rate == 2822400 && channels > 2)
                continue;
            const size_t seconds = rate == 2822400 ? 3 : channels == 64 ? 4 : 8;
            test_case tc{ENVELOPE, FLOAT, rate, channels,
                         seconds * static_cast<size_t>(rate) + static_cast<size_t>(rate) / 3};
            signal_data d = make_signal(tc, ++seed);
            // Channels of different loudness, so that their weights show.
            for (size_t i = 0; i < d.f.size(); ++i)
                d.f[i] *= static_cast<float>(1.0 / (1 + i % static_cast<size_t>(channels)));
            const std::vector<size_t> chunks = make_chunks(tc.frames, ++seed);
            expect_same_bits(reference_readings(tc, d, chunks), meter_readings(tc, d, chunks), describe(tc));
        }
}

// Signals of one rate side by side in one group, of every width (5.1 with
// its unused fourth channel, and over eight channels in all), each read as
// libebur128 reads it alone, on every kernel; a group that hands the filters
// back to the signals' own meters and takes them again changes nothing.
TEST(LoudnessMeter, signalsSideBySideGiveEachItsOwnBits)
{
    struct group_case {
        int rate;
        test_format format;
        std::vector<int> widths;
    };
    const group_case cases[] = {
        {48000, FLOAT, {1, 1, 1, 1, 1, 1, 1, 1}}, {48000, S32, {2, 6, 1}}, {44100, S16, {5, 2, 1, 3}},
        {8000, FLOAT, {2, 2, 2, 2, 7}},           {11025, S32, {1, 4}},
    };
    unsigned seed = 900;
    for (const group_case& gc : cases)
        for (loudness_kernel kernel : available_kernels()) {
            const size_t frames = 7 * static_cast<size_t>(gc.rate) + 321;
            std::vector<test_case> tcs;
            std::vector<signal_data> data;
            for (size_t i = 0; i < gc.widths.size(); ++i) {
                tcs.push_back({i % 2 ? NOISE : ENVELOPE, gc.format, gc.rate, gc.widths[i], frames});
                data.push_back(make_signal(tcs.back(), ++seed));
            }
            std::vector<const signal_data*> ds;
            for (const signal_data& d : data)
                ds.push_back(&d);
            const std::vector<size_t> chunks = make_chunks(frames, ++seed);
            for (bool rejoin : {false, true}) {
                const std::vector<readings> got = meter_readings(tcs, ds, chunks, kernel, rejoin);
                for (size_t i = 0; i < tcs.size(); ++i)
                    expect_same_bits(reference_readings(tcs[i], data[i], chunks), got[i],
                                     describe(tcs[i]) + kernel_names[kernel] + (rejoin ? " rejoined" : ""));
            }
        }
}

// One frame at a time, and all at once.
TEST(LoudnessMeter, everyPieceSizeGivesTheSameBits)
{
    unsigned seed = 500;
    for (int rate : {48000, 44100, 8000})
        for (bool single : {false, true}) {
            test_case tc{ENVELOPE, S32, rate, 2, 7 * static_cast<size_t>(rate) + 13};
            const signal_data d = make_signal(tc, ++seed);
            const std::vector<size_t> chunks =
                single ? std::vector<size_t>(tc.frames, 1) : std::vector<size_t>{tc.frames};
            const readings want = reference_readings(tc, d, chunks);
            const readings got = meter_readings(tc, d, chunks);
            expect_same_bits(want, got, describe(tc) + (single ? " singly" : " whole"));
        }
}

// Reading the figures part way (which completes the blocks under way) leaves
// the end figures as they were.
TEST(LoudnessMeter, flushingPartWayChangesNothing)
{
    test_case tc{ENVELOPE, FLOAT, 48000, 2, 30 * 48000 + 4321};
    const signal_data d = make_signal(tc, 700);
    loudness_meter whole, flushed;
    ASSERT_EQ(loudness_meter_init(&whole, 2, 48000), 0);
    ASSERT_EQ(loudness_meter_init(&flushed, 2, 48000), 0);
    loudness_meter_add_float(&whole, d.f.data(), tc.frames);
    std::mt19937 rng(7);
    for (size_t at = 0; at < tc.frames;) {
        const size_t n = std::min<size_t>(tc.frames - at, 1 + rng() % 70000);
        loudness_meter_add_float(&flushed, d.f.data() + at * 2, n);
        loudness_meter_flush(&flushed);
        at += n;
    }
    loudness_meter_flush(&whole);
    EXPECT_EQ(std::bit_cast<uint64_t>(loudness_meter_integrated(whole)),
              std::bit_cast<uint64_t>(loudness_meter_integrated(flushed)));
    EXPECT_EQ(std::bit_cast<uint64_t>(loudness_meter_range(whole)),
              std::bit_cast<uint64_t>(loudness_meter_range(flushed)));
    ASSERT_EQ(whole.gating.count, flushed.gating.count);
    for (size_t i = 0; i < whole.gating.count; ++i)
        ASSERT_EQ(loudness_energies_at(whole.gating, i), loudness_energies_at(flushed.gating, i)) << i;
    EXPECT_EQ(whole.short_term, flushed.short_term);
}

TEST(LoudnessMeter, refusesWhatLibebur128Refuses)
{
    loudness_meter lm;
    for (auto [channels, rate] : {std::pair{0, 48000}, {65, 48000}, {-1, 48000}, {2, 15}, {2, 2822401}, {2, 0}}) {
        EXPECT_EQ(loudness_meter_init(&lm, channels, rate), -22) << channels << " " << rate;
        if (channels >= 0 && rate >= 0) {
            EXPECT_EQ(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                   EBUR128_MODE_I | EBUR128_MODE_LRA),
                      nullptr);
        }
    }
    EXPECT_EQ(loudness_meter_init(&lm, 64, 16), 0);
    double out = 0;
    EXPECT_EQ(loudness_meter_window(lm, 3 * 16 + 1, &out), -22);
}

constexpr int qpm_types[4] = {0, 5, 10, 200};

// The type of meter i (four per channel): the usual order in the first
// channel, turned by one in each next one.
int meter_type(size_t i)
{
    return qpm_types[(i + i / 4) % 4];
}

// Each channel's four meters alone on its readings, sample by sample.
std::vector<qpm_meter> meters_alone(const test_case& tc, const signal_data& d)
{
    const size_t k = static_cast<size_t>(tc.channels);
    std::vector<qpm_meter> want;
    for (size_t c = 0; c < k; ++c)
        for (size_t t = 0; t < 4; ++t) {
            qpm_meter m{meter_type(4 * c + t), 0, 0};
            for (size_t i = 0; i < tc.frames; ++i) {
                const size_t at = i * k + c;
                const double level = tc.format == S16 ? d.s16[at] / 32767.0
                    : tc.format == S32                ? d.s32[at] / 2147483647.0
                                                      : static_cast<double>(d.f[at]);
                qpm_process(&m, level, 1.0 / tc.rate);
            }
            want.push_back(m);
        }
    return want;
}

// Quasi-peak meters stepped in the filter's pass, on every kernel, end with
// the bits of meters fed each channel alone, sample by sample; the loudness
// does not change.
TEST(LoudnessMeter, quasiPeakMetersRidingAlongEndAsFedOneByOne)
{
    unsigned seed = 700;
    for (int kind : {NOISE, IMPULSES, OVER_FULL_SCALE, TINY, NOT_FINITE, ENVELOPE})
        for (int format = S16; format <= FLOAT; ++format)
            for (int channels : {1, 2, 3, 5, 6}) {
                const int rate = channels % 2 ? 44100 : 48000;
                test_case tc{static_cast<signal_kind>(kind), static_cast<test_format>(format), rate, channels,
                             2 * static_cast<size_t>(rate) + 777};
                const signal_data d = make_signal(tc, ++seed);
                const std::vector<size_t> chunks = make_chunks(tc.frames, ++seed);
                const size_t k = static_cast<size_t>(channels);
                const std::vector<qpm_meter> want = meters_alone(tc, d);
                loudness_meter plain;
                ASSERT_EQ(loudness_meter_init(&plain, channels, rate), 0);
                const bool rides = loudness_meter_uses_all(plain);
                EXPECT_EQ(rides, channels != 6);
                for (loudness_kernel kernel : available_kernels()) {
                    std::vector<qpm_meter> got(4 * k);
                    std::vector<qpm_meter*> meters;
                    for (size_t i = 0; i < got.size(); ++i) {
                        got[i] = {meter_type(i), 0, 0};
                        meters.push_back(&got[i]);
                    }
                    const loudness_qpm qpm{meters.data(), 1.0 / rate};
                    loudness_meter lm;
                    ASSERT_EQ(loudness_meter_init(&lm, channels, rate), 0);
                    lm.kernel = kernel;
                    size_t at = 0;
                    for (size_t n : chunks) {
                        switch (tc.format) {
                        case S16: loudness_meter_add_s16(&lm, d.s16.data() + at * k, n, &qpm); break;
                        case S32: loudness_meter_add_s32(&lm, d.s32.data() + at * k, n, &qpm); break;
                        case FLOAT: loudness_meter_add_float(&lm, d.f.data() + at * k, n, &qpm); break;
                        }
                        if (kernel == LOUDNESS_BASELINE)  // the same pieces, without the meters
                            switch (tc.format) {
                            case S16: loudness_meter_add_s16(&plain, d.s16.data() + at * k, n); break;
                            case S32: loudness_meter_add_s32(&plain, d.s32.data() + at * k, n); break;
                            case FLOAT: loudness_meter_add_float(&plain, d.f.data() + at * k, n); break;
                            }
                        at += n;
                    }
                    loudness_meter_flush(&lm);
                    loudness_meter_flush(&plain);
                    const std::string what = describe(tc) + kernel_names[kernel];
                    EXPECT_EQ(std::bit_cast<uint64_t>(loudness_meter_integrated(lm)),
                              std::bit_cast<uint64_t>(loudness_meter_integrated(plain)))
                        << what;
                    EXPECT_EQ(std::bit_cast<uint64_t>(loudness_meter_range(lm)),
                              std::bit_cast<uint64_t>(loudness_meter_range(plain)))
                        << what;
                    for (size_t i = 0; i < got.size(); ++i) {
                        // Where the meters cannot ride along they are left alone.
                        const qpm_meter& w = rides ? want[i] : qpm_meter{meter_type(i), 0, 0};
                        ASSERT_EQ(std::bit_cast<uint64_t>(got[i].cur), std::bit_cast<uint64_t>(w.cur))
                            << what << " meter " << i;
                        ASSERT_EQ(std::bit_cast<uint64_t>(got[i].max), std::bit_cast<uint64_t>(w.max))
                            << what << " meter " << i;
                    }
                }
            }
}

// The filter's pass flushes results below DBL_MIN to zero, so a level that
// long digital silence has decayed below about 1e-300 stops there instead of
// decaying on into denormals. Nothing reported sees it: the held maxima keep
// their bits, and the levels are the same again from the signal's return.
TEST(LoudnessMeter, quasiPeakMetersRidingAlongAfterLongSilence)
{
    constexpr int types[4] = {0, 5, 10, 200};
    const int rate = 16;  // the quickest decay per sample
    std::vector<float> x(40000, 0.0f);
    for (size_t i = 0; i < 50; ++i)
        x[i] = x[30000 + i] = 0.5f * static_cast<float>(i % 7) / 7.0f;
    for (loudness_kernel kernel : available_kernels()) {
        for (size_t end : {size_t(29999), x.size()}) {
            std::vector<qpm_meter> riding, alone;
            std::vector<qpm_meter*> riders;
            for (int type : types) {
                riding.push_back({type, 0, 0});
                alone.push_back({type, 0, 0});
            }
            for (qpm_meter& m : riding)
                riders.push_back(&m);
            loudness_meter lm;
            ASSERT_EQ(loudness_meter_init(&lm, 1, rate), 0);
            lm.kernel = kernel;
            const loudness_qpm qpm{riders.data(), 1.0 / rate};
            loudness_meter_add_float(&lm, x.data(), end, &qpm);
            for (size_t k = 0; k < 4; ++k) {
                for (size_t i = 0; i < end; ++i)
                    qpm_process(&alone[k], x[i], 1.0 / rate);
                EXPECT_EQ(std::bit_cast<uint64_t>(riding[k].max), std::bit_cast<uint64_t>(alone[k].max)) << k;
                if (end == x.size() || types[k] == 0) {
                    EXPECT_EQ(std::bit_cast<uint64_t>(riding[k].cur), std::bit_cast<uint64_t>(alone[k].cur)) << k;
                } else {
                    // Decayed to a denormal alone, held near 4e-307 riding along.
                    EXPECT_LT(alone[k].cur, 1e-307) << k;
                    EXPECT_GT(riding[k].cur, 1e-308) << k;
                    EXPECT_LT(riding[k].cur, 1e-300) << k;
                }
            }
        }
    }
}
