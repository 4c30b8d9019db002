/*
 * Finds and loads a VST 2.4 plug-in and drives it through its parameters, turning what a user
 * types into normalised values from 0 to 1. Much of what it knows comes from probing: it sets a
 * value, reads the text the plug-in shows, and puts the old value back. PluginControl reads the
 * parameter list once, and modes() builds a catalogue of engines and modes on first use, on which
 * the name lookup and the engine and mode selectors rely. Choosing from the preset library also
 * means waiting for the plug-in's own scan and loader, in a fixed order. Errors leave through
 * fail() as exceptions, caught where modes are optional.
 */
#include "plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "cli_error.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// True for a regular file or a link to one; a folder or device of that name does not count.
bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty when the link cannot be read, which makes the caller skip the places relative to the tool.
// readlink adds no terminating zero, so the string is built from the returned length.
std::string executableFolder() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Stepped parameters with more values than this are treated as continuous.
constexpr int kMaxListedSteps = 256;

// The number of separate choices, or 0 for a parameter handled as continuous. Integers 0 to 11
// give 12 and 0 to 255 give 256, while 0 to 256 is one too many and gives 0. Callers test for 0
// before they use step values.
int stepCount(const ParameterInfo& info) {
    if (info.isSwitch) return 2;
    if (!info.hasSteps) return 0;
    long count = static_cast<long>(info.maxInteger) - info.minInteger + 1;
    return count >= 2 && count <= kMaxListedSteps ? static_cast<int>(count) : 0;
}

// Spreads the steps evenly from 0 to 1: step 3 of 12 is 3 / 11, about 0.273. A single step gives 0
// instead of a division by zero.
float stepValue(int step, int count) {
    return count < 2 ? 0.0f : static_cast<float>(step) / static_cast<float>(count - 1);
}

// Restores a parameter's value when a probe is done with it.
class KeepValue {
public:
    KeepValue(vsthost::Instance& plugin, int index)
        : plugin(plugin), index(index), value(plugin.getParameter(index)) {}
    // Runs on every way out of the scope, including an exception from fail(), so a probe does not
    // leave its last value behind.
    ~KeepValue() { plugin.setParameter(index, value); }

private:
    vsthost::Instance& plugin;
    int index;
    float value;
};

} // namespace

// The first source that answers wins: the caller's path, the environment, the folders around the
// tool, the home folder, then the built-in default. The caller's path, the environment's and the
// default are returned without a check; loadPlugin reports a missing file.
std::string resolvePluginPath(const std::string& requested) {
    if (!requested.empty()) return requested;
    if (const char* fromEnvironment = std::getenv("VEXLO_PLUGIN")) {
        // A variable that is set but empty counts as not set.
        if (*fromEnvironment != '\0') return fromEnvironment;
    }
    std::string folder = executableFolder();
    if (!folder.empty()) {
        // Beside the tool in a build tree, or where an install put the plug-in.
        for (const char* candidate : {"/Vexlo.so", "/../Vexlo.so", "/../lib/vst/Vexlo.so"}) {
            std::string path = folder + candidate;
            if (!fileExists(path)) continue;
            // Named without "..", as a user would write it.
            char resolved[PATH_MAX];
            // realpath also follows symbolic links. Should it fail, the path that was found is
            // still usable as it is.
            return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
        }
    }
    // A per-user install puts the tool in ~/.local/bin and the plug-in in ~/.vst.
    if (const char* home = std::getenv("HOME")) {
        std::string path = std::string(home) + "/.vst/Vexlo.so";
        // With an empty HOME the path would start at the root folder, so that case is passed over.
        if (*home != '\0' && fileExists(path)) return path;
    }
    return VEXLO_DEFAULT_PLUGIN;
}

// The file is checked before the loader sees it, so a wrong path gets a plain message. Returns a
// plug-in that has a processReplacing function, or throws.
std::unique_ptr<vsthost::Instance> loadPlugin(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail(kExitPlugin, "plug-in " + quoted(path) + " not found");
    if (!S_ISREG(st.st_mode)) fail(kExitPlugin, "plug-in " + quoted(path) + " is not a file");
    std::string error;
    auto plugin = vsthost::Instance::create(path, error);
    if (!plugin) {
        if (error.empty()) error = "cannot load plug-in " + quoted(path);
        // The loader's reason (bad file, other processor, missing library) is kept whole.
        if (error.rfind("cannot load", 0) == 0)
            error += " (a VST 2.4 plug-in built for this machine is needed)";
        fail(kExitPlugin, error);
    }
    // Tested here so that the lack of 32-bit processing shows up at loading and not in the middle
    // of a render.
    if (plugin->effect()->processReplacing == nullptr) {
        fail(kExitPlugin,
             "plug-in " + quoted(path) + " cannot process 32-bit audio (no processReplacing)");
    }
    return plugin;
}

// The entry at position i describes parameter i. Lookup by number and the baseline both depend on
// this, so no parameter may be left out or reordered.
std::vector<ParameterInfo> readParameters(vsthost::Instance& plugin) {
    std::vector<ParameterInfo> out;
    int count = plugin.numParameters();
    for (int i = 0; i < count; ++i) {
        ParameterInfo info;
        info.index = i;
        info.name = plugin.parameterName(i);
        info.unit = plugin.parameterLabel(i);
        info.automatable = plugin.canBeAutomated(i);
        vst2::VstParameterProperties properties{};
        // A plug-in need not describe its parameters; without an answer the defaults of
        // ParameterInfo stand.
        if (plugin.parameterProperties(i, properties)) {
            info.isSwitch = (properties.flags & vst2::kVstParameterIsSwitch) != 0;
            info.hasSteps = (properties.flags & vst2::kVstParameterUsesIntegerMinMax) != 0;
            info.minInteger = properties.minInteger;
            info.maxInteger = properties.maxInteger;
        }
        out.push_back(info);
    }
    return out;
}

