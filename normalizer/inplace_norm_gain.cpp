// The gains: one per programme or track of no programme, from its loudness
// and the target, lowered to a ceiling or limited, printed, written, and what
// the destination holds checked.
#include <cerrno>
#include <cstdio>

#include "common/file_io.h"
#include "metering/decibels.h"
#include "metering/reconstruction.h"
#include "normalizer/bext_chunk.h"
#include "normalizer/inplace_norm.h"
#include "normalizer/pcm_codec.h"
#include "quasipeak/qpm.h"

gain_choice inplace_norm_choose_gain(double loudness, double true_peak, double target, double ceiling_dbtp)
{
    gain_choice g;
    g.loudness = loudness;
    g.amplify_db = target - loudness;
    g.factor = decibels_to_ratio(g.amplify_db);
    // Without a finite loudness there is nothing to scale by: the payloads
    // stay as they are, at their own level (a gain of 1) as far as a ceiling
    // is concerned.
    g.applied = std::isfinite(loudness) ? g.factor : NAN;
    const double level = std::isfinite(loudness) ? g.factor : 1.0;
    // The true peak after the gain is the measured one times the gain: the
    // largest gain that keeps it at the ceiling is their quotient.
    const double ceiling = decibels_to_ratio(ceiling_dbtp);
    if (!std::isnan(ceiling_dbtp) && true_peak > 0 && level * true_peak > ceiling) {
        g.applied = ceiling / true_peak;
        g.lowered_db = decibels_of_ratio(level / g.applied);
    }
    return g;
}

bool inplace_norm_target_reachable(const measurement& m, double target)
{
    for (const audio_unit& u : measurement_units(m)) {
        const unit_figures f = measurement_unit_figures(m, u);
        if (!std::isfinite(f.loudness))
            continue;
        // A gain that takes the unit's loudest sample under the finest step
        // of its samples (a target some 100 dB or more down, or thousands)
        // would only silence it.
        const double factor = inplace_norm_choose_gain(f.loudness, f.true_peak, target, NAN).factor;
        double finest = 1;
        for (size_t t : u.tracks)
            finest = std::min(finest, std::ldexp(1.0, 1 - 8 * pcm_sample_width(m.tracks[t].codec_id)));
        if (!(std::isfinite(factor) && factor * f.true_peak >= finest))
            return false;
    }
    return true;
}

bool inplace_norm_ceiling_audible(const measurement& m, double target, double ceiling_dbtp)
{
    const double ceiling = decibels_to_ratio(ceiling_dbtp);
    for (const audio_unit& u : measurement_units(m)) {
        const unit_figures f = measurement_unit_figures(m, u);
        const double factor = inplace_norm_choose_gain(f.loudness, f.true_peak, target, NAN).factor;
        if (!std::isfinite(f.loudness) || !(factor * f.true_peak > ceiling))
            continue;
        for (size_t t : u.tracks)
            if (ceiling < std::ldexp(1.0, 1 - 8 * pcm_sample_width(m.tracks[t].codec_id)))
                return false;
    }
    return true;
}

