#include "metering/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <xmmintrin.h>

#include "metering/full_scale.h"
#include "quasipeak/qpm_lanes.h"

namespace {

// libebur128's ring holds 3 s (its short-term window); blocks are taken
// every 100 ms, short-term blocks every 10 of them.
constexpr unsigned long window_ms = 3000;
constexpr size_t gating_steps = 4;
constexpr size_t short_term_steps = 30;
constexpr size_t short_term_every = 10;
// Blocks open at once, at most: four gating blocks and three short-term ones.
constexpr size_t max_open = 8;
// Samples are converted into vectors' lanes this many frames at a time.
constexpr size_t stage_frames = 128;
// How far ahead of the sums their rows are fetched.
constexpr size_t prefetch_rows = 32;

// The -70 LUFS absolute gate as an energy, computed as libebur128 computes it.
double loudness_absolute_gate()
{
    return std::pow(10.0, (-70.0 + 0.691) / 10.0);
}

// The K-weighting filter's coefficients: a high shelf and a high pass, each a
// biquad, multiplied out into one fourth-order filter, with libebur128's
// operations in its order.
void loudness_make_filter(loudness_meter* lm)
{
    const double rate = static_cast<double>(lm->sample_rate);
    double f0 = 1681.974450955533;
    const double g = 3.999843853973347;
    double q = 0.7071752369554196;
    double k = std::tan(M_PI * f0 / rate);
    const double vh = std::pow(10.0, g / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    double pb[3] = {0.0, 0.0, 0.0};
    double pa[3] = {1.0, 0.0, 0.0};
    const double rb[3] = {1.0, -2.0, 1.0};
    double ra[3] = {1.0, 0.0, 0.0};
    const double a0 = 1.0 + k / q + k * k;
    pb[0] = (vh + vb * k / q + k * k) / a0;
    pb[1] = 2.0 * (k * k - vh) / a0;
    pb[2] = (vh - vb * k / q + k * k) / a0;
    pa[1] = 2.0 * (k * k - 1.0) / a0;
    pa[2] = (1.0 - k / q + k * k) / a0;

    f0 = 38.13547087602444;
    q = 0.5003270373238773;
    k = std::tan(M_PI * f0 / rate);
    ra[1] = 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k);
    ra[2] = (1.0 - k / q + k * k) / (1.0 + k / q + k * k);

    lm->b[0] = pb[0] * rb[0];
    lm->b[1] = pb[0] * rb[1] + pb[1] * rb[0];
    lm->b[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
    lm->b[3] = pb[1] * rb[2] + pb[2] * rb[1];
    lm->b[4] = pb[2] * rb[2];
    lm->a[0] = pa[0] * ra[0];
    lm->a[1] = pa[0] * ra[1] + pa[1] * ra[0];
    lm->a[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
    lm->a[3] = pa[1] * ra[2] + pa[2] * ra[1];
    lm->a[4] = pa[2] * ra[2];
}

// libebur128's default channel map: L, R, C, (LFE), Ls, Rs for 6 and more
// channels (further ones unused), L R Ls Rs for 4, L R C Ls Rs for 5. The
// surrounds weigh 1.41.
void loudness_map_channels(loudness_meter* lm)
{
    lm->used.clear();
    lm->weight.clear();
    for (int c = 0; c < lm->channels; ++c) {
        bool surround = false;
        if (lm->channels == 4)
            surround = c >= 2;
        else if (lm->channels == 5)
            surround = c >= 3;
        else if (c == 3 || c >= 6)
            continue;
        else
            surround = c >= 4;
        lm->used.push_back(c);
        lm->weight.push_back(surround ? 1.41 : 1.0);
    }
}

// The used channels of part p: all of them in a meter of one signal.
size_t part_count(const loudness_meter& lm)
{
    return lm.parts.empty() ? 1 : lm.parts.size();
}

loudness_part part_of(const loudness_meter& lm, size_t p)
{
    if (lm.parts.empty())
        return {nullptr, 0, lm.used.size(), lm.channels};
    return lm.parts[p];
}

// Whole vectors of four, zeroed: the channels past the used ones filter
// silence and are never read.
size_t loudness_width(size_t used)
{
    return (used + 3) / 4 * 4;
}

void loudness_alloc(loudness_meter* lm)
{
    lm->width = loudness_width(lm->used.size());
    lm->state.assign(4 * lm->width, 0.0);
    lm->filtered.assign(lm->kept * lm->width, 0.0);
    lm->acc.assign(loudness_lanes * lm->width, 0.0);
    lm->open_acc.assign(max_open * lm->width, 0.0);
    lm->staged.assign(stage_frames * lm->width, 0.0);
}

// Adds `terms` frames of a lane's sums (or all it has), moving on to its next
// stretches and chains as they end.
void loudness_lane_take(loudness_meter* lm, int lane, size_t terms)
{
    loudness_lane* l = &lm->lanes[lane];
    const size_t w = lm->width;
    double* acc = lm->acc.data() + static_cast<size_t>(lane) * w;
    while (terms > 0 && l->rate > 0) {
        const size_t k = std::min(terms, l->left);
        for (size_t j = 0; j < k; ++j) {
            const double* f = lm->filtered.data() + (l->at + j) * w;
            for (size_t u = 0; u < w; ++u)
                acc[u] += f[u] * f[u];
        }
        l->at += k;
        l->left -= k;
        terms -= k;
        if (l->left > 0)
            continue;
        const loudness_segment& done = l->segments[l->next];
        if (done.last)
            std::copy(acc, acc + w, lm->sums.begin() + static_cast<ptrdiff_t>(done.chain * w));
        if (++l->next == l->segments.size()) {
            l->rate = 0;
            break;
        }
        const loudness_segment& next = l->segments[l->next];
        // A chain goes on from the sums of its block's part summed before.
        if (done.last)
            std::copy_n(lm->sums.begin() + static_cast<ptrdiff_t>(next.chain * w), w, acc);
        l->at = next.at;
        l->left = next.n;
    }
}

// One pass of the filter over n frames of a slice of the channels, with the
// lanes' sums of the same channels and the quasi-peak meters riding along.
// Every pointer starts at the slice's first channel; frames lie `width`
// values apart.
struct loudness_pass {
    const double* in;    // staged samples of the pass's first frame
    double* out;         // the ring at that frame
    const double* ring;  // the ring's first frame, for the sums
    size_t width;
    size_t n;
    const double* a;
    const double* b;
    double* state;     // v1; v2.. `width` apart
    double* acc;       // lane 0's sums; the next lane's `width` apart
    double* open_acc;  // the first open block's sums; the next block's `width` apart
    size_t at[loudness_lanes];
    size_t rate[loudness_lanes];  // frames each lane adds per frame filtered
    double scale;                 // a staged sample times this is the filter's input
    double level;                 // divided by this, the meters' (with DIV)
    double dt;
    loudness_riders* riders;
    size_t first;  // the slice's first channel, in the riders
};

template <int VW>
struct loudness_vec {
    typedef double type __attribute__((vector_size(VW * sizeof(double))));
    typedef int64_t mask __attribute__((vector_size(VW * sizeof(double))));
};

// Through pointers: vectors wider than the baseline's registers change the
// calling convention where they are passed by value.
template <class V>
[[gnu::always_inline]] inline void vec_load(V* v, const void* p)
{
    std::memcpy(v, p, sizeof *v);
}

template <class V>
[[gnu::always_inline]] inline void vec_store(void* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

// The quasi-peak meters of a slice: four slots, each a vector over its channels.
template <int VW>
struct loudness_slots {
    using V = typename loudness_vec<VW>::type;
    using M = typename loudness_vec<VW>::mask;
    V cur[4], max[4], t1[4], rise[4], fall[4];
    M peak[4];
};

template <int VW>
[[gnu::always_inline]] inline void slots_load(loudness_slots<VW>* q, const loudness_pass& p)
{
    const loudness_riders& r = *p.riders;
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = k * p.width + p.first;
        vec_load(&q->cur[k], r.cur.data() + at);
        vec_load(&q->max[k], r.max.data() + at);
        vec_load(&q->t1[k], r.t1.data() + at);
        vec_load(&q->rise[k], r.rise.data() + at);
        vec_load(&q->fall[k], r.fall.data() + at);
        vec_load(&q->peak[k], r.peak.data() + at);
    }
}

template <int VW>
[[gnu::always_inline]] inline void slots_store(const loudness_slots<VW>& q, const loudness_pass& p)
{
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = k * p.width + p.first;
        vec_store(p.riders->cur.data() + at, q.cur[k]);
        vec_store(p.riders->max.data() + at, q.max[k]);
    }
}

// What rides along the pass: the quasi-peak meters (RIDE_QPM), their
// readings divided from the staged samples (RIDE_DIV, integers), and their
// usual layout (RIDE_USUAL: in every channel a peak follower first, then
// integrating meters), whose steps need no choice between the two.
enum { RIDE_QPM = 1, RIDE_DIV = 2, RIDE_USUAL = 4 };

// The quasi-peak meters' step on a frame of staged samples.
template <int VW, int RIDE>
[[gnu::always_inline]] inline void slots_step(loudness_slots<VW>* q, const typename loudness_vec<VW>::type& raw,
                                              const loudness_pass& p, const typename loudness_vec<VW>::type& dtv)
{
    using V = typename loudness_vec<VW>::type;
    V level = raw;
    if constexpr ((RIDE & RIDE_DIV) != 0)
        level = raw / p.level;
    const V m = level < 0 ? -level : level;
    if constexpr ((RIDE & RIDE_USUAL) != 0) {
        q->cur[0] = m;
        qpm_lanes_hold(m, &q->max[0]);
#pragma GCC unroll 3
        for (int k = 1; k < 4; ++k) {
            qpm_lanes_integrate(&q->cur[k], m, q->t1[k], q->rise[k], q->fall[k], dtv);
            qpm_lanes_hold(q->cur[k], &q->max[k]);
        }
    } else {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            qpm_lanes_step(&q->cur[k], &q->max[k], m, q->t1[k], q->rise[k], q->fall[k], q->peak[k], dtv);
    }
}

// The lanes' sums of a slice, as the pass carries them: plain locals, so
// that the compiler keeps them in registers.
template <int VW>
struct loudness_sums {
    typename loudness_vec<VW>::type acc[loudness_lanes];
    const double* row[loudness_lanes];  // the next row each lane adds
    size_t rate[loudness_lanes];
};

// Adds the squares of `rows` rows from `row` on, `stride` values apart.
template <int VW>
[[gnu::always_inline]] inline void sums_add(typename loudness_vec<VW>::type* acc, const double* row, size_t rows,
                                            size_t stride, uintptr_t prefetch_bytes)
{
    using V = typename loudness_vec<VW>::type;
    for (size_t j = 0; j < rows; ++j, row += stride) {
        // The stretches lie seconds back, out of the nearer caches: fetched
        // ahead, their rows are there when they are added.
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(row) + prefetch_bytes));
        V f;
        vec_load(&f, row);
        *acc += f * f;
    }
}

