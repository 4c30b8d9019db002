// EngineState::process: per-slice preparation, the fixed chain run unit by unit over the
// slice, the output stage.
//
// Chain step                         Slice loop (header)
//  1 step random                     (here)
//  2 history write, time effects     runHistory, runTimeEffects (time_effects.h)
//  3 ring modulator                  runRingModulator (saturation.h)
//  4 sample-and-hold, bit crush      runCrush (saturation.h)
//  5 drive and its DC blocker         runDrive (saturation.h)
//  6 multimode filter                runMultimodeFilter (filters.h)
//  7 formant filter                  runFormantFilter (filters.h)
//  8 bass shelf, tilt, exciter       runEqualiser (filters.h)
//  9 compressor                      runCompressor (saturation.h)
// 10 pitch shifter                   runPitchShifter (pitch_shifter.h)
// 11 modulation                      runModulation (modulation.h)
// 12 tape                            runTape (tape_noise.h)
// 13 rhythmic gate                   runGate (rhythm.h)
// 14 pump                            runPump (rhythm.h)
// 15 auto-pan                        runAutoPan (rhythm.h)
// 16 tempo delay                     runDelay (delay.h)
// 17 reverb with shimmer             runReverb (delay.h)
// 18 noise                           runNoise (tape_noise.h)
// 19 DC blocker, output stage        (here, output_stage.h)
// Each unit is one loop over the slice, so a unit that is off costs one test per slice. The
// order of the units is the per-sample chain's (reference_flow.cpp), and no unit reads state
// that a later unit writes, so the result is the same sample for sample.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/biquad_design.h"
#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/output_stage.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace vexlo {

