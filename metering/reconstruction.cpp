#include "metering/reconstruction.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace {

// The gentle filter: 8 points a frame, 64 taps, reaching 31 inputs back and
// 32 ahead; the steep one: 4 points, 128 taps, 63 back and 64 ahead.
constexpr int gentle_phases = 8;
constexpr int gentle_taps = 64;
constexpr double gentle_beta = 4.0;
constexpr double gentle_cutoff = 1.0;
constexpr int steep_phases = 4;
constexpr int steep_taps = 128;
constexpr double steep_beta = 10.0;
constexpr double steep_cutoff = 0.955;
constexpr int behind = steep_taps / 2 - 1;                     // inputs before a frame that any filter reaches
constexpr int ahead = steep_taps / 2;                          // and after it
constexpr int gentle_offset = behind - (gentle_taps / 2 - 1);  // where the gentle filter's window starts
// Inputs filtered at a time: the window stays in the L1 cache.
constexpr size_t block_frames = 1024;
// Frames whose samples are looked at together for a bound under the floor.
constexpr size_t bound_frames = 16;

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
// `phases` phases of `taps` taps, each normalised to unit gain at 0 Hz, in
// double, then rounded to float; tap-major so that one tap's phases are one
// vector.
std::vector<float> reconstruction_filter(int phases, int taps, double beta, double cutoff)
{
    std::vector<float> coeff(static_cast<size_t>(taps * phases));
    const double i0_beta = bessel_i0(beta);
    const int half = taps / 2;
    for (int p = 0; p < phases; ++p) {
        std::vector<double> c(static_cast<size_t>(taps));
        double sum = 0;
        for (int k = 0; k < taps; ++k) {
            // From the tap's input to the point's instant, in samples.
            const double tau = static_cast<double>(p) / phases - (k - (half - 1));
            const double arg = cutoff * tau;
            const double sinc = tau == 0 ? 1.0 : arg == std::floor(arg) ? 0.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double u = tau / half;
            c[static_cast<size_t>(k)] = u * u < 1 ? sinc * bessel_i0(beta * std::sqrt(1 - u * u)) / i0_beta : 0.0;
            sum += c[static_cast<size_t>(k)];
        }
        for (int k = 0; k < taps; ++k)
            coeff[static_cast<size_t>(k * phases + p)] = static_cast<float>(c[static_cast<size_t>(k)] / sum);
    }
    return coeff;
}

// The largest sum of the magnitudes of a phase's taps.
float reconstruction_gain_bound(const std::vector<float>& coeff, int phases)
{
    float most = 0;
    for (int p = 0; p < phases; ++p) {
        double sum = 0;
        for (size_t i = static_cast<size_t>(p); i < coeff.size(); i += static_cast<size_t>(phases))
            sum += std::fabs(coeff[i]);
        // A little more than the float sums could reach.
        most = std::max(most, static_cast<float>(sum * 1.001));
    }
    return most;
}

// The gentle filter's eight points of a frame from its window x (x[0] is the
// input 31 frames before the frame's): per phase eight partial sums, over the
// taps k of each residue of k mod 8, then added pairwise.
void points_scalar(const float* coeff, const float* x, float* out)
{
    for (int p = 0; p < gentle_phases; ++p) {
        float acc[8] = {};
        for (int k = 0; k < gentle_taps; ++k)
            acc[k % 8] = acc[k % 8] + coeff[k * gentle_phases + p] * x[k];
        out[p] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
}

__attribute__((target("avx2"))) __m256 tap_avx2(const float* coeff, const float* x, int k)
{
    return _mm256_mul_ps(_mm256_loadu_ps(coeff + k * gentle_phases), _mm256_broadcast_ss(x + k));
}

// The same with the eight phases in one vector: the same sums in the same
// order, lane by lane.
__attribute__((target("avx2"))) void points_avx2(const float* coeff, const float* x, float* out)
{
    // Eight accumulators in registers: the adds of one do not wait on the others'.
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int k = 0; k < gentle_taps; k += 8) {
        a0 = _mm256_add_ps(a0, tap_avx2(coeff, x, k));
        a1 = _mm256_add_ps(a1, tap_avx2(coeff, x, k + 1));
        a2 = _mm256_add_ps(a2, tap_avx2(coeff, x, k + 2));
        a3 = _mm256_add_ps(a3, tap_avx2(coeff, x, k + 3));
        a4 = _mm256_add_ps(a4, tap_avx2(coeff, x, k + 4));
        a5 = _mm256_add_ps(a5, tap_avx2(coeff, x, k + 5));
        a6 = _mm256_add_ps(a6, tap_avx2(coeff, x, k + 6));
        a7 = _mm256_add_ps(a7, tap_avx2(coeff, x, k + 7));
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                   _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
    _mm256_storeu_ps(out, s);
}

__m128 tap_steep(const float* coeff, const float* x, int k)
{
    return _mm_mul_ps(_mm_loadu_ps(coeff + k * steep_phases), _mm_set1_ps(x[k]));
}

// The steep filter's four points of a frame from its window x (x[0] is the
// input 63 frames before the frame's), four phases in one vector.
void points_steep(const float* coeff, const float* x, float* out)
{
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int k = 0; k < steep_taps; k += 8) {
        a0 = _mm_add_ps(a0, tap_steep(coeff, x, k));
        a1 = _mm_add_ps(a1, tap_steep(coeff, x, k + 1));
        a2 = _mm_add_ps(a2, tap_steep(coeff, x, k + 2));
        a3 = _mm_add_ps(a3, tap_steep(coeff, x, k + 3));
        a4 = _mm_add_ps(a4, tap_steep(coeff, x, k + 4));
        a5 = _mm_add_ps(a5, tap_steep(coeff, x, k + 5));
        a6 = _mm_add_ps(a6, tap_steep(coeff, x, k + 6));
        a7 = _mm_add_ps(a7, tap_steep(coeff, x, k + 7));
    }
    _mm_storeu_ps(out,
                  _mm_add_ps(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)),
                             _mm_add_ps(_mm_add_ps(a4, a5), _mm_add_ps(a6, a7))));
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