// Each lane adds its rate in rows of the ring; the usual rates unrolled.
template <int VW>
[[gnu::always_inline]] inline void sums_step(loudness_sums<VW>* s, size_t stride, uintptr_t prefetch_bytes)
{
#pragma GCC unroll 4
    for (int l = 0; l < loudness_lanes; ++l) {
        switch (s->rate[l]) {
        case 0: break;
        case 1: sums_add<VW>(&s->acc[l], s->row[l], 1, stride, prefetch_bytes); break;
        case 2: sums_add<VW>(&s->acc[l], s->row[l], 2, stride, prefetch_bytes); break;
        case 3: sums_add<VW>(&s->acc[l], s->row[l], 3, stride, prefetch_bytes); break;
        default: sums_add<VW>(&s->acc[l], s->row[l], s->rate[l], stride, prefetch_bytes); break;
        }
        s->row[l] += s->rate[l] * stride;
    }
}

// The filter, left to right as written: each operation rounds where
// libebur128's does. Then, independent of the filter's chain of operations,
// the meters and the sums, which the processor runs while that chain waits
// on itself.
template <int VW, int RIDE>
[[gnu::always_inline]] inline void loudness_pass_body(const loudness_pass& p)
{
    using V = typename loudness_vec<VW>::type;
    const size_t w = p.width;
    V v[4];
    for (size_t k = 0; k < 4; ++k)
        vec_load(&v[k], p.state + k * w);
    V v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3];
    const double a1 = p.a[1], a2 = p.a[2], a3 = p.a[3], a4 = p.a[4];
    const double b0 = p.b[0], b1 = p.b[1], b2 = p.b[2], b3 = p.b[3], b4 = p.b[4];
    loudness_sums<VW> sums;
    for (int l = 0; l < loudness_lanes; ++l) {
        vec_load(&sums.acc[l], p.acc + static_cast<size_t>(l) * w);
        sums.row[l] = p.ring + p.at[l] * w;
        sums.rate[l] = p.rate[l];
    }
    constexpr bool qpm = (RIDE & RIDE_QPM) != 0;
    loudness_slots<VW> q;
    if constexpr (qpm)
        slots_load(&q, p);
    const V dtv = V{} + p.dt;
    const uintptr_t prefetch_bytes = prefetch_rows * w * sizeof(double);
    // Every slot, open or not, adds: no choices in the loop. A block's slot
    // is zeroed when it opens.
    V open[max_open];
    for (size_t o = 0; o < max_open; ++o)
        vec_load(&open[o], p.open_acc + o * w);
    for (size_t i = 0; i < p.n; ++i) {
        V raw;
        vec_load(&raw, p.in + i * w);
        const V x = raw * p.scale;
        const V v0 = x - a1 * v1 - a2 * v2 - a3 * v3 - a4 * v4;
        const V y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
        vec_store(p.out + i * w, y);
        const V square = y * y;
#pragma GCC unroll 8
        for (size_t o = 0; o < max_open; ++o)
            open[o] += square;
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
        if constexpr (qpm)
            slots_step<VW, RIDE>(&q, raw, p, dtv);
        sums_step(&sums, w, prefetch_bytes);
    }
    vec_store(p.state, v1);
    vec_store(p.state + w, v2);
    vec_store(p.state + 2 * w, v3);
    vec_store(p.state + 3 * w, v4);
    for (int l = 0; l < loudness_lanes; ++l)
        vec_store(p.acc + static_cast<size_t>(l) * w, sums.acc[l]);
    for (size_t o = 0; o < max_open; ++o)
        vec_store(p.open_acc + o * w, open[o]);
    if constexpr (qpm)
        slots_store(q, p);
}

