// The source as the demuxer reads it. FFmpeg reads through a buffer of 32 KiB
// by default, so that stepping over a discarded element (the video between
// two frames' sound) still reads up to 32 KiB of it; through this one it
// reads at most a few bytes of what it skips, and payloads straight into
// their packets, each with the few bytes after it (a fill item, the next
// key and length) in the same call. The bytes of the demuxer's small reads
// (KLV keys and lengths with the first bytes after them) are kept a while, so
// that the framing in front of a payload can be looked at without being read
// a second time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/av_ptr.h"

struct source_io {
    int fd = -1;
    int64_t pos = 0;             // where the demuxer reads next
    int64_t size = 0;            // of the file when it was opened: nothing after it is read
    std::vector<uint8_t> seen;   // the bytes of the latest small reads, contiguous
    int64_t seen_start = 0;      // their offset in the file
    std::vector<uint8_t> ahead;  // the bytes read ahead of the latest read
    int64_t ahead_start = 0;     // their offset in the file
    int64_t last_end = -1;       // where the latest read ended
    int run = 0;                 // small reads in a row, each where the one before ended
    // The latest read larger than the demuxer's buffer: where it went in
    // memory (a packet's payload, read straight into it) and in the file.
    const uint8_t* read_into = nullptr;
    int64_t read_pos = -1;
    int64_t read_len = 0;
    AVIOContext* avio = nullptr;
};

struct source_io_closer {
    void operator()(source_io* io) const;
};
using source_io_ptr = std::unique_ptr<source_io, source_io_closer>;

// An I/O context for FFmpeg over the first `size` bytes of the open
// descriptor fd (which stays the caller's): a file that grows while it is
// read (still being recorded) is read as it was. To be set as a format
// context's pb before it is opened; it must outlive that format context. Null
// when out of memory.
source_io_ptr source_io_open(int fd, int64_t size);

// Copies up to len bytes of the file from pos into out, as many as the
// demuxer's small reads have just passed over or its latest read brought
// ahead, and returns how many (0 when pos is not among them).
int64_t source_io_seen(const source_io& io, int64_t pos, int64_t len, uint8_t* out);

// Whether the demuxer has just read the `size` bytes at `data` from the file
// at pos: its latest large read ended them there, and the bytes before it
// (what its buffer still held) are the small reads' at pos.
bool source_io_delivered(const source_io& io, const uint8_t* data, int64_t pos, int64_t size);
