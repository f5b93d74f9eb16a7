// Helpers for end-to-end tests: running the programs and ffmpeg, generating
// media in a scratch folder, reading files back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The programs under test.
inline const std::string lumetrim = LUMETRIM_PATH;
inline const std::string lumescope = LUMESCOPE_PATH;

struct run_result {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // peak resident memory, from run_program only
};

// Runs a shell command, capturing its standard output and error.
run_result run(const std::string& command);

// Runs a program directly (no shell) with a time limit. status is the exit
// status, -1 when a signal killed it, -2 when it ran out of time and was killed.
run_result run_program(const std::vector<std::string>& argv, int seconds);

// Both check every JSON document either program prints with -j against its
// schema (docs/lumetrim.schema.json a line, docs/lumescope.schema.json).

// The leaves of a JSON document valid against docs/<schema>, as Python reads
// them: "audio_tracks.0.loudness" -> "-16.25", "null", "true", a string as it
// is, an array's length at "audio_tracks.#". Empty, failing the test, if not valid.
using json_fields = std::map<std::string, std::string>;
json_fields read_json(const std::string& document, const std::string& schema);

// Quotes a string for the shell.
std::string sh(const std::string& word);

// A fresh scratch folder for one test binary, removed at exit.
const std::string& scratch_dir();

// Runs ffmpeg with the given arguments (quiet, bit-exact) writing path;
// fails the current test when it does not succeed.
void make_media(const std::string& path, const std::string& args);

// Runs a GStreamer pipeline ending in an MXF muxer named mux writing path:
// `sources` links the muxer's inputs (GStreamer's muxer, unlike FFmpeg's,
// lets tracks end at different times). Fails the current test when it does
// not succeed.
void make_gst_mxf(const std::string& path, const std::string& sources);

// A file ffmpeg makes once per test binary: `name` in the scratch folder,
// made from `args` at its first use.
const std::string& cached_media(const std::string& name, const std::string& args);
// The same for an MXF file a GStreamer pipeline makes (see make_gst_mxf).
const std::string& cached_gst_mxf(const std::string& name, const std::string& sources);

// ffmpeg inputs for generated media: a test picture at 25 frames per second
// (video first: the OP1a layout FFmpeg's muxer needs), its codec, and
// aevalsrc channel expressions at 48 kHz ("0.5*sin(2*PI*440*t)|0.1").
std::string test_video(const std::string& size = "160x120");
inline const std::string test_video_codec = "-c:v mpeg2video -b:v 200k ";
std::string test_tone(const std::string& expr, double seconds);

// The number printed after `key` in a report, looked for from `from` on;
// NaN, and a failure of the current test, when it is not there.
double report_figure(const std::string& text, const std::string& key, size_t from = 0);

// Where the block that starts with `head` stands in a report (a failure of
// the current test when it is not there).
size_t report_block(const std::string& text, const std::string& head);

std::vector<uint8_t> read_file(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// Integrated loudness, loudness range and true peak (dBFS) of one audio stream
// of a file, as FFmpeg's ebur128 filter measures them.
struct ffmpeg_loudness {
    double integrated = 0, lra = 0, true_peak = 0;
};
// `filters` go before the meter ("aresample=48000,").
ffmpeg_loudness ffmpeg_measure(const std::string& path, int audio_stream = 0, const std::string& filters = "");

// The peak (dBFS) of one 48 kHz audio stream's reconstruction by soxr at 16
// times its rate, as a quality-control meter that oversamples closely reads it.
double soxr_peak(const std::string& path, int audio_stream = 0);

// Bytes a program moved through read and write calls (read, pread, readv and
// their kin; write, pwrite, writev and theirs), all threads, counted by strace;
// `counted` is false where strace cannot trace (no ptrace allowed).
struct io_bytes {
    bool counted = false;
    int status = -1;
    int64_t read = 0;
    int64_t written = 0;
    int64_t reads = 0;  // read calls
};
io_bytes count_io(const std::vector<std::string>& argv);

// (pos, size) of every packet of the stream, in demux order.
struct packet_place {
    int stream = 0;
    int64_t pos = 0;
    int64_t size = 0;
    std::string hash;
};
std::vector<packet_place> probe_packets(const std::string& path);

// Stream indexes of the audio streams of a file, as ffprobe sees them.
std::vector<int> audio_streams(const std::string& path);

// The promise of every normalisation: the destination has the source's length,
// re-demuxes to the same (stream, position, size) list, and differs from the
// source only inside the sample bytes of audio packets, which are the value of
// the KLV triplet at each audio packet's position (it must hold exactly that
// packet, or, where the file ends inside the value, what is left of it) in MXF and exactly the packet's bytes in any
// other container; and in `also` (offset and length). Fails the current test otherwise; returns the number of bytes
// that differ.
using byte_range = std::pair<size_t, size_t>;
size_t expect_only_samples_changed(const std::string& src, const std::string& dst, const byte_range& also = {});

// An XFS file system with shared blocks (reflink) on a loop device, mounted
// for the life of the record; `why` says what failed when it could not be.
struct xfs_mount {
    std::string image, dir, why;
    bool mounted = false;
    xfs_mount();
    ~xfs_mount();
    int64_t free_bytes() const;
};
