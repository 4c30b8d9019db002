/*
 * Draws a PNG in which each track is a row: two waveform traces, a spectrogram made with FFTW and
 * a column of notes. writePlot opens the output, takes the longest track's duration as the time
 * scale shared by the rows, draws them onto one in-memory cairo surface, then streams the encoded
 * picture to the output's descriptor. The output is committed only after cairo reports success.
 * The helpers share one cairo context and its state: text() and verticalText() draw in the colour
 * and font face set last, so callers set the colour first and turn bold off again when done.
 */
#include "plot.h"

#include <cairo.h>
#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio_file.h"
#include "cli_error.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Sizes are in pixels. The fixed parts leave (1600 - 160 - 24 - 110 - 16) / 2 = 645 for each of
// the two panels in a row, so widening a margin narrows both panels.
constexpr int kPanelsWidth = 1600;
constexpr int kNotesWidth = 260; // added when a row has notes
constexpr int kRowHeight = 300;
constexpr int kHeader = 10;
constexpr int kMarginLeft = 80;
constexpr int kMarginRight = 24;
constexpr int kMarginTop = 34;
constexpr int kMarginBottom = 50;
// Half of this lies between the waveform and the left margin of the spectrogram, where the
// frequency labels go.
constexpr int kPanelGap = 110;
constexpr int kColourBarWidth = 16;
// Frames per transform. At 44100 Hz one window spans about 46 ms and its bins lie about 21.5 Hz
// apart; a larger size sharpens pitch and blurs time.
constexpr int kFftSize = 2048;
// The level drawn in the darkest colour. It must stay negative: the colour scale divides by it and
// the level labels count down to it.
constexpr double kFloorDb = -100.0;
// The frequency axis is logarithmic, so it needs a start above zero.
constexpr double kLowestFrequency = 30.0;

// A box in pixels, with x and y at its top left corner and y growing downwards.
struct Rect {
    double x, y, w, h;
};

// Components run from 0 to 1, as cairo takes them.
struct Rgb {
    double r, g, b;
};

// A dark-to-bright scale that stays readable in grey.
Rgb colourAt(double t) {
    // clang-format off
    static const Rgb stops[] = {
        {0.00, 0.00, 0.02}, {0.23, 0.06, 0.44}, {0.55, 0.16, 0.51},
        {0.87, 0.29, 0.41}, {1.00, 0.62, 0.43}, {0.99, 0.99, 0.75},
    };
    // clang-format on
    constexpr int last = static_cast<int>(sizeof stops / sizeof stops[0]) - 1;
    // The six stops bound five equal segments, so t = 0.5 becomes 2.5: halfway between stops 2 and
    // 3, which gives a red of (0.55 + 0.87) / 2 = 0.71.
    t = std::clamp(t, 0.0, 1.0) * last;
    // At t = 1 the plain index would be 5 and the read of i + 1 would pass the end; held at 4, f
    // becomes 1 and gives the last stop exactly.
    int i = std::min(static_cast<int>(t), last - 1);
    double f = t - i;
    return {stops[i].r + (stops[i + 1].r - stops[i].r) * f,
            stops[i].g + (stops[i + 1].g - stops[i].g) * f,
            stops[i].b + (stops[i + 1].b - stops[i].b) * f};
}

// Rounds range / wanted up to 1, 2, 5 or 10 times a power of ten, so there are about `wanted`
// steps or fewer. A range of 3 with 8 wanted gives raw 0.375 and power 0.1, hence 0.5. The range
// must be above zero because of the logarithm.
double niceStep(double range, int wanted) {
    double raw = range / std::max(1, wanted);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= raw) return factor * power;
    }
    // Reached when rounding in log10 and pow leaves ten times the power just short of raw.
    return 10.0 * power;
}

