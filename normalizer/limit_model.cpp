#include "normalizer/limit_model.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "metering/decibels.h"
#include "metering/loudness_meter.h"
#include "metering/reconstruction.h"
#include "normalizer/payload_reader.h"

namespace {

constexpr size_t chunk_blocks = limit_chunk_blocks;
// The envelope reaches back from a loud block by its look-ahead (within the
// chunk before) and on after it by its release: after 3 s a reduction of
// hundreds of dB has released below limiter_release_floor_db.
constexpr size_t chunk_reach = 3;

// Where the pass reads from: the source's payloads, the scan's tracks.
struct limit_source {
    const payload_source* src;
    const payload_index* index;
    const measurement* m;
};

// The aligned frames of a unit's tracks, read back from the source (or as
// the destination will hold them, with gains), handed out a round at a time.
struct unit_frames {
    payload_reader reader;
    programme_feed feed;
    std::vector<float> frames;  // the last round's, interleaved over all channels
    size_t channels = 0;
};

void unit_frames_init(unit_frames* u, const limit_source& ls, const std::vector<size_t>& tracks,
                      std::vector<const unit_gain*> gains)
{
    payload_reader_init(&u->reader, *ls.src, ls.index->places, ls.m->tracks, tracks, std::move(gains));
    std::vector<size_t> channels;
    for (size_t t : tracks)
        channels.push_back(static_cast<size_t>(ls.m->tracks[t].channels));
    programme_feed_init(&u->feed, channels, std::vector<track_sample_format>(tracks.size(), TRACK_FLOAT), TRACK_FLOAT);
    u->channels = 0;
    for (size_t c : channels)
        u->channels += c;
}

// The next round of frames. Returns their number (0 at the end) or -errno.
int64_t unit_frames_next(unit_frames* u)
{
    const int64_t ready = programme_read_back_round(&u->feed, &u->reader);
    if (ready > 0) {
        u->frames.resize(static_cast<size_t>(ready) * u->channels);
        programme_feed_take(&u->feed, static_cast<size_t>(ready), reinterpret_cast<uint8_t*>(u->frames.data()));
    }
    return ready;
}

// One channel's part of the preparing pass: its reconstruction and its
// K-weighting.
struct channel_prep {
    reconstruction_meter peaks;
    std::vector<float> frame_peaks;
    double v[4] = {};   // the filter's state
    double weight = 0;  // in the loudness; 0: not counted
};

// K-weights G channels side by side, frame by frame, so that their
// filters' chains overlap, adding their weighted energy to energy[f]. The
// states stay in registers through the round.
template <int G>
void weigh_channels(channel_prep* const* cps, const size_t* index, const loudness_meter& lm, const float* x, size_t n,
                    size_t k, double* energy)
{
    double v[G][4], w[G];
    for (int g = 0; g < G; ++g) {
        std::copy(cps[g]->v, cps[g]->v + 4, v[g]);
        w[g] = cps[g]->weight;
    }
    const double a1 = lm.a[1], a2 = lm.a[2], a3 = lm.a[3], a4 = lm.a[4];
    const double b0 = lm.b[0], b1 = lm.b[1], b2 = lm.b[2], b3 = lm.b[3], b4 = lm.b[4];
    for (size_t f = 0; f < n; ++f) {
        double sum = 0;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double in = static_cast<double>(x[f * k + index[g]]);
            // The terms of the older states first: only the last waits for
            // the previous sample's result.
            const double v0 = in - a4 * v[g][3] - a3 * v[g][2] - a2 * v[g][1] - a1 * v[g][0];
            const double y = b0 * v0 + b1 * v[g][0] + b2 * v[g][1] + b3 * v[g][2] + b4 * v[g][3];
            v[g][3] = v[g][2];
            v[g][2] = v[g][1];
            v[g][1] = v[g][0];
            v[g][0] = v0;
            sum += w[g] * y * y;
        }
        energy[f] += sum;
    }
    for (int g = 0; g < G; ++g)
        std::copy(v[g], v[g] + 4, cps[g]->v);
}

