/*
 * Turns one entry of the mode table into lists of words a user can read. A compile-time check ties
 * each row's position in kControls to its control number, so looking up a name or unit is a plain
 * index. describeMode walks the mappings in order and passes what it finds through addOnce, which
 * keeps the first occurrence. No state is kept between calls.
 */
#include "mode_details.h"

#include <algorithm>

#include "effect/mapping.h"
#include "engine/engine_controls.h"

namespace vexlo::cli {

namespace {

// Lookups go by position; the control field only repeats the row's index, so that inControlOrder
// has something to compare.
struct ControlDescription {
    int control;
    const char* name;
    const char* unit;
};

// Every engine control with the words a user reads and the unit it belongs to.
// clang-format off
constexpr ControlDescription kControls[kControlCount] = {
    {control::wetAmount,       "wet level",               "output stage"},
    {control::driveAmount,     "drive amount",            "drive"},
    {control::driveType,       "drive type",              "drive"},
    {control::bitCrush,        "bit depth",               "bit reduction"},
    {control::downsample,      "sample-rate reduction",   "bit reduction"},
    {control::filterCutoff,    "filter cutoff",           "filter"},
    {control::filterResonance, "filter resonance",        "filter"},
    {control::filterType,      "filter type",             "filter"},
    {control::filterLfoDepth,  "filter LFO depth",        "filter"},
    {control::filterLfoRate,   "filter LFO rate",         "filter"},
    {control::filterLfoShape,  "filter LFO shape",        "filter"},
    {control::pitchShift,      "pitch shift",             "pitch shifter"},
    {control::pitchMix,        "pitch mix",               "pitch shifter"},
    {control::stepRandomize,   "random steps",            "step sequence"},
    {control::modType,         "modulation type",         "modulation"},
    {control::modRate,         "modulation rate",         "modulation"},
    {control::modDepth,        "modulation depth",        "modulation"},
    {control::modFeedback,     "modulation feedback",     "modulation"},
    {control::modMix,          "modulation mix",          "modulation"},
    {control::gateDepth,       "gate depth",              "gate"},
    {control::gateRate,        "gate rate",               "gate"},
    {control::gatePattern,     "gate pattern",            "gate"},
    {control::autoPanDepth,    "auto-pan depth",          "auto-pan"},
    {control::pumpDepth,       "pump depth",              "pump"},
    {control::stutterChance,   "stutter chance",          "time effects"},
    {control::reverseChance,   "reverse chance",          "time effects"},
    {control::tapeStop,        "tape stop",               "time effects"},
    {control::tempoWarp,       "tempo warp",              "time effects"},
    {control::wowFlutter,      "wow and flutter",         "tape"},
    {control::tapeHiss,        "tape hiss",               "tape"},
    {control::crackle,         "crackle",                 "tape"},
    {control::delayTime,       "delay time",              "delay"},
    {control::delayFeedback,   "delay feedback",          "delay"},
    {control::delayMix,        "delay mix",               "delay"},
    {control::delayPingPong,   "delay ping-pong",         "delay"},
    {control::delayTone,       "delay tone",              "delay"},
    {control::reverbSize,      "reverb size",             "reverb"},
    {control::reverbDecay,     "reverb decay",            "reverb"},
    {control::reverbMix,       "reverb mix",              "reverb"},
    {control::reverbDamping,   "reverb damping",          "reverb"},
    {control::shimmer,         "shimmer",                 "reverb"},
    {control::stereoWidth,     "stereo width",            "output stage"},
    {control::compressAmount,  "compression",             "compressor"},
    {control::exciterAmount,   "exciter",                 "equaliser"},
    {control::lowShelf,        "low shelf",               "equaliser"},
    {control::tilt,            "tilt",                    "equaliser"},
    {control::ringModMix,      "ring modulator mix",      "ring modulator"},
    {control::ringModFreq,     "ring modulator frequency", "ring modulator"},
    {control::formantMix,      "formant mix",             "formant filter"},
    {control::formantVowel,    "formant vowel",           "formant filter"},
    {control::noiseAmount,     "noise",                   "noise"},
};
// clang-format on

constexpr bool inControlOrder() {
    // A missing row is caught too. The array has kControlCount elements however many rows are
    // written, and those left over at the end are zeroed: their control is 0, which differs from
    // their index.
    for (int i = 0; i < kControlCount; ++i) {
        if (kControls[i].control != i) return false;
    }
    return true;
}
static_assert(inControlOrder(), "one row per engine control, in control order");

// No bounds check: control must lie in 0 to kControlCount - 1. describeMode stops at a negative
// one; the upper end rests on the mode table.
const ControlDescription& describe(int control) {
    return kControls[control];
}

// Compares whole strings, so a control moved up by one mapping and down by another gives two
// entries, such as "filter cutoff" and "filter cutoff (down)".
void addOnce(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::string movement(int control, float amount) {
    std::string name = describe(control).name;
    return amount < 0.0f ? name + " (down)" : name;
}

} // namespace

ModeDetails describeMode(const Mode& mode) {
    ModeDetails details;
    for (const ModeMapping& mapping : mode.mappings) {
        // A negative control ends the list, and mappings behind it are not read. In first place it
        // leaves all the lists empty.
        if (mapping.control < 0) break;
        addOnce(details.units, describe(mapping.control).unit);
        if (mapping.effectScale != 0.0f) {
            addOnce(details.effect, movement(mapping.control, mapping.effectScale));
            // Inside the effectScale test because a control that Effect leaves alone has no sweep
            // to reverse. The name goes in without "(down)", whatever the sign.
            for (int32_t flipControl : kFlipControls) {
                if (flipControl == mapping.control)
                    addOnce(details.flipped, describe(mapping.control).name);
            }
        }
        // Independent of the Effect test, so one mapping can feed both lists, each with its own
        // direction. The range check guards the index into the four macro lists.
        if (mapping.macro >= 0 && mapping.macro < 4 && mapping.macroDepth != 0.0f)
            addOnce(details.macros[mapping.macro], movement(mapping.control, mapping.macroDepth));
    }
    return details;
}

} // namespace vexlo::cli
