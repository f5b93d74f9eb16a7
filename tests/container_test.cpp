// lumetrim --any-container on QuickTime, WAV, RF64, W64 and AIFF: every track
// at the target as FFmpeg's ebur128 filter measures it, alone, as a programme
// and under the limiter, with the packets where they were and only their
// sample bytes changed; 32-bit PCM measured and left; a version 2 bext chunk
// told the new loudness; without the option, the MXF-only refusal.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

struct container_case {
    std::string name;  // the file's, extension included
    std::string args;  // ffmpeg's, after the inputs
    int tracks = 1, channels = 2;
    bool video = false;     // a video stream first
    bool rewritten = true;  // 16- or 24-bit samples
};

// Tones of different levels on every channel of every track, after the
// video, then the maps and the length.
std::string inputs(const container_case& c, double seconds, const std::string& video = test_video("320x240"))
{
    std::string in = c.video ? video : "", maps = c.video ? "-map 0:v " : "";
    for (int t = 0; t < c.tracks; ++t) {
        std::string expr;
        for (int ch = 0; ch < c.channels; ++ch)
            expr += (ch ? "|" : "") + std::to_string(0.05 + 0.04 * ch + 0.1 * t) + "*sin(2*PI*" +
                std::to_string(300 + 110 * ch + 50 * t) + "*t)";
        in += test_tone(expr, seconds);
        maps += "-map " + std::to_string(t + (c.video ? 1 : 0)) + ":a ";
    }
    return in + maps + "-t " + std::to_string(seconds) + " ";
}

const std::string& media(const container_case& c)
{
    return cached_media(c.name, inputs(c, 4) + c.args);
}

const container_case cases[] = {
    {"prores_s24le.mov", "-c:v prores_ks -c:a pcm_s24le", 2, 2, true},
    {"prores_s24be.mov", "-c:v prores_ks -c:a pcm_s24be", 4, 1, true},
    {"mpeg2_s16be.mov", test_video_codec + "-c:a pcm_s16be", 2, 2, true},
    {"mpeg2_s16le.mov", test_video_codec + "-c:a pcm_s16le", 1, 6, true},
    {"s24le_bext1.wav", "-c:a pcm_s24le -write_bext 1", 1, 2},
    {"s16le_51.wav", "-c:a pcm_s16le", 1, 6},
    {"s24le.rf64.wav", "-c:a pcm_s24le -rf64 always", 1, 2},
    {"s16le.w64", "-c:a pcm_s16le", 1, 2},
    {"s16be.aiff", "-c:a pcm_s16be", 1, 1},
    {"s24be.aiff", "-c:a pcm_s24be", 1, 2},
    {"sowt.aifc", "-c:a pcm_s16le -f aiff", 1, 2},
    {"s32le.wav", "-c:a pcm_s32le", 1, 2, false, false},
};

class Containers : public testing::TestWithParam<container_case> {};

// Runs lumetrim --any-container with the options on src, normalising to dst.
run_result trim(const std::string& options, const std::string& src, const std::string& target, const std::string& dst)
{
    return run(sh(lumetrim) + " --any-container " + options + " " + sh(src) + " " + target + " " + sh(dst));
}

}  // namespace

TEST_P(Containers, EveryTrackReachesTheTargetAndOnlyItsSampleBytesChange)
{
    const container_case& c = GetParam();
    const std::string src = media(c), dst = scratch_dir() + "/out_" + c.name;
    const run_result r = trim("", src, "auto", dst);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> audio = audio_streams(src);
    ASSERT_EQ(audio.size(), static_cast<size_t>(c.tracks));
    for (size_t a = 0; a < audio.size(); ++a)
        EXPECT_NEAR(ffmpeg_measure(dst, static_cast<int>(a)).integrated,
                    c.rewritten ? -23.0 : ffmpeg_measure(src, static_cast<int>(a)).integrated, 0.1)
            << a;
    EXPECT_EQ(expect_only_samples_changed(src, dst) > 0, c.rewritten);
    if (!c.rewritten) {
        EXPECT_NE(r.err.find("unchanged amp[0]: pcm_s32le samples are measured, not rewritten\n"), std::string::npos);
    }
    EXPECT_EQ(r.err.find("bext loudness"), std::string::npos);  // no bext chunk of version 2
}

