#include "metering/track_meter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "common/byte_buffer.h"
#include "quasipeak/qpm_lanes.h"

namespace {

constexpr int meter_types[4] = {0, 5, 10, 200};
// Samples of a track are handed to the threads in blocks of about this size:
// large blocks keep the threads' overhead low, and the blocks of all tracks
// together stay within a few MiB.
constexpr size_t max_block_bytes = 512 << 10;
constexpr size_t min_block_bytes = 128 << 10;
constexpr size_t all_blocks_bytes = 2 << 20;
// Blocks waiting for the threads, at most: bounds memory whatever the input length.
constexpr size_t queue_limit_bytes = 6 << 20;
// Buffers kept for reuse, at most: about what the queue holds.
constexpr size_t max_spare_blocks = 16;

// WORK_GROUP: the loudness of a group of tracks (work_item::track is the
// group's index).
enum work_kind { WORK_LOUDNESS, WORK_PEAKS, WORK_QPM, WORK_GROUP };

// One piece of work: always done by the same thread, on every block of its track.
struct work_item {
    size_t track;
    work_kind kind;
    int channel;
};

struct sample_block {
    size_t track = 0;
    size_t frames = 0;
    byte_buffer data;
};

// Per-thread buffers for the quasi-peak meters, and the blocks a group let
// go of.
struct channel_scratch {
    std::vector<double> levels;  // interleaved as the samples
    std::vector<qpm_meter*> meters;
    std::vector<std::shared_ptr<sample_block>> done;
};

template <typename T>
void add_frames(loudness_meter* lm, const T* data, size_t frames, const loudness_qpm* qpm)
{
    if constexpr (std::is_same_v<T, int16_t>)
        loudness_meter_add_s16(lm, data, frames, qpm);
    else if constexpr (std::is_same_v<T, int32_t>)
        loudness_meter_add_s32(lm, data, frames, qpm);
    else
        loudness_meter_add_float(lm, data, frames, qpm);
}

// The quasi-peak meters can step in the loudness filter's pass when it sees
// every channel.
bool qpm_can_ride(const track_meter& tm)
{
    return !tm.qpm.empty() && tm.loudness && loudness_meter_uses_all(*tm.loudness);
}

// Every quasi-peak meter of the track, four per channel, into scratch.
void gather_qpm(const track_meter& tm, std::vector<qpm_meter*>* meters)
{
    meters->clear();
    for (const auto& four : tm.qpm)
        for (const qpm_ptr& m : four)
            meters->push_back(m.get());
}

// Makes room for one more reading. Vectors that doubled would hold up to
// twice the readings' bytes: growing by a sixteenth keeps the room spare
// within 1/16 of them, for a copy of a few bytes per reading now and then.
void series_grow(std::vector<float>* v, size_t size)
{
    if (size > v->capacity())
        v->reserve(std::max(size, v->capacity() + v->capacity() / 16 + 1024));
}

// Frames of the next piece of a series' audio: up to the track's next
// 100 ms mark.
size_t series_piece(const track_series& s, uint64_t frames_so_far, size_t frames)
{
    const uint64_t next = track_series_mark(s, track_series_marks_within(s, frames_so_far) + 1);
    return static_cast<size_t>(std::min<uint64_t>(frames, next - frames_so_far));
}

// The number k of the reading whose mark lies right after `end` frames (its
// entry is k - 1), or 0 when they end between two marks.
uint64_t series_reading_at(const track_series& s, uint64_t end)
{
    const uint64_t k = track_series_marks_within(s, end);
    return k > 0 && track_series_mark(s, k) == end ? k : 0;
}

// Takes the true peak of a piece of channel c that ended after `end` frames;
// at a mark the channel's largest since the mark before raises the track's
// entry.
void series_note_peak(track_series& s, size_t c, uint64_t end, double peak)
{
    s.peak_pending[c] = std::max(s.peak_pending[c], peak);
    const uint64_t k = series_reading_at(s, end);
    if (k == 0)
        return;
    const size_t i = static_cast<size_t>(k - 1);
    const float v = static_cast<float>(s.peak_pending[c]);
    s.peak_pending[c] = 0;
    std::lock_guard lock(s.peak_lock);
    if (s.true_peak.size() <= i) {
        series_grow(&s.true_peak, i + 1);
        s.true_peak.resize(i + 1, 0.0f);
    }
    s.true_peak[i] = std::max(s.true_peak[i], v);
}

// The momentary and short-term loudness at a 100 ms boundary from the energy
// of the 100 ms just ended and those before it. Blocks before the first
// count as silence, as the library's zeroed window does.
void series_block_readings(const loudness_meter& lm, size_t part, track_series* s, double* momentary,
                           double* short_term)
{
    const size_t n = s->momentary.size();
    loudness_meter_part_energy(lm, part, lm.sample_rate * 100 / 1000, &s->block_energy[n % 30]);
    // Oldest first: (n + 1) % 30 is the block 3 s ago, n % 30 the newest.
    double sum = 0;
    for (size_t k = 0; k < 30; ++k)
        sum += s->block_energy[(n + 1 + k) % 30];
    double recent = 0;
    for (size_t k = 26; k < 30; ++k)
        recent += s->block_energy[(n + 1 + k) % 30];
    *momentary = loudness_meter_lufs(recent / 4);
    *short_term = loudness_meter_lufs(sum / 30);
}

// Takes a series' momentary and short-term readings at a mark, from part
// `part` of the meter that measures its track.
void series_read(track_series* s, const loudness_meter& lm, size_t part)
{
    double m = 0, st = 0;
    if (s->from_blocks) {
        series_block_readings(lm, part, s, &m, &st);
    } else {
        loudness_meter_part_energy(lm, part, s->momentary_frames, &m);
        loudness_meter_part_energy(lm, part, s->short_term_frames, &st);
        m = loudness_meter_lufs(m);
        st = loudness_meter_lufs(st);
    }
    series_grow(&s->momentary, s->momentary.size() + 1);
    series_grow(&s->short_term, s->short_term.size() + 1);
    s->momentary.push_back(static_cast<float>(m));
    s->short_term.push_back(static_cast<float>(st));
}

// Feeds the loudness state in pieces that end on the track's 100 ms marks
// and reads the momentary and short-term loudness at each. The library steps
// its own blocks on its own boundaries, from the first frame, whatever pieces
// it is fed in, so the pieces change none of its figures.
template <typename T>
void add_loudness_series(track_meter& tm, const T* data, size_t frames, const loudness_qpm* qpm)
{
    track_series& s = *tm.series;
    while (frames > 0) {
        const size_t n = series_piece(s, s.loudness_frames, frames);
        add_frames(tm.loudness.get(), data, n, qpm);
        data += n * static_cast<size_t>(tm.channels);
        frames -= n;
        s.loudness_frames += n;
        if (series_reading_at(s, s.loudness_frames) != 0)
            series_read(&s, *tm.loudness, 0);
    }
}

template <typename T>
void add_true_peak(true_peak_meter* tp, const T* src, size_t frames, size_t stride)
{
    if constexpr (std::is_same_v<T, int16_t>)
        true_peak_add_s16(tp, src, frames, stride);
    else if constexpr (std::is_same_v<T, int32_t>)
        true_peak_add_s32(tp, src, frames, stride);
    else
        true_peak_add_float(tp, src, frames, stride);
}

// Feeds channel c's true-peak meter in pieces that end on the track's 100 ms
// marks and notes the peak of each.
template <typename T>
void add_peaks_series(track_meter& tm, size_t c, const T* src, size_t frames, size_t stride)
{
    track_series& s = *tm.series;
    true_peak_meter& tp = tm.peaks[c];
    while (frames > 0) {
        const size_t n = series_piece(s, s.peak_frames[c], frames);
        const true_peak_maxima kept = true_peak_take_maxima(&tp);
        add_true_peak(&tp, src, n, stride);
        const double peak = true_peak_true_peak(tp);
        true_peak_put_back_maxima(&tp, kept);
        src += n * stride;
        frames -= n;
        s.peak_frames[c] += n;
        series_note_peak(s, c, s.peak_frames[c], peak);
    }
}

// A track's loudness on its own, with its quasi-peak meters riding along
// when they do.
template <typename T>
void feed_loudness(track_meter& tm, const T* data, size_t frames, channel_scratch& scratch)
{
    loudness_qpm riders;
    const loudness_qpm* qpm = nullptr;
    if (tm.qpm_in_loudness) {
        gather_qpm(tm, &scratch.meters);
        riders = {scratch.meters.data(), 1.0 / tm.sample_rate};
        qpm = &riders;
    }
    if (tm.series)
        add_loudness_series(tm, data, frames, qpm);
    else
        add_frames(tm.loudness.get(), data, frames, qpm);
}

template <typename T>
void run_item(track_meter& tm, const work_item& w, const sample_block& b, channel_scratch& scratch)
{
    const T* data = reinterpret_cast<const T*>(b.data.data());
    const size_t k = static_cast<size_t>(tm.channels);
    const size_t c = static_cast<size_t>(w.channel);
    switch (w.kind) {
    case WORK_LOUDNESS: feed_loudness(tm, data, b.frames, scratch); break;
    case WORK_PEAKS:
        if (tm.series)
            add_peaks_series(tm, c, data + c, b.frames, k);
        else
            add_true_peak(&tm.peaks[c], data + c, b.frames, k);
        break;
    case WORK_QPM: {
        // All channels in one pass: their meters' steps overlap in the processor.
        scratch.levels.resize(b.frames * k);
        for (size_t s = 0; s < b.frames * k; ++s)
            scratch.levels[s] = qpm_level(data[s]);
        gather_qpm(tm, &scratch.meters);
        qpm_process_frames(scratch.meters.data(), k, scratch.levels.data(), b.frames, 1.0 / tm.sample_rate);
        break;
    }
    case WORK_GROUP: break;
    }
}

// A track whose loudness is measured with others', and its samples that are
// not yet.
struct group_member {
    size_t track = 0;
    std::deque<std::shared_ptr<sample_block>> blocks;
    size_t done = 0;     // frames of the front block measured
    size_t frames = 0;   // frames waiting
    size_t bytes = 0;    // of the blocks held
    bool alone = false;  // fell behind the others: measured by itself
};

// Tracks of one rate and sample format whose loudness filters share vectors:
// their frames are measured together as far as every one of them has
// arrived, the rest waits for the next block. A track that falls far behind
// the others (it ended, or is stored apart from them) goes on alone, so that
// the samples held stay few; each track's figures are the same either way.
struct meter_group {
    std::vector<group_member> members;
    loudness_meter together;     // the members not alone, side by side
    std::vector<size_t> joined;  // those members, in the order of its parts
    std::vector<loudness_qpm> riders;
    std::vector<const loudness_qpm*> rider_ptrs;
};

// Samples a group holds, at most, beyond the frames all its joined tracks
// have: a few blocks of each.
constexpr size_t group_hold_bytes = 2 * all_blocks_bytes;
// Channels of the tracks of one group, at most: a vector of AVX-512.
constexpr size_t group_channels = 8;

// Drops n frames from the front of a member's blocks; those done with go to
// `done`, to be let go of where the pool's lock is held.
void member_consume(group_member* m, size_t n, std::vector<std::shared_ptr<sample_block>>* done)
{
    m->frames -= n;
    while (n > 0) {
        const size_t k = std::min(n, m->blocks.front()->frames - m->done);
        m->done += k;
        n -= k;
        if (m->done == m->blocks.front()->frames) {
            m->bytes -= m->blocks.front()->data.size();
            done->push_back(std::move(m->blocks.front()));
            m->blocks.pop_front();
            m->done = 0;
        }
    }
}

template <typename T>
const T* member_data(const group_member& m, size_t channels)
{
    return reinterpret_cast<const T*>(m.blocks.front()->data.data()) + m.done * channels;
}

template <typename T>
void add_parts(loudness_meter* lm, const T* const* src, size_t frames, const loudness_qpm* const* qpm)
{
    if constexpr (std::is_same_v<T, int16_t>)
        loudness_meter_add_parts_s16(lm, src, frames, qpm);
    else if constexpr (std::is_same_v<T, int32_t>)
        loudness_meter_add_parts_s32(lm, src, frames, qpm);
    else
        loudness_meter_add_parts_float(lm, src, frames, qpm);
}

// The series of a group's joined tracks: all of one rate and fed alike, so
// that their 100 ms marks fall together.
template <typename T>
void group_add(std::vector<track_meter>& tracks, meter_group& g, std::vector<const T*>& src, size_t frames)
{
    track_series* marks = nullptr;
    for (size_t j : g.joined)
        if (tracks[g.members[j].track].series)
            marks = tracks[g.members[j].track].series.get();
    while (frames > 0) {
        const size_t n = marks ? series_piece(*marks, marks->loudness_frames, frames) : frames;
        add_parts(&g.together, src.data(), n, g.rider_ptrs.data());
        for (size_t p = 0; p < g.joined.size(); ++p) {
            track_meter& tm = tracks[g.members[g.joined[p]].track];
            src[p] += n * static_cast<size_t>(tm.channels);
            if (!tm.series)
                continue;
            tm.series->loudness_frames += n;
            if (series_reading_at(*tm.series, tm.series->loudness_frames) != 0)
                series_read(tm.series.get(), g.together, p);
        }
        frames -= n;
    }
}

// Measures the frames every joined track has, block by block.
template <typename T>
void group_run_joined(std::vector<track_meter>& tracks, meter_group& g, channel_scratch& scratch)
{
    size_t common = SIZE_MAX;
    for (size_t j : g.joined)
        common = std::min(common, g.members[j].frames);
    const size_t parts = g.joined.size();
    g.riders.assign(parts, {});
    g.rider_ptrs.assign(parts, nullptr);
    scratch.meters.clear();
    for (size_t p = 0; p < parts; ++p) {
        const track_meter& tm = tracks[g.members[g.joined[p]].track];
        if (tm.qpm_in_loudness)
            for (const auto& four : tm.qpm)
                for (const qpm_ptr& m : four)
                    scratch.meters.push_back(m.get());
    }
    for (size_t p = 0, at = 0; p < parts; ++p) {
        const track_meter& tm = tracks[g.members[g.joined[p]].track];
        if (!tm.qpm_in_loudness)
            continue;
        g.riders[p] = {scratch.meters.data() + at, 1.0 / tm.sample_rate};
        g.rider_ptrs[p] = &g.riders[p];
        at += 4 * tm.qpm.size();
    }
    std::vector<const T*> src(parts);
    while (common > 0) {
        size_t n = common;
        for (size_t p = 0; p < parts; ++p) {
            const group_member& m = g.members[g.joined[p]];
            n = std::min(n, m.blocks.front()->frames - m.done);
            src[p] = member_data<T>(m, static_cast<size_t>(tracks[m.track].channels));
        }
        group_add(tracks, g, src, n);
        for (size_t j : g.joined)
            member_consume(&g.members[j], n, &scratch.done);
        common -= n;
    }
}

// Takes the tracks that `stay` leaves out of the group's measure together:
// they go on alone, from where they are. One left over goes on alone too.
template <class Stay>
void group_regroup(meter_group& g, std::vector<track_meter>& tracks, Stay stay)
{
    if (!g.joined.empty())
        loudness_meter_leave(&g.together);
    std::vector<size_t> kept;
    for (size_t j : g.joined)
        if (stay(g.members[j]))
            kept.push_back(j);
        else
            g.members[j].alone = true;
    if (kept.size() == 1) {
        g.members[kept[0]].alone = true;
        kept.clear();
    }
    g.joined = kept;
    if (kept.empty())
        return;
    std::vector<loudness_meter*> meters;
    for (size_t j : kept)
        meters.push_back(tracks[g.members[j].track].loudness.get());
    loudness_meter_join(&g.together, meters.data(), meters.size());
}

// Measures what the group's tracks have: the tracks alone whole, the joined
// ones as far as all have arrived. A group that holds too much for a track
// that lags lets it go on alone.
template <typename T>
void group_run(std::vector<track_meter>& tracks, meter_group& g, channel_scratch& scratch)
{
    for (group_member& m : g.members) {
        track_meter& tm = tracks[m.track];
        while (m.alone && m.frames > 0) {
            const size_t n = m.blocks.front()->frames - m.done;
            feed_loudness(tm, member_data<T>(m, static_cast<size_t>(tm.channels)), n, scratch);
            member_consume(&m, n, &scratch.done);
        }
    }
    if (g.joined.empty())
        return;
    group_run_joined<T>(tracks, g, scratch);
    size_t held = 0;
    for (size_t j : g.joined)
        held += g.members[j].bytes;
    if (held > group_hold_bytes)
        group_regroup(g, tracks, [](const group_member& m) { return m.frames > 0; });
}

void group_run_any(std::vector<track_meter>& tracks, meter_group& g, channel_scratch& scratch)
{
    switch (tracks[g.members[0].track].format) {
    case TRACK_S16: group_run<int16_t>(tracks, g, scratch); break;
    case TRACK_S32: group_run<int32_t>(tracks, g, scratch); break;
    case TRACK_FLOAT: group_run<float>(tracks, g, scratch); break;
    }
}

// Hands a block of one of the group's tracks to the group.
void group_take(std::vector<track_meter>& tracks, meter_group& g, const std::shared_ptr<sample_block>& b,
                channel_scratch& scratch)
{
    for (group_member& m : g.members)
        if (m.track == b->track) {
            m.blocks.push_back(b);
            m.frames += b->frames;
            m.bytes += b->data.size();
        }
    group_run_any(tracks, g, scratch);
}

// At the end: every track goes on alone with what it has left.
void group_finish(std::vector<track_meter>& tracks, meter_group& g, channel_scratch& scratch)
{
    group_regroup(g, tracks, [](const group_member&) { return false; });
    group_run_any(tracks, g, scratch);
}

void run_work(std::vector<track_meter>& tracks, std::vector<meter_group>& groups, const work_item& w,
              const std::shared_ptr<sample_block>& b, channel_scratch& scratch)
{
    if (w.kind == WORK_GROUP) {
        group_take(tracks, groups[w.track], b, scratch);
        return;
    }
    track_meter& tm = tracks[b->track];
    switch (tm.format) {
    case TRACK_S16: run_item<int16_t>(tm, w, *b, scratch); break;
    case TRACK_S32: run_item<int32_t>(tm, w, *b, scratch); break;
    case TRACK_FLOAT: run_item<float>(tm, w, *b, scratch); break;
    }
}

// An item with the blocks it has still to see, in order. It is worked on by at
// most one thread at a time, whichever is free.
struct item_queue {
    work_item item;
    std::deque<std::shared_ptr<sample_block>> blocks;
    bool busy = false;
};

}  // namespace

