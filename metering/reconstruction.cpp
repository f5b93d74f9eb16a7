#include "metering/reconstruction.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace {

// Both filters give four points a frame: at its sample and a quarter, a half
// and three quarters of a sample after it. The gentle one has 64 taps,
// reaching 31 inputs back and 32 ahead (its first point is the sample
// itself); the steep one 128, reaching 63 back and 64 ahead.
constexpr int points = 4;
constexpr int gentle_taps = 64;
constexpr double gentle_beta = 4.0;
constexpr double gentle_cutoff = 1.0;
constexpr int steep_taps = 128;
constexpr double steep_beta = 10.0;
constexpr double steep_cutoff = 0.955;
constexpr int behind = steep_taps / 2 - 1;  // inputs before a frame that either filter reaches
constexpr int ahead = steep_taps / 2;       // and after it
constexpr int gentle_start = behind - (gentle_taps / 2 - 1);  // the gentle filter's first tap in the window
// Frames a vector holds.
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

// A Kaiser-windowed sinc cut off at `cutoff` of half the sample rate, as
// `points` phases of `taps` taps (coeff[p * taps + k] for the point p/4 of a
// sample after the frame's), each normalised to unit gain at 0 Hz, in double,
// then rounded to float.
std::vector<float> reconstruction_filter(int taps, double beta, double cutoff)
{
    std::vector<float> coeff(static_cast<size_t>(taps * points));
    const double i0_beta = bessel_i0(beta);
    const int half = taps / 2;
    for (int p = 0; p < points; ++p) {
        std::vector<double> c(static_cast<size_t>(taps));
        double sum = 0;
        for (int k = 0; k < taps; ++k) {
            // From the tap's input to the point's instant, in samples.
            const double tau = static_cast<double>(p) / points - (k - (half - 1));
            const double arg = cutoff * tau;
            const double sinc = tau == 0 ? 1.0 : arg == std::floor(arg) ? 0.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double u = tau / half;
            c[static_cast<size_t>(k)] = u * u < 1 ? sinc * bessel_i0(beta * std::sqrt(1 - u * u)) / i0_beta : 0.0;
            sum += c[static_cast<size_t>(k)];
        }
        for (int k = 0; k < taps; ++k)
            coeff[static_cast<size_t>(p * taps + k)] = static_cast<float>(c[static_cast<size_t>(k)] / sum);
    }
    return coeff;
}

// The largest sum of the magnitudes of a phase's taps.
float reconstruction_gain_bound(const std::vector<float>& coeff, int taps)
{
    float most = 0;
    for (int p = 0; p < points; ++p) {
        double sum = 0;
        for (int k = 0; k < taps; ++k)
            sum += std::fabs(coeff[static_cast<size_t>(p * taps + k)]);
        // A little more than the float sums could reach.
        most = std::max(most, static_cast<float>(sum * 1.001));
    }
    return most;
}

// One point: its taps summed in order; every kernel sums so, lane by lane.
float dot(const float* c, const float* x, int taps)
{
    float sum = 0;
    for (int k = 0; k < taps; ++k)
        sum = sum + c[k] * x[k];
    return sum;
}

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
};

// One frame's points from its window x (x[0] is the input 63 frames before
// its sample); the next frame's first steep point too.
void points_scalar(const reconstruction_meter& rm, const float* x, frame_points* out)
{
    const float* g = x + gentle_start;
    out->g[0] = std::fabs(x[behind]);
    for (int p = 1; p < points; ++p)
        out->g[p] = std::fabs(dot(rm.gentle.data() + p * gentle_taps, g, gentle_taps));
    out->g[points] = std::fabs(x[behind + 1]);
    for (int p = 0; p < points; ++p)
        out->s[p] = std::fabs(dot(rm.steep.data() + p * steep_taps, x, steep_taps));
    out->s[points] = std::fabs(dot(rm.steep.data(), x + 1, steep_taps));
}

// The frame's peak from its points, refined with the last point of the frame
// before.
float peak_of(const frame_points& fp, float* gentle_last, float* steep_last)
{
    float peak = 0;
    float ga = *gentle_last, sa = *steep_last;
    for (int p = 0; p < points; ++p) {
        peak = std::max({peak, refine(ga, fp.g[p], fp.g[p + 1]), refine(sa, fp.s[p], fp.s[p + 1])});
        ga = fp.g[p];
        sa = fp.s[p];
    }
    *gentle_last = ga;
    *steep_last = sa;
    return peak;
}