// Peaks and K-weights the channels [first, end) of a round of n frames (of
// k channels), adding their energy to energy[f].
void prep_channels(channel_prep* channels, size_t first, size_t end, const loudness_meter& lm, const float* x, size_t n,
                   size_t k, double* energy)
{
    std::vector<channel_prep*> weighted;
    std::vector<size_t> index;
    for (size_t c = first; c < end; ++c) {
        channels[c].frame_peaks.clear();
        reconstruction_add(&channels[c].peaks, x + c, n, k, &channels[c].frame_peaks);
        if (channels[c].weight != 0) {
            weighted.push_back(&channels[c]);
            index.push_back(c);
        }
    }
    for (size_t g = 0; g < weighted.size(); g += 4) {
        channel_prep* const* cps = weighted.data() + g;
        const size_t* at = index.data() + g;
        switch (std::min<size_t>(4, weighted.size() - g)) {
        case 1: weigh_channels<1>(cps, at, lm, x, n, k, energy); break;
        case 2: weigh_channels<2>(cps, at, lm, x, n, k, energy); break;
        case 3: weigh_channels<3>(cps, at, lm, x, n, k, energy); break;
        default: weigh_channels<4>(cps, at, lm, x, n, k, energy); break;
        }
    }
}

// Gathers a unit's model a round at a time.
struct model_builder {
    unit_model* model;
    double loud_level;  // a block whose peak is above this could pass the ceiling
    bool blocks;        // the blocks are kept, not the peak alone
    std::vector<channel_prep> channels;
    std::vector<double> energy;  // per frame of the round
    std::vector<float> peaks;    // per frame of the round, the largest of the channels'
    uint64_t energy_frames = 0;  // frames whose energy is in
    uint64_t peak_frames = 0;    // frames whose peak is in (they come later)
    size_t keep_until = 0;       // chunks up to this are kept after a loud one
    double step_sum = 0;
};

model_chunk* builder_chunk(model_builder* b, size_t c)
{
    auto& chunks = b->model->chunks;
    if (chunks.size() <= c)
        chunks.resize(c + 1);
    if (!chunks[c])
        chunks[c] = std::make_unique<model_chunk>();
    return chunks[c].get();
}

// The chunk before c is complete once c is: kept when it, or a chunk within
// reach of it, could pass the ceiling.
void builder_settle(model_builder* b, size_t c)
{
    auto& chunks = b->model->chunks;
    if (chunks[c]->loud)
        b->keep_until = c + chunk_reach;
    if (c == 0)
        return;
    const bool keep = chunks[c - 1] && (chunks[c - 1]->loud || chunks[c]->loud || c - 1 <= b->keep_until);
    if (!keep)
        chunks[c - 1].reset();
}

void builder_energies(model_builder* b, size_t n)
{
    unit_model& um = *b->model;
    for (size_t f = 0; f < n;) {
        // The frames up to the end of this block, or of this step.
        const uint64_t at = b->energy_frames;
        const uint64_t step_end = (at / um.step + 1) * um.step;
        const uint64_t block_end = (at / limiter_block_frames + 1) * limiter_block_frames;
        const size_t run = static_cast<size_t>(std::min<uint64_t>({n - f, step_end - at, block_end - at}));
        double sum = 0;
        for (size_t i = f; i < f + run; ++i)
            sum += b->energy[i];
        model_chunk* ch = builder_chunk(b, static_cast<size_t>(at / limiter_block_frames / chunk_blocks));
        const size_t block = static_cast<size_t>(at / limiter_block_frames % chunk_blocks);
        if (ch->energy.size() <= block)
            ch->energy.resize(block + 1, 0.0f);
        ch->energy[block] += static_cast<float>(sum);
        b->step_sum += sum;
        f += run;
        b->energy_frames += run;
        if (b->energy_frames == step_end) {
            um.step_energy.push_back(b->step_sum);
            b->step_sum = 0;
        }
    }
}

void builder_peaks(model_builder* b, size_t n)
{
    for (size_t f = 0; f < n;) {
        const uint64_t at = b->peak_frames;
        const uint64_t block_end = (at / limiter_block_frames + 1) * limiter_block_frames;
        const size_t run = static_cast<size_t>(std::min<uint64_t>(n - f, block_end - at));
        float most = 0;
        for (size_t i = f; i < f + run; ++i)
            most = std::max(most, b->peaks[i]);
        const size_t c = static_cast<size_t>(at / limiter_block_frames / chunk_blocks);
        model_chunk* ch = builder_chunk(b, c);
        const size_t block = static_cast<size_t>(at / limiter_block_frames % chunk_blocks);
        if (ch->peak.size() <= block)
            ch->peak.resize(block + 1, 0.0f);
        ch->peak[block] = std::max(ch->peak[block], most);
        ch->loud = ch->loud || most > b->loud_level;
        f += run;
        b->peak_frames += run;
        if (b->peak_frames % (limiter_block_frames * chunk_blocks) == 0)
            builder_settle(b, c);
    }
}

