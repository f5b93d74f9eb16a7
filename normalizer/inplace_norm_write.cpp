#include "normalizer/inplace_norm_write.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byte_buffer.h"
#include "common/dst_file.h"
#include "common/file_io.h"
#include "common/progress.h"
#include "normalizer/aes3_element.h"
#include "normalizer/payload_reader.h"
#include "normalizer/payload_samples.h"
#include "normalizer/pcm_codec.h"

namespace {

// Payloads with at most a block between them are read and written as one run:
// a KLV key and length, a fill item that pads an element to the file's
// alignment (FFmpeg pads each to 512 bytes) or any small element, whose bytes
// go back unchanged. A call per payload would cost more than those bytes, and
// on a shared file system their blocks are the payloads' own. Anything larger
// between two (a video element) is never read.
constexpr int64_t run_gap_bytes = 4096;
// A run stops growing at this size, unless one payload alone is larger.
constexpr int64_t run_max_bytes = 4 << 20;
// Bytes copied through this process where the kernel cannot copy.
constexpr size_t copy_buffer_bytes = 1 << 20;
// A new file's blocks are sent to the disk every this many bytes of it, so
// that the final flush has little left to wait for.
constexpr int64_t writeback_bytes = 8 << 20;

enum class copy_fault { none, source, changed, destination, reported };

struct copy_state {
    const payload_source* src;
    const payload_index* index;
    const measurement* scanned;           // the scan's tracks
    std::vector<const unit_gain*> gains;  // per track ordinal
    measurement* result;                  // meters what the destination holds, or null
    payload_scratch scratch;
    std::vector<int64_t> clipped;  // per track ordinal
    std::vector<uint64_t> frames;  // per track ordinal: frames passed so far
    std::vector<uint64_t> sums;    // fingerprints of what was read back, per group
    size_t checked_groups = 0;     // groups below this one have been compared
};

// The groups of payloads below group `upto` are complete: compare them with
// the scan's sums.
bool copy_check_groups(copy_state* cs, size_t upto)
{
    if (cs->checked_groups >= upto)
        return true;
    const bool same = payload_sums_equal(cs->index->sums, cs->sums, cs->checked_groups, upto);
    cs->checked_groups = upto;
    return same;
}

// Checks one payload read back from the source and scales it in place, and
// meters what it now holds. Returns whether its bytes changed.
bool copy_payload(copy_state* cs, const payload_place& p, uint8_t* bytes)
{
    payload_sums_add(&cs->sums, p.pos, payload_fingerprint(p, bytes));

    const int32_t found = measurement_track_of(*cs->scanned, p.stream);
    if (found < 0)
        return false;
    const size_t t = static_cast<size_t>(found);
    const unit_gain* g = cs->gains[t];
    const double gain = g ? g->gain : NAN;
    const limiter_envelope* envelope = g && !g->envelope.runs.empty() ? &g->envelope : nullptr;
    const audio_track& track = cs->scanned->tracks[t];
    cs->clipped[t] += payload_scale(bytes, p, track, gain, envelope, cs->frames[t], &cs->scratch);
    const size_t frames = payload_frames(p, track, bytes);
    cs->frames[t] += frames;
    if (cs->result) {
        payload_decode(bytes, p, track, reinterpret_cast<float*>(measurement_room(cs->result, t, frames)));
        measurement_commit(cs->result, t, frames);
    }
    // A factor of exactly 1 gives every sample back as it was.
    return std::isfinite(gain) && (gain != 1.0 || envelope);
}

// Payloads close together in the source, in file order.
struct payload_run {
    int64_t start = 0;
    int64_t end = 0;
    std::vector<payload_place> payloads;
};

// Where the payload table is read from, a run at a time.
struct run_reader {
    packet_table_reader table;
    payload_place next;
    bool have = false;  // next is a payload still to come
};

run_reader run_reader_begin(const packet_table& places)
{
    run_reader r;
    r.table = packet_table_begin(places);
    r.have = packet_table_next(&r.table, &r.next);
    return r;
}

// The next run of payloads, or false when there is none.
bool run_reader_next(run_reader* r, payload_run* run)
{
    if (!r->have)
        return false;
    run->payloads.clear();
    run->start = r->next.pos;
    run->end = r->next.pos;
    do {
        run->payloads.push_back(r->next);
        run->end = r->next.pos + r->next.size;
        r->have = packet_table_next(&r->table, &r->next);
    } while (r->have && r->next.pos - run->end <= run_gap_bytes &&
             r->next.pos + r->next.size - run->start <= run_max_bytes);
    return true;
}

// Reads a run back from the source into buf, checks and scales its payloads.
// Returns 1 when any of its bytes changed, 0 when none did, or -errno with
// *fault set.
int copy_run(copy_state* cs, const payload_run& run, const run_reader& after, byte_buffer* buf, copy_fault* fault)
{
    const size_t len = static_cast<size_t>(run.end - run.start);
    buf->resize(len);
    const int64_t got = file_read_at(cs->src->fd, buf->data(), static_cast<int64_t>(len), run.start);
    if (got < 0) {
        *fault = copy_fault::source;
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) < len) {
        // The source no longer holds the payloads the scan found.
        *fault = copy_fault::changed;
        return -EIO;
    }
    bool changed = false;
    for (size_t i = 0; i < run.payloads.size(); ++i) {
        const payload_place& p = run.payloads[i];
        changed = copy_payload(cs, p, buf->data() + (p.pos - run.start)) || changed;
        // Once the next payload lies in a later group, this one's is complete.
        const int64_t next = i + 1 < run.payloads.size() ? run.payloads[i + 1].pos : after.have ? after.next.pos : -1;
        if (next >= 0 && !copy_check_groups(cs, static_cast<size_t>(next >> payload_group_shift))) {
            *fault = copy_fault::changed;
            return -EIO;
        }
    }
    return changed ? 1 : 0;
}