namespace {

double clampTempo(double tempo) {
    if (std::isnan(tempo)) return 300.0;
    return tempo < 30.0 ? 30.0 : (tempo > 300.0 ? 300.0 : tempo);
}

void decideActivity(const float* c, SliceConstants& slice) {
    using namespace control;
    slice.timeEffectsOn = isActive(c[stutterChance]) || isActive(c[reverseChance]) ||
                          isActive(c[tapeStop]) || isActive(c[tempoWarp]);
    slice.ringModOn = isActive(c[ringModMix]);
    slice.crushOn = slice.saturation.holdPeriod > 1 || isActive(c[bitCrush]);
    slice.driveOn = isActive(c[driveAmount]);
    slice.filterOn =
        c[filterCutoff] < 0.995f || isActive(c[filterLfoDepth]) || slice.filters.type != 0;
    slice.formantOn = isActive(c[formantMix]);
    slice.bassShelfOn = fabsf((c[lowShelf] - 0.5f) * 24.0f) > 0.1f;
    slice.tiltOn = fabsf((c[tilt] - 0.5f) * 16.0f) > 0.1f;
    slice.exciterOn = isActive(c[exciterAmount]);
    slice.compressorOn = isActive(c[compressAmount]);
    slice.pitchShifterOn = isActive(c[pitchMix]);
    slice.modulationOn = isActive(c[modMix]);
    slice.tapeOn = isActive(c[wowFlutter]) || isActive(c[crackle]) || isActive(c[tapeHiss]);
    slice.gateOn = isActive(c[gateDepth]);
    slice.pumpOn = isActive(c[pumpDepth]);
    slice.autoPanOn = isActive(c[autoPanDepth]);
    slice.delayOn = isActive(c[delayMix]);
    slice.reverbOn = isActive(c[reverbMix]);
    slice.noiseOn = isActive(c[noiseAmount]);
    slice.anyUnitOn = slice.timeEffectsOn || slice.ringModOn || slice.crushOn || slice.driveOn ||
                      slice.filterOn || slice.formantOn || slice.bassShelfOn || slice.tiltOn ||
                      slice.exciterOn || slice.compressorOn || slice.pitchShifterOn ||
                      slice.modulationOn || slice.tapeOn || slice.gateOn || slice.pumpOn ||
                      slice.autoPanOn || slice.delayOn || slice.reverbOn || slice.noiseOn;

    const FilterConstants& f = slice.filters;
    const bool filterLfoOn = slice.filterOn && f.lfoOn;
    slice.stepRandomsUsed = (slice.ringModOn && slice.saturation.ringFollowsStep) ||
                            (filterLfoOn && f.lfoShape == 5) ||
                            (slice.formantOn && f.formantFollowsStep) ||
                            (slice.pitchShifterOn && slice.pitch.randomInterval);
    slice.positionsUsed = slice.stepRandomsUsed || slice.timeEffectsOn || filterLfoOn ||
                          slice.gateOn || slice.pumpOn || slice.autoPanOn;
}

// Coefficient refresh in its fixed order; a section whose unit is off keeps its coefficients.
void refreshCoefficients(EngineState& state, const SliceConstants& slice) {
    const float* c = state.controls;
    const double rate = state.sampleRate;
    if (slice.delayOn) {
        const double tone = c[control::delayTone];
        designLowPass(state.delayLowPass[0], 400.0 + 15000.0 * tone * tone, rate);
        shareCoefficients(state.delayLowPass);
        designHighPass(state.delayHighPass[0], 80.0, rate);
        shareCoefficients(state.delayHighPass);
    }
    if (slice.reverbOn)
        state.reverb.setParameters(c[control::reverbSize], c[control::reverbDecay],
                                   c[control::reverbDamping]);
    refreshEqualiser(state, slice);
    if (isActive(c[control::crackle])) {
        designLowPass(state.crackleLowPass[0], 18000.0f - 15000.0f * c[control::crackle], rate);
        shareCoefficients(state.crackleLowPass);
    }
    if (slice.noiseOn || isActive(c[control::tapeHiss])) {
        designLowPass(state.noiseLowPass[0], 200.0f + 9000.0f * c[control::noiseAmount], rate);
        shareCoefficients(state.noiseLowPass);
    }
}

// Positions accumulate as the per-sample chain's did; the step index goes through float.
void fillPositions(SliceSignal& signal, const SliceConstants& slice, double songPosition,
                   const float stepRandoms[16], int n) {
    double p = songPosition;
    for (int i = 0; i < n; ++i, p += slice.beatsPerSample)
        signal.position[i] = p;
    if (!slice.stepRandomsUsed) return;
    for (int i = 0; i < n; ++i)
        signal.stepRandom[i] = stepRandoms[stepRandomIndex(signal.position[i])];
}

// The meters and the loudness gain are one recurrence, sample by sample; the limiter, the width
// and the dry/wet mix that follow it go four samples at a time in a second pass, which leaves
// the recurrence's loop short.
#if defined(__SSE2__) || defined(__aarch64__)
constexpr bool kVectorLimiter = true;
using Lanes = float __attribute__((vector_size(16)));

Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 2 * softClip(0.5 * x * gain) on four lanes, with the scalar form's operations in its order.
Lanes limitLanes(Lanes x, Lanes gain) {
    const Lanes v = 0.5f * x * gain;
    const Lanes v2 = v * v;
    const Lanes rational = v * (27.0f + v2) / (27.0f + 9.0f * v2);
    const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    return 2.0f * (v > 3.0f ? one : (v < -3.0f ? -one : rational));
}
#elif defined(__ARM_NEON)
// ARMv7: outputStageLoopNeon below.
constexpr bool kVectorLimiter = false;
#else
constexpr bool kVectorLimiter = false;
#endif

// One sample's limiter, width and dry/wet mix, as in outputStageSample.
template <bool Width>
inline void limitWidenMix(const OutputStage& stage, float gain, float dryL, float dryR, float L,
                          float R, float* outL, float* outR) {
    L = 2.0f * softClip(0.5f * L * gain);
    R = 2.0f * softClip(0.5f * R * gain);
    if (Width) {
        const float mid = (L + R) * 0.5f;
        const float side = (L - R) * 0.5f * stage.sideGain;
        L = mid + side;
        R = mid - side;
    }
    *outL = dryL + (L - dryL) * stage.wet;
    *outR = dryR + (R - dryR) * stage.wet;
}

// limitWidenMix on the samples from first to end, the loudness gains from gains: four at a time
// where the vector form exists.
template <bool Width>
inline void limitWidenMixGroups(const OutputStage& stage, const float* gains,
                                const SliceSignal& signal, const float* const input[2],
                                float* const output[2], int first, int end) {
    int i = first;
#if defined(__SSE2__) || defined(__aarch64__)
    for (; i + 4 <= end; i += 4) {
        const Lanes gain = loadLanes(gains + i);
        Lanes L = limitLanes(loadLanes(signal.left + i), gain);
        Lanes R = limitLanes(loadLanes(signal.right + i), gain);
        if (Width) {
            const Lanes mid = (L + R) * 0.5f;
            const Lanes side = (L - R) * 0.5f * stage.sideGain;
            L = mid + side;
            R = mid - side;
        }
        const Lanes dryL = loadLanes(input[0] + i), dryR = loadLanes(input[1] + i);
        const Lanes outL = dryL + (L - dryL) * stage.wet, outR = dryR + (R - dryR) * stage.wet;
        std::memcpy(output[0] + i, &outL, sizeof outL);
        std::memcpy(output[1] + i, &outR, sizeof outR);
    }
#endif
    for (; i < end; ++i)
        limitWidenMix<Width>(stage, gains[i], input[0][i], input[1][i], signal.left[i],
                             signal.right[i], output[0] + i, output[1] + i);
}

// The DC blocker behind the last unit (blockOutputDc) rides in the same loop when it runs:
// each sample passes it just before the meters, as in the per-sample chain.
template <bool Width, bool DcBlocker>
void outputStageLoop(EngineState& state, const OutputStage& stage, const float* const input[2],
                     float* const output[2], int n) {
    SliceSignal& signal = state.signal;
    const float wet = stage.wet;
    float wetPower = state.wetPower, dryPower = state.dryPower;
    float autoGain = state.autoGain, target = state.autoGainTarget;
    const float pole = state.driveDcPole;
    float inL = state.outputDcState[0][0], outL = state.outputDcState[0][1];
    float inR = state.outputDcState[1][0], outR = state.outputDcState[1][1];
    alignas(16) float gains[kEngineSliceLength];
    // The loudness target is refreshed at the first sample of every 32, after its powers.
    for (int base = 0; base < n; base += 32) {
        const int end = std::min(n, base + 32);
        for (int i = base; i < end; ++i) {
            const float dryL = input[0][i], dryR = input[1][i];
            float L = signal.left[i], R = signal.right[i];
            if (DcBlocker) {
                outL = L - inL + pole * outL;
                outR = R - inR + pole * outR;
                inL = L;
                inR = R;
                L = outL;
                R = outR;
            }
            wetPower += ((L * L + R * R) - wetPower) * 0.00005f;
            dryPower += ((dryL * dryL + dryR * dryR) - dryPower) * 0.00005f;
            if (i == base) target = autoGainRatio(dryPower, wetPower, target);
            autoGain += (target - autoGain) * 0.0005f;
            const float gain = 1.0f + (autoGain - 1.0f) * wet;
            if (kVectorLimiter) {
                gains[i] = gain;
                if (DcBlocker) {
                    signal.left[i] = L;
                    signal.right[i] = R;
                }
                continue;
            }
            limitWidenMix<Width>(stage, gain, dryL, dryR, L, R, output[0] + i, output[1] + i);
        }
        // Each 32 through the limiter as soon as their gains are known: the out-of-order core
        // fills the next 32's recurrences' waits with it.
        if (kVectorLimiter)
            limitWidenMixGroups<Width>(stage, gains, signal, input, output, base, end);
    }
    state.wetPower = wetPower;
    state.dryPower = dryPower;
    state.autoGain = autoGain;
    state.autoGainTarget = target;
    if (DcBlocker) {
        state.outputDcState[0][0] = inL;
        state.outputDcState[0][1] = outL;
        state.outputDcState[1][0] = inR;
        state.outputDcState[1][1] = outR;
    }
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7 NEON: each recurrence runs with both of its channels in one pair of lanes (the DC
// blocker's left and right, the wet and the dry meter), a few instructions per sample; all
// that is not a recurrence goes four samples at a time, the limiter's quotients by VFP divides
// on the lanes where they are. Every operation is the scalar form's, in its order, and the
// audio thread flushes denormals as NEON does: the same bits.
// a / b and c / d lane by lane, each a VFP division rounded as the scalar one. The lanes of
// q0 to q3 are the single registers s0 to s15: dividing them in place keeps the compiler from
// moving every lane through a core register.
inline void divideLanes(float32x4_t& a, float32x4_t b, float32x4_t& c, float32x4_t d) {
    register float32x4_t q0 asm("q0") = a;
    register float32x4_t q1 asm("q1") = b;
    register float32x4_t q2 asm("q2") = c;
    register float32x4_t q3 asm("q3") = d;
    asm("vdiv.f32 s0, s0, s4\n\t"
        "vdiv.f32 s1, s1, s5\n\t"
        "vdiv.f32 s2, s2, s6\n\t"
        "vdiv.f32 s3, s3, s7\n\t"
        "vdiv.f32 s8, s8, s12\n\t"
        "vdiv.f32 s9, s9, s13\n\t"
        "vdiv.f32 s10, s10, s14\n\t"
        "vdiv.f32 s11, s11, s15"
        : "+w"(q0), "+w"(q2)
        : "w"(q1), "w"(q3));
    a = q0;
    c = q2;
}

// lanes += ((power pair, target, 0) - lanes) * rates, sample by sample for 4 * groups samples,
// the gain lane stored after each. In assembly: the compiler copies the register every step.
inline void meterSteps(float32x4_t& lanes, float32x4_t rates, float32x2_t targets,
                       const float* powers, float* gains, int groups) {
    float32x4_t p, d;
    asm("vmov %f[p], %P[t]\n"
        "1:\n\t"
        "vld1.32 {%e[p]}, [%[src]]!\n\t"
        "vsub.f32 %q[d], %q[p], %q[l]\n\t"
        "vmla.f32 %q[l], %q[d], %q[r]\n\t"
        "vst1.32 {%f[l][0]}, [%[dst]]!\n\t"
        "vld1.32 {%e[p]}, [%[src]]!\n\t"
        "vsub.f32 %q[d], %q[p], %q[l]\n\t"
        "vmla.f32 %q[l], %q[d], %q[r]\n\t"
        "vst1.32 {%f[l][0]}, [%[dst]]!\n\t"
        "vld1.32 {%e[p]}, [%[src]]!\n\t"
        "vsub.f32 %q[d], %q[p], %q[l]\n\t"
        "vmla.f32 %q[l], %q[d], %q[r]\n\t"
        "vst1.32 {%f[l][0]}, [%[dst]]!\n\t"
        "vld1.32 {%e[p]}, [%[src]]!\n\t"
        "vsub.f32 %q[d], %q[p], %q[l]\n\t"
        "vmla.f32 %q[l], %q[d], %q[r]\n\t"
        "vst1.32 {%f[l][0]}, [%[dst]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [l] "+w"(lanes), [p] "=&w"(p), [d] "=&w"(d), [src] "+r"(powers), [dst] "+r"(gains),
          [n] "+r"(groups)
        : [r] "w"(rates), [t] "w"(targets)
        : "memory", "cc");
}

template <bool Width, bool DcBlocker, bool Final>
void outputStageLoopNeon(EngineState& state, const OutputStage& stage, const float* const input[2],
                         float* const output[2], int n, const FinalMix* mix, float checks[2]) {
    SliceSignal& signal = state.signal;
    const float* dryL = input[0];
    const float* dryR = input[1];
    // (left, right) behind the DC blocker, and (wet power, dry power) as the meters take them,
    // sample after sample; the loudness gain of each sample.
    alignas(16) float pairs[2 * kEngineSliceLength];
    alignas(16) float powers[2 * kEngineSliceLength];
    alignas(16) float gains[kEngineSliceLength];
    const int whole = n & ~3;

    if (DcBlocker) {
        // y = (x - x1) + R * y1: the differences four at a time, then the recurrence.
        float inL = state.outputDcState[0][0], inR = state.outputDcState[1][0];
        float32x4_t lastL = vdupq_n_f32(inL), lastR = vdupq_n_f32(inR);
        for (int i = 0; i < whole; i += 4) {
            const float32x4_t L = vld1q_f32(signal.left + i), R = vld1q_f32(signal.right + i);
            float32x4x2_t d;
            d.val[0] = vsubq_f32(L, vextq_f32(lastL, L, 3));
            d.val[1] = vsubq_f32(R, vextq_f32(lastR, R, 3));
            vst2q_f32(pairs + 2 * i, d);
            lastL = L;
            lastR = R;
        }
        if (whole > 0) {
            inL = signal.left[whole - 1];
            inR = signal.right[whole - 1];
        }
        for (int i = whole; i < n; ++i) {
            pairs[2 * i] = signal.left[i] - inL;
            pairs[2 * i + 1] = signal.right[i] - inR;
            inL = signal.left[i];
            inR = signal.right[i];
        }
        const float32x2_t pole = vdup_n_f32(state.driveDcPole);
        float32x2_t y = {state.outputDcState[0][1], state.outputDcState[1][1]};
        auto step = [&](int k) {
            y = vmla_f32(vld1_f32(pairs + 2 * k), pole, y);
            vst1_f32(pairs + 2 * k, y);
        };
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            step(i);
            step(i + 1);
            step(i + 2);
            step(i + 3);
        }
        for (; i < n; ++i)
            step(i);
        state.outputDcState[0][0] = inL;
        state.outputDcState[0][1] = vget_lane_f32(y, 0);
        state.outputDcState[1][0] = inR;
        state.outputDcState[1][1] = vget_lane_f32(y, 1);
    }
    auto wetLeft = [&](int i) { return DcBlocker ? pairs[2 * i] : signal.left[i]; };
    auto wetRight = [&](int i) { return DcBlocker ? pairs[2 * i + 1] : signal.right[i]; };
    auto loadWet = [&](int i, float32x4_t& L, float32x4_t& R) {
        if (DcBlocker) {
            const float32x4x2_t lr = vld2q_f32(pairs + 2 * i);
            L = lr.val[0];
            R = lr.val[1];
        } else {
            L = vld1q_f32(signal.left + i);
            R = vld1q_f32(signal.right + i);
        }
    };

    for (int i = 0; i < whole; i += 4) {
        float32x4_t L, R;
        loadWet(i, L, R);
        const float32x4_t dl = vld1q_f32(dryL + i), dr = vld1q_f32(dryR + i);
        float32x4x2_t p;
        p.val[0] = vaddq_f32(vmulq_f32(L, L), vmulq_f32(R, R));
        p.val[1] = vaddq_f32(vmulq_f32(dl, dl), vmulq_f32(dr, dr));
        vst2q_f32(powers + 2 * i, p);
    }
    for (int i = whole; i < n; ++i) {
        const float L = wetLeft(i), R = wetRight(i);
        powers[2 * i] = L * L + R * R;
        powers[2 * i + 1] = dryL[i] * dryL[i] + dryR[i] * dryR[i];
    }

    // meter += (power - meter) * 0.00005 for both meters and gain += (target - gain) * 0.0005
    // in three lanes of one register; the target is refreshed at the first sample of every 32,
    // after its powers.
    const float32x2_t meterRate = vdup_n_f32(0.00005f);
    const float32x4_t rates = {0.00005f, 0.00005f, 0.0005f, 0.0f};
    float32x4_t lanes = {state.wetPower, state.dryPower, state.autoGain, 0.0f};
    float target = state.autoGainTarget;
    for (int base = 0; base < n; base += 32) {
        const int end = std::min(n, base + 32);
        float32x2_t meters = vget_low_f32(lanes);
        meters = vmla_f32(meters, vsub_f32(vld1_f32(powers + 2 * base), meters), meterRate);
        target = autoGainRatio(vget_lane_f32(meters, 1), vget_lane_f32(meters, 0), target);
        float autoGain = vgetq_lane_f32(lanes, 2);
        autoGain += (target - autoGain) * 0.0005f;
        gains[base] = autoGain;
        lanes = vcombine_f32(meters, vset_lane_f32(autoGain, vdup_n_f32(0.0f), 0));
        const float32x2_t targets = vset_lane_f32(target, vdup_n_f32(0.0f), 0);
        int i = base + 1;
        const int groups = (end - i) / 4;
        if (groups > 0) meterSteps(lanes, rates, targets, powers + 2 * i, gains + i, groups);
        for (i += 4 * groups; i < end; ++i) {
            const float32x4_t p = vcombine_f32(vld1_f32(powers + 2 * i), targets);
            lanes = vmlaq_f32(lanes, vsubq_f32(p, lanes), rates);
            vst1q_lane_f32(gains + i, lanes, 2);
        }
    }
    const float32x2_t meters = vget_low_f32(lanes);
    const float autoGain = vgetq_lane_f32(lanes, 2);
    state.wetPower = vget_lane_f32(meters, 0);
    state.dryPower = vget_lane_f32(meters, 1);
    state.autoGain = autoGain;
    state.autoGainTarget = target;

    const float wet = stage.wet;
    // The factors as lanes of two registers, multiplied by lane: sixteen registers would not
    // hold every constant and the working values.
    const float32x4_t factorsA = {0.5f, 2.0f, wet, stage.sideGain};
    const float32x4_t factorsB = {Final ? mix->mix : 0.0f, Final ? mix->gain : 0.0f, 0.0f, 9.0f};
    const float32x2_t halfTwo = vget_low_f32(factorsA), wetSide = vget_high_f32(factorsA);
    const float32x2_t mixGain = vget_low_f32(factorsB), zeroNine = vget_high_f32(factorsB);
    const float32x4_t one = vdupq_n_f32(1.0f), k27 = vdupq_n_f32(27.0f);
    const float32x4_t low = vdupq_n_f32(-3.0f), high = vdupq_n_f32(3.0f);
    float* const engineL = output[0];
    float* const engineR = output[1];
    const float* const plainL = Final ? mix->dry[0] : nullptr;
    const float* const plainR = Final ? mix->dry[1] : nullptr;
    float* const outL = Final ? mix->out[0] : nullptr;
    float* const outR = Final ? mix->out[1] : nullptr;
    // 0 while every final output is finite, NaN once one is not.
    float32x4_t finalCheck = vdupq_n_f32(0.0f);
    auto terms = [&](float32x4_t x, float32x4_t gain, float32x4_t& numerator,
                     float32x4_t& denominator) {
        // softClip's rational form is exactly +-1 at +-3: a clamp stands in for the compares (a
        // NaN stays NaN).
        const float32x4_t v =
            vminq_f32(vmaxq_f32(vmulq_f32(vmulq_lane_f32(x, halfTwo, 0), gain), low), high);
        const float32x4_t v2 = vmulq_f32(v, v);
        numerator = vmulq_f32(v, vaddq_f32(k27, v2));
        denominator = vaddq_f32(k27, vmulq_lane_f32(v2, zeroNine, 1));
    };
    for (int i = 0; i < whole; i += 4) {
        const float32x4_t gain =
            vaddq_f32(one, vmulq_lane_f32(vsubq_f32(vld1q_f32(gains + i), one), wetSide, 0));
        float32x4_t L, R;
        loadWet(i, L, R);
        float32x4_t denominatorL, denominatorR;
        terms(L, gain, L, denominatorL);
        terms(R, gain, R, denominatorR);
        divideLanes(L, denominatorL, R, denominatorR);
        L = vmulq_lane_f32(L, halfTwo, 1);
        R = vmulq_lane_f32(R, halfTwo, 1);
        if (Width) {
            const float32x4_t mid = vmulq_lane_f32(vaddq_f32(L, R), halfTwo, 0);
            const float32x4_t side =
                vmulq_lane_f32(vmulq_lane_f32(vsubq_f32(L, R), halfTwo, 0), wetSide, 1);
            L = vaddq_f32(mid, side);
            R = vsubq_f32(mid, side);
        }
        const float32x4_t dl = vld1q_f32(dryL + i), dr = vld1q_f32(dryR + i);
        const float32x4_t wl = vaddq_f32(dl, vmulq_lane_f32(vsubq_f32(L, dl), wetSide, 0));
        const float32x4_t wr = vaddq_f32(dr, vmulq_lane_f32(vsubq_f32(R, dr), wetSide, 0));
        vst1q_f32(engineL + i, wl);
        vst1q_f32(engineR + i, wr);
        if (!Final) continue;
        // The plug-in's mix as its own loop has it.
        const float32x4_t xl = vld1q_f32(plainL + i), xr = vld1q_f32(plainR + i);
        const float32x4_t ol = vmulq_lane_f32(
            vaddq_f32(xl, vmulq_lane_f32(vsubq_f32(wl, xl), mixGain, 0)), mixGain, 1);
        const float32x4_t orr = vmulq_lane_f32(
            vaddq_f32(xr, vmulq_lane_f32(vsubq_f32(wr, xr), mixGain, 0)), mixGain, 1);
        vst1q_f32(outL + i, ol);
        vst1q_f32(outR + i, orr);
        finalCheck = vaddq_f32(finalCheck, vaddq_f32(vmulq_lane_f32(ol, zeroNine, 0),
                                                     vmulq_lane_f32(orr, zeroNine, 0)));
    }
    float finalSum = (vgetq_lane_f32(finalCheck, 0) + vgetq_lane_f32(finalCheck, 1)) +
                     (vgetq_lane_f32(finalCheck, 2) + vgetq_lane_f32(finalCheck, 3));
    for (int i = whole; i < n; ++i) {
        float wl, wr;
        limitWidenMix<Width>(stage, 1.0f + (gains[i] - 1.0f) * wet, dryL[i], dryR[i], wetLeft(i),
                             wetRight(i), &wl, &wr);
        engineL[i] = wl;
        engineR[i] = wr;
        if (!Final) continue;
        const float ol = (plainL[i] + (wl - plainL[i]) * mix->mix) * mix->gain;
        const float orr = (plainR[i] + (wr - plainR[i]) * mix->mix) * mix->gain;
        outL[i] = ol;
        outR[i] = orr;
        finalSum += ol * 0.0f + orr * 0.0f;
    }
    // A non-finite engine output makes its final output non-finite: the engine's own check is
    // needed only then.
    float engineSum = 0.0f;
    if (Final && finalSum != 0.0f)
        for (int i = 0; i < n; ++i)
            engineSum += engineL[i] * 0.0f + engineR[i] * 0.0f;
    checks[0] = engineSum;
    checks[1] = finalSum;
}
#endif

// The output DC blocker over the slice in place, as outputStageLoop runs it per sample.
void blockOutputDcInPlace(EngineState& state, int n) {
    const float pole = state.driveDcPole;
    float* channels[2] = {state.signal.left, state.signal.right};
    for (int ch = 0; ch < 2; ++ch) {
        float in = state.outputDcState[ch][0], out = state.outputDcState[ch][1];
        float* x = channels[ch];
        for (int i = 0; i < n; ++i) {
            out = x[i] - in + pole * out;
            in = x[i];
            x[i] = out;
        }
        state.outputDcState[ch][0] = in;
        state.outputDcState[ch][1] = out;
    }
}

// out = (dry + (wet - dry) * mix) * gain, left then right, four samples at a time; returns 0
// while every output is finite, NaN once one is not.
float applyFinalMix(const FinalMix& mix, const float* const wet[2], int n) {
    using S = simd::Native;
    const S::Float4 shares = S::splat(mix.mix), gains = S::splat(mix.gain), zero = S::splat(0.0f);
    float check = 0.0f;
    for (int ch = 0; ch < 2; ++ch) {
        const float* dry = mix.dry[ch];
        const float* w = wet[ch];
        float* out = mix.out[ch];
        S::Float4 checks = zero;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            const S::Float4 d = S::load(dry + i);
            const S::Float4 o = S::mul(S::add(d, S::mul(S::sub(S::load(w + i), d), shares)), gains);
            S::store(out + i, o);
            checks = S::add(checks, S::mul(o, zero));
        }
        check +=
            (S::lane<0>(checks) + S::lane<1>(checks)) + (S::lane<2>(checks) + S::lane<3>(checks));
        for (; i < n; ++i) {
            out[i] = (dry[i] + (w[i] - dry[i]) * mix.mix) * mix.gain;
            check += out[i] * 0.0f;
        }
    }
    return check;
}

// Returns the final mix's check (0 when there is none).
float runOutputStage(EngineState& state, const float* const input[2], float* const output[2], int n,
                     bool dcBlocker, const FinalMix* mix) {
    // Idle meters learn from the whole slice as they will see it, so the blocker runs first.
    if (loudnessMetersLearn(state)) {
        if (dcBlocker) blockOutputDcInPlace(state, n);
        dcBlocker = false;
        seedLearningLoudness(state, input[0], input[1], state.signal.left, state.signal.right, n);
    }
    const OutputStage stage(state.controls);
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // The final mix rides in the output loop; a fault found there is undone after it.
    using Loop = void (*)(EngineState&, const OutputStage&, const float* const[2], float* const[2],
                          int, const FinalMix*, float[2]);
    // Indexed by final mix, width, DC blocker.
    static constexpr Loop kLoops[8] = {
        outputStageLoopNeon<false, false, false>, outputStageLoopNeon<false, true, false>,
        outputStageLoopNeon<true, false, false>,  outputStageLoopNeon<true, true, false>,
        outputStageLoopNeon<false, false, true>,  outputStageLoopNeon<false, true, true>,
        outputStageLoopNeon<true, false, true>,   outputStageLoopNeon<true, true, true>};
    float checks[2] = {0.0f, 0.0f};
    kLoops[(mix != nullptr ? 4 : 0) + (stage.widthOn ? 2 : 0) + (dcBlocker ? 1 : 0)](
        state, stage, input, output, n, mix, checks);
    if (mix == nullptr) {
        silenceAfterFault(state, output, n);
        return 0.0f;
    }
    if (checks[0] == 0.0f) return checks[1];
    state.clearAfterFault();
    for (int i = 0; i < n; ++i)
        output[0][i] = output[1][i] = 0.0f;
    return applyFinalMix(*mix, output, n);
#else
    using Loop =
        void (*)(EngineState&, const OutputStage&, const float* const[2], float* const[2], int);
    // Indexed by width, DC blocker.
    static constexpr Loop kLoops[4] = {outputStageLoop<false, false>, outputStageLoop<false, true>,
                                       outputStageLoop<true, false>, outputStageLoop<true, true>};
    kLoops[(stage.widthOn ? 2 : 0) + (dcBlocker ? 1 : 0)](state, stage, input, output, n);
    silenceAfterFault(state, output, n);
    return mix != nullptr ? applyFinalMix(*mix, output, n) : 0.0f;
#endif
}

} // namespace

