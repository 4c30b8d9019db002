/*
 * Shapes a stereo signal with a multimode filter, a vowel filter and an equaliser, first as
 * per-sample functions, then as loops over a whole slice. prepareFilters turns the controls into
 * the FilterConstants that both forms read, and refreshEqualiser designs the equaliser sections,
 * so both have to run before any audio does. Left and right share coefficients, while each keeps
 * its own integrators, followers and section states in EngineState; these carry the sound from one
 * call to the next. The slice loops work in place on the signal, holding the states in locals and
 * storing them back at the end.
 */
#include "engine/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/biquad_design.h"
#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"

namespace vexlo {

namespace {

constexpr float kPi = 3.14159265358979f;

// Band-pass and low-pass are the only outputs the step computes; high-pass and notch are formed
// from them and the input by the callers.
struct SvfOutput {
    float bp;
    float lp;
};

// Trapezoidal state-variable filter coefficients, shared by both channels of one sample.
struct SvfCoefficients {
    // The order of declaration matters: members are initialised in this order, and a2 is computed
    // from a1.
    float g, a1, a2;

    // With gain and damping not negative the denominator is at least 1, so the division cannot
    // meet zero. Gain 1 and damping 1 give a1 = a2 = 1/3.
    SvfCoefficients(float gain, float damping)
        : g(gain), a1(1.0f / (1.0f + gain * (gain + damping))), a2(gain * a1) {}