// The pass is built for the baseline processor (a vector of four in two SSE2
// halves), for AVX2 and for AVX-512, chosen at run time; each gives the same
// bits. Each calls nothing, so that the compiler clears the vector
// registers' upper halves on leaving it: code without AVX after it runs
// slowly otherwise.
template <int VW, int RIDE>
[[gnu::noinline]] void loudness_pass_sse2(const loudness_pass& p)
{
    loudness_pass_body<VW, RIDE>(p);
}

template <int VW, int RIDE>
[[gnu::noinline]] __attribute__((target("avx2"))) void loudness_pass_avx2(const loudness_pass& p)
{
    loudness_pass_body<VW, RIDE>(p);
}

template <int VW, int RIDE>
[[gnu::noinline]] __attribute__((target("avx512f,avx512vl"))) void loudness_pass_avx512(const loudness_pass& p)
{
    loudness_pass_body<VW, RIDE>(p);
}

typedef void (*loudness_pass_fn)(const loudness_pass&);

template <int RIDE>
loudness_pass_fn loudness_pick(loudness_kernel kernel, int vw)
{
    // AVX-512 has 32 vector registers for a slice of four too, where AVX2's
    // 16 cannot hold the pass's state.
    if (kernel == LOUDNESS_AVX512)
        return vw == 8 ? loudness_pass_avx512<8, RIDE> : loudness_pass_avx512<4, RIDE>;
    if (kernel != LOUDNESS_BASELINE)
        return vw == 8 ? loudness_pass_avx2<8, RIDE> : loudness_pass_avx2<4, RIDE>;
    return loudness_pass_sse2<4, RIDE>;
}

