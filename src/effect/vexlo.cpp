#include "effect/vexlo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "engine/delay.h"
#include "engine/simd.h"
#include "framework/log.h"
#include "presets/loader.h"

namespace vexlo {

namespace {

// The mode each engine's factory program starts in.
constexpr int32_t kProgramModes[kEngineCount] = {0, 1, 0, 0, 0, 2};

qel::Parameter floatParameter(const char* id, const char* name, const char* unit, float minValue,
                              float maxValue, float defaultValue, int decimals) {
    qel::Parameter p;
    p.id = id;
    p.name = name;
    p.unit = unit;
    p.minValue = minValue;
    p.maxValue = maxValue;
    p.defaultValue = defaultValue;
    p.decimals = decimals;
    return p;
}

// 0 dB is stored as a normalised value that reads back a few 1e-7 dB off; within 1e-4 dB
// the gain is exactly 1, so the default levels leave every sample as it is.
float decibelsToGain(float decibels) {
    if (fabsf(decibels) < 1e-4f) return 1.0f;
    return powf(10.0f, 0.05f * decibels);
}

// Far above any real signal, low enough that no unit's state can overflow on it.
constexpr float kEngineInputLimit = 1000.0f;

// A sample that is not a finite number (an upstream glitch, a damaged file) counts as silence
// in the dry path and the engine; a finite one reaches the engine limited to the engine limit.
// Called only for a slice whose engine input is not all within the limit.
void clearNonFinite(float* outLeft, float* outRight, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(outLeft[i])) outLeft[i] = 0.0f;
        if (!std::isfinite(outRight[i])) outRight[i] = 0.0f;
    }
}

void sanitiseSlice(float (&dry)[2][kSliceLength], float (&engine)[2][kSliceLength], int32_t n) {
    for (int ch = 0; ch < 2; ++ch) {
        for (int32_t i = 0; i < n; ++i) {
            if (std::isfinite(dry[ch][i])) {
                engine[ch][i] = std::clamp(engine[ch][i], -kEngineInputLimit, kEngineInputLimit);
            } else {
                dry[ch][i] = 0.0f;
                engine[ch][i] = 0.0f;
            }
        }
    }
}

void smoothStep(float& current, float target, float coefficient) {
    const float next = fmaf(coefficient, target - current, current);
    // With a small coefficient the step rounds away before the 1e-6 window is
    // reached; a step that no longer moves the value lands on the target.
    current = next == current ? target : next;
    if (fabsf(target - current) < 1e-6f) current = target;
}

} // namespace