namespace {

// Destinations written again after the first under the limiter, at most.
constexpr int limit_rewrites_max = 8;

// A unit's name in the report: "programme 1-2", or "stream #0 (1)" for the
// track of ordinal 0, stream 1.
std::string inplace_norm_unit_name(const measurement& m, const audio_unit& u)
{
    if (u.programme >= 0)
        return "programme " + m.programmes[static_cast<size_t>(u.programme)].name;
    const size_t t = u.tracks[0];
    return "stream #" + std::to_string(t) + " (" + std::to_string(m.tracks[t].stream) + ")";
}

// The figures of what the destination holds: a block per unit, in stream order.
void inplace_norm_print_result(const measurement& result)
{
    for (const audio_unit& u : measurement_units(result)) {
        const unit_figures f = measurement_unit_figures(result, u);
        fprintf(stderr, "result %s:\n", inplace_norm_unit_name(result, u).c_str());
        fprintf(stderr, "\tloudness:  %.2f LUFS\n", f.loudness);
        fprintf(stderr, "\tLRA: %.2f LU\n", f.lra);
        fprintf(stderr, "\ttrue peak: %.2lf dBFS\n", qpm_ratio_to_db(f.true_peak));
    }
}

// The limiter's line for a stream, after its gain lines, and one more when its
// unit missed the target or the ceiling.
void inplace_norm_print_limit(int32_t s, double ceiling, const limit_report& report)
{
    fprintf(stderr,
            "limit amp[%d]=%lfdBTP raised the gain by %lfdB; reduced %.2f%% of the samples by over 0.1dB, at most "
            "by %.2fdB\n",
            s, ceiling, report.raised_db, 100.0 * report.reduced_share, report.deepest_db);
    if (std::isfinite(report.missed_peak_db))
        fprintf(stderr, "limit amp[%d]: ceiling not held: the limited true peak is %.2f dBTP\n", s,
                report.missed_peak_db);
    else if (report.limited && !report.reached)
        fprintf(stderr, "limit amp[%d]: target not reached: the limited loudness is %.2f LUFS\n", s, report.loudness);
}

// What every track gets: its unit's gain, and what the ceiling or the limiter
// did to it; or why it stays as it is.
std::vector<stream_gain> inplace_norm_stream_gains(const measurement& m, const std::vector<gain_choice>& choices,
                                                   const std::vector<unit_gain>& gains, bool limit,
                                                   const std::vector<limit_report>& reports)
{
    std::vector<stream_gain> streams(m.tracks.size());
    for (size_t t = 0; t < m.tracks.size(); ++t) {
        streams[t].stream = m.tracks[t].stream;
        const bool sound = audio_track_is_sound(m.tracks[t]);
        streams[t].kind = sound && m.tracks[t].measured_only ? stream_gain_kind::kept : stream_gain_kind::data;
    }
    for (size_t u = 0; u < gains.size(); ++u)
        for (size_t t : gains[u].unit.tracks) {
            stream_gain& s = streams[t];
            s.choice = choices[u];
            s.applied = gains[u].gain;
            s.kind = !std::isfinite(s.choice.applied) ? stream_gain_kind::silent
                : s.choice.lowered_db > 0             ? stream_gain_kind::lowered
                : limit                               ? stream_gain_kind::limited
                                                      : stream_gain_kind::scaled;
            if (limit)
                s.limit = reports[u];
        }
    return streams;
}

// The lines of every track: what it measured, the gain it gets and what the
// ceiling or the limiter did to it; or why it stays as it is.
void inplace_norm_print_gains(const measurement& m, const std::vector<stream_gain>& streams, double ceiling)
{
    for (size_t t = 0; t < streams.size(); ++t) {
        const stream_gain& sg = streams[t];
        const int32_t s = sg.stream;
        if (sg.kind == stream_gain_kind::kept) {
            fprintf(stderr, "unchanged amp[%d]: %s samples are measured, not rewritten\n", s,
                    avcodec_get_name(static_cast<AVCodecID>(m.tracks[t].codec_id)));
            continue;
        }
        if (sg.kind == stream_gain_kind::data) {
            fprintf(stderr, "unchanged amp[%d]: %s, not sound\n", s, audio_track_data_name(m.tracks[t]).c_str());
            continue;
        }
        const gain_choice& g = sg.choice;
        fprintf(stderr, "current amp[%d]=%lfdB\n", s, g.loudness);
        fprintf(stderr, "amplify amp[%d]=%lfdB\n", s, g.amplify_db);
        fprintf(stderr, "multiply amp[%d]=%lf\n", s, g.factor);
        if (sg.kind == stream_gain_kind::silent)
            // Its payloads are copied as they are.
            fprintf(stderr, "unchanged amp[%d]: no gated loudness (shorter than 400 ms, below -70 LUFS or silent)\n",
                    s);
        else if (sg.kind == stream_gain_kind::lowered)
            fprintf(stderr, "ceiling amp[%d]=%lfdBTP lowered the gain by %lfdB\n", s, ceiling, g.lowered_db);
        else if (sg.kind == stream_gain_kind::limited)
            inplace_norm_print_limit(s, ceiling, sg.limit);
    }
}

// The peak a ceiling holds for unit u: its reconstruction's, read back from
// the source, with reconstruction_margin_db, or libebur128's true peak where
// that reads higher (the one the reports print); libebur128's alone without a
// ceiling, or under the limiter, which reads its own. Returns 0 or -errno.
int inplace_norm_ceiling_peak(const inplace_norm_ctx* ctx, const payload_index& index, const audio_unit& u,
                              double target, const normalize_settings& settings, double* peak)
{
    const unit_figures f = measurement_unit_figures(ctx->measured, u);
    *peak = f.true_peak;
    // A unit without a loudness keeps its level, 1, as the limiter has none
    // to raise it from: the ceiling lowers it from there.
    const double factor =
        std::isfinite(f.loudness) ? inplace_norm_choose_gain(f.loudness, f.true_peak, target, NAN).factor : 1.0;
    if (std::isnan(settings.ceiling) || (settings.limit && std::isfinite(f.loudness)) || !(factor > 0))
        return 0;
    // Peaks that stay under the ceiling at this gain change nothing.
    const double margin = decibels_to_ratio(reconstruction_margin_db);
    const double floor = decibels_to_ratio(settings.ceiling) / (factor * margin);
    double reconstructed = 0;
    if (const int err = inplace_norm_unit_peak(ctx->source, index, ctx->measured, u, floor, &reconstructed); err != 0)
        return err;
    *peak = std::max(*peak, reconstructed * margin);
    return 0;
}

// The largest of a series' readings, -inf without one.
double inplace_norm_series_max(const std::vector<float>& readings)
{
    double top = -INFINITY;
    for (float r : readings)
        top = std::fmax(top, r);
    return top;
}

// What a destination's bext chunk says of its loudness: unit u's figures as
// the result block prints them, with the largest momentary and short-term
// loudness of its series.
bext_loudness inplace_norm_bext_figures(const measurement& result, const audio_unit& u)
{
    const unit_figures f = measurement_unit_figures(result, u);
    const size_t meter =
        u.programme >= 0 ? result.programmes[static_cast<size_t>(u.programme)].meter : result.tracks[u.tracks[0]].meter;
    const track_series* series = result.meters[meter].series.get();
    return {f.loudness, f.lra, qpm_ratio_to_db(f.true_peak), series ? inplace_norm_series_max(series->momentary) : NAN,
            series ? inplace_norm_series_max(series->short_term) : NAN};
}

// Sets the loudness fields of the destination's bext chunk to what it holds.
// Returns 0 or -errno; *stored holds the bytes written.
int inplace_norm_write_bext(const measurement& result, int64_t at, int fd, uint8_t stored[bext_loudness_bytes])
{
    const std::vector<audio_unit> units = measurement_units(result);
    if (units.empty())
        return -ENODATA;
    bext_loudness_encode(inplace_norm_bext_figures(result, units.front()), stored);
    return file_write_at(fd, stored, bext_loudness_bytes, at);
}

// The line that says which bytes beside the samples changed.
void inplace_norm_print_bext(const uint8_t stored[bext_loudness_bytes], const char* dst_path)
{
    // 0x7fff stands for a figure that is not finite (the loudness of
    // silence): said as such, not as +327.67.
    std::string v[5];
    for (int i = 0; i < 5; ++i) {
        const int stored_value = static_cast<int16_t>(stored[2 * i] | stored[2 * i + 1] << 8);
        char text[16];
        snprintf(text, sizeof text, "%.2f", stored_value / 100.0);
        v[i] = stored_value == 0x7fff ? "-inf" : text;
    }
    fprintf(stderr,
            "bext loudness: LoudnessValue %s LUFS, LoudnessRange %s LU, MaxTruePeakLevel %s dBTP, "
            "MaxMomentaryLoudness %s LUFS, MaxShortTermLoudness %s LUFS rewritten in %s\n",
            v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), dst_path);
}

}  // namespace