    // One step; ic1 and ic2 are the two integrator states.
    SvfOutput step(float x, float& ic1, float& ic2) const {
        // Solves the implicit feedback loop in closed form, so the output depends on the present
        // input without a unit delay. From rest with g = 1, damping 1 and x = 1: bp = 1/3, lp =
        // 1/3, and both integrators move to 2/3.
        const float bp = a2 * (x - ic2) + a1 * ic1;
        const float lp = ic2 + g * bp;
        // The trapezoidal rule: the new state is twice the output less the old state. Both outputs
        // must be computed before this, since they read the old states.
        ic1 = 2.0f * bp - ic1;
        ic2 = 2.0f * lp - ic2;
        return {bp, lp};
    }
};

// Maps position 0..1 exponentially to 30..18000 Hz, with 0.5 at about 735 Hz, and prewarps the
// result with the tangent. Positions outside the range are clamped, so an LFO may push the sum
// past either end.
float cutoffCoefficient(const FilterConstants& f, float position) {
    const float fc = std::min(30.0f * powf(600.0f, std::clamp(position, 0.0f, 1.0f)), f.maxCutoff);
    return fastTan(fc * kPi / f.sampleRate);
}

} // namespace

// 30 * 600^p as 30 * 2^(p log2 600), for the per-sample cutoff of the LFO.
float lfoCutoffCoefficient(const FilterConstants& f, float position) {
    // The clamp also keeps the exponent within 0..9.23, inside the range exp2Series accepts; it
    // does not check its argument itself.
    const float p = std::clamp(position, 0.0f, 1.0f);
    const float fc = std::min(30.0f * exp2Series(p * 9.22881869f), f.maxCutoff);
    const float w = fc * kPi / f.sampleRate;
    // fastTan changes form at 0.6 with a step; this close to it the series' last-place error
    // could pick the other form than powf would, so the reference decides.
    if (fabsf(w - 0.6f) < 1e-5f) return cutoffCoefficient(f, position);
    return fastTan(w);
}

namespace {

// Advances one channel by one sample: its envelope follower first, from the unfiltered input, then
// its integrators. The caller passes the same svf for both channels.
float filterChannel(EngineState& state, const FilterConstants& f, const SvfCoefficients& svf,
                    int ch, float x) {
    // A one-pole follower of the rectified input: each sample closes 0.2 % of the gap, which makes
    // a time constant of about 500 samples, whatever the sample rate.
    state.envelope[ch] += (fabsf(x) - state.envelope[ch]) * 0.002f;
    const SvfOutput s = svf.step(x, state.svfState[ch][0], state.svfState[ch][1]);
    float y;
    switch (f.type) {
    case 0:
        y = s.lp;
        break;
    case 1:
        y = s.bp;
        break;
    case 2:
        // The input equals high-pass + damping * band-pass + low-pass, so subtracting the last two
        // leaves the high-pass; leaving the low-pass in, as the default case does, gives the
        // notch.
        y = x - f.damping * s.bp - s.lp;
        break;
    default:
        y = x - f.damping * s.bp;
        break;
    }
    return f.resonanceClip ? softClip(y) : y;
}

struct FormantCoefficients {
    float g1, g2;
};

// Interpolates both formant frequencies between neighbouring vowels, then converts them to filter
// coefficients as the cutoff is converted.
FormantCoefficients formantCoefficients(const FilterConstants& f, float vowel) {
    // Scaling by 3.999 rather than 4 keeps i at 3 or below, so that i + 1 stays inside the
    // five-entry tables. A vowel of 0.5 gives pos 1.9995, thus i = 1, t = 0.9995 and a first
    // formant near 270 Hz.
    const float pos = std::clamp(vowel, 0.0f, 1.0f) * 3.999f;
    const int i = static_cast<int>(pos);
    const float t = pos - static_cast<float>(i);
    const float f1 = std::min(kVowelF1[i] + (kVowelF1[i + 1] - kVowelF1[i]) * t, f.maxCutoff);
    const float f2 = std::min(kVowelF2[i] + (kVowelF2[i + 1] - kVowelF2[i]) * t, f.maxCutoff);
    return {fastTan(f1 * kPi / f.sampleRate), fastTan(f2 * kPi / f.sampleRate)};
}

} // namespace

// Divides the position by the beats per cycle: the whole part numbers the cycle, the rest is the
// phase. Beat 5 with a division of 2 is cycle 2 at phase 0.5.
float filterLfoValue(const EngineState& state, const SliceConstants& slice, double position,
                     float stepRandom) {
    const FilterConstants& f = slice.filters;
    const double q = position / f.lfoDivision;
    // Floor rather than truncation, so that the phase also runs forwards at negative positions: q
    // = -0.25 is cycle -1 at phase 0.75.
    const double cycle = std::floor(q);
    const float phi = static_cast<float>(q - cycle);
    switch (f.lfoShape) {
    case 0:
        // parabolicWave approximates the negative sine, so the sign change makes this shape rise
        // from zero at the start of a cycle.
        return -parabolicWave(phi);
    case 1:
        return 1.0f - 4.0f * fabsf(phi - 0.5f);
    case 2:
        return 2.0f * phi - 1.0f;
    case 3:
        return phi < 0.5f ? 1.0f : -1.0f;
    case 4: {
        // Through 64 bits so that far song positions wrap instead of overflowing the cast.
        const uint32_t cycleWord = static_cast<uint32_t>(static_cast<int64_t>(cycle));
        // Hashes the cycle number with the slice seed instead of stepping a stored generator: the
        // same cycle and seed give the same value, wherever playback starts.
        return 2.0f * lcgUniform(lcgNext(cycleWord * 0x2C9277B5u + slice.seed)) - 1.0f;
    }
    case 5:
        return 2.0f * stepRandom - 1.0f;
    default:
        // Both followers are summed and scaled by 4: silence gives -1, a sum of 0.125 gives 0, and
        // from 0.25 upwards the value stays at 1.
        return 2.0f * std::min((state.envelope[0] + state.envelope[1]) * 4.0f, 1.0f) - 1.0f;
    }
}

// Fills slice.filters from the controls. The LFO, formant and clipping choices made here decide
// which paths the processing functions take.
void prepareFilters(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    FilterConstants& f = slice.filters;
    // A control at exactly 1 would give 4, one past the last type, hence the limit; a control of
    // 0.5 gives type 2. The LFO shape below is limited to 6 in the same way.
    f.type = std::min(static_cast<int>(c[control::filterType] * 4.0f), 3);
    // Resonance 0..1 lowers the damping from 2 to 0.08. It stays above zero, so the filter does
    // not reach undamped oscillation.
    f.damping = 2.0f - 1.92f * c[control::filterResonance];
    f.resonanceClip = c[control::filterResonance] > 0.6f;
    f.lfoOn = isActive(c[control::filterLfoDepth]);
    f.lfoShape = std::min(static_cast<int>(c[control::filterLfoShape] * 7.0f), 6);
    f.lfoDivision = kNoteDivisions[divisionIndex(c[control::filterLfoRate])];
    // The LFO swings between -1 and 1, so half the depth makes the full swing equal to the depth:
    // at depth 1 and cutoff 0.5 the position covers 0..1.
    f.lfoHalfDepth = 0.5f * c[control::filterLfoDepth];
    // Has to be set, with sampleRate, before the coefficient functions below, which read both from
    // f. The limit keeps the tangent's argument at or below 0.45 * pi, about 1.414, short of the
    // pole at pi / 2 and within the 1.5 that tanOfWideAngle covers.
    f.maxCutoff = 0.45f * state.sampleRate;
    f.sampleRate = state.sampleRate;
    f.fixedG = cutoffCoefficient(f, c[control::filterCutoff]);
    f.formantFollowsStep = isActive(c[control::stepRandomize]);
    const FormantCoefficients formant = formantCoefficients(f, c[control::formantVowel]);
    f.fixedG1 = formant.g1;
    f.fixedG2 = formant.g2;
}

// The slice's on flags must already be set. A section that is off is not redesigned and keeps
// whatever coefficients it had.
void refreshEqualiser(EngineState& state, const SliceConstants& slice) {
    const float* c = state.controls;
    const double rate = state.sampleRate;
    if (slice.bassShelfOn) {
        // A control of 0.5 means no gain, and the ends give -12 and +12. The design goes to
        // element 0 alone, while the right channel runs on element 1, so shareCoefficients has to
        // follow each design.
        designLowShelf(state.bassShelf[0], 120.0, (c[control::lowShelf] - 0.5f) * 24.0f, rate);
        shareCoefficients(state.bassShelf);
    }
    if (slice.tiltOn) {
        // The gain is split in opposite halves over two shelves at the same frequency: a control
        // of 0.75 gives a gain of 4, thus -2 on the low shelf and +2 on the high one.
        const double gain = (c[control::tilt] - 0.5f) * 16.0f;
        designLowShelf(state.tiltLow[0], 900.0, -gain / 2.0, rate);
        shareCoefficients(state.tiltLow);
        designHighShelf(state.tiltHigh[0], 900.0, gain / 2.0, rate);
        shareCoefficients(state.tiltHigh);
    }
    if (slice.exciterOn) {
        designHighPass(state.exciterHighPass[0], 3500.0, rate);
        shareCoefficients(state.exciterHighPass);
    }
}

// Computes one coefficient set per sample and uses it for both channels, so the LFO moves left and
// right together.
void processMultimodeFilter(EngineState& state, const SliceConstants& slice, double position,
                            float stepRandom, float& left, float& right) {
    const FilterConstants& f = slice.filters;
    float g = f.fixedG;
    if (f.lfoOn) {
        // The envelope shape reads the followers before this sample updates them.
        const float lfo = filterLfoValue(state, slice, position, stepRandom);
        g = cutoffCoefficient(f, state.controls[control::filterCutoff] + f.lfoHalfDepth * lfo);
    }
    const SvfCoefficients svf(g, f.damping);
    left = filterChannel(state, f, svf, 0, left);
    right = filterChannel(state, f, svf, 1, right);
}

// Two narrow band-passes run in parallel on the same input, one per formant. Their states are
// indexed by formant, channel and integrator.
void processFormantFilter(EngineState& state, const SliceConstants& slice, float stepRandom,
                          float& left, float& right) {
    const FilterConstants& f = slice.filters;
    // Only a vowel that follows the step random needs its coefficients per sample.
    const FormantCoefficients g = f.formantFollowsStep ? formantCoefficients(f, stepRandom)
                                                       : FormantCoefficients{f.fixedG1, f.fixedG2};
    const SvfCoefficients first(g.g1, 0.12f);
    const SvfCoefficients second(g.g2, 0.1f);
    // Crossfades from the dry signal to the vowel: 0 leaves the input as it was, 1 leaves only the
    // weighted sum of the two bands.
    const float mix = state.controls[control::formantMix];
    float* channel[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch) {
        const float v = *channel[ch];
        const float bp1 =
            first.step(v, state.formantState[0][ch][0], state.formantState[0][ch][1]).bp;
        const float bp2 =
            second.step(v, state.formantState[1][ch][0], state.formantState[1][ch][1]).bp;
        *channel[ch] = v + (0.9f * (bp1 + 0.7f * bp2) - v) * mix;
    }
}

// Runs the active sections in series: bass shelf, tilt, exciter. The exciter therefore works on
// the signal that the shelves have already shaped.
void processEqualiser(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const float exciterLevel = 0.35f * state.controls[control::exciterAmount];
    float* channel[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch) {
        float v = *channel[ch];
        if (slice.bassShelfOn) v = state.bassShelf[ch].process(v);
        if (slice.tiltOn) v = state.tiltHigh[ch].process(state.tiltLow[ch].process(v));
        if (slice.exciterOn) {
            // The high band is driven by 4 into the clipper and added to the signal, not put in
            // its place; since softClip stays within -1..1, the addition is at most exciterLevel.
            const float y = state.exciterHighPass[ch].process(v);
            v += exciterLevel * softClip(4.0f * y);
        }
        *channel[ch] = v;
    }
}

// positions[0] is read before the loop, so n must be at least 1.
void lfoCoefficients(const FilterConstants& f, const float* positions, float* g, int n) {
    // Square and random shapes hold their value for many samples: for them one powf per change
    // costs little and keeps the reference's value; the moving shapes take the series.
    const bool stepped = f.lfoShape >= 3 && f.lfoShape <= 5;
    float position = positions[0];
    float coefficient =
        stepped ? cutoffCoefficient(f, position) : lfoCutoffCoefficient(f, position);
    for (int i = 0; i < n; ++i) {
        // An exact comparison is enough: a held LFO value yields the same position again bit for
        // bit, and any difference, however small, just recomputes the coefficient.
        if (positions[i] != position) {
            position = positions[i];
            coefficient =
                stepped ? cutoffCoefficient(f, position) : lfoCutoffCoefficient(f, position);
        }
        g[i] = coefficient;
    }
}

namespace {

// The LFO for shapes 0 to 5, which depend on the position and the step alone.
float lfoAt(const FilterConstants& f, uint32_t seed, double position, float stepRandom) {
    // Same arithmetic as filterLfoValue, with the inline floors in place of the library call and
    // the 64-bit conversion. Shape 6 must not come here: it would fall into the default case and
    // get the step random.
    const double q = position / f.lfoDivision;
    const double cycle = fastFloor(q);
    const float phi = static_cast<float>(q - cycle);
    switch (f.lfoShape) {
    case 0:
        return -parabolicWave(phi);
    case 1:
        return 1.0f - 4.0f * fabsf(phi - 0.5f);
    case 2:
        return 2.0f * phi - 1.0f;
    case 3:
        return phi < 0.5f ? 1.0f : -1.0f;
    case 4: {
        const uint32_t cycleWord = static_cast<uint32_t>(wrappedFloor(q));
        return 2.0f * lcgUniform(lcgNext(cycleWord * 0x2C9277B5u + seed)) - 1.0f;
    }
    default:
        return 2.0f * stepRandom - 1.0f;
    }
}

// Type and clipping fixed per loop; g is one coefficient per sample, or the fixed one.
template <int Type, bool Clip>
void svfLoop(EngineState& state, SliceSignal& signal, const FilterConstants& f, const float* g,
             float fixedG, int n) {
    const float k = f.damping;
    // The states live in locals during the loop, so that writing the samples through signal does
    // not force them to be stored and reloaded each time.
    float envL = state.envelope[0], envR = state.envelope[1];
    float l1 = state.svfState[0][0], l2 = state.svfState[0][1];
    float r1 = state.svfState[1][0], r2 = state.svfState[1][1];
    SvfCoefficients svf(fixedG, k);
    for (int i = 0; i < n; ++i) {
        // Building the coefficients costs a division, so a null g, meaning a fixed cutoff, keeps
        // the set made before the loop.
        if (g != nullptr) svf = SvfCoefficients(g[i], k);
        const float xL = signal.left[i];
        const float xR = signal.right[i];
        // The followers run here although no shape handled by this loop reads them, so that a
        // later switch to the envelope shape finds them up to date.
        envL += (fabsf(xL) - envL) * 0.002f;
        const SvfOutput sL = svf.step(xL, l1, l2);
        envR += (fabsf(xR) - envR) * 0.002f;
        const SvfOutput sR = svf.step(xR, r1, r2);
        float yL, yR;
        // Type and Clip are template constants, so these tests are settled at compile time and
        // cost nothing per sample.
        if (Type == 0) {
            yL = sL.lp;
            yR = sR.lp;
        } else if (Type == 1) {
            yL = sL.bp;
            yR = sR.bp;
        } else if (Type == 2) {
            yL = xL - k * sL.bp - sL.lp;
            yR = xR - k * sR.bp - sR.lp;
        } else {
            yL = xL - k * sL.bp;
            yR = xR - k * sR.bp;
        }
        signal.left[i] = Clip ? softClip(yL) : yL;
        signal.right[i] = Clip ? softClip(yR) : yR;
    }
    // Without this store the next slice would start from old states and click at the boundary.
    state.envelope[0] = envL;
    state.envelope[1] = envR;
    state.svfState[0][0] = l1;
    state.svfState[0][1] = l2;
    state.svfState[1][0] = r1;
    state.svfState[1][1] = r2;
}

// Turns the run-time type into a template argument, so the choice is made once per slice. As in
// filterChannel, whatever is not 0, 1 or 2 is a notch.
template <bool Clip>
void svfLoopOfType(EngineState& state, SliceSignal& signal, const FilterConstants& f,
                   const float* g, float fixedG, int n) {
    switch (f.type) {
    case 0:
        return svfLoop<0, Clip>(state, signal, f, g, fixedG, n);
    case 1:
        return svfLoop<1, Clip>(state, signal, f, g, fixedG, n);
    case 2:
        return svfLoop<2, Clip>(state, signal, f, g, fixedG, n);
    default:
        return svfLoop<3, Clip>(state, signal, f, g, fixedG, n);
    }
}

} // namespace

// Works in stages: LFO positions for the whole slice, then their coefficients, then the filter
// loop. That is possible only while the LFO does not depend on the filter's own progress.
void runMultimodeFilter(EngineState& state, SliceSignal& signal, const SliceConstants& slice,
                        int n) {
    const FilterConstants& f = slice.filters;
    if (f.lfoOn && f.lfoShape == 6) {
        // The envelope shape reads the followers of the previous sample: one sample at a time.
        for (int i = 0; i < n; ++i)
            processMultimodeFilter(state, slice, signal.position[i], signal.stepRandom[i],
                                   signal.left[i], signal.right[i]);
        return;
    }
    // The stack buffers hold one slice, so n must not exceed kEngineSliceLength.
    float g[kEngineSliceLength];
    // Stays null while the LFO is off, which tells svfLoop to use fixedG.
    const float* perSample = nullptr;
    if (f.lfoOn) {
        float positions[kEngineSliceLength];
        const float cutoff = state.controls[control::filterCutoff];
        for (int i = 0; i < n; ++i)
            positions[i] = cutoff + f.lfoHalfDepth * lfoAt(f, slice.seed, signal.position[i],
                                                           signal.stepRandom[i]);
        lfoCoefficients(f, positions, g, n);
        perSample = g;
    }
    if (f.resonanceClip)
        svfLoopOfType<true>(state, signal, f, perSample, f.fixedG, n);
    else
        svfLoopOfType<false>(state, signal, f, perSample, f.fixedG, n);
}

// Both channels and both formants advance in one loop. In the local names a and b stand for the
// first and second formant, 1 and 2 for the integrator, L and R for the channel.
void runFormantFilter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const FilterConstants& f = slice.filters;
    const float mix = state.controls[control::formantMix];
    float(&first)[2][2] = state.formantState[0];
    float(&second)[2][2] = state.formantState[1];
    float a1L = first[0][0], a2L = first[0][1], a1R = first[1][0], a2R = first[1][1];
    float b1L = second[0][0], b2L = second[0][1], b1R = second[1][0], b2R = second[1][1];
    // The set for the fixed vowel, built once; when the vowel follows the step random, both are
    // replaced before their first use.
    SvfCoefficients one(f.fixedG1, 0.12f), two(f.fixedG2, 0.1f);
    for (int i = 0; i < n; ++i) {
        if (f.formantFollowsStep) {
            // Only a vowel that follows the step random needs its coefficients per sample.
            const FormantCoefficients g = formantCoefficients(f, signal.stepRandom[i]);
            one = SvfCoefficients(g.g1, 0.12f);
            two = SvfCoefficients(g.g2, 0.1f);
        }
        const float vL = signal.left[i], vR = signal.right[i];
        const float bpL1 = one.step(vL, a1L, a2L).bp, bpL2 = two.step(vL, b1L, b2L).bp;
        const float bpR1 = one.step(vR, a1R, a2R).bp, bpR2 = two.step(vR, b1R, b2R).bp;
        signal.left[i] = vL + (0.9f * (bpL1 + 0.7f * bpL2) - vL) * mix;
        signal.right[i] = vR + (0.9f * (bpR1 + 0.7f * bpR2) - vR) * mix;
    }
    first[0][0] = a1L;
    first[0][1] = a2L;
    first[1][0] = a1R;
    first[1][1] = a2R;
    second[0][0] = b1L;
    second[0][1] = b2L;
    second[1][0] = b1R;
    second[1][1] = b2R;
}

