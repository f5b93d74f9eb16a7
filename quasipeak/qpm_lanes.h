// A channel's four quasi-peak meters as one vector of four doubles, for passes
// that step them along with other work on the same samples. Written with the
// compiler's generic vectors, so that the step compiles to whatever vector
// instructions the calling function is built for (two SSE2 halves, or one AVX
// register) with the same operations lane by lane: every lane does the steps
// of qpm_process_block in its order, and the levels end with the same bits.
// One exception, when the caller flushes results below DBL_MIN to zero (the
// loudness filter's pass does): a level that minutes of digital silence have
// decayed below about 1e-300 stops there instead of decaying on through the
// denormals. Its held maximum keeps its bits, and the level is the same again
// from the first sample that is not zero.
#pragma once

#include <cstdint>
#include <type_traits>

#include "quasipeak/qpm.h"

typedef double qpm_v4 __attribute__((vector_size(32)));
typedef int64_t qpm_mask4 __attribute__((vector_size(32)));

struct qpm_lanes4 {
    qpm_mask4 peak;  // set in the lanes of peak followers (type 0)
    qpm_v4 t1;       // (1 + k) / k
    qpm_v4 rise;     // k / R
    qpm_v4 fall;     // (-dt) / R
    qpm_v4 cur;
    qpm_v4 max;
};

// Loads meters[0..3], one channel's, for samples dt seconds apart. A peak
// follower steps with type 5's constants, then takes the sample instead.
void qpm_lanes4_load(qpm_lanes4* q, qpm_meter* const* meters, double dt);

// Stores the levels back into meters[0..3].
void qpm_lanes4_store(const qpm_lanes4& q, qpm_meter* const* meters);

// One step of integrating meters side by side in the lanes of V, from the
// levels *cur, each on the magnitude a of its sample: the operations of
// qpm_process_block's step in its order, lane by lane. (Through a pointer:
// vectors wider than the baseline's registers change the calling convention
// where they are returned.)
template <class V>
[[gnu::always_inline]] inline void qpm_lanes_integrate(V* cur, const V& a, const V& t1, const V& rise, const V& fall,
                                                       const V& dtv)
{
    const V c = *cur;
    const V t2 = t1 * c;
    const V t3 = a - t2;
    const V t4 = rise * t3;
    const V t5 = t4 * dtv;
    const V up = c + t5;
    const V down = c + fall * c;
    // a > c, false for a NaN, picks the rise.
    *cur = a > c ? up : down;
}

// cur > max ? cur : max: NaN is never taken.
template <class V>
[[gnu::always_inline]] inline void qpm_lanes_hold(const V& cur, V* max)
{
    *max = cur > *max ? cur : *max;
}

// The same for meters of any type, M the mask vector of V's width: in the
// lanes set in `peak` the level is the magnitude itself.
template <class V, class M>
[[gnu::always_inline]] inline void qpm_lanes_step(V* cur, V* max, const V& a, const V& t1, const V& rise, const V& fall,
                                                  const M& peak, const V& dtv)
{
    V step = *cur;
    qpm_lanes_integrate(&step, a, t1, rise, fall, dtv);
    *cur = peak != 0 ? a : step;
    qpm_lanes_hold(*cur, max);
}

// One sample v of the channel, dt seconds after the previous one.
[[gnu::always_inline]] inline void qpm_lanes4_step(qpm_lanes4* q, double v, double dt)
{
    const double m = v < 0 ? -v : v;
    const qpm_v4 a = {m, m, m, m};
    const qpm_v4 dtv = {dt, dt, dt, dt};
    qpm_lanes_step(&q->cur, &q->max, a, q->t1, q->rise, q->fall, q->peak, dtv);
}

// The meters' reading of a sample: floats as they are, integers divided by
// their largest positive value.
template <typename T>
double qpm_level(T sample)
{
    if constexpr (std::is_same_v<T, int16_t>)
        return static_cast<double>(sample) / 32767.0;
    else if constexpr (std::is_same_v<T, int32_t>)
        return static_cast<double>(sample) / 2147483647.0;
    else
        return static_cast<double>(sample);
}
