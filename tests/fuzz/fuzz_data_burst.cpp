// Fuzzes the data-burst detector against a plain scan of its rules written
// out here: every sample of every channel is looked at on its own, bursts are
// read straight from the words, and the first repeating pair of bursts of a
// layout is the answer, whatever pieces the detector was fed in. Some inputs
// get bursts planted in them, so that repeating patterns are found too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metering/data_burst.h"

namespace {

constexpr uint32_t pa[3] = {0xF8720000u, 0x6F872000u, 0x96F87200u};
constexpr uint32_t pb[3] = {0x4E1F0000u, 0x54E1F000u, 0xA54E1F00u};
constexpr uint32_t mask[3] = {0xFFFF0000u, 0xFFFFF000u, 0xFFFFFF00u};
constexpr int bits[3] = {16, 20, 24};

struct plain_burst {
    uint64_t frame;
    int width;
    uint32_t pc, pd;
};

// The bursts of one layout, straight from the words: Pa on channel a at frame
// f, Pb on channel b at frame f (frame mode) or on a at f + 1 (b < 0), then
// Pc and Pd in the next words of those channels.
std::vector<plain_burst> plain_bursts(const std::vector<uint32_t>& w, size_t k, size_t frames, size_t a, int b)
{
    std::vector<plain_burst> out;
    for (size_t f = 0; f < frames; ++f)
        for (int i = 0; i < 3; ++i) {
            const bool pair = b >= 0;
            const size_t pb_at = pair ? f * k + size_t(b) : (f + 1) * k + a;
            const size_t pc_at = pair ? (f + 1) * k + a : (f + 2) * k + a;
            const size_t pd_at = pair ? (f + 1) * k + size_t(b) : (f + 3) * k + a;
            if (pd_at >= w.size() || (w[f * k + a] & mask[i]) != pa[i] || (w[pb_at] & mask[i]) != pb[i])
                continue;
            out.push_back({f, bits[i], w[pc_at] >> 16, w[pd_at] >> (32 - bits[i])});
        }
    return out;
}

bool plain_repeat(const std::vector<plain_burst>& b, int rate, bool pair, uint64_t* first)
{
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        data_burst d{b[i].frame, b[i].width, b[i].pc, b[i].pd};
        const uint64_t words = (data_burst_payload_bits(d) + uint64_t(b[i].width) - 1) / uint64_t(b[i].width);
        const uint64_t need = pair ? 2 + (words + 1) / 2 : 4 + words;
        const uint64_t gap = b[i + 1].frame - b[i].frame;
        if (b[i].width == b[i + 1].width && (b[i].pc & 0x1F) == (b[i + 1].pc & 0x1F) && gap >= need &&
            gap <= uint64_t(rate)) {
            *first = b[i].frame;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const size_t k = 1 + data[0] % 3;
    const int rate = 64 + data[1];
    const bool s16 = data[2] & 1;
    data += 4;
    size -= 4;
    std::vector<uint32_t> w;
    for (size_t i = 0; i + (s16 ? 2 : 4) <= size; i += s16 ? 2 : 4) {
        uint32_t v = 0;
        std::memcpy(&v, data + i, s16 ? 2 : 4);
        w.push_back(s16 ? v << 16 : v);
    }
    w.resize(w.size() / k * k);
    const size_t frames = w.size() / k;
    // Planted: a burst every `period` frames on channel 0 (and 1 in pairs).
    if (data[0] & 0x80 && frames > 8) {
        const int i = s16 ? 0 : data[1] % 3;
        const size_t period = 4 + data[2] % 40;
        for (size_t f = 0; f + 3 < frames; f += period) {
            const bool pair = k > 1;
            w[f * k] = pa[i];
            w[(pair ? f : f + 1) * k + (pair ? 1 : 0)] = pb[i];
            w[(pair ? f + 1 : f + 2) * k] = uint32_t(data[3] & 0x1F) << 16;
            w[(pair ? f + 1 : f + 3) * k + (pair ? 1 : 0)] = 0;
        }
    }
    // Fed in pieces of varying sizes.
    data_burst_scan scan;
    data_burst_scan_init(&scan, int(k));
    std::vector<int16_t> halves;
    for (size_t f = 0, n = 1; f < frames; f += n, n = 1 + (f * 7 + n) % 13) {
        n = std::min(n, frames - f);
        if (s16) {
            halves.clear();
            for (size_t i = f * k; i < (f + n) * k; ++i)
                halves.push_back(int16_t(w[i] >> 16));
            data_burst_scan_s16(&scan, halves.data(), n);
        } else {
            data_burst_scan_s32(&scan, reinterpret_cast<const int32_t*>(w.data() + f * k), n);
        }
    }
    if (scan.frames != frames)
        abort();
    const data_burst_found found = data_burst_find(scan, rate);
    // The plain answer: pairs first (each either way round), then single
    // channels, in channel order.
    data_burst_found plain;
    uint64_t first = 0;
    for (size_t c = 0; c + 1 < k && plain.layout == data_burst_none; ++c)
        if (plain_repeat(plain_bursts(w, k, frames, c, int(c + 1)), rate, true, &first))
            plain = {data_burst_pair, int(c), 0, 0, first};
        else if (plain_repeat(plain_bursts(w, k, frames, c + 1, int(c)), rate, true, &first))
            plain = {data_burst_pair, int(c), 0, 0, first, true};
    for (size_t c = 0; c < k && plain.layout == data_burst_none; ++c)
        if (plain_repeat(plain_bursts(w, k, frames, c, -1), rate, false, &first))
            plain = {data_burst_consecutive, int(c), 0, 0, first};
    if (found.layout != plain.layout ||
        (found.layout != data_burst_none &&
         (found.channel != plain.channel || found.first_frame != plain.first_frame ||
          found.reversed != plain.reversed)))
        abort();
    return 0;
}
