/*
 * Finds SMPTE ST 337-style data bursts in PCM by noting each sample whose word matches a Pa or Pb
 * sync pattern, then pairing those notes into bursts. Each scan call passes a stretch of
 * interleaved samples to scan_samples. It first fills the words still owed to hits from earlier
 * stretches, then screens eight samples at a time (an AVX2 bucket lookup, or SSE compares). note
 * makes the exact masked check on each candidate. Per-channel hit lists stay in frame order and
 * are halved when full, with pending indices shifted to match. data_burst_find and
 * data_burst_find_across build bursts with data_burst_collect and accept a layout only when
 * repeating finds two matching bursts in a row.
 */
#include "metering/data_burst.h"

#include <algorithm>

#include <immintrin.h>

namespace {

// Pa and Pb of each width, left-justified in a 32-bit word, by kind, and the
// bits that count.
constexpr uint32_t sync_value[6] = {0xF8720000u, 0x6F872000u, 0x96F87200u, 0x4E1F0000u, 0x54E1F000u, 0xA54E1F00u};
constexpr uint32_t sync_mask[6] = {0xFFFF0000u, 0xFFFFF000u, 0xFFFFFF00u, 0xFFFF0000u, 0xFFFFF000u, 0xFFFFFF00u};
constexpr int kind_bits[6] = {16, 20, 24, 16, 20, 24};

// Left-justifies each width in a 32-bit word so that one table serves all widths: the int16 bit
// pattern 0xF872 becomes 0xF8720000.
uint32_t word_of(int16_t x)
{
    return static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16;
}
uint32_t word_of(int32_t x)
{
    return static_cast<uint32_t>(x);
}
uint32_t word_of(float x)
{
    // Floats carry 2^-31 per unit of a left-justified word, so scaling by 2^31 gives the word
    // back.
    return static_cast<uint32_t>(static_cast<int32_t>(x * 2147483648.0f));
}

// The index is a data_burst_kind. The first kind whose masked bits match is returned.
int sync_kind(uint32_t w)
{
    for (int k = 0; k < 6; ++k)
        if ((w & sync_mask[k]) == sync_value[k])
            return k;
    return -1;
}

// The top 16 bits of four words, one per 32-bit lane.
__m128i top16(const int16_t* x, int half)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    // A 16-bit sample is its own top 16 bits. Half 0 zero-extends the first four into 32-bit
    // lanes, and half 1 the last four.
    return half == 0 ? _mm_unpacklo_epi16(v, _mm_setzero_si128()) : _mm_unpackhi_epi16(v, _mm_setzero_si128());
}
__m128i top16(const int32_t* x, int half)
{
    return _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4 * half)), 16);
}
__m128i top16(const float* x, int half)
{
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(x + 4 * half), _mm_set1_ps(2147483648.0f));
    // Truncating to an integer and shifting logically gives the same top 16 bits as word_of.
    return _mm_srli_epi32(_mm_cvttps_epi32(v), 16);
}

// A bit for each of eight samples whose top 16 bits begin a sync word of
// some width: the few candidates are then looked at one by one.
template <class T>
unsigned candidates8(const T* x)
{
    unsigned mask = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128i t = top16(x, half);
        __m128i any = _mm_setzero_si128();
        // Only the top 16 bits of each sync word are compared, so a Pa or Pb of any width is a
        // candidate, and note does the full masked check.
        for (uint32_t v : sync_value)
            any = _mm_or_si128(any, _mm_cmpeq_epi32(t, _mm_set1_epi32(static_cast<int>(v >> 16))));
        // movemask takes each lane's sign bit, all ones on a match: bits 0-3 come from half 0 and
        // bits 4-7 from half 1.
        mask |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(any))) << (4 * half);
    }
    return mask;
}

// The same for eight samples at a time with AVX2: each sample's top 16 bits
// hashed to one of eight buckets, where the six sync words fall apart, and
// compared with the word of its bucket alone.
constexpr uint32_t sync_hash = 0x12958;  // (top * sync_hash) >> 29: a bucket a sync word
// The unused buckets hold a value no zero-extended 16-bit top can equal, so they never match.
alignas(32) constexpr uint32_t sync_buckets[8] = {0xFFFFFFFFu, 0xF872, 0x4E1F, 0x54E1,
                                                  0x6F87,      0x96F8, 0xA54E, 0xFFFFFFFFu};