Vexlo::Vexlo(PresetLoading presets) {
    name = "Vexlo";
    vendor = "KELDRAVON";
    uniqueId = 0x45727245;
    version = 1000;
    softBypass = true;
    fillsOutputs = true;

    std::vector<std::string> engineNames(kEngineNames, kEngineNames + kEngineCount);
    std::vector<std::string> modeNumbers;
    for (int i = 1; i <= kModesPerEngine; ++i)
        modeNumbers.push_back(std::to_string(i));

    addParameter(floatParameter("output", "Output", "dB", -24.0f, 12.0f, 0.0f, 1));
    addParameter(qel::makeChoiceParameter("engine", "Engine", engineNames, 0));
    addParameter(qel::makeChoiceParameter("mode", "Mode", modeNumbers, 0));
    addParameter(floatParameter("effect", "Effect", "%", 0.0f, 100.0f, 50.0f, 0));
    addParameter(floatParameter("m1", "Macro 1", "%", 0.0f, 100.0f, 50.0f, 0));
    addParameter(floatParameter("m2", "Macro 2", "%", 0.0f, 100.0f, 50.0f, 0));
    addParameter(floatParameter("m3", "Macro 3", "%", 0.0f, 100.0f, 50.0f, 0));
    addParameter(floatParameter("m4", "Macro 4", "%", 0.0f, 100.0f, 30.0f, 0));
    addParameter(floatParameter("input", "Input", "dB", -24.0f, 12.0f, 0.0f, 1));
    addParameter(floatParameter("mix", "Mix", "%", 0.0f, 100.0f, 100.0f, 0));
    qel::Parameter flipSwitch = floatParameter("flip", "Flip", "", 0.0f, 1.0f, 0.0f, 2);
    flipSwitch.kind = qel::ParameterKind::Switch;
    addParameter(flipSwitch);
    addParameter(qel::makeChoiceParameter("bank", "Bank", engineNames, 0));
    addParameter(floatParameter("folder", "Folder", "", 0.0f, 1.0f, 0.0f, 2));
    addParameter(floatParameter("preset", "Preset", "", 0.0f, 1.0f, 0.0f, 2));
    qel::addTextParameter(*this, "loaded", "Loaded");
    qel::addTextParameter(*this, "modename", "Mode Name");
    qel::addTextParameter(*this, "l1", "Macro 1 Name");
    qel::addTextParameter(*this, "l2", "Macro 2 Name");
    qel::addTextParameter(*this, "l3", "Macro 3 Name");
    qel::addTextParameter(*this, "l4", "Macro 4 Name");

    if (parameterCount() != param::kCount) qel::logMessage("Vexlo: parameter count mismatch");

    for (int e = 0; e < kEngineCount; ++e) {
        std::vector<float> programValues;
        for (int32_t i = 0; i <= param::flip && i < parameterCount(); ++i)
            programValues.push_back(parameters[static_cast<size_t>(i)].defaultValue);
        programValues[param::engine] = static_cast<float>(e);
        programValues[param::mode] = static_cast<float>(kProgramModes[e]);
        if (e == 4) programValues[param::effect] = 0.0f;
        std::string programName =
            std::string(kEngineNames[e]) + " - " + modeAt(e, kProgramModes[e]).name;
        addProgram(std::move(programName), std::move(programValues));
    }

    if (presets == PresetLoading::Library) loaderThread = std::thread(loaderMain, std::ref(*this));
}

Vexlo::~Vexlo() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested.store(true);
    }
    stopSignal.notify_all();
    if (loaderThread.joinable()) loaderThread.join();
}

void Vexlo::prepare(double rate, int32_t) {
    engine.setSampleRate(rate);
    const float t = static_cast<float>(rate) * 0.03f; // 30 ms in samples
    // In double: the single-precision difference would lose the coefficient's last digits.
    const float coefficient =
        t <= 1.0f ? 1.0f : static_cast<float>(1.0 - std::exp(-1.0 / static_cast<double>(t)));
    inputSmoothing = outputSmoothing = mixSmoothing = coefficient;
    bypassStep = rate > 100.0 ? static_cast<float>(100.0 / rate) : 1.0f;
}

void Vexlo::reset() {
    engine.reset();
    inputGain = inputGainTarget = decibelsToGain(plainValue(param::input));
    outputGain = outputGainTarget = decibelsToGain(plainValue(param::output));
    mix = mixTarget = plainValue(param::mix) * 0.01f;
    songPosition = 0.0;
    bypassAmount = bypassRequested.load() ? 1.0f : 0.0f;
    resyncRequested.store(true);
}

void Vexlo::followSettings() {
    // The controls and gains follow from these values alone: while none moves, the ones
    // worked out for an earlier call stand (small blocks would pay for them every call).
    static constexpr int32_t kSettings[kFollowedSettings] = {
        param::engine, param::mode, param::effect, param::m1,     param::m2, param::m3,
        param::m4,     param::flip, param::input,  param::output, param::mix};
    // No value stored since the last look: nothing to compare.
    const uint32_t revision = valuesRevisionNow();
    if (revisionFollowed && revision == followedRevision) return;
    followedRevision = revision;
    revisionFollowed = true;
    float values[kFollowedSettings];
    for (int32_t k = 0; k < kFollowedSettings; ++k)
        values[k] = normalizedValue(kSettings[k]);
    if (sameBits(values, followedValues, kFollowedSettings)) return;
    std::memcpy(followedValues, values, sizeof values);
    // From the values compared, so the result always belongs to them.
    auto plain = [&](int32_t k) {
        return parameters[static_cast<size_t>(kSettings[k])].toPlain(values[k]);
    };

    followedEngine = static_cast<int32_t>(lroundf(plain(0)));
    followedMode = static_cast<int32_t>(lroundf(plain(1)));
    const float effectAmount = plain(2) * 0.01f;
    const float macros[4] = {plain(3) * 0.01f, plain(4) * 0.01f, plain(5) * 0.01f,
                             plain(6) * 0.01f};
    const bool flip = plain(7) >= 0.5f;
    followedControls = EngineControls{};
    computeEngineControls(modeAt(followedEngine, followedMode), macros, flip, effectAmount,
                          followedControls);
    if (++controlsRevision == 0) controlsRevision = 1;
    followedControls.revision = controlsRevision;
    followedInputGain = decibelsToGain(plain(8));
    followedOutputGain = decibelsToGain(plain(9));
    followedMix = plain(10) * 0.01f;
}

