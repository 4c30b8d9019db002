#pragma once

// Notes for instruments: a plug-in that says it is a synth, or that it receives MIDI
// events, is played notes wherever its output is judged, so it is not judged on silence.

#include "checks.h"

namespace vexlo::validate {

// The synth flag, or canDo "receiveVstMidiEvent".
bool isInstrument(vsthost::Instance& instance);
// What the instrument checks say of an effect.
inline constexpr const char* kNotInstrument =
    "not an instrument (no synth flag, no \"receiveVstMidiEvent\"): judged without notes";

// A steady pattern of notes: a new note every period, each held for most of it, over
// two octaves, so some are always sounding and some always starting or ending.
class NotePlayer {
public:
    // Players of other variants play the same keys at the same times at other velocities.
    explicit NotePlayer(double rate, double period = 0.25, int variant = 0)
        : rate(rate), period(period), variant(variant) {}
    // Sends the note-ons and note-offs that fall in the next block of frames, timed
    // within it, and moves on.
    void play(vsthost::Instance& instance, int frames);
    // Note-offs for every sounding note and "all notes off", at the start of the next block.
    void release(vsthost::Instance& instance);

private:
    double rate, period;
    int variant;
    long long position = 0; // frames played
    int sounding = -1;      // the key held, or -1
    int next = 0;           // notes started
};

// render() of the instance with notes played before every block when it is an instrument
// (player not null): the input signal still goes to any inputs it has.
std::string renderPlaying(vsthost::Instance& instance, Buffers& buffers, Signal& signal,
                          NotePlayer* player, int frames, int blockSize, float bound,
                          float* peak = nullptr);

} // namespace vexlo::validate