struct meter_pool {
    std::vector<track_meter>* tracks = nullptr;
    std::vector<sample_block> pending;             // per track, being filled by the caller
    std::vector<item_queue> items;                 // every item of every track
    std::vector<std::vector<size_t>> track_items;  // per track: its entries in items
    std::vector<meter_group> groups;               // tracks whose loudness is measured together
    channel_scratch inline_scratch;                // for the caller's thread when it works alone
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable room;
    size_t block_bytes = max_block_bytes;
    size_t queued_bytes = 0;  // block bytes waiting, once per item that waits for them
    // Buffers of blocks every item is done with, for new blocks: pages that
    // are already mapped, where fresh ones would fault in one by one.
    std::vector<byte_buffer> spare;
    size_t next_item = 0;  // where the search for work starts, so that items take turns
    bool stopping = false;
    bool finished = false;
};

namespace {

// Takes the next item that has a block waiting and no thread on it.
item_queue* meter_pool_take(meter_pool* pool)
{
    const size_t n = pool->items.size();
    for (size_t i = 0; i < n; ++i) {
        item_queue& q = pool->items[(pool->next_item + i) % n];
        if (!q.busy && !q.blocks.empty()) {
            pool->next_item = (pool->next_item + i + 1) % n;
            q.busy = true;
            return &q;
        }
    }
    return nullptr;
}

void meter_worker_run(meter_pool* pool)
{
    channel_scratch scratch;
    std::unique_lock lock(pool->mutex);
    for (;;) {
        // Work on any waiting item; when stopping, leave once nothing waits.
        item_queue* q = nullptr;
        pool->work_ready.wait(lock, [&] {
            q = meter_pool_take(pool);
            return q || (pool->stopping && std::all_of(pool->items.begin(), pool->items.end(), [](const item_queue& i) {
                             return i.blocks.empty();
                         }));
        });
        if (!q)
            return;
        std::shared_ptr<sample_block> block = std::move(q->blocks.front());
        q->blocks.pop_front();
        lock.unlock();
        run_work(*pool->tracks, pool->groups, q->item, block, scratch);
        lock.lock();
        q->busy = false;
        pool->queued_bytes -= block->data.size();
        // Copies are let go of only under the lock (a group's too, which it
        // holds past the item's turn), so the count falls only here: one
        // left, this one, means every item and the thread that queued it are
        // done with it.
        scratch.done.push_back(std::move(block));
        for (std::shared_ptr<sample_block>& b : scratch.done)
            if (b.use_count() == 1 && pool->spare.size() < max_spare_blocks) {
                b->data.clear();
                pool->spare.push_back(std::move(b->data));
            }
        scratch.done.clear();
        pool->room.notify_one();
        pool->work_ready.notify_all();
    }
}

// The float samples that are NaN or infinite: those whose exponent bits are
// all ones.
constexpr uint32_t float_exponent = 0x7f800000u;

bool float_bits_non_finite(const uint8_t* sample)
{
    uint32_t bits;
    std::memcpy(&bits, sample, 4);
    return (bits & float_exponent) == float_exponent;
}

// Counts them four at a time in one vector register, in a fifteenth of the
// time of the plain loop, which the compiler leaves scalar.
uint64_t count_non_finite(const uint8_t* data, size_t samples)
{
    typedef uint32_t u32x4 __attribute__((vector_size(16)));
    typedef int32_t i32x4 __attribute__((vector_size(16)));
    uint64_t n = 0;
    size_t i = 0;
    while (samples - i >= 4) {
        // At most 2^28 counts a lane before they are added up.
        const size_t end = i + std::min<size_t>((samples - i) / 4 * 4, size_t(1) << 30);
        i32x4 lanes = {};
        for (; i < end; i += 4) {
            u32x4 v;
            std::memcpy(&v, data + 4 * i, sizeof v);
            lanes -= (v & float_exponent) == float_exponent;
        }
        for (int k = 0; k < 4; ++k)
            n += static_cast<uint32_t>(lanes[k]);
    }
    for (; i < samples; ++i)
        n += float_bits_non_finite(data + 4 * i);
    return n;
}

// Makes the float samples that are NaN or infinite 0, digital silence, and
// returns how many there were. A NaN would stay in the loudness filter's
// state for good and make every later reading NaN; an infinity would be every
// peak and meter's maximum. Finite samples cost the count alone.
uint64_t zero_non_finite(uint8_t* data, size_t samples)
{
    const uint64_t n = count_non_finite(data, samples);
    if (n > 0)
        for (size_t i = 0; i < samples; ++i)
            if (float_bits_non_finite(data + 4 * i))
                std::memset(data + 4 * i, 0, 4);
    return n;
}

void meter_pool_flush(meter_pool* pool, size_t t)
{
    sample_block& pending = pool->pending[t];
    if (pending.frames == 0)
        return;
    // Here in the caller's thread, once per block, before any item reads it.
    track_meter& tm = (*pool->tracks)[t];
    if (tm.format == TRACK_FLOAT && tm.silence_non_finite)
        tm.non_finite += zero_non_finite(pending.data.data(), pending.frames * static_cast<size_t>(tm.channels));
    auto block = std::make_shared<sample_block>(std::move(pending));
    pending = sample_block{t, 0, {}};
    if (pool->threads.empty()) {
        for (size_t i : pool->track_items[t])
            run_work(*pool->tracks, pool->groups, pool->items[i].item, block, pool->inline_scratch);
        pool->inline_scratch.done.clear();
        // Its buffer again, unless a group holds on to the block.
        if (block.use_count() == 1) {
            pending.data = std::move(block->data);
            pending.data.clear();
        }
        return;
    }
    {
        std::unique_lock lock(pool->mutex);
        pool->room.wait(lock, [&] { return pool->queued_bytes <= queue_limit_bytes; });
        for (size_t i : pool->track_items[t]) {
            pool->items[i].blocks.push_back(block);
            pool->queued_bytes += block->data.size();
        }
    }
    pool->work_ready.notify_all();
}

}  // namespace

