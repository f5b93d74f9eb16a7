/*
 * Builds lumetrim's JSON document in three calls: trim_json_head records the command line and what
 * was asked, trim_json_add_run appends the measurement, gains, untouched tracks, destination
 * figures and check, and trim_json_close adds the exit status and error. The helpers in the
 * anonymous namespace each turn one measurement, unit, gain or verdict into a json_value.
 * trim_json_add_run adds only the sections the run reached, as its flags say: reported,
 * normalized, metered, checked. The units and verdicts name themselves with trim_json_unit, so
 * entries for the same unit in "result" and "check" read alike.
 */
#include "normalizer/trim_json.h"

#include <algorithm>
#include <cmath>

#include "metering/delivery_check.h"
#include "quasipeak/qpm.h"

namespace {

// Why a loudness or a gain is not a number.
constexpr const char* no_gated_loudness = "no gated loudness (shorter than 400 ms, below -70 LUFS or silent)";

json_value trim_json_text(const char* text)
{
    // A null text becomes a default json_value, as the head needs for a run with no destination.
    return text ? json_str(text) : json_value{};
}

json_value trim_json_channel(const channel_figures& ch)
{
    json_value c = json_object();
    // Linear, as lumescope's: a silent channel's are 0, never infinite.
    json_add(&c, "sample_peak", json_num(ch.sample_peak));
    json_add(&c, "true_peak", json_num(ch.true_peak));
    // names[k] labels qpm_db[k], so the order here must follow the order in which the figures fill
    // qpm_db.
    static constexpr const char* names[4] = {"qpm0", "qpm5", "qpm10", "qpm200"};
    for (size_t k = 0; k < 4; ++k)
        json_add_figure(&c, names[k], ch.qpm_db[k], "digital silence");
    return c;
}

json_value trim_json_track(const measurement& m, size_t t)
{
    const track_figures f = measurement_track_figures(m, t);
    json_value track = json_object();
    // The container's stream index, not the ordinal t, so that it matches the "idx" of gains and
    // unchanged entries.
    json_add(&track, "idx", json_num(m.tracks[t].stream));
    json_add_figure(&track, "loudness", f.loudness, no_gated_loudness);
    json_add_figure(&track, "LRA", f.lra, "no loudness range");
    json_value channels = json_array();
    for (const channel_figures& ch : f.channels)
        json_push(&channels, trim_json_channel(ch));
    json_add(&track, "channels", std::move(channels));
    return track;
}

// A unit named as lumescope's check names it: "idx" for a track of no
// programme, "streams" for a programme.
json_value trim_json_unit(const measurement& m, const audio_unit& u)
{
    json_value unit = json_object();
    // A unit of no programme is taken to hold at least one track; its first track's stream index
    // names it.
    if (u.programme >= 0)
        json_add(&unit, "streams", json_str(m.programmes[static_cast<size_t>(u.programme)].name));
    else
        json_add(&unit, "idx", json_num(m.tracks[u.tracks[0]].stream));
    return unit;
}

void trim_json_add_figures(json_value* unit, const unit_figures& f)
{
    json_add_figure(unit, "loudness", f.loudness, no_gated_loudness);
    json_add_figure(unit, "LRA", f.lra, "no loudness range");
    json_add(unit, "true_peak", json_num(f.true_peak));
}

json_value trim_json_programmes(const measurement& m)
{
    json_value programmes = json_array();
    for (size_t p = 0; p < m.programmes.size(); ++p) {
        json_value prog = json_object();
        json_add(&prog, "streams", json_str(m.programmes[p].name));
        trim_json_add_figures(&prog, measurement_programme_figures(m, p));
        json_push(&programmes, std::move(prog));
    }
    return programmes;
}

json_value trim_json_limiter(const limit_report& r, double ceiling)
{
    json_value l = json_object();
    json_add(&l, "ceiling", json_num(ceiling));
    json_add(&l, "raised_db", json_num(r.raised_db));
    // reduced_share is a fraction of the track: 0.025 is written as 2.5.
    json_add(&l, "reduced_percent", json_num(100.0 * r.reduced_share));
    json_add(&l, "deepest_db", json_num(r.deepest_db));
    // missed_peak_db is finite only when the limited signal still passed the ceiling, so
    // ceiling_held is its negation and the figure itself is written only in that case.
    json_add(&l, "ceiling_held", json_bool(!std::isfinite(r.missed_peak_db)));
    if (std::isfinite(r.missed_peak_db))
        json_add(&l, "limited_true_peak_db", json_num(r.missed_peak_db));
    // A track the limiter never had to touch counts as having reached its target.
    json_add(&l, "target_reached", json_bool(!r.limited || r.reached));
    if (r.limited && std::isfinite(r.loudness))
        json_add(&l, "limited_loudness", json_num(r.loudness));
    return l;
}

const char* trim_json_action(stream_gain_kind kind)
{
    switch (kind) {
    case stream_gain_kind::scaled: return "scaled";
    case stream_gain_kind::lowered: return "lowered";
    case stream_gain_kind::limited: return "limited";
    // Silent tracks keep their samples, so they read as unchanged; data and kept fall through to
    // the same text, though trim_json_gains skips them before asking.
    case stream_gain_kind::silent: return "unchanged";
    case stream_gain_kind::data:
    case stream_gain_kind::kept: break;
    }
    return "unchanged";
}

// What every sound track got, as its gain lines say.
json_value trim_json_gains(const normalize_outcome& outcome, double ceiling)
{
    json_value gains = json_array();
    for (const stream_gain& sg : outcome.streams) {
        // Data and kept streams get no gain entry; silent ones do, and also appear in "unchanged"
        // with the reason "silent".
        if (sg.kind == stream_gain_kind::data || sg.kind == stream_gain_kind::kept)
            continue;
        json_value g = json_object();
        json_add(&g, "idx", json_num(sg.stream));
        json_add_figure(&g, "loudness", sg.choice.loudness, no_gated_loudness);
        json_add_figure(&g, "gain_db", sg.choice.amplify_db, no_gated_loudness);
        json_add_figure(&g, "factor", sg.choice.factor, no_gated_loudness);
        // Under -L, a track that never passed the ceiling keeps its plain
        // factor: scaled, with the limiter's figures beside it.
        const bool untouched = sg.kind == stream_gain_kind::limited && !sg.limit.limited;
        json_add(&g, "action", json_str(untouched ? "scaled" : trim_json_action(sg.kind)));
        json_add_figure(&g, "applied", sg.applied, "the samples are copied as they are");
        if (sg.kind == stream_gain_kind::lowered) {
            json_add(&g, "ceiling", json_num(ceiling));
            json_add(&g, "lowered_db", json_num(sg.choice.lowered_db));
        }
        if (sg.kind == stream_gain_kind::limited)
            json_add(&g, "limiter", trim_json_limiter(sg.limit, ceiling));
        // The count of clipped samples is written as a JSON number.
        json_add(&g, "clipped", json_num(static_cast<double>(sg.clipped)));
        json_push(&gains, std::move(g));
    }
    return gains;
}

json_value trim_json_unchanged_entry(int32_t stream, const char* reason, const std::string& detail)
{
    json_value u = json_object();
    json_add(&u, "idx", json_num(stream));
    json_add(&u, "reason", json_str(reason));
    json_add(&u, "detail", json_str(detail));
    return u;
}

// The PCM tracks whose samples stay as they are, in stream order: those that
// cannot be measured, those that carry encoded data, and those the gains
// leave alone.
json_value trim_json_unchanged(const inplace_norm_ctx& ctx, const trim_run& run)
{
    // Each entry is paired with its stream index so that the three sources below can be merged
    // into one list in stream order.
    std::vector<std::pair<int32_t, json_value>> entries;
    for (const unmeasured_track& u : ctx.unmeasured)
        entries.emplace_back(u.stream, trim_json_unchanged_entry(u.stream, "unmeasurable", u.why));
    // Data and measured-only tracks are known only once the scan has completed and been reported.
    if (run.reported)
        for (const audio_track& t : ctx.measured.tracks) {
            const std::string codec = avcodec_get_name(static_cast<AVCodecID>(t.codec_id));
            if (!audio_track_is_sound(t))
                entries.emplace_back(t.stream, trim_json_unchanged_entry(t.stream, "data", audio_track_data_name(t)));
            else if (t.measured_only)
                entries.emplace_back(t.stream,
                                     trim_json_unchanged_entry(t.stream, "not_rewritten",
                                                               codec + " samples are measured, not rewritten"));
        }
    for (const stream_gain& sg : run.outcome.streams)
        if (sg.kind == stream_gain_kind::silent)
            entries.emplace_back(sg.stream, trim_json_unchanged_entry(sg.stream, "silent", no_gated_loudness));
    // stable_sort keeps the order of gathering for equal indices: unmeasurable first, then data or
    // not_rewritten, then silent.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json_value unchanged = json_array();
    for (auto& e : entries)
        json_push(&unchanged, std::move(e.second));
    return unchanged;
}

json_value trim_json_result(const measurement& result)
{
    json_value units = json_array();
    // These are the destination's figures, which outcome.result holds only when the outcome was
    // metered.
    for (const audio_unit& u : measurement_units(result)) {
        json_value unit = trim_json_unit(result, u);
        trim_json_add_figures(&unit, measurement_unit_figures(result, u));
        json_push(&units, std::move(unit));
    }
    return units;
}

// The check in lumescope's layout, its figures numbers and its verdicts
// booleans.
json_value trim_json_check(const delivery_spec& spec, const measurement& m)
{
    json_value check = json_object();
    json_add(&check, "spec", json_str(spec.name));
    json_add(&check, "loudness", json_num(spec.loudness));
    json_add(&check, "tolerance", json_num(spec.tolerance));
    json_add(&check, "true_peak", json_num(spec.true_peak));
    json_value results = json_array();
    for (const unit_verdict& v : delivery_check_units(spec, m)) {
        json_value r = trim_json_unit(m, v.unit);
        // A unit passes exactly when the check found no reason against it.
        json_add(&r, "pass", json_bool(v.reasons.empty()));
        json_value reasons = json_array();
        for (const std::string& why : v.reasons)
            json_push(&reasons, json_str(why));
        json_add(&r, "reasons", std::move(reasons));
        json_push(&results, std::move(r));
    }
    json_add(&check, "results", std::move(results));
    return check;
}

}  // namespace

