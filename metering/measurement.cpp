/*
 * Keeps the selected audio tracks, their meters and the programmes built from groups of them. It
 * sends each piece of committed samples to its track's meter and, through a programme feed, on to
 * the programme's loudness meter. Tracks are added first. Setting the programmes then appends
 * their meters after the tracks' meters. measurement_start hands the meters to a pool, after which
 * measurement_room and measurement_commit alternate for each piece, with `room` carrying the bytes
 * from one to the other. measurement_finish pads and flushes the programmes still lined up in
 * memory, finishes the pool and looks a last time for data bursts.
 */
#include "metering/measurement.h"

#include <algorithm>
#include <cstdio>

void measurement_init(measurement* m, size_t streams)
{
    // Every stream starts unselected (-1).
    m->track_of_stream.assign(streams, -1);
}

int measurement_add_track(measurement* m, int32_t stream, int32_t codec_id, int32_t channels, int32_t sample_rate,
                          track_sample_format format)
{
    track_meter meter;
    // The meter is set up in a local first, so a refusal returns -22 before any vector is touched.
    if (channels <= 0 || sample_rate < measurement_min_rate ||
        track_meter_init(&meter, channels, sample_rate, format) != 0)
        return -22;
    audio_track t;
    t.stream = stream;
    t.codec_id = codec_id;
    t.channels = channels;
    t.sample_rate = sample_rate;
    t.format = format;
    // Taken before push_back, the size is the index the meter lands at; the track's ordinal at 30
    // is taken the same way.
    t.meter = m->meters.size();
    m->meters.push_back(std::move(meter));
    const size_t s = static_cast<size_t>(stream);
    // A stream past the table given to measurement_init grows it, with -1 for the streams in
    // between.
    if (m->track_of_stream.size() <= s)
        m->track_of_stream.resize(s + 1, -1);
    m->track_of_stream[s] = static_cast<int32_t>(m->tracks.size());
    m->tracks.push_back(t);
    return 0;
}

namespace {

// The programme of one group, or the one-line reason why it cannot be one.
std::string measurement_make_programme(const measurement& m, const programme_group& g, const char* kind,
                                       audio_programme* p)
{
    p->name = g.name;
    bool any_float = false, all_s16 = true;
    // Every stream from first to last, inclusive, must be selected: a group 1-3 with stream 2
    // unselected is refused.
    for (int s = g.first; s <= g.last; ++s) {
        const size_t i = static_cast<size_t>(s);
        if (i >= m.track_of_stream.size() || m.track_of_stream[i] < 0)
            return "Programme group " + g.name + " names stream #" + std::to_string(s) + ", which is not a selected " +
                kind + " track";
        const size_t t = static_cast<size_t>(m.track_of_stream[i]);
        const audio_track& track = m.tracks[t];
        // Each track is compared with the rate the tracks before it set, and the message names the
        // group's first track.
        if (!p->tracks.empty() && track.sample_rate != p->sample_rate)
            return "Programme group " + g.name + " mixes sample rates: stream #" +
                std::to_string(m.tracks[p->tracks[0]].stream) + " at " + std::to_string(p->sample_rate) +
                " Hz, stream #" + std::to_string(s) + " at " + std::to_string(track.sample_rate) + " Hz";
        p->tracks.push_back(t);
        p->channels += track.channels;
        p->sample_rate = track.sample_rate;
        any_float = any_float || track.format == TRACK_FLOAT;
        all_s16 = all_s16 && track.format == TRACK_S16;
    }
    // Float if any track is float, 16-bit only when every track is, else 32-bit. For example, an
    // S16 track beside an S32 track gives S32, into which the 16-bit samples convert exactly.
    p->format = any_float ? TRACK_FLOAT : all_s16 ? TRACK_S16 : TRACK_S32;
    return {};
}

}  // namespace