const SliceConstants& EngineState::prepareSlice(const EngineControls& targets, double tempo,
                                                uint32_t seed) {
    const bool moved = smoothControls(targets);
    if (!moved && slicePrepared && tempo == preparedTempo && seed == preparedSeed)
        return preparedSlice;
    preparedSlice = SliceConstants{};
    SliceConstants& slice = preparedSlice;
    slice.secondsPerBeat = 60.0f / static_cast<float>(clampTempo(tempo));
    slice.beatsPerSample = 1.0 / (static_cast<double>(slice.secondsPerBeat) * sampleRate);
    slice.seed = seed;
    prepareTimeEffects(*this, slice);
    prepareSaturation(*this, slice);
    prepareFilters(*this, slice);
    preparePitchShifter(*this, slice);
    prepareModulation(*this, slice);
    prepareTape(*this, slice);
    prepareRhythm(*this, slice);
    prepareDelay(*this, slice);
    decideActivity(controls, slice);
    refreshCoefficients(*this, slice);
    slicePrepared = true;
    preparedTempo = tempo;
    preparedSeed = seed;
    return slice;
}

void EngineState::process(const float* const input[2], float* const output[2], int n,
                          double songPosition, double tempo, const EngineControls& targets,
                          const float stepRandoms[16], uint32_t seed) {
    processSlice(input, output, n, songPosition, tempo, targets, stepRandoms, seed, nullptr);
}

