// Encoded data in the words of decoded tracks (SMPTE 337 bursts, found as
// the input was read): where FFmpeg has a decoder for the data type (AC-3,
// E-AC-3, Dolby E), the bursts are decoded and the sound they carry is
// measured as the track's; anything else is named and left out of the report.
#pragma once

#include <cstdint>
#include <vector>

#include "meter_tool/scope_decode.h"
#include "metering/measurement.h"

// A burst's payload taken out of the words it travels in, in the layout the
// scan found: words pushed in the order they were sent (a pair's two
// channels frame by frame, or one channel's words one after the other).
struct burst_reader {
    int word_bits = 16;
    int state = 0;  // 0: looking for Pa, 1: for Pb, 2: Pc, 3: Pd, 4: in the payload
    uint32_t pc = 0;
    uint64_t words_left = 0;
    uint64_t bytes = 0;  // of the payload, as its length says
    std::vector<uint8_t> payload;
};

// Takes one word (left-justified in 32 bits); returns true when it ended a
// burst, whose payload bytes (big-endian words, as the decoders take them)
// and data type are then in the reader until the next word.
bool burst_reader_push(burst_reader* r, uint32_t word);

// Decodes the bursts of every track that carries them where it can, from a
// new opening of the input, and gives the track the figures of the sound they
// carry. Prints a line for every track of data, decoded or not. Tracks left
// as data are not sound: the reports leave them out.
void scope_decode_bursts(const scope_input& in, measurement* m);