// The shown text of each step, with the step number as position; empty for a continuous parameter.
// The plug-in offers no list, so each step is really set and read, and the value restored
// afterwards.
std::vector<std::string> stepTexts(vsthost::Instance& plugin, const ParameterInfo& info) {
    int count = stepCount(info);
    std::vector<std::string> texts;
    if (count == 0) return texts;
    KeepValue keep(plugin, info.index);
    for (int step = 0; step < count; ++step) {
        plugin.setParameter(info.index, stepValue(step, count));
        texts.push_back(plugin.parameterDisplay(info.index));
    }
    return texts;
}

PluginControl::PluginControl(vsthost::Instance& plugin)
    : plugin(plugin), params(readParameters(plugin)) {
    // Comes after params is filled, since the baseline has one value for each entry.
    markBaseline();
}

// Forgets the earlier baseline and takes the present values, in the order of params.
void PluginControl::markBaseline() {
    baseline.clear();
    for (const ParameterInfo& info : params)
        baseline.push_back(plugin.getParameter(info.index));
}

// Lists automatable parameters whose value differs from the baseline. Exact comparison works
// because both numbers come from getParameter. The pointers refer into params and hold as long as
// this object does.
std::vector<const ParameterInfo*> PluginControl::changedSinceBaseline() {
    std::vector<const ParameterInfo*> changed;
    for (const ParameterInfo& info : params) {
        if (info.automatable && plugin.getParameter(info.index) != baseline[info.index])
            changed.push_back(&info);
    }
    return changed;
}

// Returns null when nothing fits. A whole number is an index and nothing else: out of range, it is
// not tried as a name. Names go from strict to loose, first by letter case alone, then by
// looseKey, and last by the names the current mode gives its macros.
const ParameterInfo* PluginControl::tryFind(const std::string& name) {
    if (auto index = parseInteger(name)) {
        if (*index >= 0 && *index < static_cast<long>(params.size())) return &params[*index];
        return nullptr;
    }
    for (const auto& info : params) {
        if (equalsIgnoreCase(info.name, name)) return &info;
    }
    // A pass of its own, so a closer match further down the list beats a looser one earlier.
    for (const auto& info : params) {
        if (looseKey(info.name) == looseKey(name)) return &info;
    }
    // A macro by the name the current mode gives it.
    const ModeCatalogue* catalogue = nullptr;
    // A plug-in without engines and modes makes modes() throw; here that just means there are no
    // macro names to try.
    try {
        catalogue = &modes();
    } catch (const CliError&) {
        return nullptr;
    }
    int engine = currentEngine();
    const auto& engineModes = catalogue->modes[engine];
    // Undoes stepValue: with 12 modes, 0.273 * 11 rounds to mode 3.
    int mode = static_cast<int>(
        std::lround(plugin.getParameter(catalogue->modeParameter) * (engineModes.size() - 1)));
    if (mode < 0 || mode >= static_cast<int>(engineModes.size())) return nullptr;
    const auto& macroNames = engineModes[mode].macroNames;
    for (size_t k = 0; k < macroNames.size(); ++k) {
        if (looseKey(macroNames[k]) != looseKey(name)) continue;
        // The position in the list gives the number: a match on the third macro name leads to the
        // parameter whose key is "macro3".
        std::string macro = "macro" + std::to_string(k + 1);
        for (const auto& info : params) {
            if (looseKey(info.name) == macro) return &info;
        }
    }
    return nullptr;
}

// As tryFind, but an unknown name throws, with near matches and the full list. The list names
// automatable parameters only, though an index may refer to any parameter.
const ParameterInfo& PluginControl::find(const std::string& name) {
    if (const ParameterInfo* info = tryFind(name)) return *info;
    std::vector<std::string> names;
    for (const auto& info : params) {
        if (info.automatable) names.push_back(info.name);
    }
    // Tested before the message below, where size() - 1 would wrap round for an empty list.
    if (params.empty())
        fail(kExitUsage, "unknown parameter " + quoted(name) + ": the plug-in has no parameters");
    // The current mode's macro names are offered too, as find() takes them.
    std::vector<std::string> candidates = names;
    // Without a mode catalogue the suggestions are drawn from the parameter names alone.
    try {
        const ModeCatalogue& list = modes();
        for (const std::string& macro : list.modes[currentEngine()][currentMode()].macroNames)
            candidates.push_back(macro);
    } catch (const CliError&) {
    }
    std::vector<std::string> near;
    for (size_t index : nearestNames(name, candidates))
        near.push_back(quoted(candidates[index]));
    fail(kExitUsage, "unknown parameter " + quoted(name) +
                         (near.empty() ? "; parameters: " : didYouMean(near) + " Parameters: ") +
                         join(names, ", ") + " (or an index 0-" +
                         std::to_string(params.size() - 1) + ")");
}

// Reads the texts shown at both ends and takes the numbers they begin with; valid stays unset if
// either has none. Texts "-60.0" and "6.0" give low -60, high 6 and one decimal. low belongs to
// value 0 and may be the larger number, so callers order the two themselves.
PluginControl::NumericRange PluginControl::numericRange(const ParameterInfo& info) {
    KeepValue keep(plugin, info.index);
    plugin.setParameter(info.index, 0.0f);
    std::string lowText = plugin.parameterDisplay(info.index);
    plugin.setParameter(info.index, 1.0f);
    std::string highText = plugin.parameterDisplay(info.index);
    NumericRange range;
    auto low = parseLeadingNumber(lowText);
    auto high = parseLeadingNumber(highText);
    if (!low || !high) return range;
    range.valid = true;
    range.low = *low;
    range.high = *high;
    range.decimals = std::max(decimalsIn(lowText), decimalsIn(highText));
    return range;
}