namespace {

#if defined(__ARM_NEON) && !defined(__aarch64__)
// One section pair over both channels of the slice, coefficients and states in locals; the
// two channels' recurrences interleaved, so that they overlap.
void sectionPairLoop(Biquad (&section)[2], float* left, float* right, int n) {
    Biquad l = section[0], r = section[1];
    for (int i = 0; i < n; ++i) {
        left[i] = l.process(left[i]);
        right[i] = r.process(right[i]);
    }
    // Only the two state words go back; the coefficients in the copies have not changed.
    section[0].z1 = l.z1;
    section[0].z2 = l.z2;
    section[1].z1 = r.z1;
    section[1].z2 = r.z2;
}

// Adds the clipped high band to each input sample as processEqualiser does; level already contains
// the 0.35 scaling.
void exciterPairLoop(Biquad (&section)[2], float level, float* left, float* right, int n) {
    Biquad l = section[0], r = section[1];
    for (int i = 0; i < n; ++i) {
        const float vL = left[i], vR = right[i];
        left[i] = vL + level * softClip(4.0f * l.process(vL));
        right[i] = vR + level * softClip(4.0f * r.process(vR));
    }
    section[0].z1 = l.z1;
    section[0].z2 = l.z2;
    section[1].z1 = r.z1;
    section[1].z2 = r.z2;
}
#else
// The active sections of both channels in one loop, each sample through all of them in the
// per-sample order: each section's recurrence waits only on its own last sample, so the
// sections' recurrences overlap instead of following one another pass by pass.
template <bool Bass, bool Tilt, bool Exciter>
void equaliserLoop(EngineState& state, float* left, float* right, int n) {
    // Every section is copied whether active or not, but one whose flag is false is neither run
    // nor written back, so its stored state stays as it was.
    Biquad bassL = state.bassShelf[0], bassR = state.bassShelf[1];
    Biquad lowL = state.tiltLow[0], lowR = state.tiltLow[1];
    Biquad highL = state.tiltHigh[0], highR = state.tiltHigh[1];
    Biquad exciteL = state.exciterHighPass[0], exciteR = state.exciterHighPass[1];
    const float level = 0.35f * state.controls[control::exciterAmount];
    for (int i = 0; i < n; ++i) {
        float vL = left[i], vR = right[i];
        if (Bass) {
            vL = bassL.process(vL);
            vR = bassR.process(vR);
        }
        if (Tilt) {
            // The low shelf feeds the high shelf, in the order processEqualiser uses.
            vL = highL.process(lowL.process(vL));
            vR = highR.process(lowR.process(vR));
        }
        if (Exciter) {
            vL += level * softClip(4.0f * exciteL.process(vL));
            vR += level * softClip(4.0f * exciteR.process(vR));
        }
        left[i] = vL;
        right[i] = vR;
    }
    const auto keep = [](Biquad(&section)[2], const Biquad& l, const Biquad& r) {
        section[0].z1 = l.z1;
        section[0].z2 = l.z2;
        section[1].z1 = r.z1;
        section[1].z2 = r.z2;
    };
    if (Bass) keep(state.bassShelf, bassL, bassR);
    if (Tilt) {
        keep(state.tiltLow, lowL, lowR);
        keep(state.tiltHigh, highL, highR);
    }
    if (Exciter) keep(state.exciterHighPass, exciteL, exciteR);
}
#endif

} // namespace

