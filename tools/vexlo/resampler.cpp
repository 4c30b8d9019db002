/*
 * Converts planar stereo from one sample rate to another through libsoxr, for code that pulls
 * audio (a wrapped source) and for code that pushes it (a wrapped sink). Both ways lead to
 * Resampler::run, which calls the library until it has taken the block and left some output room
 * unused. The library keeps frames between calls, so blocks must come in order, and the end has to
 * be signalled with finish() or the last frames are lost.
 */
#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "cli_error.h"

namespace vexlo::cli {

Resampler::Resampler(double fromRate, double toRate) : ratio(toRate / fromRate) {
    soxr_error_t error = nullptr;
    // The _S formats are split channels: soxr_process then takes an array of two channel pointers
    // for each side, not one interleaved buffer.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    handle = soxr_create(fromRate, toRate, 2, &error, &io, &quality, nullptr);
    if (handle == nullptr || error != nullptr)
        fail(kExitFailure, std::string("cannot convert the sample rate: ") +
                               (error != nullptr ? error : "libsoxr gave no resampler"));
}

Resampler::~Resampler() {
    if (handle) soxr_delete(handle);
}

// A null inLeft marks the end of the input. The output vectors are emptied and may reallocate, so
// the input must not point into them.
void Resampler::run(const float* inLeft, const float* inRight, size_t frames,
                    std::vector<float>& left, std::vector<float>& right) {
    left.clear();
    right.clear();
    const bool ending = inLeft == nullptr;
    size_t used = 0;
    // At 44100 to 48000 Hz a block of 4096 frames makes about 4458.2, so the first pass offers
    // 4459 + 1024 = 5483 frames of room. If all of it is filled, more may be waiting and another
    // pass follows.
    for (;;) {
        // Room for what the rest of the input makes, and the filter's own frames.
        const size_t room =
            static_cast<size_t>(std::ceil(static_cast<double>(frames - used) * ratio)) + 1024;
        const size_t have = left.size();
        left.resize(have + room);
        right.resize(have + room);
        const float* in[2] = {inLeft + used, inRight + used};
        float* out[2] = {left.data() + have, right.data() + have};
        size_t taken = 0;
        size_t made = 0;
        soxr_error_t error = soxr_process(handle, ending ? nullptr : in, ending ? 0 : frames - used,
                                          &taken, out, room, &made);
        if (error != nullptr)
            fail(kExitFailure, std::string("cannot convert the sample rate: ") + error);
        used += taken;
        left.resize(have + made);
        right.resize(have + made);
        // Done once the input is in and the output had room to spare (or, ending, no more).
        if (ending ? made == 0 : used >= frames && made < room) break;
    }
}

void Resampler::convert(const float* inLeft, const float* inRight, int frames,
                        std::vector<float>& left, std::vector<float>& right) {
    run(inLeft, inRight, static_cast<size_t>(std::max(frames, 0)), left, right);
}

void Resampler::finish(std::vector<float>& left, std::vector<float>& right) {
    run(nullptr, nullptr, 0, left, right);
}

AudioSource resampledSource(AudioSource source, double fromRate, double toRate) {
    struct State {
        State(AudioSource source, double fromRate, double toRate)
            : source(std::move(source)), resampler(fromRate, toRate) {}
        AudioSource source;
        Resampler resampler;
        std::vector<float> inLeft = std::vector<float>(4096), inRight = std::vector<float>(4096);
        std::vector<float> left, right; // converted, not yet given
        size_t given = 0;
        bool ended = false;
    };
    // The state is shared because Resampler cannot be copied, while a copy of the lambda has to be
    // possible; copies continue the same stream.
    auto state = std::make_shared<State>(std::move(source), fromRate, toRate);
    return [state](float* left, float* right, int frames) {
        State& s = *state;
        // A block may convert to no frames at all while the filter fills, so this loops until
        // there is something to give. Returning 0 then would look like the end of the audio.
        while (s.given == s.left.size()) {
            if (s.ended) return 0;
            const int got =
                s.source(s.inLeft.data(), s.inRight.data(), static_cast<int>(s.inLeft.size()));
            if (got > 0) {
                s.resampler.convert(s.inLeft.data(), s.inRight.data(), got, s.left, s.right);
            } else {
                s.resampler.finish(s.left, s.right);
                s.ended = true;
            }
            s.given = 0;
        }
        const size_t count = std::min(static_cast<size_t>(frames), s.left.size() - s.given);
        std::copy_n(s.left.begin() + s.given, count, left);
        std::copy_n(s.right.begin() + s.given, count, right);
        s.given += count;
        return static_cast<int>(count);
    };
}

ResampledSink::ResampledSink(AudioSink sink, double fromRate, double toRate)
    : sink(std::move(sink)), resampler(fromRate, toRate) {}

// The sink is not called for a block that yields no frames.
void ResampledSink::operator()(const float* inLeft, const float* inRight, int frames) {
    resampler.convert(inLeft, inRight, frames, left, right);
    if (!left.empty()) sink(left.data(), right.data(), static_cast<int>(left.size()));
}

void ResampledSink::finish() {
    resampler.finish(left, right);
    if (!left.empty()) sink(left.data(), right.data(), static_cast<int>(left.size()));
}

} // namespace vexlo::cli
