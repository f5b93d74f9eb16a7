// lumetrim --any-container on QuickTime, WAV, RF64, W64 and AIFF (whole, cut or
// damaged), against FFmpeg's ebur128 filter and the packets' places; without
// the option, the MXF-only refusal.
#include <fstream>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

struct container_case {
    std::string name, args;  // the file's name, ffmpeg's arguments after the inputs
    int tracks = 1, channels = 2;
    bool video = false, rewritten = true, bext2 = false, cut = false, damaged = false;
};

// Tones of different levels on every channel of every track, after the video.
std::string inputs(const container_case& c)
{
    std::string in = c.video ? test_video("320x240") : "", maps = c.video ? "-map 0:v " : "";
    for (int t = 0; t < c.tracks; ++t) {
        std::string expr;
        for (int ch = 0; ch < c.channels; ++ch)
            expr += (ch ? "|" : "") + std::to_string(0.05 + 0.04 * ch + 0.1 * t) + "*sin(2*PI*" +
                std::to_string(300 + 110 * ch + 50 * t) + "*t)";
        in += test_tone(expr, 4);
        maps += "-map " + std::to_string(t + c.video) + ":a ";
    }
    return in + maps + "-t 4 ";
}

// The file (FFmpeg's bext version 1 made 2, cut inside a frame about three
// fifths in, or damaged),
// its destination, and where a bext chunk of version 2 keeps its loudness
// fields: after the version (346 bytes in) and the UMID.
std::tuple<std::string, std::string, byte_range> media(const container_case& c)
{
    std::vector<uint8_t> b = read_file(cached_media("whole_" + c.name, inputs(c) + c.args));
    const size_t bext = std::string(b.begin(), b.end()).find("bext") + 8;
    if (c.bext2)
        b[bext + 346] = 2;
    if (c.damaged)  // the data chunk's length (under 2^24) about halved: its third byte
        b[std::string(b.begin(), b.end()).find("data") + 6] /= 2;
    const std::string path = scratch_dir() + "/" + c.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), c.cut ? std::ssize(b) * 3 / 5 | 1 : std::ssize(b));
    return {path, path + ".out", c.bext2 ? byte_range{bext + 412, 10} : byte_range{}};
}

const container_case cases[] = {
    {"prores_s24le.mov", "-c:v prores_ks -c:a pcm_s24le", 2, 2, true},
    {"prores_s24be.mov", "-c:v prores_ks -c:a pcm_s24be", 4, 1, true},
    {"mpeg2_s16be.mov", test_video_codec + "-c:a pcm_s16be", 2, 2, true},
    {"mpeg2_s16le.mov", test_video_codec + "-c:a pcm_s16le", 1, 6, true},
    {"cut_faststart.mov", "-c:v prores_ks -c:a pcm_s24be -movflags faststart", 2, 1, true, true, false, true},
    {"s24le_bext1.wav", "-c:a pcm_s24le -write_bext 1"},
    {"s24le_bext2.wav", "-c:a pcm_s24le -write_bext 1", 1, 2, false, true, true},
    {"s16le_51.wav", "-c:a pcm_s16le", 1, 6},
    {"cut.wav", "-c:a pcm_s16le", 1, 2, false, true, false, true},
    {"damaged.wav", "-c:a pcm_s16le", 1, 2, false, true, false, false, true},
    {"s24le.rf64.wav", "-c:a pcm_s24le -rf64 always"},
    {"s16le.w64", "-c:a pcm_s16le"},
    {"s16be.aiff", "-c:a pcm_s16be", 1, 1},
    {"s24be.aiff", "-c:a pcm_s24be"},
    {"sowt.aifc", "-c:a pcm_s16le -f aiff"},
    {"s32le.wav", "-c:a pcm_s32le", 1, 2, false, false},
    {"s8.mov", "-c:a pcm_s8", 1, 2, false, false},
    {"nan_f32.wav", "-af 'aeval=val(0)*(n-99)/(n-99)|val(1)' -c:a pcm_f32le", 1, 2, false, false},
};

class Containers : public testing::TestWithParam<container_case> {};

}  // namespace