// The exact peak of the frame whose window starts at x (63 inputs before
// its sample), the points of both filters refined.
float frame_peak(reconstruction_meter* rm, const float* x)
{
    alignas(32) float points[gentle_phases];
    const float* g = x + gentle_offset;
    if (rm->avx2)
        points_avx2(rm->gentle.data(), g, points);
    else
        points_scalar(rm->gentle.data(), g, points);
    // The next frame's first gentle point is its sample itself.
    const float next = std::fabs(g[gentle_taps / 2]);
    float a = rm->gentle_last, peak = 0;
    for (int p = 0; p < gentle_phases; ++p) {
        const float b = std::fabs(points[p]);
        const float c = p + 1 < gentle_phases ? std::fabs(points[p + 1]) : next;
        peak = std::max(peak, refine(a, b, c));
        a = b;
    }
    rm->gentle_last = a;
    // The steep filter's points are refined as each next one comes, the last
    // one with the next frame's.
    alignas(16) float steep[steep_phases];
    points_steep(rm->steep.data(), x, steep);
    for (int p = 0; p < steep_phases; ++p) {
        const float c = std::fabs(steep[p]);
        peak = std::max(peak, refine(rm->steep_last[0], rm->steep_last[1], c));
        rm->steep_last[0] = rm->steep_last[1];
        rm->steep_last[1] = c;
    }
    return peak;
}

// A bound of the points of n frames from the window at x, or 0 when it is
// not under the floor.
float quiet_bound(const reconstruction_meter& rm, const float* x, size_t n)
{
    if (rm.floor <= 0)
        return 0;
    float most = 0;
    for (size_t i = 0; i < n + behind + ahead; ++i)
        most = std::max(most, std::fabs(x[i]));
    const float bound = most * rm.gain_bound;
    return bound < rm.floor ? bound : 0;
}

// The peaks of the frames the window now allows: those followed by `ahead`
// inputs. Drops what no later frame needs.
size_t reconstruction_run(reconstruction_meter* rm, std::vector<float>* frame_peaks)
{
    const size_t ready = rm->held > static_cast<size_t>(ahead) ? rm->held - ahead : 0;
    for (size_t i = 0; i < ready;) {
        const size_t n = std::min(bound_frames, ready - i);
        const float* x = rm->window.data() + i;
        if (const float bound = quiet_bound(*rm, x, n); bound > 0) {
            // The parabolas of the next points then start from nothing: they
            // can only read higher.
            rm->gentle_last = 0;
            rm->steep_last[0] = rm->steep_last[1] = 0;
            rm->peak = std::max(rm->peak, static_cast<double>(bound));
            if (frame_peaks)
                frame_peaks->insert(frame_peaks->end(), n, bound);
        } else {
            for (size_t j = 0; j < n; ++j) {
                const float peak = frame_peak(rm, x + j);
                rm->peak = std::max(rm->peak, static_cast<double>(peak));
                if (frame_peaks)
                    frame_peaks->push_back(peak);
            }
        }
        i += n;
    }
    rm->window.erase(rm->window.begin(), rm->window.begin() + static_cast<ptrdiff_t>(ready));
    rm->held -= ready;
    return ready;
}

}  // namespace

int reconstruction_init_scalar(reconstruction_meter* rm)
{
    *rm = reconstruction_meter{};
    rm->gentle = reconstruction_filter(gentle_phases, gentle_taps, gentle_beta, gentle_cutoff);
    rm->steep = reconstruction_filter(steep_phases, steep_taps, steep_beta, steep_cutoff);
    rm->gain_bound = std::max(reconstruction_gain_bound(rm->gentle, gentle_phases),
                              reconstruction_gain_bound(rm->steep, steep_phases));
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
        out += reconstruction_run(rm, frame_peaks);
    }
    return out;
}

size_t reconstruction_finish(reconstruction_meter* rm, std::vector<float>* frame_peaks)
{
    // Silence after the last sample lets the last frames' points be known.
    const size_t last = rm->held;
    rm->window.insert(rm->window.end(), ahead, 0.0f);
    rm->held += ahead;
    const size_t out = reconstruction_run(rm, frame_peaks);
    rm->held = 0;
    rm->window.assign(behind, 0.0f);
    return std::min(out, last);
}

void reconstruction_set_floor(reconstruction_meter* rm, double floor)
{
    rm->floor = static_cast<float>(floor);
}

double reconstruction_peak(const reconstruction_meter& rm)
{
    return rm.peak;
}