namespace {

// Puts tracks (not programmes, whose samples may come long after their
// tracks') of one rate and sample format, in order, into groups of up to
// group_channels channels. Returns each track's group, or -1 for a track
// measured alone.
std::vector<int> pool_make_groups(meter_pool* pool)
{
    std::vector<track_meter>& tracks = *pool->tracks;
    std::vector<int> group_of(tracks.size(), -1);
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> channels;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const track_meter& tm = tracks[t];
        if (tm.qpm.empty() || tm.loudness->used.size() > group_channels)
            continue;
        size_t g = 0;
        while (g < groups.size()) {
            const track_meter& first = tracks[groups[g][0]];
            if (first.sample_rate == tm.sample_rate && first.format == tm.format &&
                channels[g] + tm.loudness->used.size() <= group_channels)
                break;
            ++g;
        }
        if (g == groups.size()) {
            groups.emplace_back();
            channels.push_back(0);
        }
        groups[g].push_back(t);
        channels[g] += tm.loudness->used.size();
    }
    for (const std::vector<size_t>& members : groups) {
        std::vector<loudness_meter*> meters;
        for (size_t t : members)
            meters.push_back(tracks[t].loudness.get());
        meter_group g;
        if (members.size() < 2 || loudness_meter_join(&g.together, meters.data(), meters.size()) != 0)
            continue;
        for (size_t t : members) {
            group_of[t] = static_cast<int>(pool->groups.size());
            g.joined.push_back(g.members.size());
            g.members.push_back({});
            g.members.back().track = t;
        }
        pool->groups.push_back(std::move(g));
    }
    return group_of;
}

}  // namespace

