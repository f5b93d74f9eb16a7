// Where each PCM payload the demuxer hands out lies in the source, and the
// fingerprints that let the destination pass check it reads back the same
// bytes.
//
// A packet whose position holds a KLV key (frame-wrapped essence) has its
// payload right after the key's length; its first bytes there are compared
// with the packet's, from the bytes the demuxer has just read where it can,
// and the destination pass compares all of them through the fingerprints. A
// D-10 AES3 element, which the demuxer converts, is read and converted back.
// Any other position (clip-wrapped essence read in pieces) is searched, and
// the piece found must not run into a KLV element (a damaged clip length).
//
// In the other containers admitted (QuickTime, WAV, AIFF) a packet's
// position is that of its first sample and nothing else: the payload is there
// exactly, or not found.
#pragma once

#include <cstdint>
#include <vector>

#include "common/av_ptr.h"
#include "common/byte_buffer.h"
#include "normalizer/payload_index.h"
#include "normalizer/source_io.h"

// Offset, below size / 4, at which the whole payload equals window[offset ..
// offset + size), or -1 when there is none (and always for a payload of fewer
// than 4 bytes). window_len is the number of bytes actually read.
int64_t payload_locator_search(const uint8_t* payload, int size, const uint8_t* window, int64_t window_len);

// When the window starts with a KLV key (a SMPTE universal label, 06 0e 2b 34)
// and a BER length, returns the offset of the value and stores its length in
// *length; otherwise returns -1.
int64_t payload_locator_klv_value(const uint8_t* window, int64_t window_len, uint64_t* length);

// Offset of the payload in a window read from the packet's reported position,
// or -1 when it is not there. A window that starts with a KLV key and a BER
// length has the payload right after that length, whatever the length (the
// file may end inside the value), or, for a piece of essence that merely
// begins like a key, at offset 0; otherwise not at all. Only a window that
// does not start with a key is searched, with payload_locator_search.
int64_t payload_locator_in_window(const uint8_t* payload, int size, const uint8_t* window, int64_t window_len);

// For a payload the demuxer converted from a D-10 AES3 element: when the
// window starts with a KLV key of such an element whose value converts
// exactly to the payload for a track of the given channels and PCM codec,
// returns the offset of the value and stores its length in *value_size;
// otherwise returns -1.
int64_t payload_locator_aes3(const uint8_t* payload, int size, const uint8_t* window, int64_t window_len, int channels,
                             int codec_id, int32_t* value_size);

// Whether the first `size` bytes of the file at fd end as a complete MXF file
// does: with a random index pack, whose length its last four bytes give. A
// file cut short ends elsewhere.
bool payload_locator_file_complete(int fd, int64_t size);

// How a container lays out its sound, as far as finding it goes.
enum payload_framing {
    payload_framing_klv,    // MXF: KLV elements, D-10 AES3 elements, clip-wrapped pieces
    payload_framing_exact,  // the packet's position holds exactly its samples (QuickTime)
    // The same, the sound in one chunk that chunks or the end of the file
    // follow: RIFF (WAV, RF64), AIFF, Wave64.
    payload_framing_riff,
    payload_framing_aiff,
    payload_framing_w64,
};

struct payload_locator {
    payload_framing framing = payload_framing_klv;
    int fd = -1;
    const source_io* io = nullptr;  // what the demuxer has just read, or null
    byte_buffer window;
    int64_t file_size = 0;            // of the source as it is scanned: nothing after it is read
    int complete = -1;                // payload_locator_file_complete, -1 until needed
    std::vector<int64_t> piece_ends;  // by stream: where its last piece found by search ends, or -1
    bool cut_inside = false;          // the D-10 element not found runs past the end of the file
    bool fingerprints = true;         // fingerprint what is found: needed for anything read back later
    int64_t furthest = 0;             // where the furthest payload found ends
    int furthest_stream = -1;         // whose payload that is
    int furthest_frame_bytes = 0;     // and the bytes of one of its frames (all channels)
    int64_t indexed_end = 0;          // where the container's index places the end of its furthest packet
};

// What a packet of a PCM track of the given channels and codec was located
// as: its place, and the fingerprint of the bytes there (0 when the locator
// takes none).
struct located_payload {
    payload_place place;
    uint64_t fingerprint = 0;
};

// Locates the packet's payload in the source. False when it is not found (the
// packet has no position, the bytes differ, a read failed).
bool payload_locator_find(payload_locator* loc, const AVPacket& pkt, int channels, int codec_id, located_payload* out);

// The stream whose last piece found by search ends where neither a KLV key
// follows nor the file ends, or -1. A clip-wrapped element whose length was
// damaged to say less ends inside its own sound: the demuxer skips the rest
// to the next key, and those samples would stay unscaled. In RIFF, AIFF and
// Wave64, the stream whose sound ends where no chain of chunks to the end of
// the file (or zeros alone) follows: a sound chunk's length damaged to say
// less.
int payload_locator_open_clip(payload_locator* loc);

// Whether the source ends as a complete file of its container does: an MXF
// file with its random index pack; any other where its sound does not run to
// the end of the file, as it does in a file cut inside it, and its index (a
// QuickTime file's) places no packet past the end.
bool payload_locator_source_complete(payload_locator* loc);
