// Encoded data carried in PCM words: SMPTE ST 337 bursts (IEC 61937 frames
// them the same way for consumer interfaces), Dolby E and AC-3 on an AES3
// pair above all. Scaling one bit of such a track destroys the stream, and
// its words measured as sound give figures of nothing.
//
// A burst starts with the sync words Pa and Pb, then the burst info Pc (its
// data type in the low five bits of the top 16 bits of the word) and the
// length Pd, in 16-, 20- or 24-bit words left-justified in the sample:
//   16-bit: Pa F872, Pb 4E1F; 20-bit: Pa 6F872, Pb 54E1F; 24-bit: Pa 96F872,
//   Pb A54E1F.
// The words come in one of three layouts: a pair of channels in frame mode
// (Pa on one channel and Pb on the next at the same frame, Pc and Pd at the
// frame after; or the pair stored the other way round, Pb first), one
// channel on its own (Pa, Pb, Pc and Pd consecutive), or an AES pair stored
// as two neighbouring mono tracks (frame mode across the two, either way
// round; other streams, video say, may lie between them).
//
// The scan notes every sample that holds a sync word, with the two words
// after it on its channel; the bursts are then put together from those notes
// and a track counts as data only when the pattern repeats: two bursts of
// the same data type and word width, the second after the first one's
// payload and within a second of it. Sound that holds a sync word by chance
// (or one whole burst) stays sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One sync word found: Pa or Pb of a width, and the next two words of its
// channel, as many as have come.
struct data_burst_hit {
    uint64_t frame = 0;
    uint32_t next[2] = {};
    uint8_t kind = 0;    // data_burst_pa16 ... data_burst_pb24
    uint8_t filled = 0;  // next words known
};

enum data_burst_kind : uint8_t {
    data_burst_pa16,
    data_burst_pa20,
    data_burst_pa24,
    data_burst_pb16,
    data_burst_pb20,
    data_burst_pb24,
};

// A hit near the end of what has been scanned, whose next words are still to come.
struct data_burst_pending {
    size_t channel = 0;
    size_t index = 0;  // in the channel's hits
};

// A track's scan: the sync words of each channel, in frame order.
struct data_burst_scan {
    int channels = 0;
    uint64_t frames = 0;                            // frames scanned
    std::vector<std::vector<data_burst_hit>> hits;  // per channel
    std::vector<data_burst_pending> pending;
    size_t checked = 0;  // hits of the fullest channel when the bursts were last looked for
    bool done = false;   // the track is known to carry data: nothing more is scanned
};

// Notes kept per channel at most: sound holds a sync word about twice in
// 65,536 samples, so this lasts hours; when it is reached, the older half
// goes.
inline constexpr size_t data_burst_hits_max = 1 << 14;

// Where a track's bursts lie.
enum data_burst_layout {
    data_burst_none,
    data_burst_pair,            // frame mode on channels `channel` and `channel` + 1
    data_burst_consecutive,     // one channel on its own
    data_burst_next_track,      // frame mode with the next track (two mono tracks): this one holds Pa
    data_burst_previous_track,  // the same seen from the track that holds Pb
};

struct data_burst_found {
    data_burst_layout layout = data_burst_none;
    int channel = 0;           // the channel that holds Pa
    int word_bits = 0;         // 16, 20 or 24
    int data_type = 0;         // Pc's five low bits: 1 AC-3, 21 E-AC-3, 28 Dolby E, ...
    uint64_t first_frame = 0;  // where the first burst of the repeating pattern starts
    // The pair stored the other way round (its B subframe first): Pa on
    // channel + 1 of a pair, or in the second of two mono tracks.
    bool reversed = false;
};

void data_burst_scan_init(data_burst_scan* scan, int channels);

// Scans `frames` interleaved frames, continuing the track. Integers are
// left-justified in their width; floats are the PCM decoder's (2^-31 per unit
// of a left-justified 32-bit word), exactly integral.
void data_burst_scan_s16(data_burst_scan* scan, const int16_t* samples, size_t frames);
void data_burst_scan_s32(data_burst_scan* scan, const int32_t* samples, size_t frames);
void data_burst_scan_float(data_burst_scan* scan, const float* samples, size_t frames);

// Whether the scan's notes have doubled since the bursts were last looked
// for (from a few dozen on): looking again then costs little over a track.
bool data_burst_scan_due(data_burst_scan* scan);

// The repeating bursts within one track (a pair of its channels, or one
// channel alone), at `rate` frames per second; layout none when there are
// none.
data_burst_found data_burst_find(const data_burst_scan& scan, int rate);

// The repeating bursts of an AES pair stored as two mono tracks: Pa in
// `first` and Pb in `second` at the same frames, or the other way round
// (reversed).
data_burst_found data_burst_find_across(const data_burst_scan& first, const data_burst_scan& second, int rate);

// The name of a data type: "AC-3", "E-AC-3", "Dolby E", ..., or "data type N".
std::string data_burst_type_name(int data_type);

// The words of one burst put together from the sync notes: its start, its
// width, Pc and Pd as they stand.
struct data_burst {
    uint64_t frame = 0;
    int word_bits = 0;
    uint32_t pc = 0;  // the burst info, 16 bits
    uint32_t pd = 0;  // the length, word_bits bits
};

// The payload of a burst in bits: Pd, but bytes for E-AC-3 (IEC 61937-3).
uint64_t data_burst_payload_bits(const data_burst& b);

// The bursts of one layout found in the notes, in frame order: Pa noted in
// `a` followed by Pb noted at the next frame of `a` (consecutive), or at the
// same frame in `b` (frame mode).
std::vector<data_burst> data_burst_collect(const std::vector<data_burst_hit>& a, const std::vector<data_burst_hit>* b);