__attribute__((target("avx2"))) __m256i top16_avx2(const int16_t* x)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}
__attribute__((target("avx2"))) __m256i top16_avx2(const int32_t* x)
{
    return _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), 16);
}
__attribute__((target("avx2"))) __m256i top16_avx2(const float* x)
{
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_set1_ps(2147483648.0f));
    return _mm256_srli_epi32(_mm256_cvttps_epi32(v), 16);
}

template <class T>
__attribute__((target("avx2"))) unsigned candidates8_avx2(const T* x)
{
    const __m256i t = top16_avx2(x);
    // mullo keeps the low 32 bits of the product, and the shift keeps its top three bits, a bucket
    // from 0 to 7.
    const __m256i bucket = _mm256_srli_epi32(_mm256_mullo_epi32(t, _mm256_set1_epi32(static_cast<int>(sync_hash))), 29);
    // The permute gives each lane the table entry of its own bucket, so one compare per lane
    // decides.
    const __m256i expected =
        _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(sync_buckets)), bucket);
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(t, expected))));
}

// Drops the older half of a channel's notes once it is full; the pending
// hits are among the newest.
void compact(data_burst_scan* s, size_t c)
{
    std::vector<data_burst_hit>& hits = s->hits[c];
    // A full list of 16384 notes drops 8192. Pending indices fall by the same count, and checked
    // is capped so that data_burst_scan_due measures against the shorter list.
    const size_t drop = hits.size() / 2;
    hits.erase(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(drop));
    for (data_burst_pending& p : s->pending)
        if (p.channel == c)
            p.index -= drop;
    s->checked = std::min(s->checked, hits.size());
}

// Fills the next words of the hits that were waiting for this stretch.
template <class T>
void complete_pending(data_burst_scan* s, const T* x, size_t frames)
{
    const size_t k = static_cast<size_t>(s->channels);
    size_t kept = 0;
    for (const data_burst_pending& p : s->pending) {
        data_burst_hit& h = s->hits[p.channel][p.index];
        for (; h.filled < 2; ++h.filled) {
            // This is the frame of the next owed word: a hit at frame 99 with one word filled
            // needs frame 101.
            const uint64_t f = h.frame + 1 + h.filled;
            if (f >= s->frames + frames)
                break;
            // s->frames still counts only the earlier stretches here, so f - s->frames is the
            // frame within this stretch.
            h.next[h.filled] = word_of(x[(f - s->frames) * k + p.channel]);
        }
        // Hits still short of two words stay pending, kept in place at the front.
        if (h.filled < 2)
            s->pending[kept++] = p;
    }
    s->pending.resize(kept);
}

// Notes sample i of the stretch when it holds a sync word.
template <class T>
void note(data_burst_scan* s, const T* x, size_t frames, size_t i)
{
    const int kind = sync_kind(word_of(x[i]));
    if (kind < 0)
        return;
    const size_t k = static_cast<size_t>(s->channels);
    // i indexes interleaved samples: with 2 channels, sample 7 is channel 1 of frame 3.
    const size_t c = i % k, f = i / k;
    std::vector<data_burst_hit>& hits = s->hits[c];
    if (hits.size() >= data_burst_hits_max)
        compact(s, c);
    data_burst_hit h;
    h.frame = s->frames + f;
    h.kind = static_cast<uint8_t>(kind);
    // Takes the following words of the same channel while they lie in this stretch. The rest are
    // filled from later stretches through pending.
    for (; h.filled < 2 && f + 1 + h.filled < frames; ++h.filled)
        h.next[h.filled] = word_of(x[i + (1 + size_t{h.filled}) * k]);
    hits.push_back(h);
    if (h.filled < 2)
        s->pending.push_back({c, hits.size() - 1});
}

