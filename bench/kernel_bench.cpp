// The metering pool alone, in the caller's thread (threads = 1), on generated
// noise: 60 s at 48 kHz of N tracks of C float channels (default 8 mono),
// fed in packets of 1920 frames track after track, as a file's packets come.
// Prints the process CPU time of the metering and the first track's
// loudness. Not part of the build:
//
//   g++ -O2 -std=c++20 -I. bench/kernel_bench.cpp
//       build/libmetering.a build/libquasipeak.a -lpthread -o /tmp/kernel_bench
//   /tmp/kernel_bench C N
//
// Under `perf record -F 20000`, the samples of the loudness_* and qpm_*
// symbols / 20 are the milliseconds of the loudness kernel.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "metering/track_meter.h"

int main(int argc, char** argv)
{
    const size_t channels = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 1;
    const size_t tracks = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 8 / channels;
    const size_t frames = 48000 * 60;
    std::vector<float> signal(frames * channels);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.1f);
    for (float& x : signal)
        x = noise(rng);
    std::vector<track_meter> meters(tracks);
    for (track_meter& m : meters)
        track_meter_init(&m, static_cast<int>(channels), 48000, TRACK_FLOAT);
    meter_pool* pool = nullptr;
    meter_pool_create(&pool, &meters, 1);
    timespec start, end;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (size_t at = 0; at < frames; at += 1920)
        for (size_t t = 0; t < tracks; ++t) {
            const size_t n = std::min<size_t>(1920, frames - at);
            std::memcpy(meter_pool_append(pool, t, n), signal.data() + at * channels, n * channels * sizeof(float));
        }
    meter_pool_destroy(&pool);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    std::printf("%.3f s cpu  %.4f LUFS\n", seconds, track_meter_figures(meters[0]).loudness);
}