int inplace_norm_normalize(const inplace_norm_ctx* ctx, const payload_index& index, const char* dst_path, double target,
                           const normalize_settings& settings, normalize_outcome* outcome)
{
    const measurement& m = ctx->measured;
    const std::vector<audio_unit> units = measurement_units(m);
    std::vector<gain_choice> choices;
    std::vector<unit_gain> gains;
    for (const audio_unit& u : units) {
        double peak = 0;
        if (const int err = inplace_norm_ceiling_peak(ctx, index, u, target, settings, &peak); err != 0)
            return err;
        // Under the limiter the static gain reaches the target whatever the
        // peaks: the envelope keeps them at the ceiling. (A unit without a
        // loudness has no gain to limit: the ceiling lowers its level.)
        const double loudness = measurement_unit_figures(m, u).loudness;
        choices.push_back(inplace_norm_choose_gain(loudness, peak, target,
                                                   settings.limit && std::isfinite(loudness) ? NAN : settings.ceiling));
        gains.push_back({u, choices.back().applied, {}});
    }
    std::vector<limit_report> reports;
    limit_plan plan;
    if (settings.limit) {
        if (const int err =
                inplace_norm_limit(ctx->source, index, m, target, settings.ceiling, &gains, &reports, &plan);
            err != 0)
            return err;
    }
    // What the destination holds is metered as it is written when a ceiling,
    // the limiter or a check asks what came of the gains.
    const bool meter_result = settings.limit || !std::isnan(settings.ceiling) || settings.meter_result;
    measurement* result = &outcome->result;
    pending_destination pending;
    for (int pass = 0;; ++pass) {
        if (meter_result && measurement_copy_layout(m, result) != 0)
            return -EINVAL;
        if (meter_result && settings.bext_loudness_at >= 0)
            measurement_keep_series(result);
        if (const int err = inplace_norm_write_pending(ctx->source, index, m, gains, settings.write, dst_path,
                                                       meter_result ? result : nullptr, &pending);
            err != 0)
            return err;
        // A limited unit that missed the target or the ceiling is corrected
        // and written again, where the destination can be written again.
        if (!settings.limit || !pending.replaceable || pass == limit_rewrites_max ||
            !inplace_norm_limit_check(&plan, *result, &gains, &reports))
            break;
        inplace_norm_discard(&pending);
    }
    outcome->streams = inplace_norm_stream_gains(m, choices, gains, settings.limit, reports);
    for (size_t t = 0; t < pending.clipped.size() && t < outcome->streams.size(); ++t)
        outcome->streams[t].clipped = pending.clipped[t];
    inplace_norm_print_gains(m, outcome->streams, settings.ceiling);
    uint8_t bext[bext_loudness_bytes];
    const bool bext_written = meter_result && settings.bext_loudness_at >= 0 &&
        inplace_norm_write_bext(*result, settings.bext_loudness_at, pending.file.fd, bext) == 0;
    const int r = inplace_norm_commit(ctx->source, m, dst_path, &pending);
    outcome->metered = r == 0 && meter_result;
    if (outcome->metered)
        inplace_norm_print_result(*result);
    if (r == 0 && bext_written)
        inplace_norm_print_bext(bext, dst_path);
    return r;
}

int inplace_norm_normalize_auto(const inplace_norm_ctx* ctx, const payload_index& index, const char* dst_path,
                                const normalize_settings& settings, normalize_outcome* outcome)
{
    return inplace_norm_normalize(ctx, index, dst_path, -23.0, settings, outcome);
}

bool inplace_norm_check(const measurement& m, const delivery_spec& spec)
{
    const std::vector<unit_verdict> verdicts = delivery_check_units(spec, m);
    // Nothing measured passes no check: encoded data is no sound.
    if (verdicts.empty()) {
        fprintf(stderr, "check %s: fail: no PCM track\n", spec.name.c_str());
        return false;
    }
    bool all = true;
    for (const unit_verdict& v : verdicts) {
        fprintf(stderr, "%s\n", delivery_check_line(spec, inplace_norm_unit_name(m, v.unit), v.reasons).c_str());
        all = all && v.reasons.empty();
    }
    return all;
}
