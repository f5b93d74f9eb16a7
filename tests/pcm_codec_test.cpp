/*
 * Tests conversion between floats and 16- or 24-bit signed PCM in either byte order. pcm_to_float
 * decodes samples, and float_to_pcm encodes them with saturation and returns how many samples
 * clipped. pcm_apply_gain and pcm_apply_gains scale a payload in place through a caller's scratch
 * vector. Decoding then encoding must reproduce every byte, and gain on a whole payload must equal
 * gain on each sample alone. Trailing bytes too few for a sample are never touched.
 */
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "normalizer/pcm_codec.h"

namespace {

constexpr int all_codecs[] = {AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,
                              AV_CODEC_ID_PCM_S24BE};

std::vector<uint8_t> encode(float sample, int codec)
{
    // The 0xAA fill shows whether the encoder wrote anything; for an unsupported codec it stays,
    // as checked further down.
    std::vector<uint8_t> bytes(static_cast<size_t>(pcm_sample_width(codec)), 0xAA);
    float_to_pcm(&sample, bytes.data(), static_cast<int>(bytes.size()), codec);
    return bytes;
}

float decode(std::vector<uint8_t> bytes, int codec)
{
    // The decoder must overwrite the 123 and report exactly one sample.
    float f = 123;
    EXPECT_EQ(pcm_to_float(&f, bytes.data(), static_cast<int>(bytes.size()), codec), 1);
    return f;
}

// Every length up to a few vectors' worth, with the odd bytes after the last
// sample, and a long payload.
std::vector<size_t> payload_sizes()
{
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 80; ++n)
        sizes.push_back(n);
    // 6006 is a multiple of both widths. Adding 1 leaves one odd byte for either width; adding 2
    // leaves two for 24-bit and none for 16-bit.
    sizes.push_back(3 * 2 * 1001 + 1);
    sizes.push_back(3 * 2 * 1001 + 2);
    return sizes;
}

}  // namespace

TEST(PcmCodec, DecodesFullScaleAndLargestPositive)
{
    // Scaling divides by 32768 or 8388608, so full-scale negative is exactly -1 and the largest
    // positive falls just short of 1.
    EXPECT_EQ(decode({0x00, 0x80}, AV_CODEC_ID_PCM_S16LE), -1.0f);
    EXPECT_EQ(decode({0xFF, 0x7F}, AV_CODEC_ID_PCM_S16LE), 32767.0f / 32768.0f);
    EXPECT_EQ(decode({0x80, 0x00}, AV_CODEC_ID_PCM_S16BE), -1.0f);
    EXPECT_EQ(decode({0x80, 0x00, 0x00}, AV_CODEC_ID_PCM_S24BE), -1.0f);
    EXPECT_EQ(decode({0x00, 0x00, 0x80}, AV_CODEC_ID_PCM_S24LE), -1.0f);
    EXPECT_EQ(decode({0xFF, 0xFF, 0x7F}, AV_CODEC_ID_PCM_S24LE), 8388607.0f / 8388608.0f);
    EXPECT_EQ(decode({0x12, 0x34}, AV_CODEC_ID_ADPCM_IMA_WAV), 0.0f);  // any other codec is silence
}

TEST(PcmCodec, EncodesByTruncatingAtThirtyTwoBits)
{
    EXPECT_EQ(encode(0.5f, AV_CODEC_ID_PCM_S24LE), (std::vector<uint8_t>{0x00, 0x00, 0x40}));
    EXPECT_EQ(encode(0.5f, AV_CODEC_ID_PCM_S16BE), (std::vector<uint8_t>{0x40, 0x00}));
    EXPECT_EQ(encode(0.5f, AV_CODEC_ID_PCM_S24BE), (std::vector<uint8_t>{0x40, 0x00, 0x00}));
    // A tiny negative value becomes -1 and a tiny positive one becomes 0, so low bits are dropped
    // toward negative infinity rather than rounded.
    EXPECT_EQ(encode(-0.0000001f, AV_CODEC_ID_PCM_S16LE), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(encode(0.0000001f, AV_CODEC_ID_PCM_S16LE), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(encode(0.5f, AV_CODEC_ID_ADPCM_IMA_WAV), (std::vector<uint8_t>{0xAA, 0xAA}));
}

TEST(PcmCodec, SaturatesAtFullScaleAndCountsClippedSamples)
{
    const float loud[] = {1.0f, 7.5f, -1.0f, -1.5f, 0.25f};
    std::vector<uint8_t> s16(10), s24(15);
    // 1.0, 7.5 and -1.5 count as clipped, while -1.0 is exact; 0.25 becomes 0x2000.
    EXPECT_EQ(float_to_pcm(loud, s16.data(), 10, AV_CODEC_ID_PCM_S16LE), 3);
    EXPECT_EQ(s16, (std::vector<uint8_t>{0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x80, 0x00, 0x20}));
    EXPECT_EQ(float_to_pcm(loud, s24.data(), 15, AV_CODEC_ID_PCM_S24BE), 3);
    EXPECT_EQ(s24,
              (std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x20, 0x00,
                                    0x00}));
}

TEST(PcmCodec, RoundTripReproducesEveryPayloadByteForByte)
{
    std::mt19937 rng(7);
    for (int codec : all_codecs)
        for (size_t size : payload_sizes()) {
            std::vector<uint8_t> payload(size);
            for (auto& b : payload)
                b = static_cast<uint8_t>(rng());
            const std::vector<uint8_t> original = payload;
            std::vector<float> samples(payload.size());
            const int n = pcm_to_float(samples.data(), payload.data(), static_cast<int>(payload.size()), codec);
            // The sample count rounds down, so trailing bytes add nothing.
            EXPECT_EQ(n, static_cast<int>(payload.size()) / pcm_sample_width(codec));
            // Whole payloads decode as their samples one by one do.
            const int w = pcm_sample_width(codec);
            for (int i = 0; i < n; ++i) {
                float one = 0;
                pcm_to_float(&one, payload.data() + i * w, w, codec);
                // Comparing bit patterns means even the sign of a zero must match.
                ASSERT_EQ(std::bit_cast<uint32_t>(one), std::bit_cast<uint32_t>(samples[static_cast<size_t>(i)]))
                    << codec << " size " << size << " sample " << i;
            }
            // Re-encoding the decoded floats must clip nothing and restore the original bytes
            // exactly.
            EXPECT_EQ(float_to_pcm(samples.data(), payload.data(), static_cast<int>(payload.size()), codec), 0);
            EXPECT_EQ(payload, original) << codec << " " << size;
        }
}

TEST(PcmCodec, TrailingBytesThatDoNotFillASampleAreLeftAlone)
{
    std::vector<uint8_t> payload = {0x00, 0x40, 0x00, 0x20, 0x00, 0x10, 0x77};
    float samples[3];
    EXPECT_EQ(pcm_to_float(samples, payload.data(), 7, AV_CODEC_ID_PCM_S16BE), 3);
    // 0x0020 sits in the top of a 32-bit value, 0x00200000, divided by 2^31.
    EXPECT_EQ(samples[1], 0.0f + static_cast<float>(0x00200000) / 2147483648.0f);
    const float quiet[3] = {0, 0, 0};
    float_to_pcm(quiet, payload.data(), 7, AV_CODEC_ID_PCM_S16BE);
    // Only the six sample bytes are rewritten; the seventh byte, 0x77, stays.
    EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x77}));
}