// Where the writing of the destination stands.
struct copy_target {
    int fd = -1;
    bool cloned = false;     // fd holds the source's bytes already: only changed runs are written
    bool in_kernel = true;   // the kernel can copy between source and destination
    bool writeback = false;  // a new file: its blocks are sent to the disk as they are written
    int64_t pos = 0;         // bytes of the destination written (cloned: up to the end of the last changed run)
    int64_t flushed = 0;     // bytes sent to the disk
    byte_buffer copy_buf;
};

// Sends the destination's written blocks to the disk once enough wait.
void copy_target_writeback(copy_target* w, bool all)
{
    if (!w->writeback || (w->pos - w->flushed < writeback_bytes && !all))
        return;
    sync_file_range(w->fd, w->flushed, w->pos - w->flushed, SYNC_FILE_RANGE_WRITE);
    w->flushed = w->pos;
}

// Copies the source from where the destination stands up to `to`. Returns
// the bytes copied (fewer where the source ends first) or -errno with *fault
// set.
int64_t copy_target_copy_to(copy_target* w, int src_fd, int64_t to, copy_fault* fault)
{
    int64_t offset = w->pos;
    const int64_t len = to - offset;
    bool write_failed = false;
    // The buffer is made only once the kernel has declined to copy.
    int64_t done = file_copy(src_fd, &offset, w->fd, w->in_kernel ? len : 0, &w->in_kernel, nullptr, 0, &write_failed);
    if (done >= 0 && !w->in_kernel) {
        w->copy_buf.resize(copy_buffer_bytes);
        const int64_t rest = file_copy(src_fd, &offset, w->fd, len - done, &w->in_kernel, w->copy_buf.data(),
                                       w->copy_buf.size(), &write_failed);
        done = rest < 0 ? rest : done + rest;
    }
    if (done < 0) {
        *fault = write_failed ? copy_fault::destination : copy_fault::source;
        return done;
    }
    w->pos = offset;
    copy_target_writeback(w, false);
    return done;
}

// Copies the whole source to the destination, payloads scaled. Returns 0 or
// -errno with *fault telling whose the failure was.
int copy_source(copy_state* cs, copy_target* w, bool show_progress, copy_fault* fault)
{
    const payload_source& src = *cs->src;
    progress_line progress;
    progress_init(&progress, show_progress ? stderr : nullptr, "Writing");
    const double total = src.state.size > 0 ? static_cast<double>(src.state.size) : -1;
    run_reader reader = run_reader_begin(cs->index->places);
    payload_run run;
    byte_buffer buf;
    for (;;) {
        const bool more = run_reader_next(&reader, &run);
        if (!w->cloned) {
            // Up to the next run, or to the end of the source as it was
            // scanned: what a growing file has added since is not copied.
            const int64_t to = more ? run.start : src.state.size;
            const int64_t copied = copy_target_copy_to(w, src.fd, to, fault);
            if (copied < 0) {
                progress_clear(&progress);
                return static_cast<int>(copied);
            }
            if (w->pos < to) {
                *fault = copy_fault::changed;
                progress_clear(&progress);
                return -EIO;
            }
        }
        if (!more)
            break;
        const int changed = copy_run(cs, run, reader, &buf, fault);
        if (changed < 0) {
            progress_clear(&progress);
            return changed;
        }
        int err = 0;
        if (!w->cloned) {
            err = file_write_all(w->fd, buf.data(), buf.size());
            w->pos += static_cast<int64_t>(buf.size());
            copy_target_writeback(w, false);
        } else if (changed) {
            err = file_write_at(w->fd, buf.data(), buf.size(), run.start);
            w->pos = run.end;
            copy_target_writeback(w, false);
        }
        if (err != 0) {
            *fault = copy_fault::destination;
            progress_clear(&progress);
            return err;
        }
        const double done = total > 0 ? static_cast<double>(run.end) / total : -1;
        progress_update(&progress, done, done > 0 ? done * cs->index->media_seconds : 0);
    }
    copy_target_writeback(w, true);
    progress_clear(&progress);
    if (!copy_check_groups(cs, std::max(cs->index->sums.size(), cs->sums.size()))) {
        *fault = copy_fault::changed;
        return -EIO;
    }
    return 0;
}

int write_failed(const char* path, int err)
{
    fprintf(stderr, "Failed to write %s: %s\n", path, strerror(-err));
    return err;
}

