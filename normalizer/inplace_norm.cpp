#include "normalizer/inplace_norm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "normalizer/bext_chunk.h"
#include "normalizer/pcm_codec.h"
#include "quasipeak/qpm.h"

namespace {

// The containers whose sound is rewritten in place beside MXF, by their
// demuxers' names: in each a packet's position is that of its first sample.
// WAV covers BWF and RF64; AIFF covers AIFF-C.
struct admitted_container {
    const char* name;
    payload_framing framing;
};
constexpr admitted_container exact_containers[] = {{"mov,mp4,m4a,3gp,3g2,mj2", payload_framing_exact},
                                                   {"wav", payload_framing_riff},
                                                   {"w64", payload_framing_w64},
                                                   {"aiff", payload_framing_aiff}};

// How the container of the given demuxer lays out its sound, or false when
// it is not admitted.
bool inplace_norm_admit(const char* name, bool any_container, payload_framing* framing)
{
    if (strcasecmp(name, "mxf") == 0) {
        *framing = payload_framing_klv;
        return true;
    }
    for (const admitted_container& c : exact_containers)
        if (any_container && std::strcmp(name, c.name) == 0) {
            *framing = c.framing;
            return true;
        }
    return false;
}

// A descriptor closed with its owner unless handed on.
struct owned_fd {
    int fd = -1;
    ~owned_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Says why FFmpeg could not open or probe the source; returns its error.
int inplace_norm_ffmpeg_failed(const char* path, int err)
{
    char msg[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, msg, sizeof msg);
    fprintf(stderr, "Failed to open %s: %s\n", path, msg);
    return err;
}

// Opens the source as a plain file. The source is read twice and at random
// offsets: only a regular file will do. A FIFO or a device is refused before
// anything could block on it. Returns 0 or -errno with the diagnostic printed.
int inplace_norm_open_file(const char* path, owned_fd* fd)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(err));
        return -err;
    }
    fd->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0) {
        // The same code FFmpeg would have answered with.
        const int err = errno;
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(err));
        return -err;
    }
    return 0;
}

// Opens the source for the demuxer, through the run's own reading of the
// plain descriptor, and names its format. Returns 0, or -95 for a source that
// is not admitted, or FFmpeg's error.
int inplace_norm_open_container(const char* path, int fd, int64_t size, bool any_container, source_io_ptr* io,
                                av_format_ptr* container, payload_framing* framing)
{
    *io = source_io_open(fd, size);
    AVFormatContext* raw = avformat_alloc_context();
    if (!*io || !raw) {
        avformat_free_context(raw);
        return inplace_norm_ffmpeg_failed(path, AVERROR(ENOMEM));
    }
    raw->pb = (*io)->avio;
    const int r = avformat_open_input(&raw, path, nullptr, nullptr);  // frees raw on failure
    if (r < 0)
        return inplace_norm_ffmpeg_failed(path, r);
    container->reset(raw);
    const AVInputFormat* fmt = raw->iformat;
    fprintf(stderr, "%s:%d: name=[%s]\n", __FILE_NAME__, __LINE__, fmt->name);
    fprintf(stderr, "%s:%d: long_name=[%s]\n", __FILE_NAME__, __LINE__, fmt->long_name ? fmt->long_name : "");
    if (!inplace_norm_admit(fmt->name, any_container, framing)) {
        if (any_container)
            fprintf(stderr, "Failed to open %s: not MXF, QuickTime, WAV, W64 or AIFF (%s)\n", path, fmt->name);
        else
            fprintf(stderr, "Failed to open %s: not an MXF file (%s)\n", path, fmt->name);
        return -EOPNOTSUPP;
    }
    return 0;
}

// Selects the PCM tracks as tracks of the measurement, and names those that
// cannot be measured. Only the selected are read: the demuxer steps over
// everything else (the video above all) without reading it.
void inplace_norm_select_tracks(AVFormatContext* fc, measurement* m, std::vector<unmeasured_track>* unmeasured)
{
    measurement_init(m, fc->nb_streams);
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVCodecParameters* par = fc->streams[i]->codecpar;
        fc->streams[i]->discard = AVDISCARD_ALL;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO || !pcm_measurable(par->codec_id))
            continue;
        const int channels = par->ch_layout.nb_channels;
        const int32_t stream = static_cast<int32_t>(i);
        if (channels <= 0) {
            fprintf(stderr, "Skipping stream #%u: PCM track without channels\n", i);
            unmeasured->push_back({stream, "PCM track without channels"});
        } else if (measurement_add_track(m, stream, par->codec_id, channels, par->sample_rate, TRACK_FLOAT) != 0) {
            fprintf(stderr, "Skipping stream #%u: cannot measure %d channels at %d Hz\n", i, channels,
                    par->sample_rate);
            unmeasured->push_back({stream,
                                   "cannot measure " + std::to_string(channels) + " channels at " +
                                       std::to_string(par->sample_rate) + " Hz"});
        } else {
            fc->streams[i]->discard = AVDISCARD_DEFAULT;
            m->tracks.back().measured_only = !pcm_rewritable(par->codec_id);
            // Float samples may be NaN or infinite: measured as silence.
            m->meters[m->tracks.back().meter].silence_non_finite = pcm_is_float(par->codec_id);
            // Encoded data on an AES3 pair looks like PCM to the container.
            measurement_scan_bursts(m, m->tracks.size() - 1);
        }
    }
}

}  // namespace

