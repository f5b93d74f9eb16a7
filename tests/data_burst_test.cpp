// Encoded data in PCM tracks (SMPTE 337 bursts): lumetrim leaves every byte
// of such a track as it was and normalises the others; lumescope decodes the
// bursts FFmpeg can decode and measures what they carry. The detector is
// compared with a plain scan of its own rules in the fuzz target.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

const std::string video = test_video();
const std::string d10_video = "-f lavfi -i testsrc=size=720x608:rate=25 ";
const std::string d10_codec = "-pix_fmt yuv422p -c:v mpeg2video -g 1 -b:v 50M -minrate 50M -maxrate 50M "
                              "-bufsize 2000000 -rc_init_occupancy 2000000 -c:a pcm_s16le -f mxf_d10";

// Stereo 24-bit words at 48 kHz, little-endian, from left-justified 32-bit ones.
void put24(std::vector<uint8_t>* out, uint32_t w)
{
    out->insert(out->end(), {uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
}

// Four seconds of Dolby E (data type 28) in 20-bit frame mode on a pair, a
// burst every 1920 frames (25 fps) with a made-up payload: nothing in Debian
// encodes Dolby E. With `bursts` 1, a tone carries a single burst instead:
// sound whose words hold the sync words once.
std::string raw_bursts(const std::string& name, int bursts)
{
    std::vector<uint8_t> raw;
    uint32_t noise = 12345;
    for (int f = 0; f < 48000 * 4; ++f) {
        const int at = f % 1920;
        uint32_t l = static_cast<uint32_t>(std::lround(0.3 * std::sin(f * 0.0576) * 2147483647.0)) & 0xFFFFFF00u;
        uint32_t r = l;
        if (f / 1920 < bursts || bursts > 1) {
            if (at == 0)
                l = 0x6F872000u, r = 0x54E1F000u;
            else if (at == 1)
                l = (28u | 1u << 5) << 16, r = (3648u * 20) << 12;  // Pc: Dolby E, 20 bits; Pd in bits
            else if (at < 2 + 1824 && bursts > 1)
                l = (noise = noise * 1103515245 + 12345) & 0xFFFFF000u, r = (noise >> 3) & 0xFFFFF000u;
            else if (bursts > 1)
                l = r = 0;
        }
        put24(&raw, l);
        put24(&raw, r);
    }
    const std::string path = scratch_dir() + "/" + name + ".s24";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    return path;
}

// AC-3 in IEC 61937 bursts, as FFmpeg's spdif muxer writes them (16-bit words).
std::string spdif()
{
    return cached_media("ac3.spdif", "-f lavfi -i sine=f=500:r=48000:d=5 -ac 2 -c:a ac3 -b:a 384k -f spdif");
}

struct burst_case {
    std::string name;
    std::string args;       // ffmpeg's, writing the MXF file
    std::vector<int> data;  // streams that carry the data
    std::string data_type;  // as the lines name it
    bool decoded;           // lumescope measures what the bursts carry
    std::string beside;     // the channels of a data track that hold sound, not measured
};

std::vector<burst_case> burst_cases()
{
    const std::string ac3 = "-f s16le -ar 48000 -ac 2 -i " + sh(spdif()) + " ";
    const std::string tone = "-f lavfi -i sine=f=440:r=48000:d=4 ";
    return {
        {"stereo16",
         video + ac3 + tone + "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a pcm_s16le -t 4 -f mxf",
         {1},
         "AC-3",
         true,
         ""},
        {"quicktime_be16",
         video + ac3 + tone + "-map 0:v -map 1:a -map 2:a -c:v prores_ks -c:a pcm_s16be -t 4 -f mov",
         {1},
         "AC-3",
         true,
         ""},
        {"stereo24",
         video + ac3 + "-map 0:v -map 1:a -c:v mpeg2video -c:a pcm_s24le -t 4 -f mxf",
         {1},
         "AC-3",
         true,
         ""},
        {"one_channel",
         video + "-f s16le -ar 48000 -ac 1 -i " + sh(spdif()) + " " + tone +
             "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a pcm_s24le -t 4 -f mxf",
         {1},
         "AC-3",
         true,
         ""},
        {"mono_pair",
         video + ac3 + tone + "-filter_complex " + sh("[1:a]channelsplit=channel_layout=stereo[l][r]") +
             " -map 0:v -map 2:a -map '[l]' -map '[r]' -c:v mpeg2video -c:a pcm_s16le -t 4 -f mxf",
         {2, 3},
         "AC-3",
         true,
         ""},
        {"swapped_pair",  // B subframes first
         video + ac3 + tone + "-filter_complex " + sh("[1:a]pan=stereo|c0=c1|c1=c0[s]") +
             " -map 0:v -map '[s]' -map 2:a -c:v mpeg2video -c:a pcm_s16le -t 4 -f mxf",
         {1},
         "AC-3",
         true,
         ""},
        {"mono_pair_apart",  // B, the video, then A
         video + ac3 + tone + "-filter_complex " + sh("[1:a]channelsplit=channel_layout=stereo[l][r]") +
             " -map '[r]' -map 0:v -map '[l]' -map 2:a -c:v prores_ks -c:a pcm_s16le -t 4 -f mov",
         {0, 2},
         "AC-3",
         true,
         ""},
        {"d10_pair",
         d10_video + tone + ac3 + "-filter_complex " + sh("[1:a][1:a]amerge[s];[s][2:a]amerge[a]") +
             " -map 0:v -map '[a]' -t 3 " + d10_codec,
         {1},
         "AC-3",
         true,
         "0, 1"},
        {"dolby_e",
         video + "-f s24le -ar 48000 -ac 2 -i " + sh(raw_bursts("dolby_e", 100)) + " " + tone +
             "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a pcm_s24le -t 4 -f mxf",
         {1},
         "Dolby E",
         false,
         ""},
    };
}

std::string media(const burst_case& c)
{
    return cached_media(c.name + ".mxf", c.args);
}

bool carries_data(const burst_case& c, int stream)
{
    return std::find(c.data.begin(), c.data.end(), stream) != c.data.end();
}

class DataBursts : public testing::TestWithParam<burst_case> {};

}  // namespace

TEST_P(DataBursts, LumetrimLeavesEveryByteOfTheDataAndNormalisesTheSound)
{
    const burst_case c = GetParam();
    const std::string src = media(c), dst = scratch_dir() + "/out_" + c.name + ".mxf";
    const run_result r = run(sh(lumetrim) + " --any-container --check r128 " + sh(src) + " auto " + sh(dst));
    const std::vector<int> audio = audio_streams(src);
    const bool any_sound = audio.size() > c.data.size();
    // A file of data alone has nothing to pass the check with.
    EXPECT_EQ(r.status, any_sound ? 0 : 3) << r.err;
    for (int s : audio) {
        const std::string unchanged =
            "unchanged amp[" + std::to_string(s) + "]: SMPTE 337 data (" + c.data_type + "), not sound\n";
        EXPECT_EQ(r.err.find(unchanged) != std::string::npos, carries_data(c, s)) << s << "\n" << r.err;
    }
    if (!any_sound) {
        EXPECT_NE(r.err.find("check r128: fail: no PCM track\n"), std::string::npos) << r.err;
    }
    // A D-10 file's one track is the data: the file stays as it was.
    if (c.name.starts_with("d10"))
        EXPECT_TRUE(read_file(src) == read_file(dst));
    else
        expect_only_samples_changed(src, dst);
    const std::vector<packet_place> before = probe_packets(src), after = probe_packets(dst);
    ASSERT_EQ(before.size(), after.size());
    size_t data_packets = 0, sound_changed = 0;
    for (size_t k = 0; k < before.size(); ++k) {
        if (carries_data(c, before[k].stream)) {
            EXPECT_EQ(before[k].hash, after[k].hash) << "a data packet changed at " << before[k].pos;
            ++data_packets;
        } else if (before[k].stream > 0) {
            sound_changed += before[k].hash != after[k].hash;
        }
    }
    EXPECT_GT(data_packets, 0u);
    EXPECT_EQ(sound_changed > 0, any_sound);
    // The data's streams are no part of a programme.
    const std::string group = "-p " + std::to_string(c.data.front()) + " ";
    const run_result p = run(sh(lumetrim) + " --any-container " + group + sh(src));
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("Programme group " + std::to_string(c.data.front()) + " names stream #"), std::string::npos)
        << p.err;
}

