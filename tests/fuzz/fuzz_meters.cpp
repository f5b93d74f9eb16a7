// Fuzzes the meters against libebur128 on arbitrary samples: every true-peak
// kernel this processor has must give libebur128's sample and true peaks to
// the bit, and the loudness meter its integrated loudness, loudness range and
// momentary loudness, whatever the format, channels, rate and pieces, on any
// of its kernels, and in a group of two signals side by side. The quasi-peak
// meters that ride along the loudness filter must end as meters fed sample by
// sample. A NaN result matches any NaN.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ebur128.h>

#include "metering/loudness_meter.h"
#include "metering/true_peak.h"
#include "quasipeak/qpm.h"

namespace {

// Two results alike: the same bits, or both NaN. NaN samples make NaN
// figures in both meters, whose payload and sign bits depend on the order of
// the operations that carried them and are not promised.
bool same_result(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The input's samples, whole and aligned in every format, and the sizes of
// the pieces they are fed in.
struct fuzz_input {
    int format = 0;  // s16, s32, float
    size_t channels = 0;
    size_t frames = 0;
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    std::vector<float> f;
    std::vector<size_t> chunks;
};

// Frames [at, at + n) to libebur128.
void reference_add(ebur128_state* st, const fuzz_input& in, size_t at, size_t n)
{
    const size_t k = at * in.channels;
    if (in.format == 0)
        ebur128_add_frames_short(st, in.s16.data() + k, n);
    else if (in.format == 1)
        ebur128_add_frames_int(st, in.s32.data() + k, n);
    else
        ebur128_add_frames_float(st, in.f.data() + k, n);
}

// Every true-peak kernel this processor has against libebur128.
void fuzz_true_peak(const fuzz_input& in, int rate)
{
    const size_t channels = in.channels;
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    if (!st)
        abort();
    size_t at = 0;
    for (size_t n : in.chunks) {
        reference_add(st, in, at, n);
        at += n;
    }
    for (true_peak_kernel kernel : {TRUE_PEAK_SCALAR, TRUE_PEAK_SSE2, TRUE_PEAK_AVX2, TRUE_PEAK_AVX512}) {
        if (!true_peak_kernel_available(kernel))
            continue;
        std::vector<true_peak_meter> meters(channels);
        for (true_peak_meter& m : meters)
            if (true_peak_init_kernel(&m, rate, kernel) != 0)
                abort();
        at = 0;
        for (size_t n : in.chunks) {
            for (size_t c = 0; c < channels; ++c) {
                const size_t k = at * channels + c;
                if (in.format == 0)
                    true_peak_add_s16(&meters[c], in.s16.data() + k, n, channels);
                else if (in.format == 1)
                    true_peak_add_s32(&meters[c], in.s32.data() + k, n, channels);
                else
                    true_peak_add_float(&meters[c], in.f.data() + k, n, channels);
            }
            at += n;
        }
        for (size_t c = 0; c < channels; ++c) {
            double sample = 0, true_peak = 0;
            ebur128_sample_peak(st, static_cast<unsigned>(c), &sample);
            ebur128_true_peak(st, static_cast<unsigned>(c), &true_peak);
            if (!same_result(sample, true_peak_sample_peak(meters[c])) ||
                !same_result(true_peak, true_peak_true_peak(meters[c])))
                abort();
        }
    }
    ebur128_destroy(&st);
}

// Frames [at, at + n) to a meter with its quasi-peak meters riding along,
// and side by side twice to a group.
void loudness_add(loudness_meter* lm, loudness_meter* group, const fuzz_input& in, size_t at, size_t n,
                  const loudness_qpm* qpm)
{
    const size_t k = at * in.channels;
    const loudness_qpm* none[2] = {nullptr, nullptr};
    if (in.format == 0) {
        loudness_meter_add_s16(lm, in.s16.data() + k, n, qpm);
        const int16_t* src[2] = {in.s16.data() + k, in.s16.data() + k};
        loudness_meter_add_parts_s16(group, src, n, none);
    } else if (in.format == 1) {
        loudness_meter_add_s32(lm, in.s32.data() + k, n, qpm);
        const int32_t* src[2] = {in.s32.data() + k, in.s32.data() + k};
        loudness_meter_add_parts_s32(group, src, n, none);
    } else {
        loudness_meter_add_float(lm, in.f.data() + k, n, qpm);
        const float* src[2] = {in.f.data() + k, in.f.data() + k};
        loudness_meter_add_parts_float(group, src, n, none);
    }
}

constexpr int qpm_types[4] = {0, 5, 10, 200};

// Where every channel counts the meters ride along; elsewhere they stay at
// rest. The held maximum to the bit; the level too, unless digital silence
// has taken it below where the filter's pass flushes.
void check_riders(const fuzz_input& in, size_t total, bool rides, const std::vector<qpm_meter>& riding, double dt)
{
    for (size_t c = 0; c < in.channels; ++c)
        for (size_t k = 0; k < 4; ++k) {
            qpm_meter alone{qpm_types[k], 0, 0};
            if (rides)
                for (size_t i = 0; i < total; ++i) {
                    const size_t j = i * in.channels + c;
                    const double level = in.format == 0 ? in.s16[j] / 32767.0
                        : in.format == 1                ? in.s32[j] / 2147483647.0
                                                        : static_cast<double>(in.f[j]);
                    qpm_process(&alone, level, dt);
                }
            const qpm_meter& got = riding[4 * c + k];
            const bool flushed = alone.cur < 1e-300 && got.cur < 1e-300;
            if (!same_result(alone.max, got.max) || (!flushed && !same_result(alone.cur, got.cur)))
                abort();
        }
}

// The loudness of the first `total` frames at `rate` against libebur128: on
// the given kernel (where the processor has it) with the quasi-peak meters
// riding along, and twice side by side in a group.
void fuzz_loudness(const fuzz_input& in, size_t total, int rate, loudness_kernel kernel)
{
    const size_t channels = in.channels;
    ebur128_state* ref = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                      EBUR128_MODE_I | EBUR128_MODE_LRA);
    loudness_meter lm, pair[2], group;
    loudness_meter* members[2] = {&pair[0], &pair[1]};
    if (!ref || loudness_meter_init(&lm, static_cast<int>(channels), rate) != 0)
        abort();
    for (loudness_meter* m : members)
        if (loudness_meter_init(m, static_cast<int>(channels), rate) != 0)
            abort();
    if (loudness_meter_join(&group, members, 2) != 0)
        abort();
    if (loudness_kernel_available(kernel))
        lm.kernel = group.kernel = kernel;
    std::vector<qpm_meter> riding(4 * channels);
    std::vector<qpm_meter*> riders;
    for (size_t i = 0; i < riding.size(); ++i) {
        riding[i] = {qpm_types[i % 4], 0, 0};
        riders.push_back(&riding[i]);
    }
    const loudness_qpm qpm{riders.data(), 1.0 / rate};
    for (size_t i = 0, at = 0; at < total; ++i) {
        const size_t n = std::min(total - at, in.chunks[i % in.chunks.size()]);
        reference_add(ref, in, at, n);
        loudness_add(&lm, &group, in, at, n, &qpm);
        at += n;
    }
    loudness_meter_leave(&group);
    double integrated = 0, range = 0, momentary = 0, mine = 0;
    ebur128_loudness_momentary(ref, &momentary);
    loudness_meter_window(lm, 4 * ((static_cast<size_t>(rate) + 5) / 10), &mine);
    ebur128_loudness_global(ref, &integrated);
    ebur128_loudness_range(ref, &range);
    ebur128_destroy(&ref);
    if (!same_result(momentary, mine))
        abort();
    for (loudness_meter* m : {&lm, &pair[0], &pair[1]}) {
        loudness_meter_flush(m);
        if (!same_result(integrated, loudness_meter_integrated(*m)) || !same_result(range, loudness_meter_range(*m)))
            abort();
    }
    check_riders(in, total, loudness_meter_uses_all(lm), riding, 1.0 / rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    static const int rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 8000};
    fuzz_input in;
    in.format = data[0] % 3;
    in.channels = 1 + data[1] % 8;
    const int rate = rates[data[2] % 8];
    uint32_t chunk_state = data[3];
    const size_t bytes = in.format == 0 ? 2 : 4;
    in.frames = (size - 4) / (bytes * in.channels);
    if (in.frames == 0)
        return 0;
    const size_t samples = in.frames * in.channels;
    in.s16.resize(samples);
    in.s32.resize(samples);
    in.f.resize(samples);
    std::memcpy(in.format == 0       ? static_cast<void*>(in.s16.data())
                    : in.format == 1 ? static_cast<void*>(in.s32.data())
                                     : static_cast<void*>(in.f.data()),
                data + 4, samples * bytes);
    for (size_t done = 0; done < in.frames;) {
        chunk_state = chunk_state * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(in.frames - done, 1 + (chunk_state >> 16) % 700);
        in.chunks.push_back(n);
        done += n;
    }
    fuzz_true_peak(in, rate);

    // The loudness, over the samples repeated to a few seconds at the low
    // rates (so that blocks are gated and ranged), in the same pieces' sizes.
    static const int loudness_rates[] = {8000, 16, 100, 11025, 48000, 7999, 44100, 22050};
    const int lrate = loudness_rates[data[2] % 8];
    const size_t total = std::max(in.frames, std::min<size_t>(60000, static_cast<size_t>(lrate) * (data[3] % 6)));
    auto repeat = [&](auto& v) {
        v.resize(total * in.channels);
        for (size_t i = samples; i < v.size(); ++i)
            v[i] = v[i - samples];
    };
    repeat(in.s16);
    repeat(in.s32);
    repeat(in.f);
    fuzz_loudness(in, total, lrate, static_cast<loudness_kernel>((data[1] >> 3) % 3));
    return 0;
}
