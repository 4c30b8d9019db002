/*
 * Synthesises the demo's drum, bass and chord loop from sines and a seeded noise generator, with
 * no samples or outside input. The entry function allocates a silent stereo buffer, then walks the
 * bars and has each voice add its sound on top of what is already there. One noise generator is
 * shared by the snare and hat, so the order of those calls is part of the result. Only when the
 * mix is complete is its peak known, and the whole buffer is then scaled to a fixed level.
 */
#include "demo_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vexlo::cli {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Roots and triads of Am - F - C - G, as MIDI notes.
// clang-format off
const int kBassRoots[4] = {45, 41, 48, 43};
const int kChords[4][3] = {
    {57, 60, 64},
    {53, 57, 60},
    {60, 64, 67},
    {55, 59, 62},
};
// Bass rhythm in eighths: octave offset of each note, -1 for a rest.
const int kBassPattern[8] = {0, -1, 0, 12, 0, -1, 12, 0};
// clang-format on

double noteFrequency(int note) {
    // Note 69 is 440 Hz and 12 notes double the frequency, so note 33 gives 440 / 8 = 55 Hz.
    // Dividing by 12.0 keeps the fraction.
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A linear congruential generator that relies on unsigned 32-bit wraparound. Its fixed start value
// makes the loop repeat exactly from run to run.
class Noise {
public:
    double next() {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so they are dropped. The remaining 24
        // bits, divided by 2^23, span 0 to just under 2, which becomes -1 to just under 1.
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }

private:
    uint32_t state = 0x2545F491u;
};

void add(StereoSignal& out, size_t at, double value, double pan) {
    if (at >= out.left.size()) return;
    out.left[at] += static_cast<float>(value * (1.0 - pan));
    out.right[at] += static_cast<float>(value * (1.0 + pan));
}

void kick(StereoSignal& out, size_t start, double rate) {
    double phase = 0.0;
    size_t length = static_cast<size_t>(0.35 * rate);
    for (size_t i = 0; i < length; ++i) {
        double t = i / rate;
        double frequency = 45.0 + 110.0 * std::exp(-t * 30.0);
        // The pitch falls from 155 Hz towards 45 Hz, so the phase is summed step by step;
        // multiplying the current frequency by the time would bend the sweep.
        phase += kTwoPi * frequency / rate;
        add(out, start + i, 0.9 * std::sin(phase) * std::exp(-t * 9.0), 0.0);
    }
}

void snare(StereoSignal& out, size_t start, double rate, Noise& noise) {
    size_t length = static_cast<size_t>(0.25 * rate);
    double low = 0.0;
    for (size_t i = 0; i < length; ++i) {
        double t = i / rate;
        double n = noise.next();
        // A one-pole low-pass follows the noise, and subtracting it below leaves the bright rattle
        // over the 185 Hz body.
        low += 0.3 * (n - low);
        double body = std::sin(kTwoPi * 185.0 * t) * std::exp(-t * 25.0);
        add(out, start + i, (0.45 * (n - low) * std::exp(-t * 16.0) + 0.35 * body), -0.1);
    }
}

void hat(StereoSignal& out, size_t start, double rate, Noise& noise, double level) {
    size_t length = static_cast<size_t>(0.06 * rate);
    double previous = 0.0;
    for (size_t i = 0; i < length; ++i) {
        double t = i / rate;
        double n = noise.next();
        double high = n - previous; // a first difference keeps the bright part
        previous = n;
        add(out, start + i, level * high * std::exp(-t * 70.0), 0.35);
    }
}

void bassNote(StereoSignal& out, size_t start, size_t length, double rate, double frequency) {
    double state = 0.0;
    // Harmonics stay below half the sample rate to avoid aliasing, with 1 as the floor and 14 as
    // the cap. A 55 Hz note at 44100 Hz has room for about 400, so it gets 14.
    int harmonics = std::max(1, std::min(14, static_cast<int>(rate / 2.0 / frequency) - 1));
    for (size_t i = 0; i < length; ++i) {
        double t = i / rate;
        double saw = 0.0;
        for (int h = 1; h <= harmonics; ++h)
            saw += std::sin(kTwoPi * frequency * h * t) / h;
        state += 0.25 * (saw - state);
        double envelope = std::min(1.0, t / 0.004) * (0.55 + 0.45 * std::exp(-t * 12.0));
        // Fades the last 10 ms to avoid a click. The index is below the length, so the unsigned
        // subtraction cannot wrap.
        double release = std::min(1.0, static_cast<double>(length - i) / (0.01 * rate));
        add(out, start + i, 0.32 * state * envelope * release, 0.0);
    }
}

void chord(StereoSignal& out, size_t start, size_t length, double rate, const int notes[3]) {
    for (int v = 0; v < 3; ++v) {
        double frequency = noteFrequency(notes[v]);
        double pan = (v - 1) * 0.5;
        // Each note is two oscillators, 0.2 percent below and above pitch and set slightly apart
        // in the stereo field. With the note's own pan, the outermost reach -0.7 and 0.7.
        for (int detune = -1; detune <= 1; detune += 2) {
            double f = frequency * (1.0 + 0.002 * detune);
            for (size_t i = 0; i < length; ++i) {
                double t = i / rate;
                double tone = std::sin(kTwoPi * f * t) + 0.2 * std::sin(kTwoPi * 2.0 * f * t);
                double envelope = std::min(1.0, t / 0.08) *
                                  std::min(1.0, static_cast<double>(length - i) / (0.1 * rate));
                add(out, start + i, 0.045 * tone * envelope, pan + 0.2 * detune);
            }
        }
    }
}

} // namespace