TEST_P(DataBursts, LumescopeDecodesWhatFFmpegCanAndLeavesTheRestOut)
{
    const burst_case c = GetParam();
    const run_result r = run(sh(lumescope) + " " + sh(media(c)));
    const bool any_sound = audio_streams(media(c)).size() > c.data.size();
    ASSERT_EQ(r.status, c.decoded || any_sound ? 0 : 1) << r.err;
    const std::string first = "idx #" + std::to_string(c.data.front()) + "\n";
    EXPECT_EQ(r.out.find(first) != std::string::npos, c.decoded) << r.out;
    if (c.data.size() > 1) {  // the pair is reported once, as its first stream
        EXPECT_EQ(r.out.find("idx #" + std::to_string(c.data.back()) + "\n"), std::string::npos) << r.out;
    }
    // A track is measured whole: sound beside the data in it is said to be left out.
    EXPECT_EQ(r.err.find("Stream #" + std::to_string(c.data.front()) + ": channels " + c.beside +
                         " hold no data, but beside it they are not measured\n") != std::string::npos,
              !c.beside.empty())
        << r.err;
    if (!c.decoded) {
        EXPECT_NE(r.err.find("SMPTE 337 data (" + c.data_type + "), not sound: left out of the report"),
                  std::string::npos)
            << r.err;
        return;
    }
    EXPECT_NE(r.err.find("SMPTE 337 data (AC-3), decoded by FFmpeg's ac3 decoder: 2 channels at 48000 Hz"),
              std::string::npos)
        << r.err;
    // What FFmpeg's own IEC 61937 demuxer reads from the same bursts.
    const run_result ff =
        run("ffmpeg -nostdin -nostats -f spdif -i " + sh(spdif()) + " -t 4 -af ebur128 -f null - 2>&1 | grep ' I:'");
    const double expected = std::strtod(ff.out.substr(ff.out.rfind("I:") + 2).c_str(), nullptr);
    const size_t at = r.out.find("loudness  ", r.out.find(first));
    EXPECT_NEAR(std::strtod(r.out.c_str() + at + 10, nullptr), expected, 0.1) << r.out << ff.out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataBursts, testing::ValuesIn(burst_cases()),
                         [](const testing::TestParamInfo<burst_case>& i) { return i.param.name; });

TEST(DataBursts, SoundHoldingOneBurstStaysSound)
{
    const std::string src = scratch_dir() + "/one_burst.mxf", dst = scratch_dir() + "/out_one_burst.mxf";
    make_media(src,
               video + "-f s24le -ar 48000 -ac 2 -i " + sh(raw_bursts("one_burst", 1)) +
                   " -map 0:v -map 1:a -c:v mpeg2video -c:a pcm_s24le -t 4 -f mxf");
    const run_result r = run(sh(lumetrim) + " " + sh(src) + " -16 " + sh(dst));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("multiply amp[1]="), std::string::npos) << r.err;
    EXPECT_GT(expect_only_samples_changed(src, dst), 0u);
    EXPECT_NEAR(ffmpeg_measure(dst).integrated, -16, 0.2);
}