// The two builds differ only in how the loops are arranged; both take the sections in the order
// bass shelf, tilt, exciter.
void runEqualiser(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // ARMv7: a pass per section keeps its coefficients and states in registers, where one loop
    // over all of them would spill; each channel's sections are in series and the channels
    // independent, so the passes give the per-sample order's result.
    float* left = signal.left;
    float* right = signal.right;
    if (slice.bassShelfOn) sectionPairLoop(state.bassShelf, left, right, n);
    if (slice.tiltOn) {
        sectionPairLoop(state.tiltLow, left, right, n);
        sectionPairLoop(state.tiltHigh, left, right, n);
    }
    if (slice.exciterOn)
        exciterPairLoop(state.exciterHighPass, 0.35f * state.controls[control::exciterAmount], left,
                        right, n);
#else
    using Loop = void (*)(EngineState&, float*, float*, int);
    // Indexed by bass shelf, tilt, exciter.
    static constexpr Loop kLoops[8] = {
        equaliserLoop<false, false, false>, equaliserLoop<false, false, true>,
        equaliserLoop<false, true, false>,  equaliserLoop<false, true, true>,
        equaliserLoop<true, false, false>,  equaliserLoop<true, false, true>,
        equaliserLoop<true, true, false>,   equaliserLoop<true, true, true>};
    // The flags form a three-bit index that must match the order of the table: bass shelf and
    // exciter without tilt give 4 + 1 = 5, the entry <true, false, true>. With everything off,
    // entry 0 writes the samples back unchanged.
    kLoops[(slice.bassShelfOn ? 4 : 0) + (slice.tiltOn ? 2 : 0) + (slice.exciterOn ? 1 : 0)](
        state, signal.left, signal.right, n);
#endif
}

} // namespace vexlo