int inplace_norm_create(inplace_norm_ctx** ctx_out, const char* path, bool any_container)
{
    owned_fd fd;
    if (const int err = inplace_norm_open_file(path, &fd); err != 0)
        return err;
    const file_state state = file_state_of(fd.fd);
    source_io_ptr io;
    av_format_ptr container;
    payload_framing framing = payload_framing_klv;
    if (const int err = inplace_norm_open_container(path, fd.fd, state.size, any_container, &io, &container, &framing);
        err != 0)
        return err;
    if (const int r = avformat_find_stream_info(container.get(), nullptr); r < 0)
        return inplace_norm_ffmpeg_failed(path, r);

    // From here on the demuxer reads the essence: payloads straight into
    // their packets, and whatever it steps over not at all (it would read up
    // to 32 KiB of it rather than seek).
    io->avio->direct = 1;

    auto* ctx = new inplace_norm_ctx;
    *ctx_out = ctx;
    ctx->source = {fd.release(), path, state};
    ctx->io = std::move(io);
    ctx->container = std::move(container);
    ctx->framing = framing;
    if (std::strcmp(ctx->container->iformat->name, "wav") == 0)
        ctx->bext_loudness_at = bext_loudness_offset(ctx->source.fd, state.size);
    inplace_norm_select_tracks(ctx->container.get(), &ctx->measured, &ctx->unmeasured);
    return static_cast<int>(ctx->measured.tracks.size());
}

int inplace_norm_destroy(inplace_norm_ctx** ctx_ptr)
{
    if (!ctx_ptr || !*ctx_ptr)
        return -22;
    inplace_norm_ctx* ctx = *ctx_ptr;
    *ctx_ptr = nullptr;
    // The container goes before the reading it goes through.
    ctx->container.reset();
    ctx->io.reset();
    if (ctx->source.fd >= 0)
        close(ctx->source.fd);
    delete ctx;
    return 0;
}

int inplace_norm_meters_init(inplace_norm_ctx* ctx)
{
    // The meters are made with the records they belong to; this makes up any
    // that have been released since.
    measurement& m = ctx->measured;
    for (const audio_track& t : m.tracks) {
        if (m.meters.size() <= t.meter)
            m.meters.resize(t.meter + 1);
        if (!m.meters[t.meter].loudness)
            track_meter_init(&m.meters[t.meter], t.channels, t.sample_rate, t.format);
    }
    for (const audio_programme& p : m.programmes) {
        if (m.meters.size() <= p.meter)
            m.meters.resize(p.meter + 1);
        if (!m.meters[p.meter].loudness)
            track_meter_init_loudness(&m.meters[p.meter], p.channels, p.sample_rate, p.format);
    }
    return 0;
}

int inplace_norm_meters_free(inplace_norm_ctx* ctx)
{
    ctx->measured.pool.reset();
    ctx->measured.meters.clear();
    return 0;
}

int inplace_norm_set_programmes(inplace_norm_ctx* ctx, const std::vector<programme_group>& groups, std::string* why)
{
    // A programme has one gain for all its tracks: a track whose samples stay
    // as they are cannot be in one.
    for (const programme_group& g : groups)
        for (const audio_track& t : ctx->measured.tracks)
            if (t.measured_only && t.stream >= g.first && t.stream <= g.last) {
                *why = "Programme group " + g.name + " names stream #" + std::to_string(t.stream) + ", whose " +
                    avcodec_get_name(static_cast<AVCodecID>(t.codec_id)) + " samples are measured, not rewritten";
                return -EINVAL;
            }
    return measurement_set_programmes(&ctx->measured, groups, "PCM", why);
}

int inplace_norm_measure_print(const inplace_norm_ctx* ctx)
{
    fprintf(stderr, "%s\n", "inplace_norm_measure_print");
    for (size_t t = 0; t < ctx->measured.tracks.size(); ++t) {
        const audio_track& track = ctx->measured.tracks[t];
        if (!audio_track_is_sound(track)) {
            // Its words measured as sound would be figures of nothing.
            fprintf(stderr, "stream #%d (%d): %s, not sound\n", static_cast<int>(t), track.stream,
                    audio_track_data_name(track).c_str());
            continue;
        }
        const track_figures f = measurement_track_figures(ctx->measured, t);
        fprintf(stderr, "stream #%d (%d):\n", static_cast<int>(t), track.stream);
        fprintf(stderr, "\tloudness:  %.2f LUFS\n", f.loudness);
        fprintf(stderr, "\tLRA: %.2f LU\n", f.lra);
        for (size_t c = 0; c < f.channels.size(); ++c) {
            const channel_figures& ch = f.channels[c];
            fprintf(stderr, "\tchannel %d:\n", static_cast<int>(c));
            fprintf(stderr, "\t\tsample peak: %.2lf dBFS\n", qpm_ratio_to_db(ch.sample_peak));
            fprintf(stderr, "\t\ttrue peak: %.2lf dBFS\n", qpm_ratio_to_db(ch.true_peak));
            fprintf(stderr, "\t\tqpm0: %.2lf dBFS\n", ch.qpm_db[0]);
            fprintf(stderr, "\t\tqpm5: %.2lf dBFS\n", ch.qpm_db[1]);
            fprintf(stderr, "\t\tqpm10: %.2lf dBFS\n", ch.qpm_db[2]);
            fprintf(stderr, "\t\tqpm200: %.2lf dBFS\n", ch.qpm_db[3]);
        }
    }
    for (size_t p = 0; p < ctx->measured.programmes.size(); ++p) {
        const unit_figures f = measurement_programme_figures(ctx->measured, p);
        fprintf(stderr, "programme %s:\n", ctx->measured.programmes[p].name.c_str());
        fprintf(stderr, "\tloudness:  %.2f LUFS\n", f.loudness);
        fprintf(stderr, "\tLRA: %.2f LU\n", f.lra);
        fprintf(stderr, "\ttrue peak: %.2lf dBFS\n", qpm_ratio_to_db(f.true_peak));
    }
    return 0;
}
