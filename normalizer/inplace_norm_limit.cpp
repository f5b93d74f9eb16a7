// The limiter's search: for each unit, the static gain at which its limited
// signal is at the target, found on the unit's model in memory; what the
// destination then holds is measured as it is written, and a unit that
// missed the target or the ceiling is corrected and written again, as a rule
// not at all.
#include "normalizer/inplace_norm_limit.h"

#include <algorithm>
#include <cmath>

#include "metering/decibels.h"
#include "metering/reconstruction.h"

namespace {

// Loudness within this of the target is the target.
constexpr double limit_tolerance_lu = 0.05;
// The in-memory search stops this close to its aim.
constexpr double model_tolerance_lu = 0.005;
constexpr int model_steps_max = 60;
// Corrections of a unit, at most: of the threshold (the samples' truncation
// lets a peak through where they are coarse), and of the model's aim.
constexpr int peak_fixes_max = 8;
constexpr int loudness_fixes_max = 3;

// The static gain (dB, within [lowest, highest]) at which the model's limited
// loudness is `aim`, by regula falsi (the Illinois way) on its rising curve;
// the highest when even that stays under the aim.
double model_search(const unit_model& um, double lowest, double highest, double threshold, double aim)
{
    limiter_envelope env;
    double lo = lowest, hi = highest;
    double f_lo = limit_model_apply(um, decibels_to_ratio(lo), threshold, &env) - aim;
    double f_hi = limit_model_apply(um, decibels_to_ratio(hi), threshold, &env) - aim;
    if (!(f_hi > 0))
        return hi;
    if (!(f_lo < 0))
        return lo;
    int side = 0;
    for (int i = 0; i < model_steps_max && hi - lo > 1e-5; ++i) {
        const double x = lo - f_lo * (hi - lo) / (f_hi - f_lo);
        const double f = limit_model_apply(um, decibels_to_ratio(x), threshold, &env) - aim;
        if (std::fabs(f) <= model_tolerance_lu || !std::isfinite(f))
            return x;
        // The end that stays gets half its weight, so that both ends move.
        if (f < 0) {
            lo = x, f_lo = f;
            f_hi = side < 0 ? f_hi / 2 : f_hi;
            side = -1;
        } else {
            hi = x, f_hi = f;
            f_lo = side > 0 ? f_lo / 2 : f_lo;
            side = 1;
        }
    }
    return 0.5 * (lo + hi);
}

// The share of frames an envelope reduces by more than 0.1 dB (its release
// tails off more finely than that), and its deepest reduction in dB.
void limit_envelope_extent(const limiter_envelope& env, uint64_t frames, double* share, double* deepest_db)
{
    const float audible = static_cast<float>(decibels_to_ratio(-0.1));
    uint64_t blocks = 0;
    float lowest = 1.0f;
    for (const auto& run : env.runs)
        for (float k : run.second) {
            blocks += k < audible;
            lowest = std::min(lowest, k);
        }
    const uint64_t reduced = std::min<uint64_t>(frames, blocks * limiter_block_frames);
    *share = frames > 0 ? static_cast<double>(reduced) / static_cast<double>(frames) : 0;
    *deepest_db = lowest < 1.0f ? -decibels_of_ratio(lowest) : 0;
}

// Searches the unit's gain for its aim and threshold, and sets its gain,
// envelope and report.
void limit_unit_search(limit_unit* lu, unit_gain* gain, limit_report* report)
{
    const double lowest_db = decibels_of_ratio(lu->plain);
    const double gain_db = model_search(lu->model, lowest_db, lowest_db + limit_raise_max_db, lu->threshold, lu->aim);
    gain->gain = decibels_to_ratio(gain_db);
    lu->model_loudness = limit_model_apply(lu->model, gain->gain, lu->threshold, &gain->envelope);
    report->limited = !gain->envelope.runs.empty();
    report->raised_db = decibels_of_ratio(gain->gain / lu->plain);
    limit_envelope_extent(gain->envelope, lu->model.frames, &report->reduced_share, &report->deepest_db);
}

// The reconstruction peak above which a block of a unit with this plain gain
// could pass the ceiling: with the margin, at the highest gain the limiter
// may raise to, and 1 dB more for the thresholds a correction lowers. (Under
// it the model holds bounds above the peaks: a correction that lowers the
// threshold further limits a little more than it needs to, never less.)
double limit_loud_level(double gain, double ceiling)
{
    return ceiling * decibels_to_ratio(-0.02 - reconstruction_margin_db - limit_raise_max_db - 1.0) / gain;
}

}  // namespace