TEST_P(Containers, ProgrammesAndTheLimiterWorkAsInMxf)
{
    const container_case& c = GetParam();
    const std::string src = media(c), dst = scratch_dir() + "/prog_" + c.name;
    const std::vector<int> audio = audio_streams(src);
    const run_result p =
        trim("-p " + std::to_string(audio.front()) + "-" + std::to_string(audio.back()), src, "-20", dst);
    ASSERT_EQ(p.status, c.rewritten ? 0 : 1) << p.err;
    if (!c.rewritten)
        return;  // refused: a programme has one gain
    expect_only_samples_changed(src, dst);
    const double factor = report_figure(p.err, "multiply amp[" + std::to_string(audio.front()) + "]=");
    EXPECT_EQ(report_figure(p.err, "multiply amp[" + std::to_string(audio.back()) + "]="), factor);

    const run_result l = trim("-L -c -1", src, "-8", dst);
    ASSERT_EQ(l.status, 0) << l.err;
    expect_only_samples_changed(src, dst);
    for (size_t a = 0; a < audio.size(); ++a) {
        const ffmpeg_loudness f = ffmpeg_measure(dst, static_cast<int>(a));
        EXPECT_NEAR(f.integrated, -8, 0.3) << a;
        EXPECT_LE(f.true_peak, -0.9) << a;
    }
}

TEST_P(Containers, WithoutTheOptionOnlyMxfIsAdmitted)
{
    const std::string src = media(GetParam());
    const run_result r = run(sh(lumetrim) + " " + sh(src) + " auto " + sh(scratch_dir() + "/refused"));
    EXPECT_EQ(r.status, 161);
    EXPECT_NE(r.err.find("Failed to open " + src + ": not an MXF file ("), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("inplace_norm_create(" + src + ")=-95\n")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() + "/refused"));
}

INSTANTIATE_TEST_SUITE_P(Admitted, Containers, testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});

TEST(BroadcastWav, AVersionTwoBextChunkTellsTheLoudnessTheDestinationHolds)
{
    const std::string v1 = media(cases[4]), src = scratch_dir() + "/bext2.wav", dst = scratch_dir() + "/bext2_out.wav";
    // FFmpeg writes version 1: the version field follows the chunk's first 346 bytes.
    std::vector<uint8_t> bytes = read_file(v1);
    const size_t chunk = std::string(bytes.begin(), bytes.end()).find("bext") + 8;
    ASSERT_EQ(bytes[chunk + 346], 1);
    bytes[chunk + 346] = 2;
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));

    const run_result r = trim("", src, "-20", dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bext loudness: LoudnessValue -20.00 LUFS"), std::string::npos) << r.err;
    expect_only_samples_changed(src, dst, {chunk + 412, 10});
    const std::vector<uint8_t> out = read_file(dst);
    const auto field = [&](int i) {
        return static_cast<int16_t>(out[chunk + 412 + 2 * i] | out[chunk + 413 + 2 * i] << 8);
    };
    const ffmpeg_loudness f = ffmpeg_measure(dst);
    EXPECT_NEAR(field(0), f.integrated * 100, 10);
    EXPECT_NEAR(field(1), f.lra * 100, 50);
    EXPECT_NEAR(field(2), f.true_peak * 100, 20);
    // A steady tone: its loudness is the same over any window.
    EXPECT_NEAR(field(3), f.integrated * 100, 20);
    EXPECT_NEAR(field(4), f.integrated * 100, 20);
}

TEST(CutFiles, AreNormalisedAsFarAsTheyGoWithOnlyTheirSampleBytesChanged)
{
    const std::string mov = cached_media("faststart.mov", inputs(cases[1], 4) + cases[1].args + " -movflags faststart");
    for (const std::string& whole : {media(cases[5]), mov}) {
        const std::string cut = scratch_dir() + "/cut_" + std::filesystem::path(whole).filename().string(),
                          dst = cut + ".out";
        std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 3 / 5);
        const run_result r = trim("", cut, "auto", dst);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(expect_only_samples_changed(cut, dst), 0u) << cut;
    }
}

TEST(QuickTimeDeliverable, MovesTheAudioAndLittleElse)
{
    const container_case c{"deliverable.mov", "-c:v prores_ks -profile:v 2 -c:a pcm_s24le", 8, 1, true};
    const std::string src = cached_media(c.name, inputs(c, 5, "-f lavfi -i testsrc2=size=1280x720:rate=25 ") + c.args),
                      dst = scratch_dir() + "/deliverable_out.mov";
    int64_t audio = 0;
    for (const packet_place& p : probe_packets(src))
        audio += p.stream > 0 ? p.size : 0;
    ASSERT_LT(audio, static_cast<int64_t>(std::filesystem::file_size(src)) / 4);
    const io_bytes measure = count_io({lumetrim, "--any-container", src});
    if (!measure.counted)
        GTEST_SKIP() << "strace cannot trace here, so the bytes cannot be counted";
    const io_bytes trim = count_io({lumetrim, "--any-container", src, "auto", dst});
    ASSERT_EQ(trim.status, 0);
    EXPECT_LE(measure.read, audio * 3 / 2 + (1 << 20)) << "audio " << audio;
    EXPECT_LE(trim.read + trim.written, 3 * audio + (4 << 20)) << "audio " << audio;
    expect_only_samples_changed(src, dst);
    std::cout << "audio " << audio << " bytes; measuring read " << measure.read << ", normalising read " << trim.read
              << " and wrote " << trim.written << "\n";
}