// Meters the programmes of what the destination holds whose tracks lie too
// far apart to be lined up as they were written: read back from the source
// and scaled again as the destination holds them. Returns 0 or -errno.
int write_result_read_back(const copy_state& cs, measurement* result)
{
    for (size_t p = 0; p < result->programmes.size(); ++p) {
        if (!result->programmes[p].read_back)
            continue;
        payload_reader reader;
        payload_reader_init(&reader, *cs.src, cs.index->places, cs.scanned->tracks, result->programmes[p].tracks,
                            cs.gains);
        if (const int err = measurement_read_back(result, p, &reader); err != 0)
            return err;
    }
    measurement_finish(result);
    return 0;
}

// Says what failed, once the destination is gone. Returns err.
int write_failure(const payload_source& src, const char* dst_path, copy_fault fault, int err)
{
    switch (fault) {
    case copy_fault::source: fprintf(stderr, "Failed to read %s: %s\n", src.path.c_str(), strerror(-err)); return err;
    case copy_fault::changed: return payload_source_changed(src);
    case copy_fault::reported: return err;
    default: return write_failed(dst_path, err);
    }
}

// Makes a new destination share the source's blocks where the file system
// allows: only the changed payloads then take space, and only they are
// written. Returns 0, or -errno with *fault set.
int target_share_source(copy_target* w, const payload_source& src, file_share_setting* sharing, copy_fault* fault)
{
    if (file_clone(w->fd, src.fd) != 0)
        return 0;
    w->cloned = true;
    *sharing = file_share_finely(w->fd);
    // The clone takes the source as it is now: a file still growing has more
    // than was scanned, cut off again.
    if (ftruncate(w->fd, src.state.size) != 0) {
        *fault = copy_fault::destination;
        return -errno;
    }
    return 0;
}

}  // namespace

int inplace_norm_write_pending(const payload_source& src, const payload_index& index, const measurement& m,
                               const std::vector<unit_gain>& gains, const write_settings& settings,
                               const char* dst_path, measurement* result, pending_destination* out)
{
    // Payloads that share bytes cannot both be rewritten; refuse before
    // anything is written.
    if (index.overlap_pos >= 0) {
        fprintf(stderr, "Overlapping PCM payloads at offset %" PRId64 " in %s\n", index.overlap_pos, src.path.c_str());
        return -EINVAL;
    }
    dst_file& dst = out->file;
    if (const int err = dst_open(dst_path, settings.unnamed, &dst); err != 0)
        return write_failed(dst_path, err);
    out->open = true;
    const size_t tracks = m.tracks.size();
    copy_state cs{&src,
                  &index,
                  &m,
                  unit_gain_by_track(gains, tracks),
                  result,
                  {},
                  std::vector<int64_t>(tracks),
                  std::vector<uint64_t>(tracks),
                  {},
                  0};
    copy_fault fault = copy_fault::none;
    copy_target w;
    w.fd = dst.fd;
    const bool new_file = dst.unnamed || !dst.tmp_path.empty();
    w.writeback = new_file;
    file_share_setting sharing;
    int err = result && measurement_start(result) != 0 ? -ENOMEM : 0;
    if (err == 0 && new_file && settings.clone)
        err = target_share_source(&w, src, &sharing, &fault);
    if (err == 0)
        err = copy_source(&cs, &w, settings.progress, &fault);
    file_share_restore(dst.fd, sharing);
    if (err == 0 && result && (err = write_result_read_back(cs, result)) != 0)
        fault = copy_fault::reported;
    out->clipped = std::move(cs.clipped);
    out->replaceable = new_file;
    if (err == 0)
        return 0;
    inplace_norm_discard(out);
    return write_failure(src, dst_path, fault, err);
}

int inplace_norm_commit(const payload_source& src, const measurement& m, const char* dst_path,
                        pending_destination* pending)
{
    // A source written to during the run (still being recorded, or
    // rewritten) is no longer what the destination was made from.
    if (!payload_source_unchanged(src)) {
        inplace_norm_discard(pending);
        return payload_source_changed(src);
    }
    for (size_t t = 0; t < pending->clipped.size(); ++t)
        if (pending->clipped[t] > 0)
            fprintf(stderr, "clipped amp[%d]=%" PRId64 " samples\n", m.tracks[t].stream, pending->clipped[t]);
    const int err = dst_commit(&pending->file);
    pending->open = false;
    if (err == 0)
        return 0;
    dst_discard(&pending->file);
    return write_failed(dst_path, err);
}

pending_destination::~pending_destination()
{
    inplace_norm_discard(this);
}

void inplace_norm_discard(pending_destination* pending)
{
    if (pending->open)
        dst_discard(&pending->file);
    pending->open = false;
}

int inplace_norm_write(const payload_source& src, const payload_index& index, const measurement& m,
                       const std::vector<unit_gain>& gains, const write_settings& settings, const char* dst_path,
                       measurement* result)
{
    pending_destination pending;
    const int err = inplace_norm_write_pending(src, index, m, gains, settings, dst_path, result, &pending);
    return err != 0 ? err : inplace_norm_commit(src, m, dst_path, &pending);
}