int inplace_norm_unit_peak(const payload_source& src, const payload_index& index, const measurement& m,
                           const audio_unit& u, double floor, double* peak)
{
    unit_model um;
    const int err = limit_model_build(src, index, m, u, floor, false, &um);
    *peak = um.peak;
    return err;
}

int inplace_norm_limit(const payload_source& src, const payload_index& index, const measurement& m, double target,
                       double ceiling_dbtp, std::vector<unit_gain>* gains, std::vector<limit_report>* reports,
                       limit_plan* plan)
{
    plan->target = target;
    plan->ceiling = decibels_to_ratio(ceiling_dbtp);
    plan->units = std::vector<limit_unit>(gains->size());
    reports->assign(gains->size(), {});
    for (size_t u = 0; u < gains->size(); ++u) {
        limit_unit& lu = plan->units[u];
        unit_gain& gain = (*gains)[u];
        lu.plain = gain.gain;
        // A unit without a loudness has no target to reach: its level, or
        // the ceiling's gain, stands.
        if (!std::isfinite(lu.plain) || !std::isfinite(measurement_unit_figures(m, gain.unit).loudness)) {
            lu.plain = NAN;
            continue;
        }
        const int err =
            limit_model_build(src, index, m, gain.unit, limit_loud_level(lu.plain, plan->ceiling), true, &lu.model);
        if (err != 0)
            return err;
        // A little below the ceiling: the samples are truncated to their
        // width afterwards. (The model reads the reconstruction with its
        // margin.)
        lu.threshold = plan->ceiling * decibels_to_ratio(-0.02);
        lu.aim = target;
        limiter_envelope env;
        limit_model_apply(lu.model, lu.plain, lu.threshold, &env);
        // Nothing passes the ceiling: the plain gain, as without the limiter.
        lu.active = !env.runs.empty();
        if (lu.active)
            limit_unit_search(&lu, &gain, &(*reports)[u]);
    }
    return 0;
}

bool inplace_norm_limit_check(limit_plan* plan, const measurement& result, std::vector<unit_gain>* gains,
                              std::vector<limit_report>* reports)
{
    bool changed = false;
    for (size_t u = 0; u < plan->units.size(); ++u) {
        limit_unit& lu = plan->units[u];
        if (!lu.active)
            continue;
        limit_report& report = (*reports)[u];
        const unit_figures f = measurement_unit_figures(result, (*gains)[u].unit);
        const bool held = f.true_peak <= plan->ceiling;
        report.loudness = f.loudness;
        report.reached = std::fabs(f.loudness - plan->target) <= limit_tolerance_lu;
        report.missed_peak_db = held ? NAN : decibels_of_ratio(f.true_peak);
        const bool at_most = report.raised_db >= limit_raise_max_db - 1e-9 && f.loudness < plan->target;
        if (!held && lu.peak_fixes < peak_fixes_max) {
            // Truncation (or the envelope's interpolation) let a peak through:
            // a lower threshold, the same aim, by what it passed by and a
            // step that doubles with each correction. Where the samples are
            // coarse, their truncation moves the peak by more than a small
            // step takes away.
            const double step_db = 0.02 * std::pow(2.0, lu.peak_fixes);
            lu.threshold *= plan->ceiling / f.true_peak * decibels_to_ratio(-step_db);
            ++lu.peak_fixes;
        } else if (held && !report.reached && !at_most && std::isfinite(f.loudness) &&
                   lu.loudness_fixes < loudness_fixes_max) {
            // What the model missed by at this gain, it will miss by near it.
            lu.aim = plan->target - (f.loudness - lu.model_loudness);
            ++lu.loudness_fixes;
        } else {
            continue;
        }
        limit_unit_search(&lu, &(*gains)[u], &report);
        changed = true;
    }
    return changed;
}
