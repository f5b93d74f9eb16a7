// lumetrim --any-container on QuickTime, WAV, RF64, W64 and AIFF, whole or cut
// short: every track at the target as FFmpeg's ebur128 filter measures it,
// alone, as a programme and under the limiter, the packets where they were and
// only their sample bytes changed (and a version 2 bext chunk's loudness
// fields, which tell FFmpeg's figures), the audio moved and little else;
// 32-bit PCM measured and left; without the option, the MXF-only refusal.
#include <algorithm>
#include <fstream>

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

// The file, with FFmpeg's bext version 1 made 2 (the version follows the
// chunk's first 346 bytes), cut to three fifths or damaged.
std::string media(const container_case& c)
{
    std::vector<uint8_t> b = read_file(cached_media("whole_" + c.name, inputs(c) + c.args));
    if (c.bext2)
        b[std::string(b.begin(), b.end()).find("bext") + 8 + 346] = 2;
    if (c.damaged)  // the data chunk's length (under 2^24) about halved: its third byte
        b[std::string(b.begin(), b.end()).find("data") + 6] /= 2;
    const std::string path = scratch_dir() + "/" + c.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::ssize(b) * (c.cut ? 3 : 5) / 5);
    return path;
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
};

class Containers : public testing::TestWithParam<container_case> {};

// Where a version 2 bext chunk keeps its five loudness fields, after the UMID.
byte_range bext_fields(const container_case& c, const std::vector<uint8_t>& b)
{
    return c.bext2 ? byte_range{std::string(b.begin(), b.end()).find("bext") + 8 + 412, 10} : byte_range{};
}

run_result trim(const std::string& options, const std::string& src, const std::string& target, const std::string& dst)
{
    return run(sh(lumetrim) + " --any-container " + options + " " + sh(src) + " " + target + " " + sh(dst));
}

}  // namespace

TEST_P(Containers, EveryTrackReachesTheTargetAndOnlyItsSampleBytesChange)
{
    const container_case& c = GetParam();
    const std::string src = media(c), dst = src + ".out";
    const run_result r = trim("", src, "auto", dst);
    if (c.damaged) {  // half its sound would keep its level
        EXPECT_EQ(r.status, 234);
        EXPECT_NE(r.err.find("stream #0 ends where no chunk follows (a damaged length)\n"), std::string::npos);
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    for (int a = 0; a < c.tracks; ++a)
        EXPECT_NEAR(ffmpeg_measure(dst, a).integrated, c.rewritten ? -23.0 : ffmpeg_measure(src, a).integrated, 0.1);
    const std::vector<uint8_t> bytes = read_file(dst);
    const size_t bext = bext_fields(c, bytes).first;
    EXPECT_EQ(expect_only_samples_changed(src, dst, bext_fields(c, bytes)) > 0, c.rewritten);
    EXPECT_EQ(r.err.find("unchanged amp[0]: pcm_s32le samples are measured, not rewritten\n") != std::string::npos,
              !c.rewritten);
    EXPECT_EQ(r.err.find("\nbext loudness: LoudnessValue -23.00 LUFS, ") != std::string::npos, c.bext2) << r.err;
    const ffmpeg_loudness f = ffmpeg_measure(dst);
    const double ffmpeg[] = {f.integrated, f.lra, f.true_peak, f.integrated, f.integrated};  // a steady tone
    for (int i = 0; i < 5 && c.bext2; ++i)
        EXPECT_NEAR(static_cast<int16_t>(bytes[bext + 2 * i] | bytes[bext + 2 * i + 1] << 8), ffmpeg[i] * 100, 20) << i;

    // The video is stepped over, not read: the audio moves, and little else.
    int64_t audio = 0;
    for (const packet_place& p : probe_packets(src))
        audio += p.stream >= (c.video ? 1 : 0) ? p.size : 0;
    const io_bytes measure = count_io({lumetrim, "--any-container", src}),
                   write = count_io({lumetrim, "--any-container", src, "auto", dst});
    EXPECT_LE(measure.read, audio * 3 / 2 + (1 << 20));
    EXPECT_LE(write.read + write.written, audio * 3 + (1 << 20));

    // Without the option, the refusal scripts rely on.
    const run_result refused = run(sh(lumetrim) + " " + sh(src) + " auto " + sh(dst));
    EXPECT_EQ(refused.status, 161);
    EXPECT_NE(refused.err.find("Failed to open " + src + ": not an MXF file ("), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("inplace_norm_create(" + src + ")=-95\n")) << refused.err;
}

TEST_P(Containers, ProgrammesAndTheLimiterWorkAsInMxf)
{
    const container_case& c = GetParam();
    const std::string src = media(c), dst = src + ".out";
    const std::vector<int> audio = audio_streams(src);
    const std::string first = std::to_string(audio.front()), last = std::to_string(audio.back());
    const run_result p = trim("-p " + first + "-" + last, src, "-20", dst);
    ASSERT_EQ(p.status,
              c.damaged         ? 234
                  : c.rewritten ? 0
                                : 1)
        << p.err;  // a programme has one gain, which it would not
    if (!c.rewritten || c.damaged)
        return;
    expect_only_samples_changed(src, dst, bext_fields(c, read_file(src)));
    EXPECT_EQ(report_figure(p.err, "multiply amp[" + last + "]="),
              report_figure(p.err, "multiply amp[" + first + "]="));

    const run_result l = trim("-L -c -1", src, "-8", dst);
    ASSERT_EQ(l.status, 0) << l.err;
    expect_only_samples_changed(src, dst, bext_fields(c, read_file(src)));
    for (int a = 0; a < c.tracks; ++a) {
        EXPECT_NEAR(ffmpeg_measure(dst, a).integrated, -8, 0.3) << a;
        EXPECT_LE(ffmpeg_measure(dst, a).true_peak, -0.9) << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Admitted, Containers, testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});
