/*
 * Reads back the payloads of one programme's tracks from the source. Each member keeps its own
 * cursor through the sorted place table. Every read fingerprints the raw bytes into the reader's
 * sums, applies the track's gain if it has one, decodes the bytes, and pushes the frames to the
 * feed for that member. payload_reader_init must come first; the reader keeps pointers to the
 * source and the tracks, so both must outlive it. Once the reads are done,
 * payload_reader_unchanged compares the sums with the scan's.
 */
#include "normalizer/payload_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"

void payload_reader_init(payload_reader* r, const payload_source& src, const packet_table& places,
                         const std::vector<audio_track>& tracks, const std::vector<size_t>& members,
                         std::vector<const unit_gain*> gains)
{
    r->source = &src;
    r->tracks = &tracks;
    r->members = members;
    // Every member starts at the beginning of the same table and skips the places of other
    // streams.
    r->readers.assign(members.size(), packet_table_begin(places));
    r->frames.assign(members.size(), 0);
    r->gains = std::move(gains);
    r->sums.clear();
}

int programme_source_read(payload_reader* r, size_t m, programme_feed* feed)
{
    const size_t t = r->members[m];
    const audio_track& track = (*r->tracks)[t];
    payload_place place;
    do {
        // Returns 0 when the table runs out before another place of this member's stream.
        if (!packet_table_next(&r->readers[m], &place))
            return 0;
    } while (place.stream != track.stream);
    r->bytes.resize(static_cast<size_t>(place.size));
    const int64_t got = file_read_at(r->source->fd, r->bytes.data(), place.size, place.pos);
    if (got < 0) {
        fprintf(stderr, "Failed to read %s: %s\n", r->source->path.c_str(), strerror(static_cast<int>(-got)));
        // A negative result of file_read_at is a negated errno, passed on unchanged.
        return static_cast<int>(got);
    }
    // A short read means the source no longer holds what the scan found.
    if (got < place.size)
        return payload_source_changed(*r->source);
    // The fingerprint is taken before scaling, so it matches the scan's fingerprint of the
    // unchanged bytes.
    payload_sums_add(&r->sums, place.pos, payload_fingerprint(place, r->bytes.data()));
    // Gains are indexed by track, not by member; an empty list or a null entry leaves the bytes
    // unscaled. frames[m] gives the envelope the track position where this payload starts.
    if (const unit_gain* g = r->gains.empty() ? nullptr : r->gains[t])
        payload_scale(r->bytes.data(), place, track, g->gain, g->envelope.runs.empty() ? nullptr : &g->envelope,
                      r->frames[m], &r->scratch);
    r->samples.resize(payload_frames(place, track, r->bytes.data()) * static_cast<size_t>(track.channels));
    const size_t frames = payload_decode(r->bytes.data(), place, track, r->samples.data());
    r->frames[m] += frames;
    programme_feed_push(feed, m, reinterpret_cast<const uint8_t*>(r->samples.data()), frames);
    return 1;
}

bool payload_reader_unchanged(const payload_reader& r, const std::vector<uint64_t>& scan_sums)
{
    // Runs over the longer list; groups missing from either list count as 0.
    return payload_sums_equal(r.sums, scan_sums, 0, std::max(r.sums.size(), scan_sums.size()));
}
