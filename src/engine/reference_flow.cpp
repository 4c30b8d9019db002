// The per-sample chain: every sample passes all units, in the chain's order, before the next
// sample starts. It is the form the unit loops of EngineState::process are checked against, so
// it keeps each unit's per-sample kernel as it was written first.

#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/output_stage.h"

namespace vexlo {

void EngineState::processReference(const float* const input[2], float* const output[2], int n,
                                   double songPosition, double tempo, const EngineControls& targets,
                                   const float stepRandoms[16], uint32_t seed) {
    const SliceConstants& slice = prepareSlice(targets, tempo, seed);
    if (n < 1) return;

    if (n > kEngineSliceLength) n = kEngineSliceLength;
    const OutputStage stage(controls);
    // The chain's output for the whole slice first: idle loudness meters learn from all of it.
    float wetL[kEngineSliceLength], wetR[kEngineSliceLength];
    double p = songPosition;
    for (int i = 0; i < n; ++i, p += slice.beatsPerSample) {
        const float dryL = input[0][i];
        const float dryR = input[1][i];
        float L = dryL;
        float R = dryR;
        const float stepRandom = stepRandoms[stepRandomIndex(p)];

        writeHistory(*this, L, R);
        if (slice.timeEffectsOn) processTimeEffects(*this, slice, p, L, R);
        if (slice.ringModOn) processRingModulator(*this, slice, stepRandom, L, R);
        if (slice.crushOn) processCrush(*this, slice, L, R);
        if (slice.driveOn) {
            processDrive(slice, L, R);
            blockDriveDc(*this, L, R);
        }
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
        if (slice.anyUnitOn) blockOutputDc(*this, L, R);
        wetL[i] = L;
        wetR[i] = R;
    }
    seedLearningLoudness(*this, input[0], input[1], wetL, wetR, n);
    for (int i = 0; i < n; ++i) {
        float L = wetL[i], R = wetR[i];
        outputStageSample(*this, stage, i, input[0][i], input[1][i], L, R);
        output[0][i] = L;
        output[1][i] = R;
    }
    silenceAfterFault(*this, output, n);
}

} // namespace vexlo
