// The scan: one pass of the demuxer over the selected tracks' packets; each
// payload is located in the file, recorded in the index and metered.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/progress.h"
#include "normalizer/inplace_norm.h"
#include "normalizer/payload_locator.h"
#include "normalizer/payload_reader.h"
#include "normalizer/pcm_codec.h"

namespace {

void scan_print_not_found(const AVPacket& pkt)
{
    // FFmpeg pads every payload with zero bytes, so sixteen bytes can be shown
    // even for a shorter one; a packet without a payload shows zeros.
    uint8_t b[16] = {};
    if (pkt.data)
        std::memcpy(b, pkt.data, 16);
    fprintf(stderr, "Failed to fingerpint packet data!\n");
    fprintf(stderr,
            "[%8d] %8" PRId64 " %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X %.02X "
            "%.02X %.02X\n",
            pkt.size, pkt.pos, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
            b[14], b[15]);
}

// FFmpeg numbers a track's samples as it reads them: a packet that starts
// after the last one ended follows sound the demuxer skipped (damaged data it
// found its way past), which would keep its old level.
struct scan_gap {
    int64_t next = AV_NOPTS_VALUE;  // where the track's next packet starts, in frames
    int64_t skipped = 0;            // the first gap's frames, 0 while there is none
    uint64_t at = 0;                // the frames read before it
};

void scan_note_gap(const AVStream* st, const audio_track& track, const AVPacket& pkt, scan_gap* gap)
{
    if (pkt.pts == AV_NOPTS_VALUE) {
        gap->next = AV_NOPTS_VALUE;
        return;
    }
    const int64_t at = av_rescale_q(pkt.pts, st->time_base, AVRational{1, track.sample_rate});
    if (gap->skipped == 0 && gap->next != AV_NOPTS_VALUE && at > gap->next) {
        gap->skipped = at - gap->next;
        gap->at = track.frames;
    }
    gap->next = at + static_cast<int64_t>(pcm_frames(pkt.size, track.codec_id, track.channels));
}

// Whether GStreamer wrote the file: its audio-only files declare durations
// in whole 100 ms units.
bool written_by_gstreamer(const AVFormatContext* container)
{
    const AVDictionaryEntry* e = av_dict_get(container->metadata, "company_name", nullptr, 0);
    return e && std::strcmp(e->value, "GStreamer") == 0;
}

// The audio a track lacks of what the file declares for it, in frames (0
// when the file declares nothing, or lacks only what rounding explains), and
// what it declares. `tenths`: the file declares durations in whole 100 ms
// units.
int64_t scan_missing(const AVStream* st, const audio_track& track, bool tenths, int64_t* declared)
{
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0)
        return 0;
    *declared = av_rescale_q(st->duration, st->time_base, AVRational{1, track.sample_rate});
    const int64_t missing = *declared - static_cast<int64_t>(track.frames);
    // A file may declare its tracks' durations in whole edit units
    // (GStreamer's audio-only files round them up to 100 ms, and count the
    // partly filled elements a track that ends early may end with as whole
    // ones), and the demuxer skips whole sound elements: less than the
    // largest element, beside what the elements after it lack of its size,
    // is rounding.
    // A track shorter than one such unit (a stub of a few milliseconds) is
    // rounded up by up to a whole unit, more than its one element.
    const int64_t tenth = track.sample_rate / 10;
    if (tenths && tenth > 0 && *declared % tenth == 0 && missing < tenth)
        return 0;
    return missing < static_cast<int64_t>(std::max<uint64_t>(track.largest_piece, 1) + track.short_tail) ? 0 : missing;
}

