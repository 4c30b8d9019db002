/*
 * Sizes and clears the memory the engine's units run on, and moves the smoothed controls towards
 * their targets. setSampleRate allocates the lines and ends in reset; clearAfterFault builds on
 * reset too. reset leaves resetPending set, which the next smoothControls consumes by copying the
 * targets instead of gliding. The lines start without storage, so setSampleRate has to run before
 * audio is processed.
 */
#include "engine/engine_state.h"

#include <cmath>
#include <cstring>

#include "engine/biquad_design.h"
#include "engine/kernels.h"

namespace vexlo {

namespace {

void clearShifter(PitchShifter& shifter) {
    shifter.line.clear();
    shifter.phase = 0.0f;
}

// length must be a power of two, because the line wraps positions with length - 1 as a bit mask.
void sizeShifter(PitchShifter& shifter, int length, int window) {
    shifter.line.allocate(length);
    shifter.windowLength = window;
    shifter.phase = 0.0f;
}

template <int N> void clearStates(Biquad (&pair)[N]) {
    for (Biquad& section : pair)
        section.clearState();
}

// These controls take their target in one step; a glide would pass through values between the old
// and the new setting.
bool isSelector(int index) {
    return index == control::driveType || index == control::filterType ||
           index == control::filterLfoShape || index == control::modType ||
           index == control::gatePattern;
}

} // namespace

void EngineState::setSampleRate(double rate) {
    sampleRate = static_cast<float>(rate);
    const int window = static_cast<int>(rate * 0.05); // 50 ms
    const int shortLength = nextPowerOfTwo(window + 8);
    // At 44100 Hz this asks for 185228 slots and gets 262144, the next power of two.
    const int delayLength = nextPowerOfTwo(static_cast<int>(rate * 4.2) + 8);
    const int historyLength = nextPowerOfTwo(static_cast<int>(rate * 4.5) + 8);
    const int shifterLength = nextPowerOfTwo(2 * window + 16);
    for (int ch = 0; ch < 2; ++ch) {
        chorusLine[ch].allocate(shortLength);
        tapeLine[ch].allocate(shortLength);
        delayLine[ch].allocate(delayLength);
        historyLine[ch].allocate(historyLength);
        sizeShifter(pitchShifter[ch], shifterLength, window);
    }
    sizeShifter(shimmerShifter, shifterLength, window);
    // Below about 80 Hz the octave shift maps the shimmer loop onto itself (DC, and the
    // window's 20 Hz sidebands), where the diffusers gain most: that band is not fed back.
    designHighPass(shimmerHighPass, 80.0, rate);
    // The pole moves closer to 1 as the rate rises, so the corner stays at 10 Hz: about 0.99858 at
    // 44100 Hz.
    driveDcPole = static_cast<float>(std::exp(-2.0 * 3.14159265358979323846 * 10.0 / rate));
    reverb.setSampleRate(rate);
    reset();
}

// Coefficients, buffer sizes, the noise generator's state and lastStep are left as they are.
void EngineState::reset() {
    for (int ch = 0; ch < 2; ++ch) {
        chorusLine[ch].clear();
        tapeLine[ch].clear();
        delayLine[ch].clear();
        historyLine[ch].clear();
        clearShifter(pitchShifter[ch]);
    }
    clearShifter(shimmerShifter);
    shimmerHighPass.clearState();
    for (auto& channel : driveDcState)
        channel[0] = channel[1] = 0.0f;
    for (auto& channel : outputDcState)
        channel[0] = channel[1] = 0.0f;
    for (auto& channel : svfState)
        for (float& v : channel)
            v = 0.0f;
    for (auto& formant : formantState)
        for (auto& channel : formant)
            for (float& v : channel)
                v = 0.0f;
    clearStates(bassShelf);
    clearStates(tiltLow);
    clearStates(tiltHigh);
    clearStates(exciterHighPass);
    clearStates(crackleLowPass);
    clearStates(delayLowPass);
    clearStates(delayHighPass);
    clearStates(noiseLowPass);
    for (auto& channel : phaserStages)
        for (float& v : channel)
            v = 0.0f;
    heldSample[0] = heldSample[1] = 0.0f;
    envelope[0] = envelope[1] = 0.0f;
    dryPower = wetPower = 0.0f;
    compEnvelope = 0.0f;
    tapeStopLag = 0.0f;
    holdCounter = 0;
    stutterOn = false;
    for (float& v : controls)
        v = 0.0f;
    // These are factors, so their neutral value is 1, not 0.
    autoGain = autoGainTarget = 1.0f;
    loudnessIdle = true;
    loudnessLearning = 0;
    gateEnvelope = 1.0f;
    reverb.reset();
    // The flag also blocks the early return in smoothControls, so the zeroed controls are refilled
    // even if the targets have not changed.
    resetPending = true;
    slicePrepared = false;
}

// A NaN in a value that feeds its own next value never decays, so the feedback memories and
// running phases are zeroed as well.
void EngineState::clearAfterFault() {
    reset();
    reverb.lastOutL = reverb.lastOutR = 0.0f;
    reverb.lfoPhase = 0.0f;
    phaserFeedback[0] = phaserFeedback[1] = 0.0f;
    ringPhase = modPhase = wowPhase = flutterPhase = 0.0f;
    stutterLength = stutterCounter = stutterPhase = 0.0f;
}

bool EngineState::smoothControls(const EngineControls& targets) {
    // A pass that moved nothing moves nothing again while the targets stay: settled controls
    // cost one comparison of the targets.
    if (controlsSettled && !resetPending &&
        ((targets.revision != 0 && targets.revision == settledTargets.revision) ||
         sameBits(settledTargets.values, targets.values, kControlCount)))
        return false;
    float before[kControlCount];
    std::memcpy(before, controls, sizeof before);
    // Each call covers 35 % of the remaining distance: from 0 towards 1 a control reads 0.35,
    // 0.5775, then about 0.725. The step is per call, not per sample, so the glide's duration
    // depends on the slice length.
    for (int j = 0; j < kControlCount; ++j) {
        if (resetPending || isSelector(j))
            controls[j] = targets[j];
        else
            controls[j] += (targets[j] - controls[j]) * 0.35f;
    }
    // Compares values rather than distance to the target, since float rounding can stall a glide
    // just short of it. resetPending has to be read before it is cleared below: a jump counts as a
    // move even when it changes no value.
    const bool moved = resetPending || !sameBits(before, controls, kControlCount);
    resetPending = false;
    controlsSettled = !moved;
    settledTargets = targets;
    return moved;
}

} // namespace vexlo