void Vexlo::process(const qel::ProcessContext& context) {
    followSettings();
    const int32_t engineIndex = followedEngine;
    const int32_t modeIndex = followedMode;
    const Mode& selected = modeAt(engineIndex, modeIndex);
    const EngineControls& controls = followedControls;
    if (engineIndex != lastEngine || modeIndex != lastMode) {
        seedStepRandoms(selected.seed, stepRandoms);
        lastEngine = engineIndex;
        lastMode = modeIndex;
    }

    const double rate = context.sampleRate;
    // A host value that is not a finite number counts as not given: one bad block
    // must not leave the clock, and with it every tempo-synced unit, at NaN.
    const bool tempoUsable = context.tempoValid && std::isfinite(context.tempo);
    const double tempo = tempoUsable ? context.tempo : 120.0;
    hostTempo.store(static_cast<float>(tempo), std::memory_order_relaxed);
    const bool positionUsable =
        context.playing && context.ppqValid && std::isfinite(context.ppqPosition);
    // Far positions are reduced here, once per block, before the engine turns them into steps.
    const double start = reducedSongPosition(positionUsable ? context.ppqPosition : songPosition);
    songPosition = start + tempo * context.numFrames / (rate * 60.0);
    if (!std::isfinite(songPosition)) songPosition = 0.0;

    inputGainTarget = followedInputGain;
    outputGainTarget = followedOutputGain;
    mixTarget = followedMix;

    if (context.numFrames <= 0 || context.outputs == nullptr) return;
    const float* inLeft = context.inputs != nullptr ? context.inputs[0] : nullptr;
    const float* inRight = context.inputs == nullptr ? nullptr
                           : context.numInputs >= 2  ? context.inputs[1]
                                                     : context.inputs[0];
    float* outLeft = context.outputs[0];
    float* outRight = context.numOutputs >= 2 ? context.outputs[1] : context.outputs[0];
    if (inLeft == nullptr || inRight == nullptr || outLeft == nullptr || outRight == nullptr) {
        // Nothing to process: silence wherever there is an output (the block routine leaves
        // the outputs to this plug-in).
        for (int32_t c = 0; c < context.numOutputs; ++c) {
            float* out = context.outputs[c];
            bool aliased = false; // processed in place: the input stays as it was
            for (int32_t k = 0; context.inputs != nullptr && k < context.numInputs; ++k)
                aliased |= context.inputs[k] == out;
            if (out != nullptr && !aliased) std::fill_n(out, context.numFrames, 0.0f);
        }
        return;
    }

    const float* const engineIn[2] = {engineInput[0], engineInput[1]};
    float* const engineOut[2] = {wetOutput[0], wetOutput[1]};
    const float bypassTarget = bypassRequested.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    for (int32_t offset = 0; offset < context.numFrames; offset += kSliceLength) {
        const int32_t n = std::min(context.numFrames - offset, kSliceLength);
        const double position = start + tempo * offset / (rate * 60.0);
        if (bypassAmount != 0.0f || bypassTarget != 0.0f) {
            processBypassedSlice(inLeft + offset, inRight + offset, outLeft + offset,
                                 outRight + offset, n, bypassTarget, position, tempo, controls,
                                 static_cast<uint32_t>(selected.seed));
            continue;
        }
        feedEngine(inLeft + offset, inRight + offset, n);
        if (mix == mixTarget && outputGain == outputGainTarget) {
            // Settled: the engine runs the mix in its own output loop.
            const FinalMix final{
                {dryInput[0], dryInput[1]}, {outLeft + offset, outRight + offset}, mix, outputGain};
            const float check =
                engine.process(engineIn, engineOut, n, position, tempo, controls, stepRandoms,
                               static_cast<uint32_t>(selected.seed), final);
            if (check != 0.0f) clearNonFinite(outLeft + offset, outRight + offset, n);
            continue;
        }
        engine.process(engineIn, engineOut, n, position, tempo, controls, stepRandoms,
                       static_cast<uint32_t>(selected.seed));
        mixOutput(outLeft + offset, outRight + offset, n);
    }
}