// Places the inked box of the text, not its baseline: alignX 0, 0.5 or 1 puts its left edge,
// centre or right edge at x, and alignY does the same with top, middle and bottom at y.
void text(cairo_t* cr, double x, double y, const std::string& s, double alignX, double alignY,
          double size = 13.0) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    // cairo starts text at a baseline origin, and the bearings are the distance from there to the
    // ink's top left corner, so they are taken off again.
    cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing,
                  y - extents.height * alignY - extents.y_bearing);
    cairo_show_text(cr, s.c_str());
}

// The context is moved before it is turned, so the text is centred on (x, y) and reads from bottom
// to top; restoring it keeps the turn from reaching later drawing.
void verticalText(cairo_t* cr, double x, double y, const std::string& s) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, s, 0.5, 0.5);
    cairo_restore(cr);
}

// A line one pixel wide is centred on its path, so the half pixel makes it fill whole pixels
// instead of blurring over two.
void frame(cairo_t* cr, const Rect& r) {
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w, r.h);
    cairo_stroke(cr);
}

// The duration is the one shared by the rows, not the track's own, and must be above zero since
// positions are divided by it.
void timeAxis(cairo_t* cr, const Rect& r, double duration) {
    double step = niceStep(duration, 8);
    // Just enough decimals to tell the ticks apart: a step of 0.5 gives 1, a step of 0.02 gives 2.
    int decimals = step < 1.0 ? static_cast<int>(std::ceil(-std::log10(step))) : 0;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    // The small allowance keeps the last tick when the repeated additions end a hair above the
    // duration.
    for (double t = 0.0; t <= duration + 1e-9; t += step) {
        double x = r.x + r.w * t / duration;
        cairo_move_to(cr, x + 0.5, r.y + r.h);
        cairo_line_to(cr, x + 0.5, r.y + r.h + 5);
        cairo_stroke(cr);
        text(cr, x, r.y + r.h + 8, formatNumber(t, decimals), 0.5, 0.0, 11.0);
    }
    text(cr, r.x + r.w / 2, r.y + r.h + 28, "Time (s)", 0.5, 0.0);
}

