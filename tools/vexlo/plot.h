#pragma once

// A picture of rendered audio: one row per signal, its waveform (left and right channel
// as two traces, one above the other) beside its spectrogram and its notes, all on one
// time scale so input and output line up.

#include <string>
#include <vector>

namespace vexlo::cli {

struct PlotTrack {
    std::string title;
    std::vector<float> left;
    std::vector<float> right;
    double sampleRate = 44100.0;
    std::vector<std::string> notes = {}; // written beside the row: the settings, the sweeps
    std::string notesHeading = "Settings";
};

// Writes a PNG; throws an output error when it cannot.
void writePlot(const std::string& path, const std::vector<PlotTrack>& tracks);

} // namespace vexlo::cli