int measurement_set_programmes(measurement* m, const std::vector<programme_group>& groups, const char* kind,
                               std::string* why)
{
    if (const int s = programme_groups_overlap(groups); s >= 0) {
        *why = "Stream #" + std::to_string(s) + " is in more than one programme group";
        return -22;
    }
    // Every programme and meter is built in these locals first, so a failure at any group returns
    // with m unchanged; the second loop only commits.
    std::vector<audio_programme> programmes(groups.size());
    std::vector<track_meter> meters(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        audio_programme& p = programmes[i];
        if (std::string reason = measurement_make_programme(*m, groups[i], kind, &p); !reason.empty()) {
            *why = std::move(reason);
            return -22;
        }
        if (track_meter_init_loudness(&meters[i], p.channels, p.sample_rate, p.format) != 0) {
            *why = "Programme group " + p.name + ": cannot measure " + std::to_string(p.channels) + " channels at " +
                std::to_string(p.sample_rate) + " Hz";
            return -22;
        }
        // The programme takes its tracks' samples before their meters look
        // at them: it measures those that are not finite as its tracks do.
        for (size_t t : p.tracks)
            meters[i].silence_non_finite =
                meters[i].silence_non_finite || m->meters[m->tracks[t].meter].silence_non_finite;
    }
    // Programme meters go after every track meter, so the tracks' meter indexes stay valid.
    for (size_t i = 0; i < groups.size(); ++i) {
        audio_programme& p = programmes[i];
        p.meter = m->meters.size();
        m->meters.push_back(std::move(meters[i]));
        std::vector<size_t> channels;
        std::vector<track_sample_format> formats;
        for (size_t k = 0; k < p.tracks.size(); ++k) {
            audio_track& t = m->tracks[p.tracks[k]];
            // The index this programme will take once pushed below.
            t.programme = static_cast<int>(m->programmes.size());
            t.member = k;
            channels.push_back(static_cast<size_t>(t.channels));
            formats.push_back(t.format);
        }
        // The feed learns each member's channels and format, to convert them to the programme's
        // format as they are pushed.
        programme_feed_init(&p.feed, channels, formats, p.format);
        m->programmes.push_back(std::move(p));
    }
    return 0;
}

std::string audio_track_data_name(const audio_track& t)
{
    return "SMPTE 337 data (" + data_burst_type_name(t.burst.data_type) + ")";
}

std::string measurement_data_in_programmes(const measurement& m)
{
    // Programmes are checked in order, and each programme's tracks in ascending order, so the
    // first offending track is the one named.
    for (const audio_programme& p : m.programmes)
        for (size_t t : p.tracks)
            if (!audio_track_is_sound(m.tracks[t]))
                return "Programme group " + p.name + " names stream #" + std::to_string(m.tracks[t].stream) +
                    ", which carries " + audio_track_data_name(m.tracks[t]) + ", not sound";
    return {};
}

void measurement_scan_bursts(measurement* m, size_t t)
{
    // The vector grows to the track count. Only a scan with channels is looked at (see 156 and
    // 230).
    if (m->burst_scans.size() < m->tracks.size())
        m->burst_scans.resize(m->tracks.size());
    data_burst_scan_init(&m->burst_scans[t], m->tracks[t].channels);
}