size_t track_sample_bytes(track_sample_format format)
{
    return format == TRACK_S16 ? 2 : 4;
}

int track_meter_init(track_meter* tm, int channels, int sample_rate, track_sample_format format)
{
    if (channels <= 0 || sample_rate <= 0)
        return -22;
    const unsigned k = static_cast<unsigned>(channels);
    // The loudness is measured over all channels together, each channel's
    // peaks apart.
    auto loudness = std::make_unique<loudness_meter>();
    if (loudness_meter_init(loudness.get(), channels, sample_rate) != 0)
        return -22;
    std::vector<true_peak_meter> peaks(k);
    for (true_peak_meter& p : peaks)
        if (true_peak_init(&p, sample_rate) != 0)
            return -22;
    tm->channels = channels;
    tm->sample_rate = sample_rate;
    tm->format = format;
    tm->loudness = std::move(loudness);
    tm->peaks = std::move(peaks);
    tm->qpm.resize(k);
    for (auto& meters : tm->qpm)
        for (size_t i = 0; i < 4; ++i) {
            qpm_meter* m = nullptr;
            qpm_create(&m, meter_types[i]);
            meters[i].reset(m);
        }
    return 0;
}

int track_meter_init_loudness(track_meter* tm, int channels, int sample_rate, track_sample_format format)
{
    if (channels <= 0 || sample_rate <= 0)
        return -22;
    auto loudness = std::make_unique<loudness_meter>();
    if (loudness_meter_init(loudness.get(), channels, sample_rate) != 0)
        return -22;
    tm->channels = channels;
    tm->sample_rate = sample_rate;
    tm->format = format;
    tm->loudness = std::move(loudness);
    tm->peaks.clear();
    tm->qpm.clear();
    return 0;
}