TEST(PcmCodec, GainOnWholePayloadsEqualsGainOnEachSampleAlone)
{
    // A sample alone takes the one-by-one path: whole payloads, whatever
    // their length and the processor's vector paths, with one gain or a gain
    // for each frame, must give the same bytes and the same count of
    // saturated samples.
    std::mt19937 rng(11);
    // The gains cover identity, negation, values just off 1, tiny values, values near or past the
    // float range, and zero.
    const double gains[] = {2.662977, 0.5, 1.0, -1.0, 1.0000001, 0.999999, 1e-30, 123.0, 3e38, 1e300, 0.0};
    // One scratch vector is shared by every call, so no result may depend on what an earlier call
    // left in it.
    std::vector<float> scratch;
    for (int codec : all_codecs) {
        const int w = pcm_sample_width(codec);
        for (size_t size : payload_sizes())
            for (double gain : gains) {
                std::vector<uint8_t> payload(size);
                for (auto& b : payload)
                    b = static_cast<uint8_t>(rng());
                // Extremes of the sample range now and then.
                for (size_t i = 0; i + static_cast<size_t>(w) <= size; i += static_cast<size_t>(w))
                    if (rng() % 5 == 0)
                        for (int k = 0; k < w; ++k)
                            payload[i + static_cast<size_t>(k)] = rng() % 2 ? 0x80 : 0x7F;
                std::vector<uint8_t> expected = payload;
                int expected_clipped = 0;
                // This builds the reference with one call per whole sample, so trailing bytes are
                // never passed in.
                for (size_t i = 0; i + static_cast<size_t>(w) <= size; i += static_cast<size_t>(w))
                    expected_clipped += pcm_apply_gain(expected.data() + i, w, codec, gain, &scratch);
                // A gain of its own for each frame (of 1, 2 or 6 samples):
                // this one's for the first, the others' for the rest.
                for (int channels : {1, 2, 6}) {
                    // There is one gain per frame of w × channels bytes, plus one so a partial
                    // last frame has a gain. For example, 80 bytes at width 3 with 6 channels give
                    // 4 + 1 = 5 gains.
                    std::vector<double> frame_gains(size / static_cast<size_t>(w * channels) + 1);
                    for (size_t f = 0; f < frame_gains.size(); ++f)
                        frame_gains[f] = f == 0 ? gain : gains[rng() % std::size(gains)];
                    std::vector<uint8_t> each = payload, whole = payload;
                    int each_clipped = 0;
                    for (size_t i = 0; i + static_cast<size_t>(w) <= size; i += static_cast<size_t>(w))
                        each_clipped += pcm_apply_gain(each.data() + i, w, codec,
                                                       frame_gains[i / static_cast<size_t>(w * channels)], &scratch);
                    // The whole size, trailing bytes included, goes in, and the result must match
                    // the sample-by-sample bytes and clip count.
                    const int clipped = pcm_apply_gains(whole.data(), static_cast<int>(size), codec, channels,
                                                        frame_gains.data(), &scratch);
                    ASSERT_EQ(whole, each) << codec << " size " << size << " channels " << channels;
                    ASSERT_EQ(clipped, each_clipped) << codec << " size " << size << " channels " << channels;
                }
                // The single-gain form on the whole payload must match the per-sample reference
                // built above.
                const int clipped = pcm_apply_gain(payload.data(), static_cast<int>(size), codec, gain, &scratch);
                ASSERT_EQ(payload, expected) << codec << " size " << size << " gain " << gain;
                ASSERT_EQ(clipped, expected_clipped) << codec << " size " << size << " gain " << gain;
            }
    }
}
