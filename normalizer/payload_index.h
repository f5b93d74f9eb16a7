// What the scan found of the selected tracks' payloads: where each lies in
// the source, and fingerprints of their bytes, so that every later pass can
// check that it reads back what the scan read.
#pragma once

#include <cstdint>
#include <vector>

#include "normalizer/packet_table.h"

struct payload_index {
    // Where every payload lies, its position corrected to the offset of its
    // first byte (for a D-10 AES3 element, the place of the element's value);
    // sorted by position once the scan is complete.
    packet_table places;
    // Sum of the payload fingerprints per group of 2^payload_group_shift
    // bytes of the source: empty when nothing is to be read back.
    std::vector<uint64_t> sums;
    // Per programme: the sums of its tracks' payloads alone.
    std::vector<std::vector<uint64_t>> programme_sums;
    int64_t overlap_pos = -1;  // start of the first payload overlapping its predecessor, -1: none
    double media_seconds = 0;  // audio in the longest track, for the progress of later passes
};

// Fingerprints are summed per this many bytes of the source, so that the
// destination pass can check what it reads back as it goes.
inline constexpr int payload_group_shift = 26;  // 64 MiB

// A payload's fingerprint: its place and a CRC-32C of its bytes, spread over
// 64 bits. Sums of them are compared, so the order of adding does not count.
uint64_t payload_fingerprint(const payload_place& place, const uint8_t* bytes);

// Adds a fingerprint to the sum of the group of the source that holds pos.
void payload_sums_add(std::vector<uint64_t>* sums, int64_t pos, uint64_t fingerprint);

// Whether two lists of sums agree on the groups [first, end) (a group
// beyond a list's end sums to 0).
bool payload_sums_equal(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, size_t first, size_t end);

// Sorts the places and notes the first that overlaps the one before.
void payload_index_finish(payload_index* index);
