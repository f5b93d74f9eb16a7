#include "normalizer/bext_chunk.h"

#include <cmath>
#include <cstring>

#include "common/file_io.h"

namespace {

// Offsets in the chunk's value (Tech 3285): Description 256, Originator 32,
// OriginatorReference 32, OriginationDate 10, OriginationTime 8,
// TimeReference 8, then Version; UMID 64 after it, then the loudness fields.
constexpr int64_t version_at = 346;
constexpr int64_t loudness_at = 412;
// Chunks looked at before giving up: the bext chunk comes before the sound.
constexpr int chunks_max = 64;

uint32_t le32(const uint8_t* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

int64_t bext_loudness_offset(int fd, int64_t size)
{
    uint8_t head[12];
    if (file_read_at(fd, head, 12, 0) != 12 || std::memcmp(head + 8, "WAVE", 4) != 0 ||
        (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0 && std::memcmp(head, "BW64", 4) != 0))
        return -1;
    int64_t pos = 12;
    for (int i = 0; i < chunks_max && pos + 8 <= size; ++i) {
        uint8_t chunk[8];
        if (file_read_at(fd, chunk, 8, pos) != 8)
            return -1;
        const int64_t length = le32(chunk + 4);
        if (std::memcmp(chunk, "bext", 4) == 0) {
            uint8_t version[2];
            if (length < loudness_at + bext_loudness_bytes || pos + 8 + length > size ||
                file_read_at(fd, version, 2, pos + 8 + version_at) != 2)
                return -1;
            return version[0] == 2 && version[1] == 0 ? pos + 8 + loudness_at : -1;
        }
        // The sound itself, whose length an RF64 file gives elsewhere: the
        // bext chunk would have come before it.
        if (std::memcmp(chunk, "data", 4) == 0 && length == 0xffffffff)
            return -1;
        pos += 8 + length + (length & 1);  // chunks are padded to even lengths
    }
    return -1;
}

void bext_loudness_encode(const bext_loudness& figures, uint8_t out[bext_loudness_bytes])
{
    const double values[] = {figures.loudness, figures.range, figures.true_peak, figures.max_momentary,
                             figures.max_short_term};
    for (int i = 0; i < 5; ++i) {
        const double v = values[i];
        const int word =
            std::isfinite(v) ? static_cast<int>(std::lround(std::fmin(std::fmax(v * 100, -32768), 32767))) : 0x7fff;
        out[2 * i] = static_cast<uint8_t>(word & 0xff);
        out[2 * i + 1] = static_cast<uint8_t>((word >> 8) & 0xff);
    }
}