int track_meter_keep_series(track_meter* tm)
{
    auto s = std::make_unique<track_series>();
    const uint64_t rate = static_cast<uint64_t>(tm->sample_rate);
    s->rate = rate;
    // The frames libebur128's window readings of 400 ms and 3 s count.
    s->momentary_frames = static_cast<size_t>(rate * 400 / 1000);
    s->short_term_frames = static_cast<size_t>(rate * 3);
    s->peak_frames.assign(static_cast<size_t>(tm->channels), 0);
    s->peak_pending.assign(static_cast<size_t>(tm->channels), 0.0);
    // Then the marks are every rate / 10 frames, the loudness meter's step.
    s->from_blocks = rate % 10 == 0;
    tm->series = std::move(s);
    return 0;
}

uint64_t track_series_mark(const track_series& s, uint64_t k)
{
    return (k * s.rate + 5) / 10;
}

uint64_t track_series_marks_within(const track_series& s, uint64_t frames)
{
    // The largest k with (k × rate + 5) / 10 <= frames, that is with
    // k × rate < 10 × frames + 5.
    return (10 * frames + 4) / s.rate;
}

track_figures track_meter_figures(const track_meter& tm)
{
    track_figures f;
    f.loudness = loudness_meter_integrated(*tm.loudness);
    f.lra = loudness_meter_range(*tm.loudness);
    f.channels.resize(tm.qpm.size());
    for (size_t c = 0; c < f.channels.size(); ++c) {
        channel_figures& ch = f.channels[c];
        ch.sample_peak = true_peak_sample_peak(tm.peaks[c]);
        ch.true_peak = true_peak_true_peak(tm.peaks[c]);
        for (size_t i = 0; i < 4; ++i)
            qpm_get_max_db(tm.qpm[c][i].get(), &ch.qpm_db[i], 1.0);
    }
    return f;
}