// For messages, such as "-60.0 to 6.0 dB" with the smaller number first; empty when the parameter
// shows no numbers.
std::string PluginControl::rangeText(const ParameterInfo& info) {
    NumericRange range = numericRange(info);
    if (!range.valid) return {};
    std::string text = formatNumber(std::min(range.low, range.high), range.decimals) + " to " +
                       formatNumber(std::max(range.low, range.high), range.decimals);
    if (!info.unit.empty()) text += " " + info.unit;
    return text;
}

// Takes text as a user types it. A stepped parameter tries its shown texts, then the on/off words
// for a switch, then a number, then the plug-in's own parser. A continuous one needs a number
// unless its texts are not numeric. Text that fits none of these throws.
void PluginControl::setText(const ParameterInfo& info, const std::string& text) {
    int count = stepCount(info);
    if (count > 0) {
        std::vector<std::string> texts = stepTexts(plugin, info);
        int found = -1;
        // The first pass wants the exact text and the second accepts other letter case, so two
        // steps that differ only in case can both be reached.
        for (int pass = 0; pass < 2 && found < 0; ++pass) {
            for (int step = 0; step < count && found < 0; ++step) {
                if (pass == 0 ? texts[step] == text : equalsIgnoreCase(texts[step], text))
                    found = step;
            }
        }
        // These words come after the shown texts, so a switch whose own labels use them keeps its
        // own meaning.
        if (found < 0 && info.isSwitch) {
            std::string lower = toLower(text);
            if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") found = 1;
            if (lower == "off" || lower == "no" || lower == "false" || lower == "0") found = 0;
        }
        if (found >= 0) {
            plugin.setParameter(info.index, stepValue(found, count));
            return;
        }
        // A number beyond the ends of a numbered list is refused rather than clamped.
        if (parseLeadingNumber(text) && numericRange(info).valid) {
            setNumeric(info, text, *parseLeadingNumber(text));
            return;
        }
        // The plug-in's own reading (for example the numbers behind a named choice).
        float before = plugin.getParameter(info.index);
        if (plugin.setParameterFromText(info.index, text)) return;
        // A refused text may still have moved the parameter, so the old value is put back before
        // the error.
        plugin.setParameter(info.index, before);
        fail(kExitUsage, quoted(text) + " is not a valid value for " + info.name +
                             "; choose one of: " + join(texts, ", "));
    }

    auto value = parseLeadingNumber(text);
    if (!value) {
        std::string range = rangeText(info);
        if (range.empty()) {
            // A parameter whose texts are not numbers: only the plug-in can read them.
            if (plugin.setParameterFromText(info.index, text)) return;
            fail(kExitUsage, quoted(text) + " is not a value the plug-in accepts for " + info.name);
        }
        fail(kExitUsage, quoted(text) + " is not a number; " + info.name + " takes " + range);
    }
    setNumeric(info, text, *value);
}

// Sets a number in the units the plug-in displays. It refuses one outside the range, offers the
// text to the plug-in's parser, and if that declines looks for the value by halving the interval.
void PluginControl::setNumeric(const ParameterInfo& info, const std::string& text, double value) {
    NumericRange range = numericRange(info);
    if (range.valid) {
        double low = std::min(range.low, range.high);
        double high = std::max(range.low, range.high);
        // Values that display as an end of the range are in range.
        double tolerance = 0.5 * std::pow(10.0, -range.decimals) + 1e-9 * (high - low);
        // Half of the last shown decimal is allowed at each end: for a top of 6.0, 6.04 passes
        // since it would show as 6.0, while 6.1 is refused.
        if (value < low - tolerance || value > high + tolerance) {
            fail(kExitUsage, info.name + " " + text + " is out of range; " + info.name + " takes " +
                                 rangeText(info));
        }
    }
    if (plugin.setParameterFromText(info.index, text)) return;
    // The search compares shown numbers, so without a numeric range there is nothing to steer by.
    if (!range.valid) {
        fail(kExitUsage,
             "the plug-in does not accept the text " + quoted(text) + " for " + info.name);
    }
    // The plug-in has no text-to-value request: search the normalised value whose display
    // shows the number, assuming the display grows (or falls) steadily with the value.
    bool rising = range.high >= range.low;
    // The wanted value is kept between these two bounds, and each round halves the distance.
    float lowNorm = 0.0f;
    float highNorm = 1.0f;
    // Forty halvings go past the precision of a float, so the bounds end up next to each other or
    // nearly so.
    for (int iteration = 0; iteration < 40; ++iteration) {
        float middle = 0.5f * (lowNorm + highNorm);
        plugin.setParameter(info.index, middle);
        auto shown = parseLeadingNumber(plugin.parameterDisplay(info.index));
        // Some texts inside the range may hold no number; the search then ends with the bounds it
        // has.
        if (!shown) break;
        // True when the answer lies above the middle, for either direction. If the display falls
        // from 100 to 0, 30 is wanted and the middle shows 50, both sides are false and therefore
        // equal, so the lower bound moves up.
        if ((*shown < value) == rising)
            lowNorm = middle;
        else
            highNorm = middle;
    }
    plugin.setParameter(info.index, 0.5f * (lowNorm + highNorm));
}

// Finds the normalised value for a text without keeping it set: the result is read before the
// guard restores the old value, which it also does when setText throws.
float PluginControl::normalisedFor(const ParameterInfo& info, const std::string& text) {
    KeepValue keep(plugin, info.index);
    setText(info, text);
    return plugin.getParameter(info.index);
}