TEST_P(Containers, EveryTrackReachesTheTargetAndOnlyItsSampleBytesChange)
{
    const container_case& c = GetParam();
    const auto [src, dst, bext] = media(c);
    // With its document, which the run checks against the schema.
    const run_result r = run(sh(lumetrim) + " -j --any-container " + sh(src) + " auto " + sh(dst));
    ASSERT_EQ(r.status, c.damaged ? 234 : 0) << r.err;  // damaged, half its sound would keep its level
    EXPECT_EQ(r.err.find(" ends where no chunk follows (a damaged length)\n") != std::string::npos, c.damaged);
    if (c.damaged)
        return;
    for (int a = 0; a < c.tracks; ++a)
        EXPECT_NEAR(ffmpeg_measure(dst, a).integrated, c.rewritten ? -23.0 : ffmpeg_measure(src, a).integrated, 0.1);
    EXPECT_EQ(expect_only_samples_changed(src, dst, bext) > 0, c.rewritten);
    EXPECT_EQ(r.err.find("unchanged amp[0]: pcm_") != std::string::npos &&
                  r.err.find(" samples are measured, not rewritten\n") != std::string::npos,
              !c.rewritten);
    EXPECT_EQ(r.err.find("\nbext loudness: LoudnessValue -23.00 LUFS, ") != std::string::npos, c.bext2) << r.err;
    EXPECT_EQ(r.err.find("Stream #0: 1 sample is not finite (NaN or infinite); measured as silence\n") !=
                  std::string::npos,
              c.name.starts_with("nan"));
    const ffmpeg_loudness f = ffmpeg_measure(dst);
    const double ffmpeg[] = {f.integrated, f.lra, f.true_peak, f.integrated, f.integrated};  // a steady tone
    const std::vector<uint8_t> b = read_file(dst);
    for (size_t i = 0; i < 5 && c.bext2; ++i)
        EXPECT_NEAR(static_cast<int16_t>(b[bext.first + 2 * i] | b[bext.first + 2 * i + 1] << 8), ffmpeg[i] * 100, 20);

    // The video is stepped over, not read: the audio moves, and little else.
    int64_t audio = 0;
    for (const packet_place& p : probe_packets(src))
        audio += p.stream >= (c.video ? 1 : 0) ? p.size : 0;
    // Less what the program reads to start (a sanitizer's maps), as --version shows.
    const io_bytes moved = count_io({lumetrim, "--any-container", src, "auto", dst}),
                   start = count_io({lumetrim, "--version"});
    EXPECT_LE(moved.read + moved.written - start.read, audio * 3 + (1 << 20)) << audio;

    // Without the option, the refusal scripts rely on.
    const run_result refused = run(sh(lumetrim) + " " + sh(src) + " auto " + sh(dst));
    EXPECT_EQ(refused.status, 161);
    EXPECT_NE(refused.err.find("Failed to open " + src + ": not an MXF file ("), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("inplace_norm_create(" + src + ")=-95\n")) << refused.err;
}

TEST_P(Containers, ProgrammesAndTheLimiterWorkAsInMxf)
{
    const container_case& c = GetParam();
    const auto [src, dst, bext] = media(c);
    const std::vector<int> audio = audio_streams(src);
    const std::string first = std::to_string(audio.front()), last = std::to_string(audio.back());
    const run_result p =
        run(sh(lumetrim) + " --any-container -p " + first + "-" + last + " " + sh(src) + " -20 " + sh(dst));
    const int refused = c.damaged ? 234 : 1;  // a programme has one gain, which the 32-bit track would not get
    ASSERT_EQ(p.status, c.rewritten && !c.damaged ? 0 : refused) << p.err;
    if (!c.rewritten || c.damaged)
        return;
    expect_only_samples_changed(src, dst, bext);
    EXPECT_EQ(report_figure(p.err, "multiply amp[" + last + "]="),
              report_figure(p.err, "multiply amp[" + first + "]="));

    const run_result l = run(sh(lumetrim) + " --any-container -L -c -1 " + sh(src) + " -8 " + sh(dst));
    ASSERT_EQ(l.status, 0) << l.err;
    expect_only_samples_changed(src, dst, bext);
    for (int a = 0; a < c.tracks; ++a) {
        EXPECT_NEAR(ffmpeg_measure(dst, a).integrated, -8, 0.3) << a;
        EXPECT_LE(ffmpeg_measure(dst, a).true_peak, -0.9) << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Admitted, Containers, testing::ValuesIn(cases),
                         [](const auto& info) { return std::regex_replace(info.param.name, std::regex("\\."), "_"); });