StereoSignal synthesiseLoop(double rate, int bars) {
    // Frames per beat: 22050 at 44100 Hz and 120 BPM. It stays fractional, and each position is
    // rounded from its own beat number, so rounding errors do not add up across bars.
    const double beat = 60.0 / kDemoTempo * rate;
    const size_t frames = static_cast<size_t>(std::llround(bars * 4 * beat));
    StereoSignal out;
    out.left.assign(frames, 0.0f);
    out.right.assign(frames, 0.0f);
    Noise noise;
    auto at = [&](double beats) { return static_cast<size_t>(std::llround(beats * beat)); };

    for (int bar = 0; bar < bars; ++bar) {
        double first = bar * 4.0;
        // The four chords repeat when more than four bars are asked for.
        int step = bar % 4;
        chord(out, at(first), at(4.0) - at(0.25), rate, kChords[step]);
        for (int eighth = 0; eighth < 8; ++eighth) {
            int offset = kBassPattern[eighth];
            if (offset >= 0) {
                // Notes sound an octave below the table: root 45 with offset 0 becomes note 33, or
                // 55 Hz, and offset 12 gives 110 Hz. A length of 0.45 beats ends each note before
                // the next eighth.
                bassNote(out, at(first + eighth * 0.5), at(0.45), rate,
                         noteFrequency(kBassRoots[step] + offset - 12));
            }
        }
        for (int b = 0; b < 4; ++b)
            kick(out, at(first + b), rate);
        // An extra kick before the last bar's turnaround.
        if (bar % 2 == 1) kick(out, at(first + 3.5), rate);
        snare(out, at(first + 1), rate, noise);
        snare(out, at(first + 3), rate, noise);
        for (int sixteenth = 0; sixteenth < 16; ++sixteenth) {
            // Hats on the eighths are louder than those in between, which gives the pattern its
            // pulse.
            double level = sixteenth % 2 == 0 ? 0.22 : 0.1;
            hat(out, at(first + sixteenth * 0.25), rate, noise, level);
        }
    }

    float peak = 0.0f;
    for (size_t i = 0; i < frames; ++i)
        peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
    // A silent or empty buffer has no peak to divide by. Both channels share one gain, which keeps
    // the stereo balance: a peak of 1.6 gives 0.3125.
    if (peak > 0.0f) {
        float gain = 0.5f / peak; // -6 dBFS leaves the programs headroom
        for (size_t i = 0; i < frames; ++i) {
            out.left[i] *= gain;
            out.right[i] *= gain;
        }
    }
    return out;
}

} // namespace vexlo::cli