template <class T>
void scan_samples(data_burst_scan* s, const T* x, size_t frames)
{
    // Once the track is known to be data, the frame count still advances, so that later frame
    // numbers stay absolute.
    if (!s->done) {
        complete_pending(s, x, frames);
        const size_t n = frames * static_cast<size_t>(s->channels);
        size_t i = 0;
        // Candidate bits are walked lowest first, so each channel's notes are pushed in frame
        // order, which data_burst_collect's binary search relies on. With AVX2 the SSE loop finds
        // no full group left, and only the tail of fewer than eight samples is checked one by one.
        if (__builtin_cpu_supports("avx2")) {
            for (; i + 8 <= n; i += 8)
                for (unsigned mask = candidates8_avx2(x + i); mask != 0; mask &= mask - 1)
                    note(s, x, frames, i + static_cast<size_t>(__builtin_ctz(mask)));
        }
        for (; i + 8 <= n; i += 8)
            for (unsigned mask = candidates8(x + i); mask != 0; mask &= mask - 1)
                note(s, x, frames, i + static_cast<size_t>(__builtin_ctz(mask)));
        for (; i < n; ++i)
            note(s, x, frames, i);
    }
    s->frames += frames;
}

// Frames one burst takes in its layout: the preamble's four words and its
// payload, two words a frame in frame mode.
uint64_t burst_frames(const data_burst& b, bool frame_mode)
{
    const uint64_t bits = static_cast<uint64_t>(b.word_bits);
    const uint64_t words = (data_burst_payload_bits(b) + bits - 1) / bits;
    // For example, 24-bit words and 3000 payload bits give 125 words. That is 129 frames when
    // consecutive, or 2 + 63 = 65 frames in frame mode.
    return frame_mode ? 2 + (words + 1) / 2 : 4 + words;
}