json_value trim_json_head(const trim_options& o, int argc, char** argv)
{
    json_value doc = json_object();
    json_value args = json_array();
    // Starts at 1, leaving out the program's own name.
    for (int i = 1; i < argc; ++i)
        json_push(&args, json_str(argv[i]));
    json_add(&doc, "arguments", std::move(args));
    json_add(&doc, "source", trim_json_text(o.src));
    json_add(&doc, "destination", trim_json_text(o.dst));
    // target_read is set only when three files were given, so a run without a destination, or one
    // whose target text was refused, writes an empty value.
    json_add(&doc, "target", o.dst && o.target_read ? json_num(o.target) : json_value{});
    json_add(&doc, "ceiling", json_num(o.ceiling));
    json_add(&doc, "limiter", json_bool(o.limit));
    return doc;
}

void trim_json_add_run(json_value* doc, const trim_options& o, const inplace_norm_ctx& ctx, const trim_run& run)
{
    const measurement& m = ctx.measured;
    if (run.reported) {
        json_value tracks = json_array();
        // Only sound tracks are listed, and audio_cnt counts what was pushed, so data tracks are
        // not counted.
        for (size_t t = 0; t < m.tracks.size(); ++t)
            if (audio_track_is_sound(m.tracks[t]))
                json_push(&tracks, trim_json_track(m, t));
        json_add(doc, "audio_cnt", json_num(static_cast<double>(tracks.items.size())));
        json_add(doc, "audio_tracks", std::move(tracks));
        json_add(doc, "programmes", trim_json_programmes(m));
    }
    // No "gains" key appears when normalisation did not run or decided nothing.
    if (run.normalized && !run.outcome.streams.empty())
        json_add(doc, "gains", trim_json_gains(run.outcome, o.ceiling));
    json_add(doc, "unchanged", trim_json_unchanged(ctx, run));
    if (run.outcome.metered)
        json_add(doc, "result", trim_json_result(run.outcome.result));
    if (run.checked)
        json_add(doc, "check", trim_json_check(o.spec, *run.checked));
}

void trim_json_close(json_value* doc, int result, const std::string& error)
{
    // Keeps only the low eight bits, as an exit status does: a result of 258 is written as 2, and
    // -1 as 255.
    json_add(doc, "status", json_num(result & 0xff));
    // An empty error gives an empty value, the form used on success.
    json_add(doc, "error", error.empty() ? json_value{} : json_str(error));
}