void Vexlo::processBypassedSlice(const float* inLeft, const float* inRight, float* outLeft,
                                 float* outRight, int32_t n, float target, double position,
                                 double tempo, const EngineControls& controls, uint32_t seed) {
    // The input is read whole before any output is written: hosts may process in place.
    float amount = bypassAmount;
    for (int32_t i = 0; i < n; ++i) {
        amount = target > amount ? std::min(target, amount + bypassStep)
                                 : std::max(target, amount - bypassStep);
        bypassDry[0][i] = amount * inLeft[i];
        bypassDry[1][i] = amount * inRight[i];
        bypassFed[0][i] = (1.0f - amount) * inLeft[i];
        bypassFed[1][i] = (1.0f - amount) * inRight[i];
    }
    bypassAmount = amount;
    const float* const engineIn[2] = {engineInput[0], engineInput[1]};
    float* const engineOut[2] = {wetOutput[0], wetOutput[1]};
    feedEngine(bypassFed[0], bypassFed[1], n);
    engine.process(engineIn, engineOut, n, position, tempo, controls, stepRandoms, seed);
    mixOutput(outLeft, outRight, n);
    for (int32_t i = 0; i < n; ++i) {
        outLeft[i] += bypassDry[0][i];
        outRight[i] += bypassDry[1][i];
    }
}

bool Vexlo::setBypass(bool on) {
    bypassRequested.store(on);
    return true;
}

int32_t Vexlo::tailSamples() {
    if (plainValue(param::mix) <= 0.0f) return 1; // the dry input alone
    const Mode& mode = modeAt(static_cast<int32_t>(lroundf(plainValue(param::engine))),
                              static_cast<int32_t>(lroundf(plainValue(param::mode))));
    const float macros[4] = {plainValue(param::m1) * 0.01f, plainValue(param::m2) * 0.01f,
                             plainValue(param::m3) * 0.01f, plainValue(param::m4) * 0.01f};
    EngineControls controls;
    computeEngineControls(mode, macros, plainValue(param::flip) >= 0.5f,
                          plainValue(param::effect) * 0.01f, controls);
    const double samples =
        std::ceil(tailSeconds(controls.values, hostTempo.load()) * sampleRate.load());
    return samples < 1.0 ? 1
                         : (samples > 2147483647.0 ? 2147483647 : static_cast<int32_t>(samples));
}