namespace {

// Whether tracks t and t + 1 could hold the two halves of an AES pair: mono
// and of one rate (other streams, video say, may lie between them).
bool measurement_mono_pair(const measurement& m, size_t t)
{
    // Both neighbours must exist in the tracks and have a scan.
    if (t + 1 >= m.tracks.size() || t + 1 >= m.burst_scans.size())
        return false;
    const audio_track& a = m.tracks[t];
    const audio_track& b = m.tracks[t + 1];
    return a.channels == 1 && b.channels == 1 && a.sample_rate == b.sample_rate && m.burst_scans[t].channels == 1 &&
        m.burst_scans[t + 1].channels == 1;
}

void measurement_mark_data(measurement* m, size_t t, const data_burst_found& found)
{
    m->tracks[t].burst = found;
    m->burst_scans[t].done = true;
}

// Looks at track t's notes (and its mono neighbours') for repeating bursts.
void measurement_find_bursts(measurement* m, size_t t)
{
    // Out of range, not scanned, or already decided: nothing to do.
    if (t >= m->burst_scans.size() || m->burst_scans[t].channels == 0 || m->burst_scans[t].done)
        return;
    const int rate = m->tracks[t].sample_rate;
    data_burst_found found = data_burst_find(m->burst_scans[t], rate);
    if (found.layout != data_burst_none) {
        measurement_mark_data(m, t, found);
        return;
    }
    // Pairs (t, t+1) and then (t-1, t) are tried. For t = 0, t - 1 wraps to SIZE_MAX, which the
    // `first > t` test rejects.
    for (size_t first : {t, t - 1}) {
        if (first > t || !measurement_mono_pair(*m, first) || m->burst_scans[first + 1].done)
            continue;
        found = data_burst_find_across(m->burst_scans[first], m->burst_scans[first + 1], rate);
        if (found.layout == data_burst_none)
            continue;
        measurement_mark_data(m, first, found);
        // The second half is flagged with a layout other than none, so it too counts as not sound.
        found.layout = data_burst_previous_track;
        measurement_mark_data(m, first + 1, found);
        return;
    }
}

// Scans what was just committed to track t for data bursts.
void measurement_scan_room(measurement* m, size_t t, size_t frames)
{
    data_burst_scan& scan = m->burst_scans[t];
    switch (m->tracks[t].format) {
    // The room is the one measurement_room last handed out, read as the track's format: the commit
    // must be for the track whose room was taken.
    case TRACK_S16: data_burst_scan_s16(&scan, reinterpret_cast<const int16_t*>(m->room), frames); break;
    case TRACK_S32: data_burst_scan_s32(&scan, reinterpret_cast<const int32_t*>(m->room), frames); break;
    case TRACK_FLOAT: data_burst_scan_float(&scan, reinterpret_cast<const float*>(m->room), frames); break;
    }
    // The search runs only when the scan says enough has been seen.
    if (data_burst_scan_due(&scan))
        measurement_find_bursts(m, t);
}

}  // namespace

void measurement_note_bursts(measurement* m)
{
    for (size_t t = 0; t < m->burst_scans.size(); ++t)
        measurement_find_bursts(m, t);
}

void measurement_keep_series(measurement* m)
{
    for (track_meter& meter : m->meters)
        track_meter_keep_series(&meter);
}

int measurement_start(measurement* m)
{
    meter_pool* pool = nullptr;
    // On failure m->pool is left as it was.
    if (meter_pool_create(&pool, &m->meters, m->threads) != 0)
        return -12;
    m->pool.reset(pool);
    return 0;
}

uint8_t* measurement_room(measurement* m, size_t t, size_t frames)
{
    // Kept so that measurement_commit can scan and push the same bytes.
    m->room = meter_pool_append(m->pool.get(), m->tracks[t].meter, frames);
    return m->room;
}

void measurement_flush_programme(measurement* m, size_t p)
{
    audio_programme& prog = m->programmes[p];
    const size_t ready = programme_feed_ready(prog.feed);
    if (ready > 0)
        programme_feed_take(&prog.feed, ready, meter_pool_append(m->pool.get(), prog.meter, ready));
}

void measurement_commit(measurement* m, size_t t, size_t frames)
{
    audio_track& track = m->tracks[t];
    if (t < m->burst_scans.size() && m->burst_scans[t].channels > 0)
        measurement_scan_room(m, t, frames);
    track.frames += frames;
    // A piece at least as large as any before resets the shortfall. For example, pieces of 1024,
    // 1024, 600 and 300 frames give short_tail 0, 0, 424 and 1148.
    if (frames >= track.largest_piece) {
        track.largest_piece = frames;
        track.short_tail = 0;
    } else {
        track.short_tail += track.largest_piece - frames;
    }
    if (track.programme < 0)
        return;
    const size_t p = static_cast<size_t>(track.programme);
    audio_programme& prog = m->programmes[p];
    // Programmes switched to read-back are no longer fed during the scan.
    if (prog.read_back)
        return;
    programme_feed_push(&prog.feed, track.member, m->room, frames);
    measurement_flush_programme(m, p);
    // Tracks stored far apart (a whole track after another) would have to
    // wait here whole: the programme is read back after the scan instead.
    if (prog.feed.queued_bytes > m->programme_queue_bytes) {
        prog.read_back = true;
        programme_feed_clear(&prog.feed);
    }
}

void measurement_finish(measurement* m)
{
    for (size_t p = 0; p < m->programmes.size(); ++p)
        if (!m->programmes[p].read_back) {
            programme_feed_pad(&m->programmes[p].feed);
            measurement_flush_programme(m, p);
        }
    // There is no pool when measurement_start was never called or failed.
    if (m->pool)
        meter_pool_finish(m->pool.get());
    measurement_note_bursts(m);
}