float EngineState::process(const float* const input[2], float* const output[2], int n,
                           double songPosition, double tempo, const EngineControls& targets,
                           const float stepRandoms[16], uint32_t seed, const FinalMix& mix) {
    return processSlice(input, output, n, songPosition, tempo, targets, stepRandoms, seed, &mix);
}

float EngineState::processSlice(const float* const input[2], float* const output[2], int n,
                                double songPosition, double tempo, const EngineControls& targets,
                                const float stepRandoms[16], uint32_t seed, const FinalMix* mix) {
    const SliceConstants& slice = prepareSlice(targets, tempo, seed);
    if (n < 1) return 0.0f;
    if (n > kEngineSliceLength) n = kEngineSliceLength;

    SliceSignal& s = signal;
    std::copy_n(input[0], n, s.left);
    std::copy_n(input[1], n, s.right);
    if (slice.positionsUsed) fillPositions(s, slice, songPosition, stepRandoms, n);

    if (slice.timeEffectsOn)
        runTimeEffects(*this, s, slice, n);
    else
        runHistory(*this, s, slice, n);
    if (slice.ringModOn) runRingModulator(*this, s, slice, n);
    if (slice.crushOn) runCrush(*this, s, slice, n);
    if (slice.driveOn) runDrive(*this, s, slice, n);
    if (slice.filterOn) runMultimodeFilter(*this, s, slice, n);
    if (slice.formantOn) runFormantFilter(*this, s, slice, n);
    if (slice.bassShelfOn || slice.tiltOn || slice.exciterOn) runEqualiser(*this, s, slice, n);
    if (slice.compressorOn) runCompressor(*this, s, slice, n);
    if (slice.pitchShifterOn) runPitchShifter(*this, s, slice, n);
    if (slice.modulationOn) runModulation(*this, s, slice, n);
    if (slice.tapeOn) runTape(*this, s, slice, n);
    if (slice.gateOn) runGate(*this, s, slice, n);
    if (slice.pumpOn) runPump(*this, s, slice, n);
    if (slice.autoPanOn) runAutoPan(*this, s, slice, n);
    if (slice.delayOn) runDelay(*this, s, slice, n);
    if (slice.reverbOn) runReverb(*this, s, slice, n);
    if (slice.noiseOn) runNoise(*this, s, slice, n);

    return runOutputStage(*this, input, output, n, slice.anyUnitOn, mix);
}

} // namespace vexlo
