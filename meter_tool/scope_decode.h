// lumescope's input: the audio tracks it can decode, each with its decoder,
// decoded once from start to end into a measurement.
#pragma once

#include <string>
#include <vector>

#include "common/av_ptr.h"
#include "meter_tool/scope_resample.h"
#include "metering/measurement.h"

// The decoder of one selected track.
struct track_decoder {
    av_codec_ptr codec;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;  // as the decoder opened
    audio_shape shape;                           // what the track is metered in
    scope_resampler resampler;                   // for frames of another shape
    std::vector<uint8_t> converted;
    bool resampling_said = false;
    bool mismatch_reported = false;
};

// The metering format of a decoder's sample format, or false when it is not
// supported.
bool scope_metering_format(AVSampleFormat f, track_sample_format* out);

// Hands the frame's samples to track t of m in the track's shape: as they are
// when they have it, resampled otherwise (a line says so, once per track).
void scope_meter_frame(measurement* m, size_t t, track_decoder* d, const AVFrame* f);

// Hands what the decoder's resampler still holds to track t of m.
void scope_meter_drain(measurement* m, size_t t, track_decoder* d);

struct scope_input {
    const char* path = nullptr;  // as given, for the messages
    std::string url;             // what FFmpeg opens
    av_format_ptr input;
    std::vector<track_decoder> decoders;  // per track ordinal
};

// Opens and probes the input. Returns 0, or 1 with the diagnostic printed.
int scope_input_open(scope_input* in, const char* path, const std::string& url);

// Selects every audio stream whose decoder delivers 16-bit, 32-bit or float
// samples as a track of m (which must be prepared for the input's streams),
// printing a found-track line for each decodable one and why any is skipped.
void scope_input_select(scope_input* in, measurement* m);

// Decodes every packet of the selected tracks into m, and what the decoders
// still hold at the end. Only the selected streams are read. Returns 0, or 1
// with the diagnostic printed when the input fails before its end.
int scope_input_decode(scope_input* in, measurement* m);

// Meters programme p of m from new openings of the input, one per track,
// decoded side by side. Returns false when the input cannot be opened again
// (a stream that is gone, say).
bool scope_input_read_back(const scope_input& in, measurement* m, size_t p);

// Tracks decoded again, each from an opening of the input of its own, so
// that they can be read side by side however far apart the input stores them.
struct read_back_track {
    av_format_ptr input;
    track_decoder decoder;
};
struct decoder_read_back {
    const measurement* m = nullptr;
    std::vector<size_t> members;  // track ordinals
    std::vector<read_back_track> tracks;
    av_packet_ptr pkt;
    av_frame_ptr frame;
    std::vector<uint8_t> buf;
};

// Opens the input again for each of the given tracks of m. False when it
// cannot be read again (the standard input, a FIFO, a stream that is gone).
bool scope_read_back_open(const scope_input& in, const measurement& m, const std::vector<size_t>& tracks,
                          decoder_read_back* rb);

// Decodes the next packet of member `member` into the feed, in the track's
// shape. Returns 1, or 0 once the member's input has ended and its decoder
// is drained.
int programme_source_read(decoder_read_back* rb, size_t member, programme_feed* feed);
