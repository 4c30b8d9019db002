/*
 * Turns a corner frequency, and for the shelves a gain in decibels, into the five coefficients of
 * a running second-order section. Each design gets its angle from angleOf, forms numerator and
 * denominator in double, divides both by a0 and passes the results to store. Biquad::process has
 * no a0 term, so that division must come before store.
 */
#include "engine/biquad_design.h"

#include <cmath>

namespace vexlo {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Angle {
    double cosW;
    double sinW;
};

// At low sample rates some design frequencies (the delay tone's 15.4 kHz, the
// lo-fi low-pass's 18 kHz) lie above the Nyquist frequency, where the designs
// turn unstable; they are held below it, as the multimode filter's cutoff is.
Angle angleOf(double frequency, double sampleRate) {
    // At 22050 Hz the limit is 9922.5 Hz, so a 15.4 kHz request is designed there; at 44100 Hz it
    // is 19845 Hz and the request stands.
    const double limited = std::fmin(frequency, 0.45 * sampleRate);
    const double w0 = 2.0 * kPi * limited / sampleRate;
    return {std::cos(w0), std::sin(w0)};
}

void store(Biquad& section, double b0, double b1, double b2, double a1, double a2) {
    section.b0 = static_cast<float>(b0);
    section.b1 = static_cast<float>(b1);
    section.b2 = static_cast<float>(b2);
    section.a1 = static_cast<float>(a1);
    section.a2 = static_cast<float>(a2);
}

} // namespace

// The quality constant is 1.4142, not the full square root of two.
void designLowPass(Biquad& section, double frequency, double sampleRate) {
    const Angle w = angleOf(frequency, sampleRate);
    // The divisor stands for 2Q with Q near 0.7071, which puts the corner about 3 dB down without
    // a resonant peak.
    const double alpha = w.sinW / 1.4142;
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - w.cosW) / 2.0 / a0;
    store(section, b0, (1.0 - w.cosW) / a0, b0, -2.0 * w.cosW / a0, (1.0 - alpha) / a0);
}

void designHighPass(Biquad& section, double frequency, double sampleRate) {
    const Angle w = angleOf(frequency, sampleRate);
    const double alpha = w.sinW / 1.4142;
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + w.cosW) / 2.0 / a0;
    // The numerator terms sum to zero, so a constant input settles to silence, while the gain at
    // Nyquist is 1.
    store(section, b0, -(1.0 + w.cosW) / a0, b0, -2.0 * w.cosW / a0, (1.0 - alpha) / a0);
}

// Shelves with slope 1.
void designLowShelf(Biquad& section, double frequency, double gainDb, double sampleRate) {
    const Angle w = angleOf(frequency, sampleRate);
    // A is the square root of the shelf's linear gain, hence 40 and not 20: +6 dB gives A = 1.41
    // and a shelf gain of A * A = 2.0. At 0 dB A is 1, numerator and denominator match, and the
    // signal passes unchanged.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double beta = 2.0 * std::sqrt(A) * (w.sinW * 0.5 * std::sqrt(2.0));
    const double a0 = (A + 1.0) + (A - 1.0) * w.cosW + beta;
    store(section, A * ((A + 1.0) - (A - 1.0) * w.cosW + beta) / a0,
          2.0 * A * ((A - 1.0) - (A + 1.0) * w.cosW) / a0,
          A * ((A + 1.0) - (A - 1.0) * w.cosW - beta) / a0,
          -2.0 * ((A - 1.0) + (A + 1.0) * w.cosW) / a0,
          ((A + 1.0) + (A - 1.0) * w.cosW - beta) / a0);
}

// Mirrors the low shelf by flipping the sign of the cosine terms: the gain A * A is reached at
// Nyquist and DC stays at 1.
void designHighShelf(Biquad& section, double frequency, double gainDb, double sampleRate) {
    const Angle w = angleOf(frequency, sampleRate);
    const double A = std::pow(10.0, gainDb / 40.0);
    const double beta = 2.0 * std::sqrt(A) * (w.sinW * 0.5 * std::sqrt(2.0));
    const double a0 = (A + 1.0) - (A - 1.0) * w.cosW + beta;
    store(section, A * ((A + 1.0) + (A - 1.0) * w.cosW + beta) / a0,
          -2.0 * A * ((A - 1.0) + (A + 1.0) * w.cosW) / a0,
          A * ((A + 1.0) + (A - 1.0) * w.cosW - beta) / a0,
          2.0 * ((A - 1.0) - (A + 1.0) * w.cosW) / a0,
          ((A + 1.0) - (A - 1.0) * w.cosW - beta) / a0);
}

} // namespace vexlo