loudness_pass_fn loudness_pick_ride(loudness_kernel kernel, int vw, int ride)
{
    switch (ride) {
    case RIDE_QPM: return loudness_pick<RIDE_QPM>(kernel, vw);
    case RIDE_QPM | RIDE_DIV: return loudness_pick<RIDE_QPM | RIDE_DIV>(kernel, vw);
    case RIDE_QPM | RIDE_USUAL: return loudness_pick<RIDE_QPM | RIDE_USUAL>(kernel, vw);
    case RIDE_QPM | RIDE_DIV | RIDE_USUAL: return loudness_pick<RIDE_QPM | RIDE_DIV | RIDE_USUAL>(kernel, vw);
    default: return loudness_pick<0>(kernel, vw);
    }
}

// Filters n staged frames from `from` into the ring at position pos, slice by
// slice of the channels: eight at a time where the processor has AVX2, else
// four. The lanes add their rate in frames per frame when `sums` is set.
void loudness_run_passes(loudness_meter* lm, size_t from, size_t pos, size_t n, bool sums, bool qpm, double scale,
                         double level)
{
    loudness_pass p{};
    p.width = lm->width;
    p.n = n;
    p.a = lm->a;
    p.b = lm->b;
    p.scale = scale;
    p.dt = lm->riders.dt;
    for (int l = 0; l < loudness_lanes; ++l) {
        p.at[l] = lm->lanes[l].at;
        p.rate[l] = sums ? lm->lanes[l].rate : 0;
    }
    p.level = level;
    p.riders = &lm->riders;
    const int ride = !qpm ? 0 : RIDE_QPM | (level != 0 ? RIDE_DIV : 0) | (lm->riders.usual ? RIDE_USUAL : 0);
    const size_t w = lm->width;
    for (size_t l0 = 0; l0 < w;) {
        const int vw = lm->kernel == LOUDNESS_AVX512 && w - l0 >= 8 ? 8 : 4;
        p.in = lm->staged.data() + from * w + l0;
        p.out = lm->filtered.data() + pos * w + l0;
        p.ring = lm->filtered.data() + l0;
        p.state = lm->state.data() + l0;
        p.acc = lm->acc.data() + l0;
        p.open_acc = lm->open_acc.data() + l0;
        p.first = l0;
        loudness_pick_ride(lm->kernel, vw, ride)(p);
        l0 += static_cast<size_t>(vw);
    }
}

// What a staged sample is multiplied by for the filter (the reciprocal of
// full scale, a power of two: the same as dividing by it) and divided by
// for the meters (0: taken as it is).
template <typename T>
constexpr double loudness_scale()
{
    return 1.0 / sample_full_scale<T>();
}

template <typename T>
constexpr double loudness_level()
{
    if constexpr (std::is_same_v<T, int16_t>)
        return 32767.0;
    else if constexpr (std::is_same_v<T, int32_t>)
        return 2147483647.0;
    else
        return 0.0;
}

// Filters n staged frames that neither cross a 100 ms step nor the
// ring's end, the lanes adding their sums as they go.
void loudness_filter_staged(loudness_meter* lm, size_t n, bool qpm, double scale, double level)
{
    const size_t pos = static_cast<size_t>(lm->frames % lm->kept);
    // libebur128 filters with results below DBL_MIN flushed to zero. The sums
    // of squares that ride along see the same flushing, where libebur128's do
    // not: the differences stay below 2^-969 until a term far above them
    // absorbs them (the smallest sample any format holds squares to 2^-298
    // after the filter), and a block so quiet lies far under the -70 LUFS gate.
    const unsigned int mxcsr = _mm_getcsr();
    _mm_setcsr(mxcsr | _MM_FLUSH_ZERO_ON);
    size_t done = 0;
    while (done < n) {
        // Frames until a lane reaches the end of its stretch.
        size_t run = n - done;
        for (const loudness_lane& l : lm->lanes)
            if (l.rate > 0)
                run = std::min(run, l.left / l.rate);
        // At the end of a stretch: one frame, with the lanes stepping across
        // their ends one by one.
        const bool across = run == 0;
        loudness_run_passes(lm, done, pos + done, across ? 1 : run, !across, qpm, scale, level);
        for (int i = 0; i < loudness_lanes; ++i) {
            loudness_lane& l = lm->lanes[i];
            if (across) {
                loudness_lane_take(lm, i, l.rate);
            } else {
                l.at += run * l.rate;
                l.left -= run * l.rate;
            }
        }
        done += across ? 1 : run;
    }
    _mm_setcsr(mxcsr);
    lm->frames += n;
}

