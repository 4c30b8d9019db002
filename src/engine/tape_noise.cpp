#include "engine/tape_noise.h"

#include "engine/engine_state.h"
#include "engine/kernels.h"

namespace vexlo {

namespace {

// Draws in a fixed order from the one generator: crackle step, click value, hiss.
float tapeChannel(EngineState& state, const TapeConstants& t, int ch, float x, float delay) {
    DelayLine& line = state.tapeLine[ch];
    line.write(x);
    float y = t.wowFlutterOn ? line.readInterpolated(static_cast<float>(line.index) - delay) : x;
    if (t.crackleOn) {
        state.noiseState = lcgNext(state.noiseState);
        y = state.crackleLowPass[ch].process(y);
        if (lcgUniform(state.noiseState) < t.clickChance) {
            state.noiseState = lcgNext(state.noiseState);
            y += 0.3f * (2.0f * lcgUniform(state.noiseState) - 1.0f) * t.crackleLevel;
        }
    }
    if (t.hissOn) {
        state.noiseState = lcgNext(state.noiseState);
        const float n = 2.0f * lcgUniform(state.noiseState) - 1.0f;
        y += t.hissLevel * state.noiseLowPass[ch].process(n);
    }
    return y;
}

} // namespace

void prepareTape(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    TapeConstants& t = slice.tape;
    t.wowFlutterOn = isActive(c[control::wowFlutter]);
    t.crackleOn = isActive(c[control::crackle]);
    t.hissOn = isActive(c[control::tapeHiss]);
    t.wowIncrement = 0.55f / state.sampleRate;
    t.flutterIncrement = 6.5f / state.sampleRate;
    t.wowFlutterSamples = state.sampleRate * 0.001f * c[control::wowFlutter];
    t.clickChance = 0.0006f * c[control::crackle];
    t.crackleLevel = c[control::crackle];
    t.hissLevel = 0.03f * c[control::tapeHiss];
    const float noise = c[control::noiseAmount];
    t.noiseLevel = 0.25f * noise * noise;
}

void processTape(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const TapeConstants& t = slice.tape;
    state.flutterPhase = frac(state.flutterPhase + t.flutterIncrement);
    state.wowPhase = frac(state.wowPhase + t.wowIncrement);
    // Wow swings the delay by up to 5 ms, flutter by up to 0.8 ms.
    const float delay =
        1.5f + t.wowFlutterSamples * (2.5f * (1.0f - parabolicWave(state.wowPhase)) +
                                      0.4f * (1.0f - parabolicWave(state.flutterPhase)));
    left = tapeChannel(state, t, 0, left, delay);
    right = tapeChannel(state, t, 1, right, delay);
}

namespace {

// The noise unit's two draws and filtered additions of one sample.
void drawNoise(EngineState& state, const TapeConstants& t, float& addLeft, float& addRight) {
    const uint32_t s1 = lcgNext(state.noiseState);
    const uint32_t s2 = lcgNext(s1);
    state.noiseState = s2;
    addLeft = t.noiseLevel * state.noiseLowPass[0].process(2.0f * lcgUniform(s1) - 1.0f);
    addRight = t.noiseLevel * state.noiseLowPass[1].process(2.0f * lcgUniform(s2) - 1.0f);
}

} // namespace

void processNoise(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    float addLeft, addRight;
    drawNoise(state, slice.tape, addLeft, addRight);
    left += addLeft;
    right += addRight;
}

namespace {

// The tape unit with its line, phases, filters and generator in locals; when the noise unit
// runs too, its draws and filtered additions follow each sample's tape draws, as in the
// per-sample order.
template <bool WowFlutter, bool Crackle, bool Hiss, bool Noise>
void tapeLoop(EngineState& state, SliceSignal& signal, const TapeConstants& t, int n) {
    DelayLine& lineL = state.tapeLine[0];
    DelayLine& lineR = state.tapeLine[1];
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int maskL = lineL.mask, maskR = lineR.mask;
    int indexL = lineL.index, indexR = lineR.index;
    Biquad crackleL = state.crackleLowPass[0], crackleR = state.crackleLowPass[1];
    Biquad noiseL = state.noiseLowPass[0], noiseR = state.noiseLowPass[1];
    uint32_t noise = state.noiseState;
    float flutter = state.flutterPhase, wow = state.wowPhase;
    auto channel = [&](float* buffer, int mask, int& index, Biquad& crackle, Biquad& hiss, float x,
                       float delay) {
        buffer[index] = x;
        index = (index + 1) & mask;
        float y = WowFlutter ? DelayLine::readRingInterpolated(buffer, mask,
                                                               static_cast<float>(index) - delay)
                             : x;
        if (Crackle) {
            noise = lcgNext(noise);
            y = crackle.process(y);
            if (lcgUniform(noise) < t.clickChance) {
                noise = lcgNext(noise);
                y += 0.3f * (2.0f * lcgUniform(noise) - 1.0f) * t.crackleLevel;
            }
        }
        if (Hiss) {
            noise = lcgNext(noise);
            y += t.hissLevel * hiss.process(2.0f * lcgUniform(noise) - 1.0f);
        }
        return y;
    };
    for (int i = 0; i < n; ++i) {
        flutter = frac(flutter + t.flutterIncrement);
        wow = frac(wow + t.wowIncrement);
        // Wow swings the delay by up to 5 ms, flutter by up to 0.8 ms.
        const float delay = 1.5f + t.wowFlutterSamples * (2.5f * (1.0f - parabolicWave(wow)) +
                                                          0.4f * (1.0f - parabolicWave(flutter)));
        signal.left[i] = channel(bufferL, maskL, indexL, crackleL, noiseL, signal.left[i], delay);
        signal.right[i] = channel(bufferR, maskR, indexR, crackleR, noiseR, signal.right[i], delay);
        if (Noise) {
            const uint32_t s1 = lcgNext(noise);
            const uint32_t s2 = lcgNext(s1);
            noise = s2;
            signal.noiseLeft[i] = t.noiseLevel * noiseL.process(2.0f * lcgUniform(s1) - 1.0f);
            signal.noiseRight[i] = t.noiseLevel * noiseR.process(2.0f * lcgUniform(s2) - 1.0f);
        }
    }
    lineL.index = indexL;
    lineR.index = indexR;
    state.crackleLowPass[0] = crackleL;
    state.crackleLowPass[1] = crackleR;
    state.noiseLowPass[0] = noiseL;
    state.noiseLowPass[1] = noiseR;
    state.noiseState = noise;
    state.flutterPhase = flutter;
    state.wowPhase = wow;
}

template <bool WowFlutter, bool Crackle, bool Hiss>
void tapeLoopOf(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    if (slice.noiseOn)
        tapeLoop<WowFlutter, Crackle, Hiss, true>(state, signal, slice.tape, n);
    else
        tapeLoop<WowFlutter, Crackle, Hiss, false>(state, signal, slice.tape, n);
}

} // namespace

void runTape(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    using Loop = void (*)(EngineState&, SliceSignal&, const SliceConstants&, int);
    // Indexed by wow and flutter, crackle, hiss.
    static constexpr Loop kLoops[8] = {
        tapeLoopOf<false, false, false>, tapeLoopOf<false, false, true>,
        tapeLoopOf<false, true, false>,  tapeLoopOf<false, true, true>,
        tapeLoopOf<true, false, false>,  tapeLoopOf<true, false, true>,
        tapeLoopOf<true, true, false>,   tapeLoopOf<true, true, true>,
    };
    const TapeConstants& t = slice.tape;
    kLoops[(t.wowFlutterOn ? 4 : 0) + (t.crackleOn ? 2 : 0) + (t.hissOn ? 1 : 0)](state, signal,
                                                                                  slice, n);
}

void runNoise(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    if (slice.tapeOn) {
        for (int i = 0; i < n; ++i) {
            signal.left[i] += signal.noiseLeft[i];
            signal.right[i] += signal.noiseRight[i];
        }
        return;
    }
    for (int i = 0; i < n; ++i)
        processNoise(state, slice, signal.left[i], signal.right[i]);
}

} // namespace vexlo