track_figures measurement_track_figures(const measurement& m, size_t t)
{
    return track_meter_figures(m.meters[m.tracks[t].meter]);
}

double measurement_track_peak(const measurement& m, size_t t)
{
    // What the track's figures report, without their loudness range.
    double peak = 0;
    // Starts at 0 and keeps the largest peak among the meter's channels.
    for (const true_peak_meter& tp : m.meters[m.tracks[t].meter].peaks)
        peak = std::max(peak, true_peak_true_peak(tp));
    return peak;
}

unit_figures measurement_unit_figures(const measurement& m, const audio_unit& u)
{
    // A programme has a loudness meter of its own; a lone track's is its own meter.
    const track_meter& loudness =
        m.meters[u.programme >= 0 ? m.programmes[static_cast<size_t>(u.programme)].meter : m.tracks[u.tracks[0]].meter];
    unit_figures f;
    f.loudness = loudness_meter_integrated(*loudness.loudness);
    f.lra = loudness_meter_range(*loudness.loudness);
    // The true peak is the largest among all the unit's tracks.
    for (size_t t : u.tracks)
        f.true_peak = std::max(f.true_peak, measurement_track_peak(m, t));
    return f;
}

unit_figures measurement_programme_figures(const measurement& m, size_t p)
{
    return measurement_unit_figures(m, {static_cast<int>(p), m.programmes[p].tracks});
}

std::vector<audio_unit> measurement_units(const measurement& m)
{
    std::vector<audio_unit> units;
    // Each programme is listed once, at its first sound track; tracks ascend by stream, so units
    // come in stream order.
    std::vector<bool> listed(m.programmes.size(), false);
    for (size_t t = 0; t < m.tracks.size(); ++t) {
        const audio_track& track = m.tracks[t];
        // Tracks of encoded data and tracks measured only join no unit.
        if (!audio_track_is_sound(track) || track.measured_only)
            continue;
        if (track.programme < 0) {
            units.push_back({-1, {t}});
        } else if (!listed[static_cast<size_t>(track.programme)]) {
            listed[static_cast<size_t>(track.programme)] = true;
            units.push_back({track.programme, m.programmes[static_cast<size_t>(track.programme)].tracks});
        }
    }
    return units;
}

int32_t measurement_track_of(const measurement& m, int stream)
{
    const size_t s = static_cast<size_t>(stream);
    // A negative stream is tested before the cast value is used, so it gives -1 rather than an
    // index.
    return stream >= 0 && s < m.track_of_stream.size() ? m.track_of_stream[s] : -1;
}

int measurement_copy_layout(const measurement& m, measurement* out)
{
    *out = measurement{};
    measurement_init(out, m.track_of_stream.size());
    out->threads = m.threads;
    out->programme_queue_bytes = m.programme_queue_bytes;
    for (const audio_track& t : m.tracks) {
        if (measurement_add_track(out, t.stream, t.codec_id, t.channels, t.sample_rate, t.format) != 0)
            return -22;
        out->tracks.back().burst = t.burst;
        out->tracks.back().measured_only = t.measured_only;
        // What a destination holds is told by its units' figures: loudness,
        // loudness range and true peak. No quasi-peak meter reads it.
        out->meters.back().qpm.clear();
    }
    // Each programme is the range of streams of its first and last tracks.
    std::vector<programme_group> groups;
    for (const audio_programme& p : m.programmes)
        groups.push_back({m.tracks[p.tracks.front()].stream, m.tracks[p.tracks.back()].stream, p.name});
    std::string why;
    // The diagnostic is dropped; only the return code tells of success.
    return measurement_set_programmes(out, groups, "", &why);
}

// One line per track whose float samples held NaNs or infinities, which
// every meter took as silence: the figures then say nothing of them.
void measurement_print_non_finite(const measurement& run)
{
    for (const audio_track& t : run.tracks) {
        const uint64_t n = run.meters[t.meter].non_finite;
        // Only tracks with at least one such sample get a line, and the noun agrees with the
        // count.
        if (n > 0)
            fprintf(stderr, "Stream #%d: %llu %s not finite (NaN or infinite); measured as silence\n", t.stream,
                    static_cast<unsigned long long>(n), n == 1 ? "sample is" : "samples are");
    }
}