// Converts n frames from frame `at` of every part's interleaved samples into
// the staged frames, each used channel in its lane.
template <typename T>
void loudness_stage(loudness_meter* lm, const T* const* src, size_t at, size_t n)
{
    const size_t w = lm->width;
    for (size_t p = 0; p < part_count(*lm); ++p) {
        const loudness_part part = part_of(*lm, p);
        const size_t stride = static_cast<size_t>(part.channels);
        for (size_t u = part.first; u < part.first + part.count; ++u) {
            const T* s = src[p] + at * stride + static_cast<size_t>(lm->used[u]);
            double* d = lm->staged.data() + u;
            for (size_t i = 0; i < n; ++i, s += stride, d += w)
                *d = static_cast<double>(*s);
        }
    }
}

// Loads the quasi-peak meters of the parts that have them and whose every
// channel is filtered. Returns whether any does.
bool loudness_riders_load(loudness_meter* lm, const loudness_qpm* const* qpm)
{
    loudness_riders& r = lm->riders;
    bool any = false;
    for (size_t p = 0; p < part_count(*lm); ++p) {
        const loudness_part part = part_of(*lm, p);
        if (!qpm[p] || part.count != static_cast<size_t>(part.channels))
            continue;
        if (!any) {
            const size_t n = 4 * lm->width;
            for (std::vector<double>* v : {&r.cur, &r.max, &r.t1, &r.rise, &r.fall})
                v->assign(n, 0.0);
            r.peak.assign(n, 0);
            r.meters.assign(n, nullptr);
            r.dt = qpm[p]->dt;
            any = true;
        }
        for (size_t u = part.first; u < part.first + part.count; ++u) {
            qpm_meter* const* meters = qpm[p]->meters + 4 * static_cast<size_t>(lm->used[u]);
            qpm_lanes4 q;
            qpm_lanes4_load(&q, meters, qpm[p]->dt);
            for (size_t k = 0; k < 4; ++k) {
                const size_t at = k * lm->width + u;
                r.cur[at] = q.cur[k];
                r.max[at] = q.max[k];
                r.t1[at] = q.t1[k];
                r.rise[at] = q.rise[k];
                r.fall[at] = q.fall[k];
                r.peak[at] = q.peak[k];
                r.meters[u * 4 + k] = meters[k];
            }
        }
    }
    if (!any)
        return false;
    r.usual = true;
    for (size_t u = 0; u < lm->width; ++u)
        for (size_t k = 0; k < 4 && r.meters[u * 4]; ++k)
            r.usual = r.usual && (r.peak[k * lm->width + u] != 0) == (k == 0);
    return true;
}

void loudness_riders_store(loudness_meter* lm)
{
    loudness_riders& r = lm->riders;
    for (size_t u = 0; u < lm->width; ++u)
        for (size_t k = 0; k < 4; ++k)
            if (qpm_meter* m = r.meters[u * 4 + k]) {
                m->cur = r.cur[k * lm->width + u];
                m->max = r.max[k * lm->width + u];
            }
}

// Appends to `out` the stretch [from, to) of the filtered signal, as pieces
// of the ring.
void loudness_add_stretch(const loudness_meter& lm, std::vector<loudness_segment>* out, uint64_t from, uint64_t to,
                          size_t chain)
{
    while (from < to) {
        const size_t pos = static_cast<size_t>(from % lm.kept);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, lm.kept - pos));
        out->push_back({pos, n, chain, false});
        from += n;
    }
}

// The order in which libebur128 sums the `len` frames that end at `end`: from
// the last multiple of its window on first, then the part before, when the
// frames straddle one; else oldest first. Frames before the first are silence
// and add nothing.
void loudness_add_chain(const loudness_meter& lm, std::vector<loudness_segment>* out, uint64_t end, size_t len,
                        size_t chain)
{
    const uint64_t start = end >= len ? end - len : 0;
    const uint64_t wrap = end % lm.window;
    const size_t first = out->size();
    if (wrap != 0 && wrap < len) {
        loudness_add_stretch(lm, out, end - wrap, end, chain);
        loudness_add_stretch(lm, out, start, std::max(start, end - wrap), chain);
    } else {
        loudness_add_stretch(lm, out, start, end, chain);
    }
    if (out->size() == first)
        out->push_back({0, 0, chain, false});
    out->back().last = true;
}

// The energy of a block of part p from its channels' sums: weighted, added
// channel after channel, divided by its length.
double loudness_block_energy(const loudness_meter& lm, const double* sums, size_t p, size_t len)
{
    const loudness_part part = part_of(lm, p);
    double sum = 0.0;
    for (size_t u = part.first; u < part.first + part.count; ++u) {
        double channel_sum = sums[u];
        if (lm.weight[u] != 1.0)
            channel_sum *= lm.weight[u];
        sum += channel_sum;
    }
    return sum / static_cast<double>(len);
}

size_t loudness_block_len(const loudness_meter& lm, bool short_term)
{
    return (short_term ? short_term_steps : gating_steps) * lm.step;
}

// Files a block's energy with a meter when it passes the absolute gate (a
// NaN does not).
void loudness_file(loudness_meter* lm, bool short_term, double energy)
{
    if (!(energy >= loudness_absolute_gate()))
        return;
    if (!short_term) {
        loudness_energies_push(&lm->gating, energy);
        return;
    }
    // A tenth as many: grown by a sixteenth, not doubled, they leave little
    // room spare.
    std::vector<double>& v = lm->short_term;
    if (v.size() == v.capacity())
        v.reserve(v.capacity() + v.capacity() / 16 + 1024);
    v.push_back(energy);
}