// Left above, right below, each in a box of its own, so a stereo effect shows as two
// different traces.
void drawWaveform(cairo_t* cr, const Rect& r, const PlotTrack& track, double duration) {
    constexpr double kTraceGap = 10.0;
    // Starting at full scale keeps a quiet track from being enlarged. Both channels feed one peak,
    // so their traces stay comparable.
    float peak = 1.0f;
    for (float v : track.left)
        peak = std::max(peak, std::fabs(v));
    for (float v : track.right)
        peak = std::max(peak, std::fabs(v));
    // Louder signals widen the scale to the next half: a peak of 1.2 gives ceil(2.4) / 2 = 1.5.
    double scale = peak > 1.0f ? std::ceil(peak * 2.0) / 2.0 : 1.0;
    const double traceHeight = (r.h - kTraceGap) / 2.0;

    const Rgb colours[2] = {{0.12, 0.40, 0.75}, {0.85, 0.40, 0.05}};
    const char* const names[2] = {"L", "R"};
    const std::vector<float>* channels[2] = {&track.left, &track.right};
    int columns = static_cast<int>(r.w);
    // Taken from the shared duration, so a shorter track ends part of the way across its box.
    double framesPerColumn = duration * track.sampleRate / columns;
    for (int c = 0; c < 2; ++c) {
        const Rect box{r.x, std::round(r.y + c * (traceHeight + kTraceGap)), r.w,
                       std::round(traceHeight)};
        // Maps +scale to the top of the box, zero to its middle and -scale to its bottom.
        auto yOf = [&](double v) { return box.y + box.h * (0.5 - 0.5 * v / scale); };
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, box.x, box.y, box.w, box.h);
        cairo_fill(cr);
        // Grid and amplitude ticks: full scale and zero.
        cairo_set_line_width(cr, 1.0);
        for (double v : {scale, 0.0, -scale}) {
            double y = std::round(yOf(v)) + 0.5;
            const double grey = v == 0.0 ? 0.80 : 0.90;
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_move_to(cr, box.x, y);
            cairo_line_to(cr, box.x + box.w, y);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            cairo_move_to(cr, box.x - 5, y);
            cairo_line_to(cr, box.x, y);
            cairo_stroke(cr);
            // The top label hangs below its line and the bottom one stands above its line, so
            // labels of the two boxes, only 10 pixels apart, do not collide.
            text(cr, box.x - 8, y, formatNumber(v, 1), 1.0, v > 0 ? 0.0 : v < 0 ? 1.0 : 0.5, 11.0);
        }
        const std::vector<float>& samples = *channels[c];
        cairo_set_source_rgb(cr, colours[c].r, colours[c].g, colours[c].b);
        for (int x = 0; x < columns; ++x) {
            size_t begin = static_cast<size_t>(x * framesPerColumn);
            size_t end = static_cast<size_t>((x + 1) * framesPerColumn);
            if (begin >= samples.size()) break;
            // In a short plot a column can cover less than one frame, which leaves begin equal to
            // end; at least one sample is taken, as minmax_element needs one to point at.
            end = std::clamp(end, begin + 1, samples.size());
            auto [low, high] = std::minmax_element(samples.begin() + begin, samples.begin() + end);
            double top = yOf(*high);
            // Silence has equal extremes, so the bar is kept at least one pixel high and shows as
            // a line.
            double bottom = std::max(yOf(*low), top + 1.0);
            cairo_rectangle(cr, box.x + x, top, 1.0, bottom - top);
        }
        // Fills the bars of the whole trace in one go; the loop only gathers them in the path.
        cairo_fill(cr);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        text(cr, box.x + 6, box.y + 5, names[c], 0.0, 0.0, 12.0);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        frame(cr, box);
    }
    timeAxis(cr, r, duration);
    verticalText(cr, r.x - 52, r.y + r.h / 2, "Amplitude");
    // Legend.
    const char* const legend[2] = {"L: left (upper trace)", "R: right (lower trace)"};
    for (int c = 0; c < 2; ++c) {
        double x = r.x + r.w - 290 + c * 150;
        cairo_set_source_rgb(cr, colours[c].r, colours[c].g, colours[c].b);
        cairo_rectangle(cr, x, r.y - 16, 12, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text(cr, x + 16, r.y - 11, legend[c], 0.0, 0.5, 11.0);
    }
}