// Takes a number in the parameter's own units and limits it to the range, where setText would
// refuse it.
void PluginControl::setPlain(const ParameterInfo& info, double plain) {
    int count = stepCount(info);
    if (count > 0) {
        // Step texts are display names, not what the plug-in parses, so steps go by value.
        double first = info.isSwitch ? 0.0 : info.minInteger;
        // A switch turns on from 0.5. With integers 1 to 12, a plain 5 is step 4 and is sent as 4
        // / 11.
        long step = info.isSwitch ? (plain >= 0.5 ? 1 : 0) : std::lround(plain - first);
        step = std::clamp<long>(step, 0, count - 1);
        plugin.setParameter(info.index, stepValue(static_cast<int>(step), count));
        return;
    }
    char text[32];
    // Nine significant digits are enough to carry a float unchanged, and the longest such text
    // fits the buffer.
    std::snprintf(text, sizeof text, "%.9g", plain);
    if (plugin.setParameterFromText(info.index, text)) return;
    NumericRange range = numericRange(info);
    if (!range.valid) {
        fail(kExitPlugin, "the plug-in does not accept the text " + quoted(text) + " for " +
                              info.name + " and shows no numeric range for it");
    }
    // Limited before setNumeric, which would throw for a number beyond the ends.
    double limited =
        std::clamp(plain, std::min(range.low, range.high), std::max(range.low, range.high));
    std::snprintf(text, sizeof text, "%.9g", limited);
    setNumeric(info, text, limited);
}

std::string PluginControl::valueText(const ParameterInfo& info) {
    std::string text = plugin.parameterDisplay(info.index);
    return info.unit.empty() ? text : text + " " + info.unit;
}

// The text for a value that is not set now: it is set, read and undone. The returned string is
// complete before the guard restores the old value.
std::string PluginControl::valueTextAt(const ParameterInfo& info, float normalised) {
    KeepValue keep(plugin, info.index);
    plugin.setParameter(info.index, normalised);
    return valueText(info);
}

// These three go through loadFromLibrary, where their order and the plug-in's loader matter.
bool PluginControl::isLibraryParameter(const ParameterInfo& info) const {
    std::string key = looseKey(info.name);
    return key == "bank" || key == "folder" || key == "preset";
}

namespace {

// Compared with the plug-in's display text as a whole, so it must match it letter for letter or
// waitForLibrary stops waiting at once.
const char* const kScanningText = "scanning...";

bool sameKey(const std::string& a, const std::string& b) {
    return looseKey(a) == looseKey(b);
}

} // namespace