int meter_pool_create(meter_pool** out, std::vector<track_meter>* tracks, unsigned threads)
{
    auto pool = std::make_unique<meter_pool>();
    pool->tracks = tracks;
    const size_t n = tracks->size();
    pool->pending.resize(n);
    for (size_t t = 0; t < n; ++t)
        pool->pending[t].track = t;

    pool->block_bytes = std::clamp(all_blocks_bytes / std::max<size_t>(n, 1), min_block_bytes, max_block_bytes);
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<int> group_of = pool_make_groups(pool.get());
    // The quasi-peak meters step in the loudness filter's pass wherever it
    // sees all their channels: the filter's chain of dependent operations
    // leaves the processor room for their steps, which cost less there than
    // in a pass of their own, and end no later.
    for (track_meter& tm : *tracks)
        tm.qpm_in_loudness = qpm_can_ride(tm);
    pool->track_items.resize(n);
    std::vector<size_t> group_items;
    for (size_t g = 0; g < pool->groups.size(); ++g) {
        group_items.push_back(pool->items.size());
        pool->items.push_back({{g, WORK_GROUP, 0}, {}, false});
    }
    for (size_t t = 0; t < n; ++t) {
        auto add = [&](work_kind kind, int c) {
            pool->track_items[t].push_back(pool->items.size());
            pool->items.push_back({{t, kind, c}, {}, false});
        };
        if (group_of[t] >= 0)
            pool->track_items[t].push_back(group_items[static_cast<size_t>(group_of[t])]);
        else
            add(WORK_LOUDNESS, 0);
        const track_meter& tm = (*tracks)[t];
        for (size_t c = 0; c < tm.peaks.size(); ++c)
            add(WORK_PEAKS, static_cast<int>(c));
        // A programme's meter has the loudness alone: its peaks and meters
        // are its tracks'.
        if (!tm.qpm.empty() && !tm.qpm_in_loudness)
            add(WORK_QPM, 0);
    }
    threads = static_cast<unsigned>(std::min<size_t>(threads, pool->items.size()));
    // With one thread the caller's does the work as it appends. A thread that
    // cannot be started (a process limit) leaves the work to those that did,
    // or to the caller's alone: the figures are the same either way.
    if (threads > 1)
        for (unsigned i = 0; i < threads; ++i) {
            try {
                pool->threads.emplace_back(meter_worker_run, pool.get());
            } catch (const std::system_error&) {
                break;
            }
        }
    *out = pool.release();
    return 0;
}

