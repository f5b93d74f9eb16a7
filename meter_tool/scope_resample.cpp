/*
 * Converts decoded frames whose rate, channel layout or sample format differ from their track's
 * into the track's packed shape, using one libswresample context per incoming shape.
 * scope_resample compares a frame's shape with the shape the current context was built from. When
 * the shape changes, it first drains the old context so its buffered tail reaches *out, then
 * builds a new one. convert_into sizes the output vector from libswresample's estimate and trims
 * it to what was produced. scope_resample_drain collects the filter delay at the end of a track
 * and leaves the resampler idle.
 */
#include "meter_tool/scope_resample.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

owned_layout::owned_layout(const AVChannelLayout& from)
{
    // libswresample needs an ordered layout, so an unspecified order, or a copy that fails,
    // becomes the default layout of the same channel count.
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&layout, &from) < 0)
        av_channel_layout_default(&layout, from.nb_channels);
}

owned_layout& owned_layout::operator=(owned_layout&& o) noexcept
{
    // A self-move would free the layout it keeps. The source is emptied so that its destructor
    // releases nothing twice.
    if (this != &o) {
        av_channel_layout_uninit(&layout);
        layout = o.layout;
        o.layout = {};
    }
    return *this;
}

namespace {

// Appends what the resampler gives for in_frames frames of in (null: draining).
int convert_into(scope_resampler* r, const audio_shape& track, const uint8_t* const* in, int in_frames,
                 std::vector<uint8_t>* out)
{
    // This is an upper bound on the output frames, counting what the context still buffers. A
    // negative value is a libswresample failure.
    const int room = swr_get_out_samples(r->swr.get(), in_frames);
    if (room < 0)
        return -1;
    // The track format is packed, so one plane holds every channel: 2 channels of 4-byte samples
    // make an 8-byte frame.
    const size_t frame_bytes = static_cast<size_t>(track.channels.layout.nb_channels) *
        static_cast<size_t>(av_get_bytes_per_sample(track.format));
    const size_t old = out->size();
    out->resize(old + static_cast<size_t>(room) * frame_bytes);
    uint8_t* dst = out->data() + old;
    const int got = swr_convert(r->swr.get(), &dst, room, const_cast<const uint8_t**>(in), in_frames);
    // Shrinks the vector to the frames actually written. A negative count leaves it at its size
    // before the call.
    out->resize(old + static_cast<size_t>(got > 0 ? got : 0) * frame_bytes);
    return got;
}

}  // namespace

audio_shape scope_shape_of(const AVChannelLayout& layout, AVSampleFormat format, int rate)
{
    audio_shape s;
    s.channels = owned_layout(layout);
    s.format = av_get_packed_sample_fmt(format);
    s.rate = rate;
    return s;
}

bool scope_frame_fits(const audio_shape& track, const AVFrame* f)
{
    return f->ch_layout.nb_channels == track.channels.layout.nb_channels &&
        av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format)) == track.format &&
        (f->sample_rate == track.rate || f->sample_rate == 0);
}

std::string scope_shape_text(const AVChannelLayout& layout, int rate, int format)
{
    char name[64] = "";
    av_channel_layout_describe(&layout, name, sizeof name);
    const char* fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    return std::to_string(rate) + " Hz, " + name + ", " + (fmt ? fmt : "none");
}

int scope_resample_drain(scope_resampler* r, const audio_shape& track, std::vector<uint8_t>* out)
{
    if (!r->swr)
        return 0;
    int total = 0;
    // Draining passes no input, and each call flushes part of the delay until a call yields no
    // frames or fails.
    for (int got; (got = convert_into(r, track, nullptr, 0, out)) > 0;)
        total += got;
    r->swr.reset();
    return total;
}

int scope_resample(scope_resampler* r, const audio_shape& track, const AVFrame* f, std::vector<uint8_t>* out)
{
    owned_layout in(f->ch_layout);
    const auto format = static_cast<AVSampleFormat>(f->format);
    const int rate = f->sample_rate > 0 ? f->sample_rate : track.rate;
    // A context is reused only when layout, format and rate all match what it was built from.
    // Otherwise the old context's tail is counted in total before a new one starts.
    const bool same = r->swr && av_channel_layout_compare(&r->from.channels.layout, &in.layout) == 0 &&
        r->from.format == format && r->from.rate == rate;
    int total = same ? 0 : scope_resample_drain(r, track, out);
    if (!r->swr) {
        SwrContext* swr = nullptr;
        // FFmpeg 5.1 takes the output layout without const; it only reads it.
        auto* out_layout = const_cast<AVChannelLayout*>(&track.channels.layout);
        if (swr_alloc_set_opts2(&swr, out_layout, track.format, track.rate, &in.layout, format, rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return -1;
        }
        r->swr.reset(swr);
        r->from.channels = std::move(in);
        r->from.format = format;
        r->from.rate = rate;
    }
    const int got = convert_into(r, track, f->extended_data, f->nb_samples, out);
    return got < 0 ? -1 : total + got;
}
