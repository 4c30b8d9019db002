// EngineState::process: per-slice preparation, the fixed per-sample chain, the output stage.
//
// Chain step                         Unit function (header)
//  1 step random                     (here)
//  2 history write, time effects     writeHistory, processTimeEffects (time_effects.h)
//  3 ring modulator                  processRingModulator (saturation.h)
//  4 sample-and-hold, bit crush      processCrush (saturation.h)
//  5 drive                           processDrive (saturation.h)
//  6 multimode filter                processMultimodeFilter (filters.h)
//  7 formant filter                  processFormantFilter (filters.h)
//  8 bass shelf, tilt, exciter       processEqualiser (filters.h)
//  9 compressor                      processCompressor (saturation.h)
// 10 pitch shifter                   processPitchShifter (pitch_shifter.h)
// 11 modulation                      processModulation (modulation.h)
// 12 tape                            processTape (tape_noise.h)
// 13 rhythmic gate                   processGate (rhythm.h)
// 14 pump                            processPump (rhythm.h)
// 15 auto-pan                        processAutoPan (rhythm.h)
// 16 tempo delay                     processDelay (delay.h)
// 17 reverb with shimmer             processReverb (delay.h)
// 18 noise                           processNoise (tape_noise.h)
// 19 output stage                    (here)
// Slice constants come from the prepare* function of each header; the activity of every
// step is decided here, once per slice.

#include <cmath>

#include "engine/biquad_design.h"
#include "engine/engine_state.h"
#include "engine/kernels.h"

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

} // namespace

void EngineState::process(const float* const input[2], float* const output[2], int n,
                          double songPosition, double tempo, const EngineControls& targets,
                          const float stepRandoms[16], uint32_t seed) {
    smoothControls(targets);
    const float* c = controls;

    SliceConstants slice;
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
    decideActivity(c, slice);
    refreshCoefficients(*this, slice);
    if (n < 1) return;

    const float wet = c[control::wetAmount];
    const float sideGain = 2.0f * c[control::stereoWidth];
    const bool widthOn = fabsf(sideGain - 1.0f) > 0.01f;
    double p = songPosition;
    for (int i = 0; i < n; ++i, p += slice.beatsPerSample) {
        const float dryL = input[0][i];
        const float dryR = input[1][i];
        float L = dryL;
        float R = dryR;
        const float stepRandom =
            stepRandoms[static_cast<int>(floorf(static_cast<float>(4.0 * p))) & 15];

        writeHistory(*this, L, R);
        if (slice.timeEffectsOn) processTimeEffects(*this, slice, p, L, R);
        if (slice.ringModOn) processRingModulator(*this, slice, stepRandom, L, R);
        if (slice.crushOn) processCrush(*this, slice, L, R);
        if (slice.driveOn) processDrive(slice, L, R);
        if (slice.filterOn) processMultimodeFilter(*this, slice, p, stepRandom, L, R);
        if (slice.formantOn) processFormantFilter(*this, slice, stepRandom, L, R);
        if (slice.bassShelfOn || slice.tiltOn || slice.exciterOn)
            processEqualiser(*this, slice, L, R);
        if (slice.compressorOn) processCompressor(*this, slice, L, R);
        if (slice.pitchShifterOn) processPitchShifter(*this, slice, stepRandom, L, R);
        if (slice.modulationOn) processModulation(*this, slice, L, R);
        if (slice.tapeOn) processTape(*this, slice, L, R);
        if (slice.gateOn) processGate(*this, slice, p, L, R);
        if (slice.pumpOn) processPump(*this, slice, p, L, R);
        if (slice.autoPanOn) processAutoPan(*this, slice, p, L, R);
        if (slice.delayOn) processDelay(*this, slice, L, R);
        if (slice.reverbOn) processReverb(*this, slice, L, R);
        if (slice.noiseOn) processNoise(*this, slice, L, R);

        // Output stage: loudness compensation, limiter to +-2, width, dry/wet.
        wetPower += ((L * L + R * R) - wetPower) * 0.00005f;
        dryPower += ((dryL * dryL + dryR * dryR) - dryPower) * 0.00005f;
        if ((i & 31) == 0) {
            float ratio = wetPower > 1e-9f ? sqrtf((dryPower + 1e-12f) / wetPower) : 1.0f;
            ratio = ratio < 0.125f ? 0.125f : (ratio > 1.41f ? 1.41f : ratio);
            if (dryPower < 1e-7f && ratio > 1.0f) ratio = 1.0f;
            autoGainTarget = ratio;
        }
        autoGain += (autoGainTarget - autoGain) * 0.0005f;
        const float gain = 1.0f + (autoGain - 1.0f) * wet;
        L = 2.0f * softClip(0.5f * L * gain);
        R = 2.0f * softClip(0.5f * R * gain);
        if (widthOn) {
            const float mid = (L + R) * 0.5f;
            const float side = (L - R) * 0.5f * sideGain;
            L = mid + side;
            R = mid - side;
        }
        output[0][i] = dryL + (L - dryL) * wet;
        output[1][i] = dryR + (R - dryR) * wet;
    }
}

} // namespace vexlo