// A settled gain takes no smoothing step: the step would leave it where it is. Then the copies
// and gains go four samples at a time, each lane rounding as the scalar form.
void Vexlo::feedEngine(const float* inLeft, const float* inRight, int32_t n) {
    using S = simd::Native;
    // The sum of squares is within the squared limit only if every sample is, and is
    // not when one is not finite: one test per slice instead of per sample.
    float energy = 0.0f;
    if (inputGain == inputGainTarget) {
        const float gain = inputGain;
        const S::Float4 gains = S::splat(gain);
        S::Float4 energies = S::splat(0.0f);
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const S::Float4 left = S::load(inLeft + i), right = S::load(inRight + i);
            S::store(&dryInput[0][i], left);
            S::store(&dryInput[1][i], right);
            const S::Float4 engineLeft = S::mul(left, gains), engineRight = S::mul(right, gains);
            S::store(&engineInput[0][i], engineLeft);
            S::store(&engineInput[1][i], engineRight);
            energies = S::add(
                energies, S::add(S::mul(engineLeft, engineLeft), S::mul(engineRight, engineRight)));
        }
        energy = (S::lane<0>(energies) + S::lane<1>(energies)) +
                 (S::lane<2>(energies) + S::lane<3>(energies));
        for (; i < n; ++i) {
            dryInput[0][i] = inLeft[i];
            dryInput[1][i] = inRight[i];
            engineInput[0][i] = dryInput[0][i] * gain;
            engineInput[1][i] = dryInput[1][i] * gain;
            energy += engineInput[0][i] * engineInput[0][i] + engineInput[1][i] * engineInput[1][i];
        }
    } else {
        for (int32_t i = 0; i < n; ++i) {
            smoothStep(inputGain, inputGainTarget, inputSmoothing);
            dryInput[0][i] = inLeft[i];
            dryInput[1][i] = inRight[i];
            engineInput[0][i] = dryInput[0][i] * inputGain;
            engineInput[1][i] = dryInput[1][i] * inputGain;
            energy += engineInput[0][i] * engineInput[0][i] + engineInput[1][i] * engineInput[1][i];
        }
    }
    if (!(energy <= kEngineInputLimit * kEngineInputLimit)) sanitiseSlice(dryInput, engineInput, n);
}

namespace {

// out = (dry + (wet - dry) * share) * gain over one channel; returns 0 while every output is
// finite, NaN once one is not.
float mixChannel(const float* dry, const float* wet, float share, float gain, float* out,
                 int32_t n) {
    using S = simd::Native;
    const S::Float4 shares = S::splat(share), gains = S::splat(gain), zero = S::splat(0.0f);
    S::Float4 checks = zero;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const S::Float4 d = S::load(dry + i);
        const S::Float4 o = S::mul(S::add(d, S::mul(S::sub(S::load(wet + i), d), shares)), gains);
        S::store(out + i, o);
        checks = S::add(checks, S::mul(o, zero));
    }
    float check =
        (S::lane<0>(checks) + S::lane<1>(checks)) + (S::lane<2>(checks) + S::lane<3>(checks));
    for (; i < n; ++i) {
        out[i] = (dry[i] + (wet[i] - dry[i]) * share) * gain;
        check += out[i] * 0.0f;
    }
    return check;
}

} // namespace

// With a single output channel both results go to it, the right one last.
void Vexlo::mixOutput(float* outLeft, float* outRight, int32_t n) {
    float check = 0.0f; // stays 0 while every output is finite
    if (mix == mixTarget && outputGain == outputGainTarget) {
        check += mixChannel(dryInput[0], wetOutput[0], mix, outputGain, outLeft, n);
        check += mixChannel(dryInput[1], wetOutput[1], mix, outputGain, outRight, n);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            smoothStep(mix, mixTarget, mixSmoothing);
            smoothStep(outputGain, outputGainTarget, outputSmoothing);
            outLeft[i] = (dryInput[0][i] + (wetOutput[0][i] - dryInput[0][i]) * mix) * outputGain;
            outRight[i] = (dryInput[1][i] + (wetOutput[1][i] - dryInput[1][i]) * mix) * outputGain;
            check += outLeft[i] * 0.0f + outRight[i] * 0.0f;
        }
    }
    // Only a dry sample near the float limit, raised by the output gain, can overflow.
    if (check != 0.0f) clearNonFinite(outLeft, outRight, n);
}

void Vexlo::saveExtraState(std::vector<uint8_t>& out) {
    static constexpr uint8_t kExtraTag[4] = {'V', 'X', 'L', '1'};
    out.assign(kExtraTag, kExtraTag + 4);
}

void Vexlo::loadExtraState(const uint8_t*, int32_t) {
    resyncRequested.store(true);
}

qel::Plugin* createEffect() {
    return new Vexlo();
}

} // namespace vexlo
