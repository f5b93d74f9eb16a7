// Decoded audio brought to its track's shape. A stream may change its sample
// rate or channel layout part-way (captures of broadcasts and streams join
// programmes of different kinds): a track is measured as it first sounded,
// and frames of another rate, layout or sample format are converted to it by
// libswresample, FFmpeg's own resampler, as FFmpeg's aresample filter would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

struct swr_freer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using swr_ptr = std::unique_ptr<SwrContext, swr_freer>;

// A channel layout that releases what it holds.
struct owned_layout {
    AVChannelLayout layout = {};
    owned_layout() = default;
    // A copy of `from`, or the default order of its channel count where the
    // decoder left the order unspecified: what libswresample takes.
    explicit owned_layout(const AVChannelLayout& from);
    owned_layout(owned_layout&& o) noexcept : layout(o.layout) { o.layout = {}; }
    owned_layout& operator=(owned_layout&& o) noexcept;
    owned_layout(const owned_layout&) = delete;
    owned_layout& operator=(const owned_layout&) = delete;
    ~owned_layout() { av_channel_layout_uninit(&layout); }
};

// The shape a track's samples are metered in: interleaved.
struct audio_shape {
    owned_layout channels;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;  // packed
    int rate = 0;
};

// The shape of a track decoded in `format` (made packed).
audio_shape scope_shape_of(const AVChannelLayout& layout, AVSampleFormat format, int rate);

// Whether a frame has the track's shape: its samples can be metered as they are.
bool scope_frame_fits(const audio_shape& track, const AVFrame* f);

// Converts frames of another shape to the track's.
struct scope_resampler {
    swr_ptr swr;
    audio_shape from;  // what swr converts from
};

// Converts a frame of another shape to the track's (starting a resampler for
// its shape, after draining one for the shape before) and appends the
// interleaved frames to *out. Returns the frames appended, or -1 when
// libswresample refuses the shapes.
int scope_resample(scope_resampler* r, const audio_shape& track, const AVFrame* f, std::vector<uint8_t>* out);

// What the resampler still holds (its filter's delay), appended to *out.
// Returns the frames appended; the resampler is then idle.
int scope_resample_drain(scope_resampler* r, const audio_shape& track, std::vector<uint8_t>* out);

// "8000 Hz, mono, fltp": a shape as the line that tells of a conversion shows it.
std::string scope_shape_text(const AVChannelLayout& layout, int rate, int format);
