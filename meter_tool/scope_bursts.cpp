#include "meter_tool/scope_bursts.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Pa and Pb of a word width, left-justified, and the bits that count.
uint32_t sync_mask(int bits)
{
    return bits == 16 ? 0xFFFF0000u : bits == 20 ? 0xFFFFF000u : 0xFFFFFF00u;
}
uint32_t sync_pa(int bits)
{
    return bits == 16 ? 0xF8720000u : bits == 20 ? 0x6F872000u : 0x96F87200u;
}
uint32_t sync_pb(int bits)
{
    return bits == 16 ? 0x4E1F0000u : bits == 20 ? 0x54E1F000u : 0xA54E1F00u;
}

// A payload longer than this (a length word damaged) is not taken.
constexpr uint64_t payload_words_max = 1 << 20;

AVCodecID burst_codec(int data_type)
{
    switch (data_type) {
    case 1: return AV_CODEC_ID_AC3;
    case 21: return AV_CODEC_ID_EAC3;
    case 28: return AV_CODEC_ID_DOLBY_E;
    default: return AV_CODEC_ID_NONE;
    }
}

struct parser_closer {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// The bursts of one track (or AES pair) on their way to a decoder, and the
// sound it gives, measured as a track of its own until it replaces the data.
struct burst_decoding {
    int data_type = 0;
    av_codec_ptr codec;
    std::unique_ptr<AVCodecParserContext, parser_closer> parser;
    av_packet_ptr pkt;
    av_frame_ptr frame;
    measurement sound;
    track_decoder shape;  // the sound's first shape: later frames are brought to it
    bool started = false;
    bool keep_series = false;
    int32_t stream = 0;
};

// Meters one decoded frame; the sound's track is made at the first.
void burst_meter_frame(burst_decoding* d, const AVFrame* f)
{
    if (!d->started) {
        track_sample_format format;
        if (f->ch_layout.nb_channels <= 0 || !scope_metering_format(static_cast<AVSampleFormat>(f->format), &format))
            return;
        measurement_init(&d->sound, static_cast<size_t>(d->stream) + 1);
        if (measurement_add_track(&d->sound, d->stream, d->codec->codec_id, f->ch_layout.nb_channels, f->sample_rate,
                                  format) != 0)
            return;
        d->sound.meters[0].silence_non_finite = true;
        if (d->keep_series)
            measurement_keep_series(&d->sound);
        if (measurement_start(&d->sound) != 0)
            return;
        d->shape.format = static_cast<AVSampleFormat>(f->format);
        d->shape.shape = scope_shape_of(f->ch_layout, d->shape.format, f->sample_rate);
        d->started = true;
    }
    scope_meter_frame(&d->sound, 0, &d->shape, f);
}

// Sends one packet (null: the end) and meters what the decoder gives.
void burst_send(burst_decoding* d, const uint8_t* data, int size)
{
    AVPacket* pkt = nullptr;
    if (data) {
        if (av_new_packet(d->pkt.get(), size) != 0)
            return;
        std::memcpy(d->pkt->data, data, static_cast<size_t>(size));
        pkt = d->pkt.get();
    }
    const int sent = avcodec_send_packet(d->codec.get(), pkt);
    av_packet_unref(d->pkt.get());
    if (sent < 0 && sent != AVERROR_EOF)
        return;
    while (avcodec_receive_frame(d->codec.get(), d->frame.get()) >= 0) {
        if (d->frame->nb_samples > 0)
            burst_meter_frame(d, d->frame.get());
        av_frame_unref(d->frame.get());
    }
}

// One burst's payload: split into the codec's frames where it has a parser.
void burst_decode_payload(burst_decoding* d, const uint8_t* data, size_t size)
{
    if (!d->parser) {
        burst_send(d, data, static_cast<int>(size));
        return;
    }
    // The parser is flushed with an empty input at the end.
    do {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(d->parser.get(), d->codec.get(), &out, &out_size, data,
                                          static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return;
        data += used;
        size -= static_cast<size_t>(used);
        if (out_size > 0)
            burst_send(d, out, out_size);
        if (used == 0 && out_size == 0)
            return;
    } while (size > 0);
}

bool burst_decoding_open(burst_decoding* d, int data_type)
{
    const AVCodec* decoder = avcodec_find_decoder(burst_codec(data_type));
    if (!decoder)
        return false;
    d->data_type = data_type;
    d->codec.reset(avcodec_alloc_context3(decoder));
    d->pkt.reset(av_packet_alloc());
    d->frame.reset(av_frame_alloc());
    if (!d->codec || !d->pkt || !d->frame || avcodec_open2(d->codec.get(), decoder, nullptr) < 0)
        return false;
    d->parser.reset(av_parser_init(decoder->id));
    return true;
}

// The channels of the members' frames, side by side, that carry the words,
// in the order they were sent.
std::vector<size_t> burst_channels(const data_burst_found& found)
{
    const auto c = static_cast<size_t>(found.channel);
    switch (found.layout) {
    case data_burst_pair: return found.reversed ? std::vector<size_t>{c + 1, c} : std::vector<size_t>{c, c + 1};
    case data_burst_consecutive: return {c};
    default: return found.reversed ? std::vector<size_t>{1, 0} : std::vector<size_t>{0, 1};  // two mono tracks
    }
}

// Reads the members' words back side by side and decodes their bursts.
// Returns false when the input cannot be read again.
bool burst_decode_tracks(const scope_input& in, const measurement& m, const std::vector<size_t>& members,
                         burst_decoding* d)
{
    decoder_read_back rb;
    if (!scope_read_back_open(in, m, members, &rb))
        return false;
    std::vector<size_t> channels;
    std::vector<track_sample_format> formats;
    size_t width = 0;
    for (size_t t : members) {
        channels.push_back(static_cast<size_t>(m.tracks[t].channels));
        formats.push_back(m.tracks[t].format);
        width += channels.back();
    }
    programme_feed feed;
    programme_feed_init(&feed, channels, formats, TRACK_S32);
    const data_burst_found& found = m.tracks[members[0]].burst;
    const std::vector<size_t> order = burst_channels(found);
    burst_reader reader;
    reader.word_bits = found.word_bits;
    std::vector<int32_t> words;
    for (int64_t n; (n = programme_read_back_round(&feed, &rb)) != 0;) {
        if (n < 0)
            return false;
        words.resize(static_cast<size_t>(n) * width);
        programme_feed_take(&feed, static_cast<size_t>(n), reinterpret_cast<uint8_t*>(words.data()));
        for (size_t f = 0; f < static_cast<size_t>(n); ++f)
            for (size_t c : order)
                if (burst_reader_push(&reader, static_cast<uint32_t>(words[f * width + c])) &&
                    static_cast<int>(reader.pc & 0x1F) == d->data_type)
                    burst_decode_payload(d, reader.payload.data(), reader.payload.size());
    }
    if (d->parser)
        burst_decode_payload(d, nullptr, 0);
    burst_send(d, nullptr, 0);
    if (d->started)
        scope_meter_drain(&d->sound, 0, &d->shape);
    return true;
}

// "Stream #1" or "Streams #1 and #2".
std::string burst_streams(const measurement& m, const std::vector<size_t>& members)
{
    if (members.size() == 1)
        return "Stream #" + std::to_string(m.tracks[members[0]].stream);
    return "Streams #" + std::to_string(m.tracks[members[0]].stream) + " and #" +
        std::to_string(m.tracks[members[1]].stream);
}

// Gives track t the figures of the sound its bursts carried.
void burst_replace(measurement* m, size_t t, burst_decoding* d)
{
    measurement_finish(&d->sound);
    d->sound.pool.reset();
    audio_track& track = m->tracks[t];
    const audio_track& decoded = d->sound.tracks[0];
    m->meters[track.meter] = std::move(d->sound.meters[0]);
    track.channels = decoded.channels;
    track.sample_rate = decoded.sample_rate;
    track.format = decoded.format;
    track.frames = decoded.frames;
    track.burst = {};
}

}  // namespace

bool burst_reader_push(burst_reader* r, uint32_t word)
{
    const int bits = r->word_bits;
    const uint32_t synced = word & sync_mask(bits);
    switch (r->state) {
    case 0: r->state = synced == sync_pa(bits) ? 1 : 0; return false;
    case 1: r->state = synced == sync_pb(bits) ? 2 : synced == sync_pa(bits) ? 1 : 0; return false;
    case 2:
        r->pc = word >> 16;
        r->state = 3;
        return false;
    case 3: {
        data_burst b;
        b.word_bits = bits;
        b.pc = r->pc;
        b.pd = word >> (32 - bits);
        const uint64_t payload_bits = data_burst_payload_bits(b);
        r->words_left = (payload_bits + static_cast<uint64_t>(bits) - 1) / static_cast<uint64_t>(bits);
        r->bytes = (payload_bits + 7) / 8;
        r->payload.clear();
        r->state = r->words_left > 0 && r->words_left <= payload_words_max ? 4 : 0;
        return r->words_left == 0;
    }
    default:
        // Big-endian words: two bytes of a 16-bit word, three of a 20- or 24-bit one.
        r->payload.push_back(static_cast<uint8_t>(word >> 24));
        r->payload.push_back(static_cast<uint8_t>(word >> 16));
        if (bits > 16)
            r->payload.push_back(static_cast<uint8_t>(word >> 8));
        if (--r->words_left > 0)
            return false;
        if (bits == 16 && r->payload.size() > r->bytes)
            r->payload.resize(r->bytes);
        r->state = 0;
        return true;
    }
}

// The channels of a track that carries data on some of them only (a pair of
// an eight-channel track, say): "0, 1, 4, 5, 6, 7", or empty.
std::string channels_beside_data(const audio_track& track)
{
    const data_burst_found& found = track.burst;
    const int first = found.channel, last = found.layout == data_burst_pair ? found.channel + 1 : found.channel;
    std::string list;
    for (int c = 0; c < track.channels; ++c)
        if (c < first || c > last)
            list += (list.empty() ? "" : ", ") + std::to_string(c);
    return list;
}

void scope_decode_bursts(const scope_input& in, measurement* m)
{
    bool keep_series = false;
    for (const track_meter& meter : m->meters)
        keep_series = keep_series || meter.series;
    for (size_t t = 0; t < m->tracks.size(); ++t) {
        const data_burst_found found = m->tracks[t].burst;
        if (found.layout == data_burst_none || found.layout == data_burst_previous_track)
            continue;
        std::vector<size_t> members = {t};
        if (found.layout == data_burst_next_track)
            members.push_back(t + 1);
        const std::string what = burst_streams(*m, members) + ": " + audio_track_data_name(m->tracks[t]);
        // A track is measured whole: the sound beside its data is not.
        if (const std::string beside = channels_beside_data(m->tracks[t]); !beside.empty())
            fprintf(stderr, "Stream #%d: channels %s hold no data, but beside it they are not measured\n",
                    m->tracks[t].stream, beside.c_str());
        burst_decoding d;
        d.stream = m->tracks[t].stream;
        d.keep_series = keep_series;
        if (!burst_decoding_open(&d, found.data_type)) {
            fprintf(stderr, "%s, not sound: left out of the report\n", what.c_str());
            continue;
        }
        if (!burst_decode_tracks(in, *m, members, &d)) {
            fprintf(stderr, "%s, not sound: left out of the report (the input cannot be read again to decode it)\n",
                    what.c_str());
            continue;
        }
        if (!d.started) {
            fprintf(stderr, "%s, not sound: left out of the report (FFmpeg's %s decoder made no sound of it)\n",
                    what.c_str(), d.codec->codec->name);
            continue;
        }
        burst_replace(m, t, &d);
        fprintf(stderr, "%s, decoded by FFmpeg's %s decoder: %d channels at %d Hz, reported as idx #%d\n", what.c_str(),
                d.codec->codec->name, m->tracks[t].channels, m->tracks[t].sample_rate, m->tracks[t].stream);
    }
}