// Every track must have delivered the audio the file declares for it. Less
// means the demuxer skipped part of it (a damaged length makes it jump over
// whatever follows, sound elements included), which would stay unscaled in
// the destination; unless the file itself ends early, a transfer cut short,
// whose destination is a copy of what is there; but not sound skipped before
// the end, which the gaps show in any file. Returns 0, or -22 with the
// diagnostic printed.
int scan_check_durations(const inplace_norm_ctx* ctx, const std::vector<scan_gap>& gaps, payload_locator* locator)
{
    const bool skipped = std::any_of(gaps.begin(), gaps.end(), [](const scan_gap& g) { return g.skipped > 0; });
    int complete_file = -1;  // not looked at yet
    for (const audio_track& track : ctx->measured.tracks) {
        int64_t declared = 0;
        const int64_t missing = scan_missing(ctx->container->streams[track.stream], track,
                                             written_by_gstreamer(ctx->container.get()), &declared);
        if (missing == 0)
            continue;
        if (complete_file < 0)
            complete_file = payload_locator_source_complete(locator) ? 1 : 0;
        const double rate = track.sample_rate;
        if (complete_file) {
            fprintf(stderr,
                    "Failed to read %s: stream #%d lacks %.3f s of the %.3f s of audio the file declares "
                    "(damaged data was skipped)\n",
                    ctx->source.path.c_str(), track.stream, static_cast<double>(missing) / rate,
                    static_cast<double>(declared) / rate);
            return -EINVAL;
        }
        if (!skipped)
            fprintf(stderr,
                    "Stream #%d ends %.3f s before the %.3f s of audio the file declares: the file is cut short\n",
                    track.stream, static_cast<double>(missing) / rate, static_cast<double>(declared) / rate);
    }
    for (size_t t = 0; t < gaps.size(); ++t) {
        const audio_track& track = ctx->measured.tracks[t];
        if (gaps[t].skipped > 0) {
            fprintf(stderr,
                    "Failed to read %s: stream #%d skips %.3f s of audio at %.3f s (damaged data was skipped)\n",
                    ctx->source.path.c_str(), track.stream, static_cast<double>(gaps[t].skipped) / track.sample_rate,
                    static_cast<double>(gaps[t].at) / track.sample_rate);
            return -EINVAL;
        }
    }
    return 0;
}

// Where the container's index, when it has one, places the end of the
// furthest packet of any stream.
int64_t scan_indexed_end(const AVFormatContext* container)
{
    int64_t end = 0;
    for (unsigned i = 0; i < container->nb_streams; ++i) {
        AVStream* st = container->streams[i];
        for (int k = 0, n = avformat_index_get_entries_count(st); k < n; ++k)
            if (const AVIndexEntry* e = avformat_index_get_entry(st, k))
                end = std::max(end, e->pos + e->size);
    }
    return end;
}

// Notes where a payload lies and its fingerprint, for the destination pass and
// for reading its programme back.
void scan_record(const audio_track& track, const located_payload& found, bool fingerprints, payload_index* index)
{
    packet_table_append(&index->places, found.place);
    if (!fingerprints)
        return;
    payload_sums_add(&index->sums, found.place.pos, found.fingerprint);
    if (track.programme >= 0)
        payload_sums_add(&index->programme_sums[static_cast<size_t>(track.programme)], found.place.pos,
                         found.fingerprint);
}

// Hands a packet's samples to track t's meters (and its programme's).
void scan_meter(measurement* m, size_t t, const AVPacket& pkt)
{
    const audio_track& track = m->tracks[t];
    const size_t frames = pcm_frames(pkt.size, track.codec_id, track.channels);
    auto* samples = reinterpret_cast<float*>(measurement_room(m, t, frames));
    pcm_to_float(samples, pkt.data, static_cast<int>(frames) * track.channels * pcm_sample_width(track.codec_id),
                 track.codec_id);
    measurement_commit(m, t, frames);
}

// Meters the programmes whose tracks lie too far apart to be lined up during
// the scan by reading their payloads back from the source, checked against
// the scan's fingerprints. Programmes that hold encoded data are refused
// after the scan, and not read. Returns 0, or -errno with the diagnostic
// printed.
int scan_read_back_programmes(inplace_norm_ctx* ctx, const payload_index& index)
{
    measurement& m = ctx->measured;
    for (size_t p = 0; p < m.programmes.size(); ++p) {
        const audio_programme& prog = m.programmes[p];
        if (!prog.read_back || std::any_of(prog.tracks.begin(), prog.tracks.end(), [&](size_t t) {
                return !audio_track_is_sound(m.tracks[t]);
            }))
            continue;
        // The places are still in the order the demuxer delivered the
        // payloads: each track's in time order.
        payload_reader reader;
        payload_reader_init(&reader, ctx->source, index.places, m.tracks, prog.tracks);
        if (const int err = measurement_read_back(&m, p, &reader); err != 0)
            return err;
        if (!payload_reader_unchanged(reader, index.programme_sums[p]))
            return payload_source_changed(ctx->source);
    }
    return 0;
}

