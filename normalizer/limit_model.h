// What the limiter's search needs of a unit's unlimited signal, read back
// from the source once: the reconstruction peak of every block of
// limiter_block_frames frames (the largest of its channels'), and the
// K-weighted energy of every 100 ms step and of the blocks near the places
// that could pass the ceiling. Because the oversampling is linear, a block's
// peak under a static gain is its peak times the gain: the envelope for any
// gain comes from these peaks alone, and the loudness of the limited signal,
// each block's energy times its mean squared gain, is estimated from these
// energies alone, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "metering/limiter.h"
#include "metering/measurement.h"
#include "normalizer/payload_index.h"
#include "normalizer/payload_source.h"

// Blocks whose energies are kept or dropped together: about a second.
inline constexpr size_t limit_chunk_blocks = 3000;

// The blocks of about a second: their peaks and energies.
struct model_chunk {
    std::vector<float> peak;    // reconstruction, linear, the largest of the channels'
    std::vector<float> energy;  // K-weighted, summed over the channels with their weights
    bool loud = false;          // some block could pass the ceiling
};

struct unit_model {
    int rate = 0;
    size_t step = 0;  // frames in 100 ms
    uint64_t frames = 0;
    double peak = 0;                                   // the largest reconstruction peak, linear
    std::vector<double> step_energy;                   // per whole 100 ms
    std::vector<std::unique_ptr<model_chunk>> chunks;  // null: no block near it could pass the ceiling
};

// Reads unit u's unlimited signal from the source into *um. Peaks under
// loud_level (linear) may be bounds under it; the blocks that could pass it
// are kept, with their surroundings, where `energies` asks for them (the peak
// alone otherwise). Returns 0 or -errno with the diagnostic printed.
int limit_model_build(const payload_source& src, const payload_index& index, const measurement& m, const audio_unit& u,
                      double loud_level, bool energies, unit_model* um);

// The envelope that keeps the unit's reconstruction, times `gain`, at the
// threshold (linear), into *env, and the loudness (LUFS) it leaves, as the
// model estimates it.
double limit_model_apply(const unit_model& um, double gain, double threshold, limiter_envelope* env);