// The row's notes in a column of their own: one line each, under a heading.
void drawNotes(cairo_t* cr, const Rect& r, const std::string& heading,
               const std::vector<std::string>& notes) {
    if (notes.empty()) return;
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    text(cr, r.x, r.y - 12, heading, 0.0, 0.5, 14.0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // Lines close up when there are many: the panel is 216 pixels high, so up to 12 notes keep 18
    // pixels each and 24 notes get 9.
    const double step = std::min(18.0, r.h / static_cast<double>(notes.size()));
    for (size_t i = 0; i < notes.size(); ++i)
        text(cr, r.x, r.y + 4 + step * static_cast<double>(i), notes[i], 0.0, 0.0, 13.0);
}

// Each pixel column is one transform of kFftSize frames around that column's time, on the mean of
// both channels. Its levels are then read off at the frequency of each pixel row, between bins
// where needed.
void drawSpectrogram(cairo_t* cr, const Rect& r, const PlotTrack& track, double duration) {
    const int columns = static_cast<int>(r.w);
    const int rows = static_cast<int>(r.h);
    const double nyquist = track.sampleRate / 2.0;
    // At very low sample rates the usual start could reach the top of the axis: at 200 Hz the axis
    // runs from 25 to 100 Hz.
    const double lowest = std::min(kLowestFrequency, nyquist / 4.0);

    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, columns, rows);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);

    double* in = fftw_alloc_real(kFftSize);
    fftw_complex* out = fftw_alloc_complex(kFftSize / 2 + 1);
    // The plan is tied to these two arrays and reused for every column. FFTW_ESTIMATE plans
    // without timing trial transforms.
    fftw_plan plan = fftw_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
    std::vector<double> window(kFftSize);
    double windowSum = 0.0;
    for (int i = 0; i < kFftSize; ++i) {
        // A Hann window fades the ends of the block, so that cutting the signal there does not
        // smear energy across the bins.
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);
        windowSum += window[i];
    }
    std::vector<double> levels(kFftSize / 2 + 1);
    // The shorter channel sets the limit, so one index is valid in both.
    const size_t length = std::min(track.left.size(), track.right.size());

    // cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or
    // it may draw stale contents.
    cairo_surface_flush(image);
    for (int x = 0; x < columns; ++x) {
        double centre = (x + 0.5) / columns * duration * track.sampleRate;
        // Near the beginning this is negative; frames outside the track count as silence.
        long start = static_cast<long>(centre) - kFftSize / 2;
        // Columns past the track's end are painted light grey, to tell "no signal" from "silent
        // signal".
        bool inside = centre < static_cast<double>(length);
        for (int i = 0; i < kFftSize; ++i) {
            long k = start + i;
            double v = 0.0;
            if (k >= 0 && static_cast<size_t>(k) < length)
                v = 0.5 * (static_cast<double>(track.left[k]) + track.right[k]);
            in[i] = v * window[i];
        }
        fftw_execute(plan);
        for (int b = 0; b <= kFftSize / 2; ++b) {
            // A full-scale sine centred on a bin gives half the window's sum: here 512 of 1024,
            // which times 2 / 1024 is 1, or 0 dB.
            double magnitude = std::hypot(out[b][0], out[b][1]) * 2.0 / windowSum;
            // The tiny addend makes pure silence -240 dB rather than minus infinity.
            levels[b] = 20.0 * std::log10(magnitude + 1e-12);
        }
        for (int y = 0; y < rows; ++y) {
            double fraction = 1.0 - (y + 0.5) / rows;
            // Equal steps in height are equal ratios: with 30 to 22050 Hz, the middle row is near
            // 813 Hz.
            double frequency = lowest * std::pow(nyquist / lowest, fraction);
            double bin = frequency / nyquist * (kFftSize / 2);
            // Held one below the last bin so that b0 + 1 stays inside levels.
            int b0 = std::min(static_cast<int>(bin), kFftSize / 2 - 1);
            double f = bin - b0;
            double db = levels[b0] + (levels[b0 + 1] - levels[b0]) * f;
            // Maps -100 dB to 0 and 0 dB to 1, so -40 dB takes the colour at 0.6.
            Rgb colour = inside ? colourAt((db - kFloorDb) / -kFloorDb) : Rgb{0.9, 0.9, 0.9};
            // Rows are stride bytes apart, and an RGB24 pixel is a 32-bit word with red, green and
            // blue in its low three bytes.
            auto* pixel = reinterpret_cast<uint32_t*>(pixels + y * stride) + x;
            *pixel = (static_cast<uint32_t>(colour.r * 255.0) << 16) |
                     (static_cast<uint32_t>(colour.g * 255.0) << 8) |
                     static_cast<uint32_t>(colour.b * 255.0);
        }
    }
    cairo_surface_mark_dirty(image);
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);

    cairo_set_source_surface(cr, image, r.x, r.y);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    frame(cr, r);
    timeAxis(cr, r, duration);

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    for (double frequency : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
        if (frequency < lowest || frequency > nyquist) continue;
        // The inverse of the mapping used for the pixel rows; both must change together or the
        // labels drift from the picture.
        double y = r.y + r.h * (1.0 - std::log(frequency / lowest) / std::log(nyquist / lowest));
        cairo_move_to(cr, r.x - 5, std::round(y) + 0.5);
        cairo_line_to(cr, r.x, std::round(y) + 0.5);
        cairo_stroke(cr);
        std::string label = frequency >= 1000.0 ? formatNumber(frequency / 1000.0, 0) + "k"
                                                : formatNumber(frequency, 0);
        text(cr, r.x - 8, y, label, 1.0, 0.5, 11.0);
    }
    verticalText(cr, r.x - 52, r.y + r.h / 2, "Frequency (Hz)");

    // Colour bar with its level scale.
    Rect bar{r.x + r.w + 14, r.y, kColourBarWidth, r.h};
    for (int y = 0; y < static_cast<int>(bar.h); ++y) {
        // Uses the same colourAt as the picture, with 0 dB at the top and kFloorDb at the bottom.
        Rgb colour = colourAt(1.0 - (y + 0.5) / bar.h);
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        cairo_rectangle(cr, bar.x, bar.y + y, bar.w, 1.0);
        cairo_fill(cr);
    }
    frame(cr, bar);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    for (double db = 0.0; db >= kFloorDb; db -= 20.0) {
        double y = bar.y + bar.h * (db / kFloorDb);
        text(cr, bar.x + bar.w + 4, y, formatNumber(db, 0), 0.0, 0.5, 10.0);
    }
    verticalText(cr, bar.x + bar.w + 44, bar.y + bar.h / 2, "Level (dBFS)");
}