// The first burst followed by another of the same data type and width,
// starting after its payload and within a second: -1 when there is none.
ptrdiff_t repeating(const std::vector<data_burst>& bursts, int rate, bool frame_mode)
{
    for (size_t i = 0; i + 1 < bursts.size(); ++i) {
        const data_burst& a = bursts[i];
        const data_burst& b = bursts[i + 1];
        const uint64_t d = b.frame - a.frame;
        // For example, at 48000 Hz a gap of 48001 frames does not count, and neither does a gap
        // shorter than the first burst's length.
        if (a.word_bits == b.word_bits && (a.pc & 0x1F) == (b.pc & 0x1F) && d >= burst_frames(a, frame_mode) &&
            d <= static_cast<uint64_t>(rate))
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

data_burst_found found_in(const std::vector<data_burst>& bursts, int rate, data_burst_layout layout, int channel)
{
    data_burst_found f;
    // Every layout but consecutive uses the frame-mode length.
    const ptrdiff_t i = repeating(bursts, rate, layout != data_burst_consecutive);
    if (i < 0)
        return f;
    const data_burst& b = bursts[static_cast<size_t>(i)];
    f.layout = layout;
    f.channel = channel;
    f.word_bits = b.word_bits;
    f.data_type = static_cast<int>(b.pc & 0x1F);
    f.first_frame = b.frame;
    return f;
}

bool is_pa(uint8_t kind)
{
    return kind <= data_burst_pa24;
}

}  // namespace

void data_burst_scan_init(data_burst_scan* scan, int channels)
{
    *scan = data_burst_scan{};
    scan->channels = channels;
    // A negative channel count yields no lists, and the find loops then run zero times.
    scan->hits.resize(static_cast<size_t>(std::max(channels, 0)));
}

void data_burst_scan_s16(data_burst_scan* scan, const int16_t* samples, size_t frames)
{
    scan_samples(scan, samples, frames);
}

void data_burst_scan_s32(data_burst_scan* scan, const int32_t* samples, size_t frames)
{
    scan_samples(scan, samples, frames);
}

void data_burst_scan_float(data_burst_scan* scan, const float* samples, size_t frames)
{
    scan_samples(scan, samples, frames);
}

bool data_burst_scan_due(data_burst_scan* scan)
{
    size_t most = 0;
    for (const auto& h : scan->hits)
        most = std::max(most, h.size());
    // The scan is due once the fullest channel holds at least 32 notes and twice as many as at the
    // last look: after a look at 40 notes, the next comes at 80.
    if (most < std::max<size_t>(32, 2 * scan->checked))
        return false;
    scan->checked = most;
    return true;
}

uint64_t data_burst_payload_bits(const data_burst& b)
{
    // Data type 21 counts Pd in bytes, so a Pd of 100 means 800 bits.
    return (b.pc & 0x1F) == 21 ? 8 * static_cast<uint64_t>(b.pd) : b.pd;
}

std::vector<data_burst> data_burst_collect(const std::vector<data_burst_hit>& a, const std::vector<data_burst_hit>* b)
{
    std::vector<data_burst> bursts;
    for (size_t i = 0; i < a.size(); ++i) {
        const data_burst_hit& pa = a[i];
        if (!is_pa(pa.kind))
            continue;
        // Pb kinds follow the Pa kinds of the same widths in the same order, three places on.
        const uint8_t pb_kind = static_cast<uint8_t>(pa.kind + 3);
        const int bits = kind_bits[pa.kind];
        data_burst burst;
        burst.frame = pa.frame;
        burst.word_bits = bits;
        if (!b) {
            // Pb is the next word of the same channel, noted next in its list.
            if (i + 1 >= a.size() || a[i + 1].frame != pa.frame + 1 || a[i + 1].kind != pb_kind || a[i + 1].filled < 2)
                continue;
            // Pc is the top 16 bits of its word. Pd is the top word_bits: a shift of 12 for 20-bit
            // words.
            burst.pc = a[i + 1].next[0] >> 16;
            burst.pd = a[i + 1].next[1] >> (32 - bits);
        } else {
            // In frame mode Pc follows Pa on its channel, and Pd follows Pb on the other channel
            // at the same frame. b is in frame order, so a binary search finds that Pb.
            auto at = std::lower_bound(b->begin(), b->end(), pa.frame,
                                       [](const data_burst_hit& h, uint64_t f) { return h.frame < f; });
            if (at == b->end() || at->frame != pa.frame || at->kind != pb_kind || pa.filled < 1 || at->filled < 1)
                continue;
            burst.pc = pa.next[0] >> 16;
            burst.pd = at->next[0] >> (32 - bits);
        }
        bursts.push_back(burst);
    }
    return bursts;
}

data_burst_found data_burst_find(const data_burst_scan& scan, int rate)
{
    // Every pair is tried from the lowest channel, in both orders, before any channel alone, and
    // the first repeating pattern wins.
    for (int c = 0; c + 1 < scan.channels; ++c) {
        const auto& a = scan.hits[static_cast<size_t>(c)];
        const auto& b = scan.hits[static_cast<size_t>(c) + 1];
        if (const data_burst_found f = found_in(data_burst_collect(a, &b), rate, data_burst_pair, c);
            f.layout != data_burst_none)
            return f;
        if (data_burst_found f = found_in(data_burst_collect(b, &a), rate, data_burst_pair, c);
            f.layout != data_burst_none) {
            // Pa lay on channel c + 1, so channel stays c and reversed records the order.
            f.reversed = true;
            return f;
        }
    }
    for (int c = 0; c < scan.channels; ++c) {
        const data_burst_found f =
            found_in(data_burst_collect(scan.hits[static_cast<size_t>(c)], nullptr), rate, data_burst_consecutive, c);
        if (f.layout != data_burst_none)
            return f;
    }
    return {};
}

data_burst_found data_burst_find_across(const data_burst_scan& first, const data_burst_scan& second, int rate)
{
    // Only two one-channel tracks can be split halves of one pair.
    if (first.channels != 1 || second.channels != 1)
        return {};
    data_burst_found f = found_in(data_burst_collect(first.hits[0], &second.hits[0]), rate, data_burst_next_track, 0);
    if (f.layout == data_burst_none) {
        f = found_in(data_burst_collect(second.hits[0], &first.hits[0]), rate, data_burst_next_track, 0);
        // reversed is set only when bursts were found with Pa in the second track.
        f.reversed = f.layout != data_burst_none;
    }
    return f;
}

std::string data_burst_type_name(int data_type)
{
    switch (data_type) {
    case 0: return "null data";
    case 1: return "AC-3";
    case 3: return "pause";
    case 4:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10: return "MPEG audio";
    case 7: return "MPEG-2 AAC";
    case 11:
    case 12:
    case 13:
    case 17: return "DTS";
    case 21: return "E-AC-3";
    case 22: return "Dolby TrueHD";
    case 28: return "Dolby E";
    // Any other data type is shown as its number.
    default: return "data type " + std::to_string(data_type);
    }
}
