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
// ARMv7 NEON has no division, and GCC turns its float compares into scalar ones. softClip's
// rational form is exactly +-1 at +-3, so a clamp to +-3 by vmax and vmin stands in for the
// compares (a NaN stays NaN), and the quotients go through the scalar unit in a pass between.
constexpr bool kVectorLimiter = true;

// Numerator and denominator of softClip(0.5 * x * gain) for four samples.
inline void limiterTerms(float32x4_t x, float32x4_t gain, float* numerator, float* denominator) {
    const float32x4_t v =
        vminq_f32(vmaxq_f32(vmulq_f32(vmulq_f32(vdupq_n_f32(0.5f), x), gain), vdupq_n_f32(-3.0f)),
                  vdupq_n_f32(3.0f));
    const float32x4_t v2 = vmulq_f32(v, v);
    const float32x4_t k = vdupq_n_f32(27.0f);
    vst1q_f32(numerator, vmulq_f32(v, vaddq_f32(k, v2)));
    vst1q_f32(denominator, vaddq_f32(k, vmulq_f32(vdupq_n_f32(9.0f), v2)));
}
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

// The DC blocker behind the last unit (blockOutputDc) rides in the same loop when it runs:
// each sample passes it just before the meters, as in the per-sample chain.
template <bool Width, bool DcBlocker>
void outputStageLoop(EngineState& state, const OutputStage& stage, const float* const input[2],
                     float* const output[2], int n) {
    SliceSignal& signal = state.signal;
    const float wet = stage.wet, sideGain = stage.sideGain;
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
    if (!kVectorLimiter) return;

    int i = 0;
#if defined(__SSE2__) || defined(__aarch64__)
    for (; i + 4 <= n; i += 4) {
        const Lanes gain = loadLanes(gains + i);
        Lanes L = limitLanes(loadLanes(signal.left + i), gain);
        Lanes R = limitLanes(loadLanes(signal.right + i), gain);
        if (Width) {
            const Lanes mid = (L + R) * 0.5f;
            const Lanes side = (L - R) * 0.5f * sideGain;
            L = mid + side;
            R = mid - side;
        }
        const Lanes dryL = loadLanes(input[0] + i), dryR = loadLanes(input[1] + i);
        const Lanes outL = dryL + (L - dryL) * wet, outR = dryR + (R - dryR) * wet;
        std::memcpy(output[0] + i, &outL, sizeof outL);
        std::memcpy(output[1] + i, &outR, sizeof outR);
    }
#elif defined(__ARM_NEON)
    const int whole = n & ~3;
    alignas(16) float numerator[2][kEngineSliceLength], denominator[2][kEngineSliceLength];
    for (int k = 0; k < whole; k += 4) {
        const float32x4_t gain = vld1q_f32(gains + k);
        limiterTerms(vld1q_f32(signal.left + k), gain, numerator[0] + k, denominator[0] + k);
        limiterTerms(vld1q_f32(signal.right + k), gain, numerator[1] + k, denominator[1] + k);
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < whole; ++k)
            numerator[ch][k] /= denominator[ch][k];
    const float32x4_t two = vdupq_n_f32(2.0f), half = vdupq_n_f32(0.5f);
    const float32x4_t sides = vdupq_n_f32(sideGain), wets = vdupq_n_f32(wet);
    for (; i < whole; i += 4) {
        float32x4_t L = vmulq_f32(two, vld1q_f32(numerator[0] + i));
        float32x4_t R = vmulq_f32(two, vld1q_f32(numerator[1] + i));
        if (Width) {
            const float32x4_t mid = vmulq_f32(vaddq_f32(L, R), half);
            const float32x4_t side = vmulq_f32(vmulq_f32(vsubq_f32(L, R), half), sides);
            L = vaddq_f32(mid, side);
            R = vsubq_f32(mid, side);
        }
        const float32x4_t dryL = vld1q_f32(input[0] + i), dryR = vld1q_f32(input[1] + i);
        vst1q_f32(output[0] + i, vaddq_f32(dryL, vmulq_f32(vsubq_f32(L, dryL), wets)));
        vst1q_f32(output[1] + i, vaddq_f32(dryR, vmulq_f32(vsubq_f32(R, dryR), wets)));
    }
#endif
    for (; i < n; ++i)
        limitWidenMix<Width>(stage, gains[i], input[0][i], input[1][i], signal.left[i],
                             signal.right[i], output[0] + i, output[1] + i);
}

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

void runOutputStage(EngineState& state, const float* const input[2], float* const output[2], int n,
                    bool dcBlocker) {
    // Idle meters learn from the whole slice as they will see it, so the blocker runs first.
    if (loudnessMetersLearn(state)) {
        if (dcBlocker) blockOutputDcInPlace(state, n);
        dcBlocker = false;
        seedLearningLoudness(state, input[0], input[1], state.signal.left, state.signal.right, n);
    }
    const OutputStage stage(state.controls);
    using Loop =
        void (*)(EngineState&, const OutputStage&, const float* const[2], float* const[2], int);
    // Indexed by width, DC blocker.
    static constexpr Loop kLoops[4] = {outputStageLoop<false, false>, outputStageLoop<false, true>,
                                       outputStageLoop<true, false>, outputStageLoop<true, true>};
    kLoops[(stage.widthOn ? 2 : 0) + (dcBlocker ? 1 : 0)](state, stage, input, output, n);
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
    const SliceConstants& slice = prepareSlice(targets, tempo, seed);
    if (n < 1) return;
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

    runOutputStage(*this, input, output, n, slice.anyUnitOn);
    silenceAfterFault(*this, output, n);
}

} // namespace vexlo