// Completes the sums under way, one lane after the other, and files the
// blocks they belong to with the meter of each part.
void loudness_complete_blocks(loudness_meter* lm)
{
    for (int i = 0; i < loudness_lanes; ++i)
        while (lm->lanes[i].rate > 0)
            loudness_lane_take(lm, i, SIZE_MAX);
    for (const loudness_block& b : lm->blocks) {
        const double* sums = lm->sums.data() + b.chain * lm->width;
        for (size_t p = 0; p < part_count(*lm); ++p) {
            loudness_meter* to = lm->parts.empty() ? lm : lm->parts[p].meter;
            loudness_file(to, b.short_term, loudness_block_energy(*lm, sums, p, loudness_block_len(*lm, b.short_term)));
        }
    }
    lm->blocks.clear();
    lm->sums.clear();
}

// The older part of a block that straddles a multiple of the window, all
// channels side by side, to be added after the rest.
struct loudness_plan {
    size_t terms;
    std::vector<loudness_segment> segments;
};

// Where the sums of the block that ends at `end` run forward from: the last
// multiple of the window within it, when it straddles one, else its first
// frame (frames before the first are silence and add nothing).
uint64_t loudness_open_from(const loudness_meter& lm, uint64_t end, size_t len)
{
    const uint64_t wrap = end % lm.window;
    if (wrap != 0 && wrap < len)
        return end - wrap;
    return end >= len ? end - len : 0;
}

// Opens the blocks whose sums start here.
void loudness_open_blocks(loudness_meter* lm)
{
    for (bool short_term : {false, true}) {
        // libebur128 refuses a short-term block longer than its ring (rates
        // below 146 Hz) and files none.
        if (short_term && short_term_steps * lm->step > lm->window)
            continue;
        uint64_t& next = short_term ? lm->next_short_end : lm->next_gating_end;
        const size_t len = loudness_block_len(*lm, short_term);
        while (loudness_open_from(*lm, next, len) <= lm->frames) {
            std::fill_n(lm->open_acc.begin() + static_cast<ptrdiff_t>(lm->open.size() * lm->width), lm->width, 0.0);
            lm->open.push_back({next, short_term});
            next += (short_term ? short_term_every : 1) * lm->step;
        }
    }
}

// Closes the blocks that end here, in the order libebur128 files them (a
// short-term block after the gating block that ends with it): their sums
// become those of ended blocks, and the older part of one that
// straddles a multiple of the window a plan.
void loudness_close_blocks(loudness_meter* lm, std::vector<loudness_plan>* plans)
{
    const size_t w = lm->width;
    for (bool short_term : {false, true})
        for (size_t i = 0; i < lm->open.size(); ++i) {
            const loudness_open b = lm->open[i];
            if (b.end != lm->frames || b.short_term != short_term)
                continue;
            const size_t chain = lm->blocks.size();
            lm->blocks.push_back({short_term, chain});
            auto acc = lm->open_acc.begin() + static_cast<ptrdiff_t>(i * w);
            lm->sums.insert(lm->sums.end(), acc, acc + static_cast<ptrdiff_t>(w));
            const size_t len = loudness_block_len(*lm, short_term);
            const uint64_t from = loudness_open_from(*lm, b.end, len);
            const uint64_t start = b.end >= len ? b.end - len : 0;
            if (start < from) {
                loudness_plan p{static_cast<size_t>(from - start), {}};
                loudness_add_stretch(*lm, &p.segments, start, from, chain);
                p.segments.back().last = true;
                plans->push_back(std::move(p));
            }
            std::copy(acc + static_cast<ptrdiff_t>(w), lm->open_acc.end(), acc);
            lm->open.erase(lm->open.begin() + static_cast<ptrdiff_t>(i));
            --i;
        }
}

// Spreads the plans over the lanes, longest first, each onto the lane with
// the fewest terms so far, at rates that finish them within the next
// `frames_ahead` frames.
void loudness_assign_lanes(loudness_meter* lm, std::vector<loudness_plan>* plans, size_t frames_ahead)
{
    std::stable_sort(plans->begin(), plans->end(),
                     [](const loudness_plan& x, const loudness_plan& y) { return x.terms > y.terms; });
    size_t load[loudness_lanes] = {};
    for (loudness_lane& l : lm->lanes) {
        l.segments.clear();
        l.next = 0;
        l.rate = 0;
    }
    for (loudness_plan& p : *plans) {
        const size_t l = static_cast<size_t>(std::min_element(load, load + loudness_lanes) - load);
        load[l] += p.terms;
        auto& segs = lm->lanes[l].segments;
        segs.insert(segs.end(), p.segments.begin(), p.segments.end());
    }
    const size_t w = lm->width;
    for (int i = 0; i < loudness_lanes; ++i) {
        loudness_lane& l = lm->lanes[i];
        if (l.segments.empty())
            continue;
        l.at = l.segments[0].at;
        l.left = l.segments[0].n;
        l.rate = std::max<size_t>(1, (load[i] + frames_ahead - 1) / std::max<size_t>(frames_ahead, 1));
        std::copy_n(lm->sums.begin() + static_cast<ptrdiff_t>(l.segments[0].chain * w), w,
                    lm->acc.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * w));
    }
}

