/*
 * Fingerprints each payload from its place and a CRC-32C of its bytes, then adds the fingerprints
 * into per-group sums, one group per 2^payload_group_shift bytes of the source. Because sums do
 * not depend on the order of adding, a later pass can read payloads in any order and still compare
 * its sums with the scan's. The finish step sorts the places and records where the first overlap
 * begins.
 */
#include "normalizer/payload_index.h"

#include "normalizer/crc32c.h"

uint64_t payload_fingerprint(const payload_place& p, const uint8_t* bytes)
{
    uint64_t x = static_cast<uint64_t>(p.pos) * 0x9E3779B97F4A7C15ull;
    // The size goes in the high 32 bits and the CRC in the low 32 bits. Casting the size through
    // uint32_t first keeps a negative int from sign-extending over the CRC.
    x ^= static_cast<uint64_t>(static_cast<uint32_t>(p.size)) << 32 | crc32c(bytes, static_cast<size_t>(p.size));
    x ^= static_cast<uint64_t>(static_cast<uint32_t>(p.stream)) * 0xC2B2AE3D27D4EB4Full;
    // splitmix64's finaliser spreads every input bit over the whole sum term.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

void payload_sums_add(std::vector<uint64_t>* sums, int64_t pos, uint64_t fingerprint)
{
    // For example, pos 80 MiB >> 26 gives group 1; resize fills any new groups with 0.
    const size_t group = static_cast<size_t>(pos >> payload_group_shift);
    if (sums->size() <= group)
        sums->resize(group + 1);
    (*sums)[group] += fingerprint;
}

bool payload_sums_equal(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, size_t first, size_t end)
{
    for (size_t g = first; g < end; ++g)
        if ((g < a.size() ? a[g] : 0) != (g < b.size() ? b[g] : 0))
            return false;
    return true;
}

void payload_index_finish(payload_index* index)
{
    packet_table_sort(&index->places);
    packet_table_reader r = packet_table_begin(index->places);
    int64_t prev_end = 0;
    for (payload_place p; packet_table_next(&r, &p);) {
        // Each place is compared only with the end of the one just before it. Places (0,100) and
        // (50,10) set overlap_pos to 50 and stop. A place starting exactly at 100 does not
        // overlap.
        if (p.pos < prev_end) {
            index->overlap_pos = p.pos;
            return;
        }
        prev_end = p.pos + p.size;
    }
}