// Adds one round of n frames of k channels.
void builder_add(model_builder* b, const loudness_meter& lm, const float* x, size_t n, size_t k)
{
    b->energy.assign(n, 0.0);
    // Half the channels on a second thread: their work is independent.
    const size_t split = k > 1 ? k / 2 : 0;
    std::vector<double> other(split > 0 ? n : 0, 0.0);
    std::thread helper;
    if (split > 0)
        helper = std::thread([&] { prep_channels(b->channels.data(), 0, split, lm, x, n, k, other.data()); });
    prep_channels(b->channels.data(), split, k, lm, x, n, k, b->energy.data());
    if (helper.joinable())
        helper.join();
    for (size_t f = 0; f < other.size(); ++f)
        b->energy[f] += other[f];
    if (!b->blocks)
        return;
    builder_energies(b, n);
    b->peaks.assign(b->channels[0].frame_peaks.size(), 0.0f);
    for (const channel_prep& cp : b->channels)
        for (size_t f = 0; f < b->peaks.size(); ++f)
            b->peaks[f] = std::max(b->peaks[f], cp.frame_peaks[f]);
    builder_peaks(b, b->peaks.size());
}

// Reads the unit's unlimited signal once into its model. Peaks under
// loud_level (linear) may be bounds rather than exact; blocks that could pass
// it are kept with their surroundings. Returns 0 or -errno.
int unit_model_build(const limit_source& ls, const audio_unit& u, double loud_level, bool energies, unit_model* um)
{
    unit_frames uf;
    unit_frames_init(&uf, ls, u.tracks, {});
    um->rate = ls.m->tracks[u.tracks[0]].sample_rate;
    loudness_meter lm;
    loudness_meter_init(&lm, static_cast<int>(uf.channels), um->rate);
    um->step = lm.step;
    model_builder b{um, loud_level, energies, std::vector<channel_prep>(uf.channels), {}, {}, 0, 0, 0, 0};
    for (channel_prep& cp : b.channels) {
        if (const int err = reconstruction_init(&cp.peaks, um->rate); err != 0)
            return err;
        reconstruction_set_floor(&cp.peaks, loud_level);
    }
    for (size_t u2 = 0; energies && u2 < lm.used.size(); ++u2)
        b.channels[static_cast<size_t>(lm.used[u2])].weight = lm.weight[u2];
    for (int64_t n; (n = unit_frames_next(&uf)) != 0;) {
        if (n < 0)
            return static_cast<int>(n);
        builder_add(&b, lm, uf.frames.data(), static_cast<size_t>(n), uf.channels);
    }
    for (channel_prep& cp : b.channels) {
        cp.frame_peaks.clear();
        reconstruction_finish(&cp.peaks, &cp.frame_peaks);
        um->peak = std::max(um->peak, reconstruction_peak(cp.peaks));
    }
    if (!energies)
        return 0;
    b.peaks.assign(b.channels[0].frame_peaks.size(), 0.0f);
    for (const channel_prep& cp : b.channels)
        for (size_t f = 0; f < b.peaks.size(); ++f)
            b.peaks[f] = std::max(b.peaks[f], cp.frame_peaks[f]);
    builder_peaks(&b, b.peaks.size());
    um->frames = b.energy_frames;
    if (!um->chunks.empty())
        builder_settle(&b, um->chunks.size() - 1);
    return 0;
}

