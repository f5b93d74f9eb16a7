// Tracks' payloads read back from the source after the scan, each track's in
// time order and a little of every track at a time, for a programme's meter,
// the limiter's passes and the metering of what the destination will hold.
// Every payload read is checked against the scan's fingerprints.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"
#include "metering/programme.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_samples.h"
#include "normalizer/payload_source.h"
#include "normalizer/unit_gain.h"

struct payload_reader {
    const payload_source* source = nullptr;
    const std::vector<audio_track>* tracks = nullptr;  // every track of the measurement
    std::vector<size_t> members;                       // ordinals, one per member of the feed
    std::vector<packet_table_reader> readers;          // per member
    std::vector<uint64_t> frames;                      // per member: frames read so far
    // Per track ordinal, how the destination scales them: the samples are
    // read as it will hold them. Empty: as the source holds them.
    std::vector<const unit_gain*> gains;
    std::vector<uint64_t> sums;  // fingerprints of the payloads read, per group of the source
    byte_buffer bytes;
    std::vector<float> samples;
    payload_scratch scratch;
};

// Prepares a reader of the member tracks' payloads from the start of the
// places (in the order the scan found them, or sorted).
void payload_reader_init(payload_reader* r, const payload_source& src, const packet_table& places,
                         const std::vector<audio_track>& tracks, const std::vector<size_t>& members,
                         std::vector<const unit_gain*> gains = {});

// Pushes the next payload of member m into the feed as float samples. Returns
// 1, 0 when the track has no more payloads, or -errno with the diagnostic
// printed (a read error, or a source shorter than it was).
int programme_source_read(payload_reader* r, size_t m, programme_feed* feed);

// True when every payload of the members was read back as the scan found it
// (call after every member has ended).
bool payload_reader_unchanged(const payload_reader& r, const std::vector<uint64_t>& scan_sums);