// What the demuxer's loop ended with, when it was not the end of the file:
// says so and returns it.
int scan_failed(const inplace_norm_ctx* ctx, int err)
{
    char msg[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, msg, sizeof msg);
    fprintf(stderr, "Failed to read %s: %s\n", ctx->source.path.c_str(), msg);
    return err;
}

// Locates, records and meters one packet of track t. Returns false when its
// payload is not found, with the diagnostic printed.
// *reached tells where its payload ends.
bool scan_packet(inplace_norm_ctx* ctx, size_t t, const AVPacket& pkt, payload_locator* locator, scan_gap* gap,
                 bool fingerprints, payload_index* index, int64_t* reached)
{
    const audio_track& track = ctx->measured.tracks[t];
    located_payload found;
    if (!payload_locator_find(locator, pkt, track.channels, track.codec_id, &found)) {
        scan_print_not_found(pkt);
        if (locator->cut_inside)
            fprintf(stderr, "The file ends inside this D-10 sound element: cut short, it cannot be read back whole\n");
        return false;
    }
    scan_note_gap(ctx->container->streams[track.stream], track, pkt, gap);
    scan_record(track, found, fingerprints, index);
    scan_meter(&ctx->measured, t, pkt);
    index->media_seconds = std::max(index->media_seconds, static_cast<double>(track.frames) / track.sample_rate);
    *reached = found.place.pos + found.place.size;
    return true;
}

}  // namespace

int inplace_norm_read(inplace_norm_ctx* ctx, bool progress, bool fingerprints, payload_index* index)
{
    av_packet_ptr pkt(av_packet_alloc());
    if (!pkt || measurement_start(&ctx->measured) != 0)
        return AVERROR(ENOMEM);
    index->programme_sums.assign(ctx->measured.programmes.size(), {});
    payload_locator locator;
    locator.framing = ctx->framing;
    locator.fd = ctx->source.fd;
    locator.io = ctx->io.get();
    locator.file_size = ctx->source.state.size;
    locator.fingerprints = fingerprints;
    if (ctx->framing != payload_framing_klv)
        locator.indexed_end = scan_indexed_end(ctx->container.get());
    progress_line line;
    progress_init(&line, progress ? stderr : nullptr, "Reading");
    const double file_size = static_cast<double>(ctx->source.state.size);
    std::vector<scan_gap> gaps(ctx->measured.tracks.size());
    int r;
    while ((r = av_read_frame(ctx->container.get(), pkt.get())) >= 0) {
        const int32_t t = measurement_track_of(ctx->measured, pkt->stream_index);
        int64_t reached = 0;
        if (t >= 0) {
            if (!scan_packet(ctx, static_cast<size_t>(t), *pkt, &locator, &gaps[static_cast<size_t>(t)], fingerprints,
                             index, &reached)) {
                progress_clear(&line);
                return -EINVAL;
            }
            progress_update(&line, file_size > 0 ? static_cast<double>(reached) / file_size : -1, index->media_seconds);
        }
        av_packet_unref(pkt.get());
    }
    progress_clear(&line);
    if (r != AVERROR_EOF)
        return scan_failed(ctx, r);
    // A source cut short while it was read ends where nothing follows too:
    // that is a change, not a damaged length.
    if (const int s = payload_locator_open_clip(&locator); s >= 0) {
        if (!payload_source_unchanged(ctx->source))
            return payload_source_changed(ctx->source);
        fprintf(stderr, "Failed to read %s: the sound of stream #%d ends where no %s follows (a damaged length)\n",
                ctx->source.path.c_str(), s, ctx->framing == payload_framing_klv ? "KLV key" : "chunk");
        return -EINVAL;
    }
    // Which tracks carry encoded data is known once they have been read.
    measurement_note_bursts(&ctx->measured);
    if ((r = scan_check_durations(ctx, gaps, &locator)) != 0 || (r = scan_read_back_programmes(ctx, *index)) != 0)
        return r;
    measurement_finish(&ctx->measured);
    payload_index_finish(index);
    return 0;
}
