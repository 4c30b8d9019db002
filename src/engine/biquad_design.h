#pragma once

// Second-order section designs: computed in double precision, stored as float.
// Each design sets the coefficients only, so a section's state carries on.

#include "engine/delay_line.h"

namespace vexlo {

void designLowPass(Biquad& section, double frequency, double sampleRate);
void designHighPass(Biquad& section, double frequency, double sampleRate);
void designLowShelf(Biquad& section, double frequency, double gainDb, double sampleRate);
void designHighShelf(Biquad& section, double frequency, double gainDb, double sampleRate);

// The right section takes the left's coefficients and keeps its own state words.
inline void shareCoefficients(Biquad (&pair)[2]) {
    pair[1].b0 = pair[0].b0;
    pair[1].b1 = pair[0].b1;
    pair[1].b2 = pair[0].b2;
    pair[1].a1 = pair[0].a1;
    pair[1].a2 = pair[0].a2;
}

} // namespace vexlo
