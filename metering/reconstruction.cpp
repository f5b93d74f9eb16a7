#include "metering/reconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "metering/decibels.h"
#include "metering/true_peak.h"

namespace {

// Every filter gives its points of a frame from the frame's window of 128
// inputs, x[0] to x[127] (x[63] is the frame's sample), and every one is
// symmetric about the window's middle: a point's taps mirrored (x[k] for
// x[127 - k]) are those of its mirror point. So the kernels sum each pair of
// mirrored inputs, x[k] + x[127 - k], and their difference once, and a pair
// of mirror points as the sum and the difference of two half sums, with half
// the multiplies.
//
// Both reconstruction filters give four points a frame: at its sample and a
// quarter, a half and three quarters of a sample after it, and the next
// frame's first (the mirror of the first). The gentle one has 64 taps, on
// x[32] to x[95] (its first point is the sample itself); the steep one 128.
constexpr int points = 4;
constexpr int window = 128;
constexpr int pairs = window / 2;
constexpr int gentle_taps = 64;
constexpr double gentle_beta = 4.0;
constexpr double gentle_cutoff = 1.0;
constexpr int steep_taps = window;
constexpr double steep_beta = 10.0;
constexpr double steep_cutoff = 0.955;
constexpr int behind = window / 2 - 1;  // inputs before a frame that its window holds
constexpr int ahead = window / 2;       // and after it
constexpr int gentle_first_pair = (window - gentle_taps) / 2;
// Frames a vector holds, and inputs a stretch of the quiet bounds.
constexpr size_t lanes = 8;
// Inputs filtered at a time: the window stays in the L1 cache.
constexpr size_t block_frames = 1024;

double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    const double q = 0.25 * x * x;
    for (int k = 1; k < 200 && term >= sum * 1e-17; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// A Kaiser-windowed sinc cut off at `cutoff` of half the sample rate, on the
// middle `taps` inputs of the window, as the points p/4 of a sample after the
// frame's, p = 0 to 4 (c[p][k] for x[k]), each normalised to unit gain at 0
// Hz. Point 4 is the next frame's first: the mirror of point 0, as point 3
// is of point 1 and point 2 of itself.
std::vector<std::vector<double>> reconstruction_filter(int taps, double beta, double cutoff)
{
    std::vector<std::vector<double>> c(points + 1, std::vector<double>(window, 0.0));
    const double i0_beta = bessel_i0(beta);
    const int half = taps / 2;
    for (int p = 0; p <= points; ++p) {
        double sum = 0;
        for (int k = 0; k < window; ++k) {
            // From the tap's input to the point's instant, in samples.
            const double tau = static_cast<double>(p) / points - (k - behind);
            const double arg = cutoff * tau;
            const double sinc = tau == 0 ? 1.0 : arg == std::floor(arg) ? 0.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double u = tau / half;
            c[p][k] = u * u < 1 ? sinc * bessel_i0(beta * std::sqrt(1 - u * u)) / i0_beta : 0.0;
            sum += c[p][k];
        }
        for (double& v : c[p])
            v /= sum;
    }
    return c;
}

// The largest sum of the magnitudes of a point's taps, a little more than
// the float sums could reach.
float reconstruction_gain_bound(const std::vector<std::vector<double>>& c)
{
    double most = 0;
    for (const auto& point : c) {
        double sum = 0;
        for (double v : point)
            sum += std::fabs(v);
        most = std::max(most, sum);
    }
    return static_cast<float>(most * 1.001);
}

// The folded coefficients of pair k (x[k] with x[127 - k]) for point c and
// its mirror: half the sum of the two taps, on the pair's sum, and half
// their difference, on the pair's difference. The point is then the sum of
// the two sums, its mirror their difference; a point that is its own mirror
// has no difference.
float fold_sum(const std::vector<double>& c, int k)
{
    return static_cast<float>((c[k] + c[window - 1 - k]) / 2);
}
float fold_difference(const std::vector<double>& c, int k)
{
    return static_cast<float>((c[k] - c[window - 1 - k]) / 2);
}

// The folded filters' sums, pair by pair from each filter's first pair: the
// steep filter's five (point 2; points 1 and 3; points 0 and 4), the gentle
// filter's three (point 2; points 1 and 3), and the reported meter's three
// or one (see reconstruction_reported_filter).
enum steep_sum { STEEP_2, STEEP_13_SUM, STEEP_13_DIFFERENCE, STEEP_04_SUM, STEEP_04_DIFFERENCE, STEEP_SUMS };
enum gentle_sum { GENTLE_2, GENTLE_13_SUM, GENTLE_13_DIFFERENCE, GENTLE_SUMS };

// The peak between a point b and its neighbours a and c: b, or the top of the
// parabola through the three where b is a local maximum.
float refine(float a, float b, float c)
{
    const float den = 2.0f * b - a - c;
    if (!(b >= a && b >= c && den > 0.0f))
        return b;
    const float d = a - c;
    return b + d * d / (8.0f * den);
}

// The magnitudes of a frame's points, then of the next frame's first.
struct frame_points {
    float g[points + 1];  // gentle
    float s[points + 1];  // steep
    float r[points - 1];  // the reported meter's, over the margin (as many as it has)
};

// One frame's points from its window x; every kernel sums each in pair
// order, lane by lane.
void points_scalar(const reconstruction_meter& rm, const float* x, frame_points* out)
{
    float s[STEEP_SUMS] = {}, g[GENTLE_SUMS] = {}, r[3] = {};
    const float* c = rm.steep.data();
    const float* cg = rm.gentle.data();
    const float* cr = rm.reported.data();
    const int reported_sums = rm.reported_points.size() == 3 ? 3 : 1;
    for (int k = 0; k < pairs; ++k) {
        const float sum = x[k] + x[window - 1 - k], difference = x[k] - x[window - 1 - k];
        s[STEEP_2] = s[STEEP_2] + c[STEEP_2] * sum;
        s[STEEP_13_SUM] = s[STEEP_13_SUM] + c[STEEP_13_SUM] * sum;
        s[STEEP_13_DIFFERENCE] = s[STEEP_13_DIFFERENCE] + c[STEEP_13_DIFFERENCE] * difference;
        s[STEEP_04_SUM] = s[STEEP_04_SUM] + c[STEEP_04_SUM] * sum;
        s[STEEP_04_DIFFERENCE] = s[STEEP_04_DIFFERENCE] + c[STEEP_04_DIFFERENCE] * difference;
        c += STEEP_SUMS;
        if (k >= gentle_first_pair) {
            g[GENTLE_2] = g[GENTLE_2] + cg[GENTLE_2] * sum;
            g[GENTLE_13_SUM] = g[GENTLE_13_SUM] + cg[GENTLE_13_SUM] * sum;
            g[GENTLE_13_DIFFERENCE] = g[GENTLE_13_DIFFERENCE] + cg[GENTLE_13_DIFFERENCE] * difference;
            cg += GENTLE_SUMS;
        }
        if (!rm.reported_points.empty() && k >= rm.reported_first_pair) {
            r[0] = r[0] + cr[0] * sum;
            if (reported_sums == 3) {
                r[1] = r[1] + cr[1] * sum;
                r[2] = r[2] + cr[2] * difference;
            }
            cr += reported_sums;
        }
    }
    out->s[0] = std::fabs(s[STEEP_04_SUM] + s[STEEP_04_DIFFERENCE]);
    out->s[1] = std::fabs(s[STEEP_13_SUM] + s[STEEP_13_DIFFERENCE]);
    out->s[2] = std::fabs(s[STEEP_2]);
    out->s[3] = std::fabs(s[STEEP_13_SUM] - s[STEEP_13_DIFFERENCE]);
    out->s[4] = std::fabs(s[STEEP_04_SUM] - s[STEEP_04_DIFFERENCE]);
    out->g[0] = std::fabs(x[behind]);
    out->g[1] = std::fabs(g[GENTLE_13_SUM] + g[GENTLE_13_DIFFERENCE]);
    out->g[2] = std::fabs(g[GENTLE_2]);
    out->g[3] = std::fabs(g[GENTLE_13_SUM] - g[GENTLE_13_DIFFERENCE]);
    out->g[4] = std::fabs(x[behind + 1]);
    out->r[0] = std::fabs(r[0]);
    out->r[1] = std::fabs(r[1] + r[2]);
    out->r[2] = std::fabs(r[1] - r[2]);
}

// The frame's peak from its points, refined with the last point of the frame
// before, and the reported meter's `reported` points.
float peak_of(const frame_points& fp, size_t reported, float* gentle_last, float* steep_last)
{
    float peak = 0;
    float ga = *gentle_last, sa = *steep_last;
    for (int p = 0; p < points; ++p) {
        peak = std::max({peak, refine(ga, fp.g[p], fp.g[p + 1]), refine(sa, fp.s[p], fp.s[p + 1])});
        ga = fp.g[p];
        sa = fp.s[p];
    }
    for (size_t i = 0; i < reported; ++i)
        peak = std::max(peak, fp.r[i]);
    *gentle_last = ga;
    *steep_last = sa;
    return peak;
}

// The same L frames at a time, the frames in the lanes: eight with AVX2
// (sixteen with AVX-512 ran at half its speed on the processors we have).
// The lane helpers are inlined into the kernel, whose instructions they then
// take.
// The lane helpers take and give vectors by value: always inlined, they
// never pass one across a call, whose convention GCC warns may differ (it
// warns as the file ends, where their instances are written).
#pragma GCC diagnostic ignored "-Wpsabi"

template <int L>
struct lane_types;
template <>
struct lane_types<8> {
    typedef float floats __attribute__((vector_size(32)));
    typedef int32_t ints __attribute__((vector_size(32)));
};
template <int L>
using floats = typename lane_types<L>::floats;
template <int L>
using ints = typename lane_types<L>::ints;

template <int L>
[[gnu::always_inline]] inline floats<L> load(const float* p)
{
    floats<L> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int L>
[[gnu::always_inline]] inline floats<L> magnitude(floats<L> v)
{
    return reinterpret_cast<floats<L>>(reinterpret_cast<ints<L>>(v) & 0x7fffffff);
}

// refine() lane by lane.
template <int L>
[[gnu::always_inline]] inline floats<L> refine_lanes(floats<L> a, floats<L> b, floats<L> c)
{
    const floats<L> den = 2.0f * b - a - c;
    const floats<L> d = a - c;
    const floats<L> top = b + d * d / (8.0f * den);
    return (b >= a && b >= c && den > 0.0f) ? top : b;
}

// The larger of v and peak as std::max(peak, v) takes it: a lane of v that
// is not a number leaves the peak as it is.
template <int L>
[[gnu::always_inline]] inline floats<L> larger(floats<L> v, floats<L> peak)
{
    return v > peak ? v : peak;
}

// Each lane's point from lane l - 1 of v, lane 0's from `first`.
template <int L>
[[gnu::always_inline]] inline floats<L> from_before(floats<L> v, float first)
{
    static_assert(L == 8);
    const floats<L> firsts = floats<L>{} + first;
#ifdef __clang__
    return __builtin_shufflevector(v, firsts, 8, 0, 1, 2, 3, 4, 5, 6);
#else
    return __builtin_shuffle(v, firsts, ints<L>{8, 0, 1, 2, 3, 4, 5, 6});
#endif
}

// The running sums of L frames, one frame a lane.
template <int L>
struct lane_sums {
    floats<L> s[STEEP_SUMS];
    floats<L> g[GENTLE_SUMS];
    floats<L> r[3];
};

// Adds pair k's products (the pair's inputs from x, the steep filter's
// coefficients c, the gentle filter's cg where `gentle`, the reported
// meter's cr, three sums or one, where `reported`).
template <int L, bool gentle, bool reported>
[[gnu::always_inline]] inline void pair_lanes(lane_sums<L>* a, const float* x, int k, const float* c, const float* cg,
                                              const float* cr, bool three)
{
    const floats<L> low = load<L>(x + k), high = load<L>(x + window - 1 - k);
    const floats<L> sum = low + high, difference = low - high;
    a->s[STEEP_2] = a->s[STEEP_2] + c[STEEP_2] * sum;
    a->s[STEEP_13_SUM] = a->s[STEEP_13_SUM] + c[STEEP_13_SUM] * sum;
    a->s[STEEP_13_DIFFERENCE] = a->s[STEEP_13_DIFFERENCE] + c[STEEP_13_DIFFERENCE] * difference;
    a->s[STEEP_04_SUM] = a->s[STEEP_04_SUM] + c[STEEP_04_SUM] * sum;
    a->s[STEEP_04_DIFFERENCE] = a->s[STEEP_04_DIFFERENCE] + c[STEEP_04_DIFFERENCE] * difference;
    if (gentle) {
        a->g[GENTLE_2] = a->g[GENTLE_2] + cg[GENTLE_2] * sum;
        a->g[GENTLE_13_SUM] = a->g[GENTLE_13_SUM] + cg[GENTLE_13_SUM] * sum;
        a->g[GENTLE_13_DIFFERENCE] = a->g[GENTLE_13_DIFFERENCE] + cg[GENTLE_13_DIFFERENCE] * difference;
    }
    if (reported) {
        a->r[0] = a->r[0] + cr[0] * sum;
        if (three) {
            a->r[1] = a->r[1] + cr[1] * sum;
            a->r[2] = a->r[2] + cr[2] * difference;
        }
    }
}

// The peaks of L frames from the window x of the first into out, every
// sum in the scalar kernel's order.
template <int L>
[[gnu::always_inline]] inline void peaks_lanes(const reconstruction_meter& rm, const float* x, float* gentle_last,
                                               float* steep_last, float* out)
{
    lane_sums<L> a = {};
    const float* c = rm.steep.data();
    const float* cg = rm.gentle.data();
    const float* cr = rm.reported.data();
    const bool three = rm.reported_points.size() == 3;
    // The reported meter's taps lie within the gentle filter's (see
    // reconstruction_reported_filter).
    const int reported_first = rm.reported_points.empty() ? pairs : rm.reported_first_pair;
    int k = 0;
    for (; k < gentle_first_pair; ++k, c += STEEP_SUMS)
        pair_lanes<L, false, false>(&a, x, k, c, nullptr, nullptr, false);
    for (; k < reported_first; ++k, c += STEEP_SUMS, cg += GENTLE_SUMS)
        pair_lanes<L, true, false>(&a, x, k, c, cg, nullptr, false);
    for (; k < pairs; ++k, c += STEEP_SUMS, cg += GENTLE_SUMS, cr += three ? 3 : 1)
        pair_lanes<L, true, true>(&a, x, k, c, cg, cr, three);
    const floats<L> sp[points + 1] = {magnitude<L>(a.s[STEEP_04_SUM] + a.s[STEEP_04_DIFFERENCE]),
                                      magnitude<L>(a.s[STEEP_13_SUM] + a.s[STEEP_13_DIFFERENCE]),
                                      magnitude<L>(a.s[STEEP_2]),
                                      magnitude<L>(a.s[STEEP_13_SUM] - a.s[STEEP_13_DIFFERENCE]),
                                      magnitude<L>(a.s[STEEP_04_SUM] - a.s[STEEP_04_DIFFERENCE])};
    const floats<L> gp[points + 1] = {
        magnitude<L>(load<L>(x + behind)), magnitude<L>(a.g[GENTLE_13_SUM] + a.g[GENTLE_13_DIFFERENCE]),
        magnitude<L>(a.g[GENTLE_2]), magnitude<L>(a.g[GENTLE_13_SUM] - a.g[GENTLE_13_DIFFERENCE]),
        magnitude<L>(load<L>(x + behind + 1))};
    const floats<L> rp[3] = {magnitude<L>(a.r[0]), magnitude<L>(a.r[1] + a.r[2]), magnitude<L>(a.r[1] - a.r[2])};
    // Each maximum taken as peak_of() takes it.
    floats<L> peak = {};
    peak = larger<L>(refine_lanes<L>(from_before<L>(gp[points - 1], *gentle_last), gp[0], gp[1]), peak);
    peak = larger<L>(refine_lanes<L>(from_before<L>(sp[points - 1], *steep_last), sp[0], sp[1]), peak);
    for (int p = 1; p < points; ++p) {
        peak = larger<L>(refine_lanes<L>(gp[p - 1], gp[p], gp[p + 1]), peak);
        peak = larger<L>(refine_lanes<L>(sp[p - 1], sp[p], sp[p + 1]), peak);
    }
    for (size_t i = 0; i < rm.reported_points.size(); ++i)
        peak = larger<L>(rp[i], peak);
    std::memcpy(out, &peak, sizeof peak);
    *gentle_last = gp[points - 1][L - 1];
    *steep_last = sp[points - 1][L - 1];
}

__attribute__((target("avx2"))) void peaks_avx2(const reconstruction_meter& rm, const float* x, float* gentle_last,
                                                float* steep_last, float* out)
{
    peaks_lanes<8>(rm, x, gentle_last, steep_last, out);
}

// The largest of n peaks (not less than 0), as std::max takes them one after
// the other: one that is not a number leaves it as it is.
float largest(const float* peaks, size_t n)
{
    float most = 0;
    for (size_t j = 0; j < n; ++j)
        most = std::max(most, peaks[j]);
    return most;
}

// Whether the n frames from window index `first` on may read at or above
// the floor: some input they reach (their windows, first to first + n + 126)
// has a magnitude of at least floor / gain_bound. *latest is the window index
// of the latest such input found so far in this run (or -1): frames that
// reach it are loud at once, and the inputs are looked at from the end of the
// reach back, so that each is looked at about once. Otherwise *bound is what
// stands for their peaks: the largest magnitude times gain_bound.
bool frames_loud(const reconstruction_meter& rm, size_t first, size_t n, ptrdiff_t* latest, float* bound)
{
    const ptrdiff_t begin = static_cast<ptrdiff_t>(first);
    if (*latest >= begin)
        return true;
    const float level = rm.floor / rm.gain_bound;
    float most = 0;
    for (ptrdiff_t i = begin + static_cast<ptrdiff_t>(n) + window - 2; i >= begin; --i) {
        const float m = std::fabs(rm.window[static_cast<size_t>(i)]);
        if (!(m < level)) {
            *latest = i;
            return true;
        }
        most = std::max(most, m);
    }
    *bound = most * rm.gain_bound;
    // Rounding may lift the product to the floor.
    return !(*bound < rm.floor);
}

// The largest magnitude of each eight inputs of the window from the first
// on, for `chunks` of them (one that is not a number counts as infinite: it
// is loud), kept for the reach of 16 chunks in two runs of maxima: within
// each 16 chunks from a multiple of 16, from the first to each (*from_start)
// and from each to the last (*to_end). Any 16 neighbours span at most two
// such runs, so their largest is one of each.
void chunk_magnitudes(const std::vector<float>& window_inputs, size_t chunks, std::vector<float>* from_start,
                      std::vector<float>* to_end)
{
    constexpr size_t reach = window / 8;
    from_start->resize(chunks);
    to_end->resize(chunks);
    for (size_t c = 0; c < chunks; ++c) {
        float m = 0;
        for (size_t i = 8 * c; i < 8 * c + 8; ++i) {
            const float a = std::fabs(window_inputs[i]);
            m = std::isnan(a) ? INFINITY : std::max(m, a);
        }
        (*from_start)[c] = c % reach == 0 ? m : std::max((*from_start)[c - 1], m);
        (*to_end)[c] = m;
    }
    for (size_t c = chunks; c-- > 0;)
        if ((c + 1) % reach != 0 && c + 1 < chunks)
            (*to_end)[c] = std::max((*to_end)[c], (*to_end)[c + 1]);
}

// frames_loud() for eight frames from `first`, a multiple of eight, by the
// chunks' magnitudes: the same answer and the same bound, each input looked
// at once rather than by every group that reaches it.
bool eight_frames_loud(const reconstruction_meter& rm, size_t first, float* bound)
{
    const size_t c = first / 8;
    float most = std::max(rm.chunk_to_end[c], rm.chunk_from_start[c + window / 8 - 1]);
    for (size_t i = first + window; i < first + 8 + window - 1; ++i) {
        const float a = std::fabs(rm.window[i]);
        most = std::isnan(a) ? INFINITY : std::max(most, a);
    }
    if (!(most < rm.floor / rm.gain_bound))
        return true;
    *bound = most * rm.gain_bound;
    return !(*bound < rm.floor);
}

// The peaks of the frames the window now allows (those followed by `ahead`
// inputs), eight at a time, and the rest one at a time where `all` (at the
// end): the same bits either way. Drops what no later frame needs.
size_t reconstruction_run(reconstruction_meter* rm, std::vector<float>* frame_peaks, bool all)
{
    const size_t ready = rm->held > static_cast<size_t>(ahead) ? rm->held - ahead : 0;
    const size_t group = static_cast<size_t>(rm->lanes);
    const size_t done = all ? ready : ready / group * group;
    float peaks[lanes];
    ptrdiff_t latest = -1;
    // The groups of eight frames reach chunks up to the one before done / 8
    // + window / 8.
    const bool by_chunks = rm->floor > 0 && group == 8 && done >= 8;
    if (by_chunks)
        chunk_magnitudes(rm->window, done / 8 + window / 8 - 1, &rm->chunk_from_start, &rm->chunk_to_end);
    for (size_t i = 0; i < done;) {
        const size_t n = std::min(group, done - i);
        const float* x = rm->window.data() + i;
        float bound = 0;
        const bool quiet = rm->floor > 0 &&
            (by_chunks && n == 8 ? !eight_frames_loud(*rm, i, &bound) : !frames_loud(*rm, i, n, &latest, &bound));
        if (quiet) {
            // The parabolas of the next points then start from nothing: they
            // can only read higher.
            rm->gentle_last = rm->steep_last = 0;
            std::fill(peaks, peaks + n, bound);
        } else if (n == group && group == 8) {
            peaks_avx2(*rm, x, &rm->gentle_last, &rm->steep_last, peaks);
        } else {
            for (size_t j = 0; j < n; ++j) {
                frame_points fp;
                points_scalar(*rm, x + j, &fp);
                peaks[j] = peak_of(fp, rm->reported_points.size(), &rm->gentle_last, &rm->steep_last);
            }
        }
        rm->peak = std::max(rm->peak, static_cast<double>(largest(peaks, n)));
        if (frame_peaks)
            frame_peaks->insert(frame_peaks->end(), peaks, peaks + n);
        i += n;
    }
    rm->window.erase(rm->window.begin(), rm->window.begin() + static_cast<ptrdiff_t>(done));
    rm->held -= done;
    return done;
}

// The reported meter's interpolator for this rate (libebur128's, see
// metering/true_peak.h) over the margin, folded as the others: at 4x its
// points 1 and 3 (mirrors) and 2, at 2x its point 2, at higher rates none
// (it reads the samples, as the gentle filter does). Returns 0 or -22.
int reconstruction_reported_filter(reconstruction_meter* rm, int sample_rate, float* gain_bound)
{
    true_peak_meter tp;
    if (const int err = true_peak_init_kernel(&tp, sample_rate, TRUE_PEAK_SCALAR); err != 0)
        return err;
    if (tp.factor == 1)
        return 0;
    // Phase f of input n lies f / factor of a sample after input n - delay,
    // the centre of its taps; tap t reads input n - index[f][t].
    const int delay = (true_peak_interp_taps - 1) / 2 / tp.factor;
    const double margin = decibels_to_ratio(reconstruction_margin_db);
    std::vector<std::vector<double>> c(static_cast<size_t>(tp.factor), std::vector<double>(window, 0.0));
    rm->reported_first_pair = pairs;
    for (int f = 1; f < tp.factor; ++f) {
        const auto& idx = tp.index[static_cast<size_t>(f)];
        for (size_t t = 0; t < idx.size(); ++t) {
            const int k = behind + delay - idx[t];
            if (k < 0 || k >= window)
                return -22;
            c[f][k] = tp.coeff[static_cast<size_t>(f)][t] / margin;
            rm->reported_first_pair = std::min({rm->reported_first_pair, k, window - 1 - k});
        }
        rm->reported_points.push_back(f * points / tp.factor);
    }
    if (rm->reported_first_pair < gentle_first_pair)
        return -22;
    *gain_bound = std::max(*gain_bound, reconstruction_gain_bound(c));
    for (int k = rm->reported_first_pair; k < pairs; ++k) {
        if (tp.factor == 2) {
            rm->reported.push_back(fold_sum(c[1], k));
            continue;
        }
        rm->reported.push_back(fold_sum(c[2], k));
        rm->reported.push_back(fold_sum(c[1], k));
        rm->reported.push_back(fold_difference(c[1], k));
    }
    return 0;
}

}  // namespace

int reconstruction_init_scalar(reconstruction_meter* rm, int sample_rate)
{
    *rm = reconstruction_meter{};
    const auto steep = reconstruction_filter(steep_taps, steep_beta, steep_cutoff);
    const auto gentle = reconstruction_filter(gentle_taps, gentle_beta, gentle_cutoff);
    for (int k = 0; k < pairs; ++k) {
        rm->steep.insert(rm->steep.end(),
                         {fold_sum(steep[2], k), fold_sum(steep[1], k), fold_difference(steep[1], k),
                          fold_sum(steep[0], k), fold_difference(steep[0], k)});
        if (k >= gentle_first_pair)
            rm->gentle.insert(rm->gentle.end(),
                              {fold_sum(gentle[2], k), fold_sum(gentle[1], k), fold_difference(gentle[1], k)});
    }
    rm->gain_bound = std::max(reconstruction_gain_bound(steep), reconstruction_gain_bound(gentle));
    if (const int err = reconstruction_reported_filter(rm, sample_rate, &rm->gain_bound); err != 0)
        return err;
    // Silence before the first sample.
    rm->window.assign(behind, 0.0f);
    return 0;
}

int reconstruction_init_lanes(reconstruction_meter* rm, int sample_rate, int lanes)
{
    const bool available = lanes == 1 || (lanes == 8 && __builtin_cpu_supports("avx2"));
    if (!available)
        return -22;
    const int err = reconstruction_init_scalar(rm, sample_rate);
    rm->lanes = lanes;
    return err;
}

int reconstruction_init(reconstruction_meter* rm, int sample_rate)
{
    if (reconstruction_init_lanes(rm, sample_rate, 8) == 0)
        return 0;
    return reconstruction_init_scalar(rm, sample_rate);
}

void reconstruction_set_floor(reconstruction_meter* rm, double floor)
{
    rm->floor = static_cast<float>(floor);
}

size_t reconstruction_add(reconstruction_meter* rm, const float* src, size_t frames, size_t stride,
                          std::vector<float>* frame_peaks)
{
    size_t out = 0;
    while (frames > 0) {
        const size_t n = std::min(frames, block_frames);
        const size_t at = rm->window.size();
        rm->window.resize(at + n);
        float* w = rm->window.data() + at;
        for (size_t i = 0; i < n; ++i)
            w[i] = src[i * stride];
        rm->held += n;
        src += n * stride;
        frames -= n;
        out += reconstruction_run(rm, frame_peaks, false);
    }
    return out;
}

size_t reconstruction_finish(reconstruction_meter* rm, std::vector<float>* frame_peaks)
{
    // Silence after the last sample lets the last frames' points be known.
    rm->window.insert(rm->window.end(), ahead, 0.0f);
    rm->held += ahead;
    const size_t out = reconstruction_run(rm, frame_peaks, true);
    rm->held = 0;
    rm->window.assign(behind, 0.0f);
    return out;
}

double reconstruction_peak(const reconstruction_meter& rm)
{
    return rm.peak;
}