// Waits while Folder or Preset shows the scanning text. Success is remembered and later calls
// return at once; after a timeout the next call waits anew. A plug-in with neither parameter
// counts as ready.
bool PluginControl::waitForLibrary() {
    if (libraryReady) return true;
    std::vector<int> watched;
    for (const ParameterInfo& info : params) {
        if (sameKey(info.name, "Folder") || sameKey(info.name, "Preset"))
            watched.push_back(info.index);
    }
    auto scanning = [&] {
        for (int index : watched) {
            if (plugin.parameterDisplay(index) == kScanningText) return true;
        }
        return false;
    };
    using Clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time does not shorten or stretch the wait.
    const Clock::time_point start = Clock::now();
    bool told = false;
    while (scanning()) {
        const auto waited = Clock::now() - start;
        if (waited > std::chrono::seconds(10)) {
            std::fprintf(messages(),
                         "vexlo: warning: the plug-in is still scanning its preset library after "
                         "10 s; its Folder and Preset show no names yet\n");
            return false;
        }
        // Said once, after a second, and not in quiet mode; the timeout warning above appears even
        // then.
        if (!told && !quiet && waited > std::chrono::seconds(1)) {
            std::fprintf(messages(), "vexlo: waiting for the plug-in to scan its preset library\n");
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    libraryReady = true;
    return true;
}

// Turns a name or a position into the normalised value of Folder or Preset. Text that reads as a
// number is a position from 0 to 1 and is not looked up as a name. Names are collected by sweeping
// the range, because their number and spacing are not known beforehand.
float PluginControl::libraryValueFor(const ParameterInfo& info, const std::string& text) {
    if (auto number = parseNumber(text)) {
        if (*number < 0.0 || *number > 1.0) {
            fail(kExitUsage, info.name + " " + text + " is out of range; " + info.name +
                                 " takes a name or a position from 0 (first) to 1 (last)");
        }
        return static_cast<float>(*number);
    }
    // The texts along the range: each name holds one span of values.
    struct Span {
        std::string name;
        float first;
        float last;
    };
    std::vector<Span> spans;
    {
        // The inner scope ends the sweep, so the old value is back before matching starts and
        // before an error can be raised.
        KeepValue keep(plugin, info.index);
        constexpr int kProbes = 4096;
        // Includes both ends, 0 and 1. Neighbouring probes with the same text extend one span; a
        // text that comes back after another opens a second span and so counts twice below.
        for (int i = 0; i <= kProbes; ++i) {
            float value = static_cast<float>(i) / kProbes;
            plugin.setParameter(info.index, value);
            std::string shown = plugin.parameterDisplay(info.index);
            if (spans.empty() || spans.back().name != shown)
                spans.push_back({shown, value, value});
            else
                spans.back().last = value;
        }
    }
    // Exact, then any letter case, then blanks ignored, then the last part of "sub / name".
    auto tail = [](const std::string& name) {
        size_t slash = name.rfind(" / ");
        return slash == std::string::npos ? name : name.substr(slash + 3);
    };
    const std::function<bool(const std::string&)> tests[] = {
        [&](const std::string& name) { return name == text; },
        [&](const std::string& name) { return equalsIgnoreCase(name, text); },
        [&](const std::string& name) { return sameKey(name, text); },
        [&](const std::string& name) { return sameKey(tail(name), text); },
    };
    // The tests grow looser, and the first with a match decides. Two matches are an error there
    // and then, since a looser test could only find more.
    for (const auto& matches : tests) {
        const Span* found = nullptr;
        int count = 0;
        for (const Span& span : spans) {
            if (matches(span.name)) {
                if (!found) found = &span;
                ++count;
            }
        }
        // The middle of the span lies farthest from both neighbours: a name held from 0.25 to 0.5
        // gives 0.375.
        if (count == 1) return 0.5f * (found->first + found->last);
        if (count > 1) {
            fail(kExitUsage, quoted(text) + " names more than one " + toLower(info.name) +
                                 "; give its full name or a position from 0 to 1");
        }
    }
    std::vector<std::string> names;
    for (const Span& span : spans)
        names.push_back(span.name);
    // Long libraries are cut to the first 24 names to keep the message readable.
    std::string list = names.size() > 24 ? join({names.begin(), names.begin() + 24}, ", ") + ", ..."
                                         : join(names, ", ");
    fail(kExitUsage, "no " + toLower(info.name) + " " + quoted(text) + " here; " + info.name +
                         " offers: " + list);
}

void PluginControl::waitForLoaderPasses() {
    // Two passes of the plug-in's loader: it sets Mode Name's value to (mode + 12 engine) / 71
    // when it sees Engine and Mode move, so a Mode it has not shown, once shown, proves a pass;
    // the second such pass began after the first, so it read everything set before the call.
    const ParameterInfo* engine = tryFind("Engine");
    const ParameterInfo* mode = tryFind("Mode");
    const ParameterInfo* modeName = tryFind("Mode Name");
    const int engines = engine ? stepCount(*engine) : 0;
    const int modes = mode ? stepCount(*mode) : 0;
    // Without stepped Engine and Mode and a Mode Name there is nothing to watch, so a fixed pause
    // stands in for the proof.
    if (engines < 1 || modes < 2 || !modeName) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // no sign: many polls
        return;
    }
    // Mode is moved below merely to provoke an answer; its value returns on each way out.
    KeepValue keepMode(plugin, mode->index);
    const long engineIndex = std::lround(plugin.getParameter(engine->index) * (engines - 1));
    // The formula from above: engine 2 and mode 5 give (5 + 24) / 71, about 0.408.
    auto shownFor = [&](int m) { return static_cast<float>(m + 12 * engineIndex) / 71.0f; };
    auto shows = [&](int m) {
        // Neighbouring modes are 1 / 71, about 0.014, apart, so this tolerance absorbs float
        // rounding without confusing two of them.
        return std::fabs(plugin.getParameter(modeName->index) - shownFor(m)) < 1e-5f;
    };
    const long current = std::lround(plugin.getParameter(mode->index) * (modes - 1));
    for (int pass = 0; pass < 2; ++pass) {
        int m = 0;
        // Takes a mode that is neither the selected one nor the one already shown; otherwise its
        // appearance would prove nothing. The second pass skips the mode of the first for the same
        // reason.
        while (m < modes && (m == current || shows(m)))
            ++m;
        plugin.setParameter(mode->index, stepValue(m, modes));
        bool seen = false;
        for (int waited = 0; waited < 10000 && !seen; waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = shows(m);
        }
        // Only a warning: the caller goes on and judges the load by what Loaded does.
        if (!seen) {
            std::fprintf(messages(), "vexlo: warning: the plug-in's preset loader did not "
                                     "answer within 10 s\n");
            return;
        }
    }
}

// Selects a preset and returns when the plug-in has loaded it, or throws. The steps depend on each
// other: wait for the scan, set the three levels, note values and texts, move the selection away,
// let the loader notice, then put the wanted selection back and watch Loaded.
void PluginControl::loadFromLibrary(
    const std::vector<std::pair<const ParameterInfo*, std::string>>& choices) {
    if (choices.empty()) return;
    if (!waitForLibrary())
        fail(kExitPlugin, "the plug-in's preset library is not ready, so no preset can be chosen");
    const ParameterInfo* bank = tryFind("Bank");
    const ParameterInfo* folder = tryFind("Folder");
    const ParameterInfo* preset = tryFind("Preset");
    // Bank first, then Folder, then Preset: each list of names depends on the ones before.
    for (const ParameterInfo* level : {bank, folder, preset}) {
        for (const auto& [info, text] : choices) {
            // Choices are matched by address, so their pointers must come from this object's
            // find() or tryFind().
            if (info != level) continue;
            int steps = stepCount(*info);
            auto index = parseInteger(text);
            // A whole number for Bank is its step: 2 of 5 banks becomes 0.5. For Folder and Preset
            // a number is a position from 0 to 1, handled by libraryValueFor.
            if (level == bank && steps > 0 && index && *index >= 0 && *index < steps)
                plugin.setParameter(info->index, stepValue(static_cast<int>(*index), steps));
            else if (level == bank)
                setText(*info, text);
            else
                plugin.setParameter(info->index, libraryValueFor(*info, text));
        }
    }
    std::vector<const ParameterInfo*> levels;
    for (const ParameterInfo* level : {bank, folder, preset}) {
        if (level) levels.push_back(level);
    }
    // The values to come back to after the detour. Levels the user did not name are included,
    // since the detour may move them too.
    std::vector<float> target;
    for (const ParameterInfo* level : levels)
        target.push_back(plugin.getParameter(level->index));
    // All level texts in one string, so a single comparison shows whether the selection differs in
    // any level.
    auto shown = [&] {
        std::string texts;
        for (const ParameterInfo* level : levels)
            texts += plugin.parameterDisplay(level->index) + "\n";
        return texts;
    };
    const std::string wanted = shown();
    if (wanted.find("(no presets found)") != std::string::npos) {
        fail(kExitUsage,
             "the chosen " +
                 std::string(bank ? "bank " + plugin.parameterDisplay(bank->index) : "selection") +
                 " holds no presets ('vexlo presets' shows the library)");
    }

    // The loader applies a preset only when the selection changes; the one the plug-in
    // started with counts as applied. So the selection first moves to another entry (or
    // to none), then to the wanted one, as a user turning the knob would.
    const ParameterInfo* loaded = tryFind("Loaded");
    // Only a change in this value matters, not its size. Without a Loaded parameter it stays 0 and
    // is not waited for.
    auto loadCount = [&] { return loaded ? plugin.getParameter(loaded->index) : 0.0f; };
    // The name the Preset parameter shows now, without the "~" of a shortened one.
    auto presetShown = [&] {
        std::string name = preset ? plugin.parameterDisplay(preset->index) : std::string();
        if (!name.empty() && name.back() == '~') name.pop_back();
        return name;
    };
    // The loaded name begins with the preset's name, as far as both texts go (the host's
    // text limit and the "~" of a shortened name cut them).
    auto loadedNames = [&](const std::string& presetName) {
        if (presetName.empty()) return true;
        std::string name = plugin.parameterDisplay(loaded->index);
        // Compares the length both texts have: "Warm Pad L" fits "Warm Pad Long" on its 10
        // characters. An empty loaded name does not pass.
        size_t common = std::min(name.size(), presetName.size());
        return common > 0 && name.compare(0, common, presetName, 0, common) == 0;
    };
    // Waits until Loaded has moved from `before`: the plug-in's attempt is over.
    auto waitForAttempt = [&](float before, int milliseconds) {
        for (int waited = 0; waited < milliseconds; waited += 5) {
            if (loadCount() != before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Read now, since the detour below changes what Preset shows.
    const std::string wantedName = presetShown();

    // The loader thread must see the intermediate selection before the wanted one comes back,
    // or it takes the wanted one for the one it has (a load moves Loaded, but the selection it
    // finds in its first passes or after a reset it adopts without a sign).
    bool moved = false;
    // Goes from the last level to the first, so Preset is tried before Folder and Bank, which
    // change more. The test before the decrement keeps the unsigned index from wrapping.
    for (size_t k = levels.size(); k-- > 0 && !moved;) {
        const ParameterInfo* level = levels[k];
        int steps = stepCount(*level);
        std::vector<float> others;
        if (steps > 0) {
            // The present step is among them, but it shows the wanted texts and so does not pass
            // as a move.
            for (int s = 0; s < steps; ++s)
                others.push_back(stepValue(s, steps));
        } else {
            // The far end of the range: a target of 0.7 tries 0 and one of 0.2 tries 1.
            others = {target[k] > 0.5f ? 0.0f : 1.0f};
        }
        for (float other : others) {
            plugin.setParameter(level->index, other);
            // Texts are compared, not values, because a different value can still lie in the span
            // of the same name.
            if (shown() != wanted) {
                moved = true;
                break;
            }
        }
        // A level with no other entry is put back before the next one up is tried.
        if (!moved) plugin.setParameter(level->index, target[k]);
    }
    if (moved) waitForLoaderPasses();
    // Read after the loader has dealt with the detour, so that a load it caused is not taken for
    // the wanted one.
    const float before = loadCount();
    // levels runs Bank, Folder, Preset, and the values go back in that order because each list
    // depends on those before it.
    for (size_t k = 0; k < levels.size(); ++k)
        plugin.setParameter(levels[k]->index, target[k]);
    if (!loaded) {
        // Nothing shows when the plug-in is done; a few of its polls are waited out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (!waitForAttempt(before, 10000)) {
        fail(kExitPlugin, "the plug-in did not load the chosen preset within 10 s");
    } else if (!loadedNames(wantedName)) {
        // The plug-in sets the text before it moves the value, so a text that does not
        // follow is a failed load; rendering the old settings under the preset's name would
        // mislead.
        fail(kExitInput, "the plug-in could not load preset " + quoted(wantedName) +
                             ": its file cannot be read or holds no preset values");
    }
}

// Built on the first call by stepping through each mode of each engine, then kept; the reference
// stays valid with this object. Throws when the plug-in lacks a stepped Engine or Mode. Entry
// [e][m] is mode m of engine e, both from 0.
const ModeCatalogue& PluginControl::modes() {
    if (modesRead) return catalogue;
    const ParameterInfo* engine = nullptr;
    const ParameterInfo* mode = nullptr;
    // The search is written out here because tryFind itself calls modes() for macro names and
    // would come back to this point.
    for (const auto& info : params) {
        if (!engine && looseKey(info.name) == "engine" && stepCount(info) > 0) engine = &info;
        if (!mode && looseKey(info.name) == "mode" && stepCount(info) > 0) mode = &info;
    }
    if (!engine || !mode) {
        std::string name = plugin.effectName();
        fail(kExitPlugin, "the plug-in " + (name.empty() ? std::string() : quoted(name) + " ") +
                              "has no Engine and Mode parameters, so it has no modes");
    }
    std::vector<int> macroNameIndexes;
    // Collected by number, not in parameter order, so position k - 1 belongs to macro k, as
    // tryFind assumes.
    for (int k = 1; k <= 4; ++k) {
        std::string key = "macro" + std::to_string(k) + "name";
        for (const auto& info : params) {
            if (looseKey(info.name) == key) macroNameIndexes.push_back(info.index);
        }
    }
    catalogue.engineParameter = engine->index;
    catalogue.modeParameter = mode->index;
    catalogue.engines = stepTexts(plugin, *engine);
    {
        // Declared in this order so that Mode is restored first and Engine after it.
        KeepValue keepEngine(plugin, engine->index);
        KeepValue keepMode(plugin, mode->index);
        int engines = stepCount(*engine);
        int modeSteps = stepCount(*mode);
        for (int e = 0; e < engines; ++e) {
            plugin.setParameter(engine->index, stepValue(e, engines));
            std::vector<ModeInfo> list;
            for (int m = 0; m < modeSteps; ++m) {
                plugin.setParameter(mode->index, stepValue(m, modeSteps));
                ModeInfo info;
                info.name = plugin.parameterDisplay(mode->index);
                // Four names or none: with a gap, positions would no longer tell the macro's
                // number.
                if (macroNameIndexes.size() == 4) {
                    for (int index : macroNameIndexes)
                        info.macroNames.push_back(plugin.parameterDisplay(index));
                }
                list.push_back(info);
            }
            catalogue.modes.push_back(list);
        }
    }
    modesRead = true;
    return catalogue;
}

// The engine's number from 0, rounded from the normalised value: with 6 engines, 0.4 * 5 is engine
// 2. Clamped, so it can index the catalogue.
int PluginControl::currentEngine() {
    const ModeCatalogue& list = modes();
    int count = static_cast<int>(list.engines.size());
    int engine = static_cast<int>(
        std::lround(plugin.getParameter(list.engineParameter) * static_cast<float>(count - 1)));
    return std::clamp(engine, 0, count - 1);
}

// A whole number is a program number from 0 and is not tried as a name; otherwise the first
// program with the same loose name is taken. The error lists the programs with their numbers.
void PluginControl::selectProgram(const std::string& text) {
    int count = plugin.numPrograms();
    if (count <= 0) fail(kExitUsage, "the plug-in has no programs to select");
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(plugin.programNameIndexed(i));
    int found = -1;
    if (auto index = parseInteger(text)) {
        if (*index >= 0 && *index < count) found = static_cast<int>(*index);
    } else {
        for (int i = 0; i < count && found < 0; ++i) {
            if (looseKey(names[i]) == looseKey(text)) found = i;
        }
    }
    if (found < 0) {
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i)
            listed.push_back(std::to_string(i) + (names[i].empty() ? "" : " " + quoted(names[i])));
        fail(kExitUsage, "unknown program " + quoted(text) + "; programs: " + join(listed, ", "));
    }
    plugin.setProgram(found);
}

// Accepts a number from 0 or an engine's name in any letter case. Mode is not touched, so its
// normalised value now applies to the new engine.
void PluginControl::selectEngine(const std::string& text) {
    const ModeCatalogue& list = modes();
    int count = static_cast<int>(list.engines.size());
    int found = -1;
    if (auto index = parseInteger(text)) {
        if (*index >= 0 && *index < count) found = static_cast<int>(*index);
    } else {
        for (int e = 0; e < count && found < 0; ++e) {
            if (equalsIgnoreCase(list.engines[e], text)) found = e;
        }
    }
    if (found < 0) {
        fail(kExitUsage, "unknown engine " + quoted(text) +
                             "; choose one of: " + join(list.engines, ", ") + " (or 0-" +
                             std::to_string(count - 1) + ")");
    }
    // The plug-in's own reading of its label first, as a host would send it.
    if (!plugin.setParameterFromText(list.engineParameter, list.engines[found]))
        plugin.setParameter(list.engineParameter, stepValue(found, count));
}

namespace {

// The middle dot takes two bytes in UTF-8, so it is compared as a pair while the others are single
// characters.
bool isModeSeparator(const std::string& text, size_t at) {
    return text[at] == ' ' || text[at] == '-' || text[at] == ':' || text[at] == '/' ||
           text.compare(at, 2, "\u00b7") == 0;
}

// "TESSIL - Chop 16" (a program's name), "TESSIL · Chop 16" (the LV2 Mode control's label)
// or "tessil chop 16": the engine named at the start, and the mode's name after it.
std::optional<std::pair<int, std::string>>
splitEnginePrefix(const std::string& text, const std::vector<std::string>& engines) {
    for (size_t e = 0; e < engines.size(); ++e) {
        const std::string& engine = engines[e];
        // A separator must follow the name, so a longer word that merely begins with an engine's
        // name is not split.
        if (engine.empty() || text.size() <= engine.size() ||
            !equalsIgnoreCase(text.substr(0, engine.size()), engine) ||
            !isModeSeparator(text, engine.size()))
            continue;
        size_t rest = engine.size();
        // Skips the whole run of separators: for "TESSIL - Chop 16" it moves from 6 to 9, leaving
        // "Chop 16".
        while (rest < text.size() && isModeSeparator(text, rest))
            rest += text.compare(rest, 2, "\u00b7") == 0 ? 2 : 1;
        // An engine name with nothing but separators after it is no match, and the search goes on.
        if (rest < text.size()) return std::make_pair(static_cast<int>(e), text.substr(rest));
    }
    return std::nullopt;
}

} // namespace

// The mode's number from 0 within the current engine, whose own mode count scales the value.
int PluginControl::currentMode() {
    const ModeCatalogue& list = modes();
    const int count = static_cast<int>(list.modes[currentEngine()].size());
    const int mode = static_cast<int>(
        std::lround(plugin.getParameter(list.modeParameter) * static_cast<float>(count - 1)));
    return std::clamp(mode, 0, count - 1);
}

// The position with all modes in one row from 0: when each engine has 12, mode 3 of engine 2 is 12
// + 12 + 3 = 27. selectMode undoes this for large numbers.
int PluginControl::modeControlNumber(int engine, int mode) {
    const ModeCatalogue& list = modes();
    int number = mode;
    for (int e = 0; e < engine; ++e)
        number += static_cast<int>(list.modes[e].size());
    return number;
}

// The "ENGINE - Mode" form that selectMode also accepts; empty for a plug-in without modes.
std::string PluginControl::modeProgramName() {
    try {
        const ModeCatalogue& list = modes();
        const int engine = currentEngine();
        return list.engines[engine] + " - " + list.modes[engine][currentMode()].name;
    } catch (const CliError&) {
        return {};
    }
}

// Finds a mode by number, by name, or by engine and name together, then sets Engine and Mode.
// engineGiven means the user has fixed the engine, so a mode that belongs to another one is an
// error instead of a silent change. Nothing is set until the mode has been found.
void PluginControl::selectMode(const std::string& text, bool engineGiven) {
    const ModeCatalogue& list = modes();
    int engine = currentEngine();
    const int engines = static_cast<int>(list.engines.size());
    int total = 0;
    for (const auto& engineModes : list.modes)
        total += static_cast<int>(engineModes.size());
    int foundEngine = -1;
    int foundMode = -1;
    // Another engine than the one given: the user is told which one holds the mode.
    auto otherEngine = [&](int e, const std::string& asked, const std::string& what) {
        // Ends in fail(), so code after a call to otherEngine runs only when the call was not
        // made.
        fail(kExitUsage, "engine " + list.engines[engine] + " has no mode " + quoted(asked) + "; " +
                             what + " is a mode of " + list.engines[e] + " (use --engine " +
                             list.engines[e] + ", or leave --engine out)");
    };
    if (auto number = parseInteger(text)) {
        const int count = static_cast<int>(list.modes[engine].size());
        // Numbers from 1 to the engine's count mean its own modes and win over the row numbering.
        // With 12 modes to an engine, 5 is the current engine's fifth mode, 0 the first of all,
        // and 15 is mode 3, counted from 0, of engine 1.
        if (*number >= 1 && *number <= count) {
            foundEngine = engine;
            foundMode = static_cast<int>(*number) - 1;
        } else if (*number >= 0 && *number < total) {
            // Any other number is the one the LV2 Mode control gives: all modes in a row from 0.
            long rest = *number;
            foundEngine = 0;
            // The number is below the total, so the walk stops before it runs out of engines.
            while (rest >= static_cast<long>(list.modes[foundEngine].size()))
                rest -= static_cast<long>(list.modes[foundEngine++].size());
            foundMode = static_cast<int>(rest);
            if (engineGiven && foundEngine != engine) {
                otherEngine(foundEngine, text,
                            "LV2 Mode number " + text + " (" + list.engines[foundEngine] +
                                " \u00b7 " + list.modes[foundEngine][foundMode].name + ")");
            }
        } else {
            fail(kExitUsage,
                 (engineGiven ? "engine " + list.engines[engine] + " has no mode "
                              : std::string("no engine has a mode ")) +
                     quoted(text) + "; modes are numbered 1-" + std::to_string(count) +
                     " within an engine, or 0-" + std::to_string(total - 1) +
                     " as the LV2 Mode control numbers them ('vexlo modes' lists both)");
        }
    } else {
        std::string name = text;
        // A whole mode name is never taken apart, even one that begins with an engine's name.
        bool isModeName = false;
        for (const auto& engineModes : list.modes) {
            for (const ModeInfo& mode : engineModes)
                isModeName = isModeName || looseKey(mode.name) == looseKey(text);
        }
        auto prefixed = isModeName ? std::nullopt : splitEnginePrefix(text, list.engines);
        if (prefixed) {
            if (engineGiven && prefixed->first != engine)
                otherEngine(prefixed->first, text, quoted(text));
            // A prefix counts as a given engine, so "engine - mode" does not wander off to another
            // engine.
            engine = prefixed->first;
            engineGiven = true;
            name = prefixed->second;
        }
        const std::string key = looseKey(name);
        const auto& engineModes = list.modes[engine];
        // The current or named engine is searched first; the others follow only if it has no such
        // mode.
        for (size_t m = 0; m < engineModes.size() && foundMode < 0; ++m) {
            if (looseKey(engineModes[m].name) == key) {
                foundEngine = engine;
                foundMode = static_cast<int>(m);
            }
        }
        // Mode names are unique, so a name alone also picks its engine.
        for (int e = 0; foundMode < 0 && e < engines; ++e) {
            for (size_t m = 0; m < list.modes[e].size() && foundMode < 0; ++m) {
                if (looseKey(list.modes[e][m].name) != key) continue;
                if (engineGiven) otherEngine(e, name, quoted(list.modes[e][m].name));
                foundEngine = e;
                foundMode = static_cast<int>(m);
            }
        }
        if (foundMode < 0) {
            // Every mode by its name and by its program form, so a slip in either is found.
            std::vector<std::string> names, forms, shown;
            for (int e = 0; e < engines; ++e) {
                for (const ModeInfo& mode : list.modes[e]) {
                    names.push_back(mode.name);
                    forms.push_back(list.engines[e] + " - " + mode.name);
                    shown.push_back(quoted(mode.name) + " (" + list.engines[e] + ")");
                }
            }
            // The list is doubled, names first and program forms after, so the remainder leads
            // from either half to the same mode: with 72 modes, index 75 is the program form of
            // mode 3.
            const size_t each = names.size();
            names.insert(names.end(), forms.begin(), forms.end());
            std::vector<std::string> near;
            for (size_t index : nearestNames(text, names, names.size())) {
                const std::string& suggestion = shown[index % each];
                // One mode can come up by both its forms and is offered once.
                if (std::find(near.begin(), near.end(), suggestion) == near.end())
                    near.push_back(suggestion);
            }
            // Cut after the duplicates are gone, so that they do not use up the four places.
            if (near.size() > 4) near.resize(4);
            std::string message =
                engineGiven ? "engine " + list.engines[engine] + " has no mode " + quoted(name)
                            : "no engine has a mode " + quoted(name);
            if (!near.empty()) {
                message += didYouMean(near);
            } else if (engineGiven) {
                std::vector<std::string> own;
                for (size_t m = 0; m < engineModes.size(); ++m)
                    own.push_back(std::to_string(m + 1) + " " + engineModes[m].name);
                message += "; its modes: " + join(own, ", ");
            }
            fail(kExitUsage, message + " ('vexlo modes' lists every engine's modes)");
        }
    }
    // Both are written even if the engine stays the same. The mode's step is scaled by the found
    // engine's count, not by that of the engine selected before.
    plugin.setParameter(list.engineParameter, stepValue(foundEngine, engines));
    plugin.setParameter(list.modeParameter,
                        stepValue(foundMode, static_cast<int>(list.modes[foundEngine].size())));
}

} // namespace vexlo::cli