// At a 100 ms step: files the blocks closed before, closes those that end
// here, with their older parts to add during the next step, and opens those
// that start.
void loudness_step(loudness_meter* lm)
{
    loudness_complete_blocks(lm);
    std::vector<loudness_plan> plans;
    loudness_close_blocks(lm, &plans);
    loudness_assign_lanes(lm, &plans, lm->step);
    loudness_open_blocks(lm);
}

// Feeds frames of every part (src[p], qpm[p]) up to the next 100 ms step
// point, the ring's end or a stage's worth at a time.
template <typename T>
void loudness_add(loudness_meter* lm, const T* const* src, size_t frames, const loudness_qpm* const* qpm)
{
    const bool riding = loudness_riders_load(lm, qpm);
    for (size_t at = 0; at < frames;) {
        const size_t to_step = lm->step - static_cast<size_t>(lm->frames % lm->step);
        const size_t to_ring = lm->kept - static_cast<size_t>(lm->frames % lm->kept);
        const size_t n = std::min({frames - at, to_step, to_ring, stage_frames});
        loudness_stage(lm, src, at, n);
        loudness_filter_staged(lm, n, riding, loudness_scale<T>(), loudness_level<T>());
        at += n;
        if (lm->frames % lm->step == 0)
            loudness_step(lm);
    }
    if (riding)
        loudness_riders_store(lm);
}

// Copies the filter of every part of `group` between its own meter and the
// group (to the group with `join`, back otherwise), with the ring and the
// frames filtered so far, in one pass over the ring. Meters that have
// filtered nothing are all zeros, as a new group is.
void loudness_copy_parts(loudness_meter* group, bool join)
{
    loudness_meter* from = join ? group->parts[0].meter : group;
    for (const loudness_part& part : group->parts) {
        loudness_meter* to = join ? group : part.meter;
        to->frames = from->frames;
        to->next_gating_end = from->next_gating_end;
        to->next_short_end = from->next_short_end;
        to->open = from->open;
    }
    if (group->frames == 0)
        return;
    const size_t gw = group->width;
    auto copy = [&](double* g, size_t g_at, double* m, size_t m_at, size_t count) {
        for (size_t u = 0; u < count; ++u)
            if (join)
                g[g_at + u] = m[m_at + u];
            else
                m[m_at + u] = g[g_at + u];
    };
    for (const loudness_part& part : group->parts) {
        loudness_meter* m = part.meter;
        for (size_t k = 0; k < 4; ++k)
            copy(group->state.data(), k * gw + part.first, m->state.data(), k * m->width, part.count);
        for (size_t k = 0; k < group->open.size(); ++k)
            copy(group->open_acc.data(), k * gw + part.first, m->open_acc.data(), k * m->width, part.count);
    }
    for (size_t pos = 0; pos < group->kept; ++pos)
        for (const loudness_part& part : group->parts)
            copy(group->filtered.data(), pos * gw + part.first, part.meter->filtered.data(), pos * part.meter->width,
                 part.count);
}

}  // namespace