// The integrated loudness of 100 ms energies, gated as BS.1770 gates it:
// 400 ms blocks every 100 ms, -70 LUFS, then 10 LU under their mean.
double gated_loudness(const std::vector<double>& steps, size_t step)
{
    std::vector<double> blocks;
    const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    for (size_t i = 0; i + 4 <= steps.size(); ++i) {
        const double e = (steps[i] + steps[i + 1] + steps[i + 2] + steps[i + 3]) / (4.0 * static_cast<double>(step));
        if (e > absolute)
            blocks.push_back(e);
    }
    double sum = 0;
    for (double e : blocks)
        sum += e;
    const double relative = blocks.empty() ? 0 : sum / static_cast<double>(blocks.size()) * 0.1;
    double kept = 0;
    size_t n = 0;
    for (double e : blocks)
        if (e >= relative) {
            kept += e;
            ++n;
        }
    return n == 0 ? -HUGE_VAL : loudness_meter_lufs(kept / static_cast<double>(n));
}

// What the envelope takes of a block's energy: one minus the mean of its
// frames' squared gains.
double block_loss(float start, float end)
{
    double sum = 0;
    for (size_t i = 0; i < limiter_block_frames; ++i) {
        const double g = limiter_gain_at(start, end, i);
        sum += g * g;
    }
    return 1.0 - sum / static_cast<double>(limiter_block_frames);
}

// The limiter over one stretch of kept chunks [first, last]: their blocks'
// peaks times the gain, its knots appended to env. Stretches lie seconds
// apart, where the envelope has long returned to full gain.
void model_limit_stretch(const unit_model& um, size_t first, size_t last, double gain, double threshold,
                         limiter_envelope* env)
{
    const double margin = decibels_to_ratio(reconstruction_margin_db);
    const size_t blocks = static_cast<size_t>((um.frames + limiter_block_frames - 1) / limiter_block_frames);
    const size_t begin = first * chunk_blocks, end = std::min(blocks, (last + 1) * chunk_blocks);
    limiter lim;
    limiter_init(&lim, um.rate, threshold);
    std::vector<float> knots;
    uint64_t taken = begin;
    for (size_t b = begin; b < end; ++b) {
        const model_chunk& ch = *um.chunks[b / chunk_blocks];
        const size_t i = b % chunk_blocks;
        limiter_push(&lim, i < ch.peak.size() ? ch.peak[i] * margin * gain : 0.0);
        if (i + 1 == chunk_blocks || b + 1 == end) {
            if (b + 1 == end)
                limiter_finish(&lim);
            knots.clear();
            limiter_take(&lim, &knots);
            limiter_envelope_append(env, taken, knots);
            taken += knots.size();
        }
    }
}

// The loudness the envelope leaves: each 100 ms step's energy less what the
// envelope takes of its blocks', all times the gain squared, gated.
double model_loudness(const unit_model& um, double gain, const limiter_envelope& env)
{
    std::vector<double> steps = um.step_energy;
    for (const auto& [first, run] : env.runs)
        for (size_t j = 0; j <= run.size(); ++j) {
            const uint64_t b = first + j;  // the block from knot b - 1 to knot b
            const model_chunk* ch = b / chunk_blocks < um.chunks.size() ? um.chunks[b / chunk_blocks].get() : nullptr;
            const size_t i = static_cast<size_t>(b % chunk_blocks);
            const size_t s = static_cast<size_t>(b * limiter_block_frames / um.step);
            if (!ch || i >= ch->energy.size() || s >= steps.size())
                continue;
            const float start = limiter_envelope_knot(env, b == 0 ? 0 : b - 1);
            steps[s] -= block_loss(start, limiter_envelope_knot(env, b)) * ch->energy[i];
        }
    // The gates stand where the gained signal puts them.
    for (double& e : steps)
        e *= gain * gain;
    return gated_loudness(steps, um.step);
}

// The envelope that keeps the unit's reconstruction, times gain, at the
// threshold (linear), and the loudness it leaves, as the model estimates it.
}  // namespace

double limit_model_apply(const unit_model& um, double gain, double threshold, limiter_envelope* env)
{
    *env = limiter_envelope{};
    for (size_t c = 0; c < um.chunks.size();) {
        if (!um.chunks[c]) {
            ++c;
            continue;
        }
        size_t last = c;
        while (last + 1 < um.chunks.size() && um.chunks[last + 1])
            ++last;
        model_limit_stretch(um, c, last, gain, threshold, env);
        c = last + 1;
    }
    return model_loudness(um, gain, *env);
}

int limit_model_build(const payload_source& src, const payload_index& index, const measurement& m, const audio_unit& u,
                      double loud_level, bool energies, unit_model* um)
{
    return unit_model_build({&src, &index, &m}, u, loud_level, energies, um);
}