// The same eight frames at a time, the frames in the lanes.
__attribute__((target("avx2"))) __m256 abs8(__m256 v)
{
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

__attribute__((target("avx2"))) __m256 refine8(__m256 a, __m256 b, __m256 c)
{
    const __m256 den = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), b), a), c);
    const __m256 ok = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(b, a, _CMP_GE_OQ), _mm256_cmp_ps(b, c, _CMP_GE_OQ)),
                                    _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_GT_OQ));
    const __m256 d = _mm256_sub_ps(a, c);
    const __m256 top = _mm256_add_ps(b, _mm256_div_ps(_mm256_mul_ps(d, d), _mm256_mul_ps(_mm256_set1_ps(8.0f), den)));
    return _mm256_blendv_ps(b, top, ok);
}

// Each lane's point from lane l - 1 of v, lane 0's from `first`.
__attribute__((target("avx2"))) __m256 from_before(__m256 v, float first)
{
    const __m256 shifted = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    return _mm256_blend_ps(shifted, _mm256_set1_ps(first), 1);
}

// Each lane's point from lane l + 1 of v, lane 7's from `last`.
__attribute__((target("avx2"))) __m256 from_after(__m256 v, float last)
{
    const __m256 shifted = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
    return _mm256_blend_ps(shifted, _mm256_set1_ps(last), 0x80);
}

// The points of eight frames from their window x: the steep filter's four
// (s) and the gentle filter's last three (g), every tap's input loaded once
// for all of them; each sum in tap order, as dot(). The coefficients come
// broadcast to a vector each: rm.broadcast holds, for steep tap k, its four
// phases' then, where k falls within the gentle filter's reach, that
// filter's three.
__attribute__((target("avx2"))) void points8(const float* broadcast, const float* x, __m256* s, __m256* g)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, g1 = s0, g2 = s0, g3 = s0;
    const float* c = broadcast;
    for (int k = 0; k < steep_taps; ++k) {
        const __m256 xv = _mm256_loadu_ps(x + k);
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(xv, _mm256_load_ps(c)));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(xv, _mm256_load_ps(c + 8)));
        s2 = _mm256_add_ps(s2, _mm256_mul_ps(xv, _mm256_load_ps(c + 16)));
        s3 = _mm256_add_ps(s3, _mm256_mul_ps(xv, _mm256_load_ps(c + 24)));
        c += 32;
        if (k >= gentle_start && k < gentle_start + gentle_taps) {
            g1 = _mm256_add_ps(g1, _mm256_mul_ps(xv, _mm256_load_ps(c)));
            g2 = _mm256_add_ps(g2, _mm256_mul_ps(xv, _mm256_load_ps(c + 8)));
            g3 = _mm256_add_ps(g3, _mm256_mul_ps(xv, _mm256_load_ps(c + 16)));
            c += 24;
        }
    }
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
    g[1] = g1, g[2] = g2, g[3] = g3;
}

// The peaks of eight frames from the window x of the first (x[0] is the
// input 63 frames before its sample) into out.
__attribute__((target("avx2"))) void peaks8(const reconstruction_meter& rm, const float* x, float* gentle_last,
                                            float* steep_last, float* out)
{
    __m256 gp[points + 1], sp[points];
    points8(rm.broadcast.data(), x, sp, gp);
    gp[0] = _mm256_loadu_ps(x + behind);
    gp[points] = _mm256_loadu_ps(x + behind + 1);
    for (int p = 0; p < points; ++p) {
        gp[p] = abs8(gp[p]);
        sp[p] = abs8(sp[p]);
    }
    gp[points] = abs8(gp[points]);
    // The first steep point of the frame after the eight.
    const float next_steep = std::fabs(dot(rm.steep.data(), x + lanes, steep_taps));
    // Each maximum taken as peak_of() takes it: a point that is not a
    // number (from inputs that are not) leaves the peak as it is.
    __m256 peak = _mm256_setzero_ps();
    peak = _mm256_max_ps(refine8(from_before(gp[points - 1], *gentle_last), gp[0], gp[1]), peak);
    peak = _mm256_max_ps(refine8(from_before(sp[points - 1], *steep_last), sp[0], sp[1]), peak);
    for (int p = 1; p < points; ++p) {
        const __m256 s_next = p + 1 < points ? sp[p + 1] : from_after(sp[0], next_steep);
        peak = _mm256_max_ps(refine8(gp[p - 1], gp[p], gp[p + 1]), peak);
        peak = _mm256_max_ps(refine8(sp[p - 1], sp[p], s_next), peak);
    }
    _mm256_storeu_ps(out, peak);
    alignas(32) float last[lanes];
    _mm256_store_ps(last, gp[points - 1]);
    *gentle_last = last[lanes - 1];
    _mm256_store_ps(last, sp[points - 1]);
    *steep_last = last[lanes - 1];
}