uint8_t* meter_pool_append(meter_pool* pool, size_t t, size_t frames)
{
    sample_block& pending = pool->pending[t];
    if (pending.data.size() >= pool->block_bytes)
        meter_pool_flush(pool, t);
    // A new block has room for a whole one and what the last append may add;
    // none is made at the end for samples that will not come.
    if (pending.data.capacity() == 0) {
        if (!pool->threads.empty()) {
            std::lock_guard lock(pool->mutex);
            if (!pool->spare.empty()) {
                pending.data = std::move(pool->spare.back());
                pool->spare.pop_back();
            }
        }
        pending.data.reserve(pool->block_bytes + pool->block_bytes / 2);
    }
    const track_meter& tm = (*pool->tracks)[t];
    const size_t old = pending.data.size();
    pending.data.resize(old + frames * static_cast<size_t>(tm.channels) * track_sample_bytes(tm.format));
    pending.frames += frames;
    return pending.data.data() + old;
}

int meter_pool_finish(meter_pool* pool)
{
    if (pool->finished)
        return 0;
    for (size_t t = 0; t < pool->pending.size(); ++t)
        meter_pool_flush(pool, t);
    {
        std::lock_guard lock(pool->mutex);
        pool->stopping = true;
    }
    pool->work_ready.notify_all();
    for (std::thread& t : pool->threads)
        t.join();
    for (meter_group& g : pool->groups)
        group_finish(*pool->tracks, g, pool->inline_scratch);
    pool->inline_scratch.done.clear();
    // The blocks the last samples ended, for the figures.
    for (track_meter& tm : *pool->tracks)
        if (tm.loudness)
            loudness_meter_flush(tm.loudness.get());
    pool->finished = true;
    return 0;
}

void meter_pool_destroy(meter_pool** pool)
{
    if (!pool || !*pool)
        return;
    meter_pool_finish(*pool);
    delete *pool;
    *pool = nullptr;
}