bool loudness_kernel_available(loudness_kernel k)
{
    __builtin_cpu_init();
    switch (k) {
    case LOUDNESS_BASELINE: return true;
    case LOUDNESS_AVX2: return __builtin_cpu_supports("avx2");
    case LOUDNESS_AVX512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

int loudness_meter_init(loudness_meter* lm, int channels, int sample_rate)
{
    if (channels <= 0 || channels > 64 || sample_rate < 16 || sample_rate > 2822400)
        return -22;
    *lm = loudness_meter{};
    lm->channels = channels;
    lm->sample_rate = static_cast<unsigned long>(sample_rate);
    lm->step = (lm->sample_rate + 5) / 10;
    size_t window = lm->sample_rate * window_ms / 1000;
    if (window % lm->step)
        window = window + lm->step - window % lm->step;
    lm->window = window;
    // Blocks end on steps; the older part of a short-term block is added
    // during the step after its end, and any window reading fits.
    lm->kept = std::max(window, short_term_steps * lm->step) + lm->step;
    for (loudness_kernel k : {LOUDNESS_AVX2, LOUDNESS_AVX512})
        if (loudness_kernel_available(k))
            lm->kernel = k;
    loudness_map_channels(lm);
    loudness_make_filter(lm);
    loudness_alloc(lm);
    lm->next_gating_end = gating_steps * lm->step;
    lm->next_short_end = short_term_steps * lm->step;
    loudness_open_blocks(lm);
    return 0;
}

void loudness_meter_add_s16(loudness_meter* lm, const int16_t* src, size_t frames, const loudness_qpm* qpm)
{
    loudness_add(lm, &src, frames, &qpm);
}

void loudness_meter_add_s32(loudness_meter* lm, const int32_t* src, size_t frames, const loudness_qpm* qpm)
{
    loudness_add(lm, &src, frames, &qpm);
}

void loudness_meter_add_float(loudness_meter* lm, const float* src, size_t frames, const loudness_qpm* qpm)
{
    loudness_add(lm, &src, frames, &qpm);
}

void loudness_meter_add_parts_s16(loudness_meter* group, const int16_t* const* src, size_t frames,
                                  const loudness_qpm* const* qpm)
{
    loudness_add(group, src, frames, qpm);
}

void loudness_meter_add_parts_s32(loudness_meter* group, const int32_t* const* src, size_t frames,
                                  const loudness_qpm* const* qpm)
{
    loudness_add(group, src, frames, qpm);
}

void loudness_meter_add_parts_float(loudness_meter* group, const float* const* src, size_t frames,
                                    const loudness_qpm* const* qpm)
{
    loudness_add(group, src, frames, qpm);
}

int loudness_meter_join(loudness_meter* group, loudness_meter* const* members, size_t count)
{
    if (count == 0)
        return -22;
    const loudness_meter& m0 = *members[0];
    for (size_t i = 0; i < count; ++i)
        if (members[i]->sample_rate != m0.sample_rate || members[i]->frames != m0.frames || !members[i]->parts.empty())
            return -22;
    for (size_t i = 0; i < count; ++i)
        loudness_meter_flush(members[i]);
    loudness_meter g;
    g.sample_rate = m0.sample_rate;
    g.step = m0.step;
    g.window = m0.window;
    g.kept = m0.kept;
    g.kernel = m0.kernel;
    std::copy(m0.a, m0.a + 5, g.a);
    std::copy(m0.b, m0.b + 5, g.b);
    for (size_t i = 0; i < count; ++i) {
        loudness_meter* m = members[i];
        g.parts.push_back({m, g.used.size(), m->used.size(), m->channels});
        g.used.insert(g.used.end(), m->used.begin(), m->used.end());
        g.weight.insert(g.weight.end(), m->weight.begin(), m->weight.end());
        g.channels += m->channels;
    }
    loudness_alloc(&g);
    loudness_copy_parts(&g, true);
    *group = std::move(g);
    return 0;
}

void loudness_meter_leave(loudness_meter* group)
{
    loudness_meter_flush(group);
    loudness_copy_parts(group, false);
    *group = loudness_meter{};
}

void loudness_meter_flush(loudness_meter* lm)
{
    loudness_complete_blocks(lm);
}

void loudness_energies_push(loudness_energies* e, double energy)
{
    if (e->count == e->chunks.size() * loudness_energies::chunk)
        e->chunks.push_back(std::make_unique_for_overwrite<double[]>(loudness_energies::chunk));
    e->chunks.back()[e->count % loudness_energies::chunk] = energy;
    ++e->count;
}

double loudness_meter_integrated(const loudness_meter& lm)
{
    const size_t n = lm.gating.count;
    if (n == 0)
        return -HUGE_VAL;
    double relative = 0.0;
    for (size_t i = 0; i < n; ++i)
        relative += loudness_energies_at(lm.gating, i);
    relative /= static_cast<double>(n);
    relative *= std::pow(10.0, -10.0 / 10.0);
    double gated = 0.0;
    size_t above = 0;
    for (size_t i = 0; i < n; ++i)
        if (const double z = loudness_energies_at(lm.gating, i); z >= relative) {
            ++above;
            gated += z;
        }
    if (above == 0)
        return -HUGE_VAL;
    gated /= static_cast<double>(above);
    return loudness_meter_lufs(gated);
}

double loudness_meter_range(const loudness_meter& lm)
{
    if (lm.short_term.empty())
        return 0.0;
    std::vector<double> v = lm.short_term;
    std::sort(v.begin(), v.end());
    double power = 0.0;
    for (double z : v)
        power += z;
    power /= static_cast<double>(v.size());
    const double integrated = std::pow(10.0, -20.0 / 10.0) * power;
    const auto first = std::find_if(v.begin(), v.end(), [&](double z) { return !(z < integrated); });
    const size_t n = static_cast<size_t>(v.end() - first);
    if (n == 0)
        return 0.0;
    const double high = first[static_cast<size_t>(static_cast<double>(n - 1) * 0.95 + 0.5)];
    const double low = first[static_cast<size_t>(static_cast<double>(n - 1) * 0.1 + 0.5)];
    return loudness_meter_lufs(high) - loudness_meter_lufs(low);
}

double loudness_meter_lufs(double energy)
{
    return energy <= 0.0 ? -HUGE_VAL : 10 * (std::log(energy) / std::log(10.0)) - 0.691;
}

int loudness_meter_part_energy(const loudness_meter& lm, size_t p, size_t frames, double* energy)
{
    if (frames > lm.window)
        return -22;
    // The chain the blocks use, summed here at once.
    std::vector<loudness_segment> segs;
    loudness_add_chain(lm, &segs, lm.frames, frames, 0);
    std::vector<double> sums(lm.width, 0.0);
    const loudness_part part = part_of(lm, p);
    for (const loudness_segment& s : segs)
        for (size_t j = 0; j < s.n; ++j) {
            const double* f = lm.filtered.data() + (s.at + j) * lm.width;
            for (size_t u = part.first; u < part.first + part.count; ++u)
                sums[u] += f[u] * f[u];
        }
    *energy = loudness_block_energy(lm, sums.data(), p, frames);
    return 0;
}

int loudness_meter_window(const loudness_meter& lm, size_t frames, double* out)
{
    double energy = 0;
    if (const int err = loudness_meter_part_energy(lm, 0, frames, &energy))
        return err;
    *out = loudness_meter_lufs(energy);
    return 0;
}

bool loudness_meter_uses_all(const loudness_meter& lm)
{
    return lm.used.size() == static_cast<size_t>(lm.channels);
}
