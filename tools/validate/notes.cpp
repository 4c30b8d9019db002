/*
 * Drives a plug-in with a repeatable line of notes and renders audio in checked blocks. NotePlayer
 * keeps its position and sounding note between calls, so note timing does not depend on the block
 * size. renderPlaying fills the inputs, sends the block's notes, processes it, and stops at the
 * first bad output.
 */
#include "notes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexlo::validate {

// Either sign is enough; canDo must be positive, as 0 and negative answers do not claim support.
bool isInstrument(vsthost::Instance& instance) {
    return (instance.effect()->flags & vst2::effFlagsIsSynth) != 0 ||
           instance.canDo("receiveVstMidiEvent") > 0;
}

namespace {
vst2::VstMidiEvent midi(int delta, int status, int data1, int data2) {
    vst2::VstMidiEvent event{};
    event.type = vst2::kVstMidiType;
    event.byteSize = sizeof(vst2::VstMidiEvent);
    event.deltaFrames = delta;
    event.midiData[0] = static_cast<char>(status);
    event.midiData[1] = static_cast<char>(data1);
    event.midiData[2] = static_cast<char>(data2);
    return event;
}
} // namespace

void NotePlayer::play(vsthost::Instance& instance, int frames) {
    // A period of 0.25 s at 48000 Hz gives a step of 12000 frames, held for 9600. The minimum of 1
    // keeps the modulo below from dividing by zero.
    const long long step = std::max<long long>(1, std::llround(period * rate));
    const long long held = step * 4 / 5;
    std::vector<vst2::VstMidiEvent> events;
    for (long long at = position; at < position + frames; ++at) {
        const long long within = at % step;
        const int delta = static_cast<int>(at - position);
        if (within == held && sounding >= 0) {
            events.push_back(midi(delta, 0x80, sounding, 64));
            sounding = -1;
        }
        if (within == 0) {
            // The old note ends before the new one starts on the same frame.
            if (sounding >= 0) events.push_back(midi(delta, 0x80, sounding, 64));
            // Notes run 48, 55, 62, 69, 51 and stay within 48 to 72; velocities stay within 70 to
            // 126.
            sounding = 48 + (next * 7) % 25; // fifths over two octaves
            events.push_back(midi(delta, 0x90, sounding, 70 + (next * 13 + variant * 17) % 57));
            ++next;
        }
    }
    position += frames;
    if (!events.empty()) instance.sendMidi(events);
}

void NotePlayer::release(vsthost::Instance& instance) {
    std::vector<vst2::VstMidiEvent> events;
    if (sounding >= 0) events.push_back(midi(0, 0x80, sounding, 64));
    events.push_back(midi(0, 0xb0, 123, 0)); // all notes off
    sounding = -1;
    instance.sendMidi(events);
}

std::string renderPlaying(vsthost::Instance& instance, Buffers& buffers, Signal& signal,
                          NotePlayer* player, int frames, int blockSize, float bound, float* peak) {
    for (int done = 0; done < frames;) {
        // blockSize and the capacity must be positive, or done never advances.
        const int n = std::min({blockSize, frames - done, buffers.capacity()});
        signal.fill(buffers, n, instance.sampleRate());
        if (player != nullptr) player->play(instance, n);
        processBlock(instance, buffers, n);
        std::string problem = outputProblem(buffers, n, bound, peak);
        if (!problem.empty())
            return problem +
                   format(" (block of %d frames at %d of a %d-frame render)", n, done, frames);
        done += n;
    }
    return {};
}

} // namespace vexlo::validate
