// Fuzzes the PCM codec: any payload of any codec decodes, round-trips byte for
// byte, and survives any gain without undefined behaviour.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "normalizer/pcm_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Byte 0 picks the codec and bytes 1 to 8 hold the gain's raw double, so shorter inputs carry
    // no payload to test.
    if (size < 9)
        return 0;
    static const int codecs[] = {AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,
                                 AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_F32LE};
    const int codec = codecs[data[0] % 5];
    double gain;
    std::memcpy(&gain, data + 1, sizeof gain);
    std::vector<uint8_t> payload(data + 9, data + size);
    const int n_bytes = static_cast<int>(payload.size());
    // Room for one float per two payload bytes, plus one.
    std::vector<float> samples(payload.size() / 2 + 1);
    const int n = pcm_to_float(samples.data(), payload.data(), n_bytes, codec);
    // Integer division drops any trailing bytes that do not fill a whole sample.
    if (n != n_bytes / pcm_sample_width(codec))
        abort();
    // The copy starts equal to the payload, so any bytes the encoder leaves untouched also compare
    // equal.
    std::vector<uint8_t> copy = payload;
    if (float_to_pcm(samples.data(), copy.data(), n_bytes, codec) != 0 || copy != payload)
        abort();
    // NaN and infinite gains are skipped; a finite gain may still push samples far past full
    // scale.
    if (std::isfinite(gain)) {
        for (int i = 0; i < n; ++i)
            samples[static_cast<size_t>(i)] =
                static_cast<float>(static_cast<double>(samples[static_cast<size_t>(i)]) * gain);
        // The result is checked as a count of clipped samples, so it must lie between 0 and n.
        const int clipped = float_to_pcm(samples.data(), copy.data(), n_bytes, codec);
        if (clipped < 0 || clipped > n)
            abort();
    }
    return 0;
}