// cairo hands over the PNG in pieces. write() may take less than it is given, so the rest is sent
// again from where it stopped; an error status makes cairo stop encoding.
cairo_status_t writeToDescriptor(void* closure, const unsigned char* data, unsigned int length) {
    int fd = *static_cast<int*>(closure);
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += written;
        length -= static_cast<unsigned int>(written);
    }
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

void writePlot(const std::string& path, const std::vector<PlotTrack>& tracks) {
    // Returns before the output is opened, so an empty list leaves the target alone.
    if (tracks.empty()) return;
    // Opened before the drawing, so a path that cannot be written fails before the work is done.
    PendingOutput output(path);

    double duration = 0.0;
    for (const PlotTrack& track : tracks) {
        duration =
            std::max(duration, std::max(track.left.size(), track.right.size()) / track.sampleRate);
    }
    // With no samples at all the axes still need a length to divide by.
    if (duration <= 0.0) duration = 1.0;

    const int height = kHeader + kRowHeight * static_cast<int>(tracks.size());
    bool notes = false;
    for (const PlotTrack& track : tracks)
        notes = notes || !track.notes.empty();
    // One row with notes widens the whole picture; rows without notes leave that column blank.
    const int width = kPanelsWidth + (notes ? kNotesWidth : 0);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.96);
    cairo_paint(cr);

    const double panelWidth =
        (kPanelsWidth - 2 * kMarginLeft - kMarginRight - kPanelGap - kColourBarWidth) / 2.0;
    for (size_t row = 0; row < tracks.size(); ++row) {
        const PlotTrack& track = tracks[row];
        double top = kHeader + static_cast<double>(row) * kRowHeight + kMarginTop;
        double panelHeight = kRowHeight - kMarginTop - kMarginBottom;
        Rect wave{kMarginLeft, top, std::floor(panelWidth), panelHeight};
        // With a panel width of 645 this is 160 + 645 + 55 = 860, while the waveform ends at 725.
        Rect spectrum{std::floor(kMarginLeft * 2 + panelWidth + kPanelGap / 2.0), top,
                      std::floor(panelWidth), panelHeight};
        drawWaveform(cr, wave, track, duration);
        drawSpectrogram(cr, spectrum, track, duration);
        drawNotes(cr, {kPanelsWidth + 10.0, top, kNotesWidth - 20.0, panelHeight},
                  track.notesHeading, track.notes);
        cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        text(cr, wave.x, top - 12, track.title + ": waveform", 0.0, 0.5, 14.0);
        text(cr, spectrum.x, top - 12, track.title + ": spectrogram", 0.0, 0.5, 14.0);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }

    int fd = output.descriptor();
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, writeToDescriptor, &fd);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    // Checked after the cairo objects are released, because fail() leaves by throwing.
    if (status != CAIRO_STATUS_SUCCESS) {
        fail(kExitOutput,
             "cannot write picture " + quoted(path) + ": " + cairo_status_to_string(status));
    }
    // Reached only with a complete picture, so a replaced file is never a partial PNG.
    output.commit();
}

} // namespace vexlo::cli