// The largest magnitude of each stretch of `lanes` inputs of the window from
// its start, as far as the frames [0, n) reach.
void stretch_maxima(const reconstruction_meter& rm, size_t n, std::vector<float>* out)
{
    const size_t stretches = (n + behind + ahead + lanes - 1) / lanes;
    out->assign(stretches, 0.0f);
    const size_t end = std::min(rm.window.size(), stretches * lanes);
    for (size_t i = 0; i < end; ++i)
        (*out)[i / lanes] = std::max((*out)[i / lanes], std::fabs(rm.window[i]));
}

// A bound of the points of the frames from frame `first` (a multiple of
// `lanes`) on, from the maxima of the inputs they reach, or 0 when it is not
// under the floor.
float quiet_bound(const reconstruction_meter& rm, const std::vector<float>& maxima, size_t first)
{
    if (rm.floor <= 0)
        return 0;
    float most = 0;
    const size_t s0 = first / lanes, s1 = std::min(maxima.size(), s0 + (lanes + behind + ahead + lanes - 1) / lanes);
    for (size_t s = s0; s < s1; ++s)
        most = std::max(most, maxima[s]);
    const float bound = most * rm.gain_bound;
    return bound < rm.floor ? bound : 0;
}

// The peaks of the frames the window now allows (those followed by `ahead`
// inputs), eight at a time, and the rest one at a time where `all` (at the
// end): the same bits either way. Drops what no later frame needs.
size_t reconstruction_run(reconstruction_meter* rm, std::vector<float>* frame_peaks, bool all)
{
    const size_t ready = rm->held > static_cast<size_t>(ahead) ? rm->held - ahead : 0;
    const size_t done = all ? ready : ready / lanes * lanes;
    float peaks[lanes];
    std::vector<float> maxima;
    if (rm->floor > 0)
        stretch_maxima(*rm, done, &maxima);
    for (size_t i = 0; i < done;) {
        const size_t n = std::min(lanes, done - i);
        const float* x = rm->window.data() + i;
        if (const float bound = quiet_bound(*rm, maxima, i); bound > 0) {
            // The parabolas of the next points then start from nothing: they
            // can only read higher.
            rm->gentle_last = rm->steep_last = 0;
            std::fill(peaks, peaks + n, bound);
        } else if (n == lanes && rm->avx2) {
            peaks8(*rm, x, &rm->gentle_last, &rm->steep_last, peaks);
        } else {
            for (size_t j = 0; j < n; ++j) {
                frame_points fp;
                points_scalar(*rm, x + j, &fp);
                peaks[j] = peak_of(fp, &rm->gentle_last, &rm->steep_last);
            }
        }
        for (size_t j = 0; j < n; ++j)
            rm->peak = std::max(rm->peak, static_cast<double>(peaks[j]));
        if (frame_peaks)
            frame_peaks->insert(frame_peaks->end(), peaks, peaks + n);
        i += n;
    }
    rm->window.erase(rm->window.begin(), rm->window.begin() + static_cast<ptrdiff_t>(done));
    rm->held -= done;
    return done;
}

}  // namespace

int reconstruction_init_scalar(reconstruction_meter* rm)
{
    *rm = reconstruction_meter{};
    rm->gentle = reconstruction_filter(gentle_taps, gentle_beta, gentle_cutoff);
    rm->steep = reconstruction_filter(steep_taps, steep_beta, steep_cutoff);
    // The vector kernel's coefficients, each broadcast to a vector of eight,
    // in the order it takes them.
    for (int k = 0; k < steep_taps; ++k) {
        for (int p = 0; p < points; ++p)
            rm->broadcast.insert(rm->broadcast.end(), lanes, rm->steep[static_cast<size_t>(p * steep_taps + k)]);
        if (k >= gentle_start && k < gentle_start + gentle_taps)
            for (int p = 1; p < points; ++p)
                rm->broadcast.insert(rm->broadcast.end(), lanes,
                                     rm->gentle[static_cast<size_t>(p * gentle_taps + k - gentle_start)]);
    }
    rm->gain_bound =
        std::max(reconstruction_gain_bound(rm->gentle, gentle_taps), reconstruction_gain_bound(rm->steep, steep_taps));
    // Silence before the first sample.
    rm->window.assign(behind, 0.0f);
    return 0;
}

int reconstruction_init(reconstruction_meter* rm)
{
    reconstruction_init_scalar(rm);
    rm->avx2 = __builtin_cpu_supports("avx2") != 0;
    return 0;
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
        for (size_t i = 0; i < n; ++i)
            rm->window.push_back(src[i * stride]);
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
