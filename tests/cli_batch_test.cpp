// The built vexlo tool rendering many files at once (render --out-dir, --jobs) and reporting
// renders as JSON (--json): the same output as one render at a time, failures kept to their
// file, and a report that parses.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "cli_harness.h"

namespace {

using namespace cli_harness;

// Just enough JSON to check the reports: a strict reader that fails on anything else.
struct Json {
    // A fresh value is Null, and the reader counts on that: it returns on the word null without
    // touching kind, so value() must always be handed a new Json.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool flag = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Lookup goes through at(), so asking for a key the report lacks throws instead of quietly
    // giving a null value. Test has() first where a key is optional.
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    const Json& operator[](const std::string& key) const { return fields.at(key); }
};

// Recursive descent over one text. The methods share the cursor: each starts at the first unread
// character and, on success, leaves the cursor just past what it took. After a failure the cursor
// may be anywhere, which is fine because a single false ends the whole read. The cursor is never
// rewound, so a reader serves for one read.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s(text) {}

    // False unless the whole text is one value.
    bool read(Json& out) {
        if (!value(out)) return false;
        space();
        // Blanks may follow the value, but anything else leaves the cursor short of the end: "{}
        // x" is refused.
        return at == s.size();
    }

private:
    void space() {
        while (at < s.size() && std::strchr(" \t\r\n", s[at]) != nullptr)
            ++at;
    }
    // Moves the cursor only on a match, so value() can try one word after another from the same
    // place. compare() stops at the end of the text, so a cut-off "tru" is simply a mismatch.
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (s.compare(at, n, word) != 0) return false;
        at += n;
        return true;
    }
    // Appends the decoded characters to out, which callers pass in empty. On success the cursor is
    // past the closing quote; a text that ends before that quote is refused.
    bool string(std::string& out) {
        if (at >= s.size() || s[at] != '"') return false;
        for (++at; at < s.size(); ++at) {
            const char c = s[at];
            if (c == '"') {
                ++at;
                return true;
            }
            // JSON wants control characters escaped inside strings, so a raw newline or tab here
            // means the writer forgot to escape it.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++at >= s.size()) return false;
            const char e = s[at];
            if (e == 'u') {
                // The cursor is on the 'u', so the last of the four digits sits at + 4 and must
                // still be inside the text.
                if (at + 4 >= s.size()) return false;
                for (int k = 1; k <= 4; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(s[at + k]))) return false;
                out += '?';
                // Stops on the last digit; the loop's own step moves past it.
                at += 4;
            } else if (std::strchr("\"\\/bfnrt", e) != nullptr) {
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                return false;
            }
        }
        return false;
    }
    // Skips leading blanks, then picks the kind from the first character and calls itself for
    // nested values. Blanks after the value are left to the caller.
    bool value(Json& out) {
        space();
        if (at >= s.size()) return false;
        const char c = s[at];
        if (c == '{') {
            out.kind = Json::Object;
            ++at;
            space();
            // The empty object is settled here because the loop below insists on a key each time
            // round. That also refuses a trailing comma: after the comma in {"a":1,} a string must
            // follow.
            if (at < s.size() && s[at] == '}') return ++at, true;
            for (;;) {
                std::string key;
                space();
                if (!string(key)) return false;
                space();
                if (at >= s.size() || s[at++] != ':') return false;
                Json item;
                // A key given twice is refused; storing it would hide one of the two values from
                // the tests.
                if (!value(item) || out.fields.count(key) != 0) return false;
                out.fields[key] = item;
                space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                // Neither a comma nor the closing brace, or the end of the text, makes the object
                // invalid.
                return at < s.size() && s[at++] == '}';
            }
        }
        if (c == '[') {
            out.kind = Json::Array;
            ++at;
            space();
            // As with objects, only a list with nothing in it may close without a value, so [1,]
            // is refused.
            if (at < s.size() && s[at] == ']') return ++at, true;
            for (;;) {
                Json item;
                if (!value(item)) return false;
                out.items.push_back(item);
                space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                return at < s.size() && s[at++] == ']';
            }
        }
        if (c == '"') {
            out.kind = Json::String;
            return string(out.text);
        }
        // kind is already Null in a fresh value.
        if (literal("null")) return true;
        if (literal("true") || literal("false")) {
            out.kind = Json::Bool;
            // The cursor is just past the word, and both words end in 'e'. The letter before it
            // decides: 'u' in true, 's' in false.
            out.flag = s[at - 1] == 'e' && s[at - 2] == 'u';
            return true;
        }
        size_t used = 0;
        // stod alone would also take +1, .5 and a bare nan, none of which is JSON, so the first
        // character is checked beforehand.
        if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) return false;
        // stod throws both when there is no number, as for a lone '-', and when the value does not
        // fit a double, as for 1e999. Either way the text is refused.
        try {
            out.number = std::stod(s.substr(at), &used);
        } catch (...) {
            return false;
        }
        out.kind = Json::Number;
        // stod reports how many characters it used; whatever follows, such as a comma, is for the
        // caller to judge.
        at += used;
        return true;
    }

    // Held by reference, so the text must outlive the reader.
    const std::string& s;
    size_t at = 0;
};

Json parsed(const std::string& text) {
    // A text that does not parse is a non-fatal failure: the caller still gets whatever was read
    // so far, and looking up a field in it may then throw.
    Json json;
    EXPECT_TRUE(JsonReader(text).read(json)) << "not valid JSON:\n" << text;
    return json;
}

class CliBatchTest : public CliHarness {
protected:
    // Inputs of different lengths, channels and types, each given by its path.
    std::vector<std::string> makeInputs() {
        writeAudio(path("a.wav"), testSignal(2, 44100, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        writeAudio(path("b.flac"), testSignal(1, 48000, 0.3), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
        writeAudio(path("c.wav"), testSignal(2, 22050, 0.7), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        writeAudio(path("d.aiff"), testSignal(2, 44100, 0.2), SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        // Tests rely on this order: they pair it with a list of names, or turn a file's letter
        // into its index.
        return {path("a.wav"), path("b.flac"), path("c.wav"), path("d.aiff")};
    }
};

// expectRecord() and the summary check in the first batch test repeat these values (the mode, the
// 0.4 s tail, the ramp from 0 to 100 %), so change them together.
const std::vector<std::string> kSettings = {"--mode",  "Dub Echo", "--ramp", "Effect=0:100",
                                            "--tempo", "96",       "--tail", "0.4"};

// Takes the first list by value and returns it extended, so calls can be nested and start from a
// braced list. The order of the words is kept.
std::vector<std::string> joined(std::vector<std::string> words,
                                const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Steps on by one character after each hit, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Every file of a batch, with one job or several, is the same file to the bit as a single
// render with the same options writes, and has one summary line.
TEST_F(CliBatchTest, EachFileIsWhatASingleRenderWrites) {
    const std::vector<std::string> inputs = makeInputs();
    const std::vector<std::string> names = {"a.wav", "b.flac", "c.wav", "d.aiff"};
    // The single renders are made once and serve as the reference for every job count below.
    for (size_t i = 0; i < inputs.size(); ++i) {
        RunResult single =
            run(joined({"render", inputs[i], path("single-" + names[i])}, kSettings));
        ASSERT_EQ(single.exitCode, 0) << single.err;
    }
    // Against four files: one at a time, fewer jobs than files, and one job per file.
    for (const char* jobs : {"1", "3", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        // Each job count gets a folder of its own, several levels deep and not yet there, so the
        // tool has to create the whole path and no output of an earlier round can be compared by
        // mistake.
        const std::string folder = path(std::string("out") + jobs + "/new/folder");
        RunResult batch =
            run(joined(joined({"render", "--out-dir", folder, "--jobs", jobs}, inputs), kSettings));
        ASSERT_EQ(batch.exitCode, 0) << batch.err;
        EXPECT_EQ(batch.out, "");
        for (const std::string& name : names) {
            expectSameFile(folder + "/" + name, path("single-" + name));
            EXPECT_EQ(count(batch.err, "vexlo: wrote " + folder + "/" + name + " ("), 1u)
                << batch.err;
        }
        // With one line found for each name above, a total equal to the number of names rules out
        // extra summaries.
        EXPECT_EQ(count(batch.err, "vexlo: wrote "), names.size()) << batch.err;
        EXPECT_EQ(count(batch.err, "mode Dub Echo, Effect 0 % to 100 %"), names.size())
            << batch.err;
    }
    // --type gives every output that type, under the input's name; the default job count
    // (the machine's cores) renders the same.
    RunResult typed = run(joined(
        joined({"render", "--out-dir", path("typed"), "--type", "flac"}, inputs), kSettings));
    ASSERT_EQ(typed.exitCode, 0) << typed.err;
    // b is left out because its input is FLAC already: the first loop wrote single-b.flac, which
    // is compared after this loop.
    for (const char* name : {"a", "c", "d"}) {
        // For "c", 'c' - 'a' = 2 picks c.wav.
        const std::string input = inputs[static_cast<size_t>(name[0] - 'a')];
        const std::string single = path(std::string("single-") + name + ".flac");
        ASSERT_EQ(run(joined({"render", input, single, "-q"}, kSettings)).exitCode, 0);
        expectSameFile(path("typed/") + name + ".flac", single);
    }
    expectSameFile(path("typed/b.flac"), path("single-b.flac"));
}

// A file that fails says why, naming it, and the others are still written; the exit code is
// that of the first failed file in the order given, and no partial file is left.
TEST_F(CliBatchTest, AFailingFileDoesNotStopTheOthers) {
    makeInputs();
    writeFile(path("junk.wav"), "not audio at all");
    // An output name taken by a folder cannot be written over.
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("out/d.aiff").c_str(), 0755), 0);
    // An unreadable or missing input gives 3, an output that cannot be written gives 5. The second
    // and third cases hold both kinds in opposite order, giving 5 and then 3, so the code must
    // follow the order of the arguments even though two jobs may finish in another.
    const struct {
        std::vector<std::string> inputs;
        int exitCode;
        std::vector<std::string> failed;
    } cases[] = {
        {{"a.wav", "junk.wav", "c.wav", "missing.wav"}, 3, {"junk.wav", "missing.wav"}},
        {{"d.aiff", "a.wav", "missing.wav"}, 5, {"d.aiff", "missing.wav"}},
        {{"missing.wav", "b.flac", "d.aiff"}, 3, {"missing.wav", "d.aiff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.front());
        std::vector<std::string> words = {"render", "--out-dir", path("out"), "--jobs", "2"};
        for (const std::string& input : c.inputs)
            words.push_back(path(input));
        RunResult result = run(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        for (const std::string& input : c.inputs) {
            const bool fails = std::find(c.failed.begin(), c.failed.end(), input) != c.failed.end();
            // A file that fails is named in exactly one message, and one that succeeds in none.
            EXPECT_EQ(count(result.err, "vexlo: " + path(input) + ": "), fails ? 1u : 0u)
                << result.err;
            // Failed inputs are skipped, as they have no output to read; out/d.aiff is a folder.
            if (!fails) {
                EXPECT_GT(readAudio(path("out/" + input)).frames(), 0u) << input;
            }
        }
        // For the first case this is "2 of 4 files failed".
        EXPECT_NE(result.err.find(std::to_string(c.failed.size()) + " of " +
                                  std::to_string(c.inputs.size()) + " files failed"),
                  std::string::npos)
            << result.err;
        // An output still being written carries ".partial-" in its name; the interrupt test below
        // counts on the same mark.
        DIR* folder = opendir(path("out").c_str());
        while (dirent* entry = readdir(folder))
            EXPECT_EQ(std::string(entry->d_name).find(".partial-"), std::string::npos);
        closedir(folder);
    }
}

// What cannot make sense as a batch is refused before anything is rendered or made.
TEST_F(CliBatchTest, WrongBatchesAreRefused) {
    makeInputs();
    // Two folders give inputs that share a file name. take.wav and take.flac differ until --type
    // ogg gives both the name take.ogg.
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("y").c_str(), 0755), 0);
    writeAudio(path("x/take.wav"), testSignal(2, 44100, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("y/take.wav"), testSignal(2, 44100, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("y/take.flac"), testSignal(2, 44100, 0.1), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::string out = path("out");
    // Exit code 2 stands for a command line that makes no sense. The last case is well formed but
    // names an existing file as the output folder, which gives 5.
    const struct {
        std::vector<std::string> words;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"render", "--out-dir", out, path("x/take.wav"), path("a.wav"), path("y/take.wav")},
         2,
         "would both be written to '" + out + "/take.wav'"},
        {{"render", "--out-dir", out, "--type", "ogg", path("x/take.wav"), path("y/take.flac")},
         2,
         "would both be written to '" + out + "/take.ogg'"},
        {{"render", "--out-dir", out, path("a.wav"), "-"}, 2, "standard input ('-')"},
        {{"render", path("a.wav"), path("new.wav"), "--out-dir", out},
         2,
         "'" + path("new.wav") + "' does not exist; its output is '" + out + "/a.wav'"},
        {{"render", "--out-dir", out}, 2, "needs input files"},
        {{"render", "--out-dir", out, path("a.wav"), "--plot", path("p.png")}, 2, "--plot"},
        {{"render", "--out-dir", out, path("a.wav"), "--save-state", path("s.fxp")},
         2,
         "--save-state"},
        {{"render", "--out-dir", out, path("a.wav"), "--jobs", "0"}, 2, "--jobs"},
        {{"render", "--out-dir", out, path("a.wav"), "--jobs", "1.5"}, 2, "whole number"},
        {{"render", path("a.wav"), path("b.wav"), "--jobs", "2"}, 2, "goes with --out-dir"},
        {{"render", path("a.wav"), path("b.wav"), path("c.wav")}, 2, "--out-dir DIR"},
        {{"render", path("a.wav"), "-", "--json"}, 2, "--json"},
        {{"--json", "render", path("a.wav"), "-"}, 2, "--json"},
        {{"render", "--out-dir", path("a.wav"), path("c.wav")}, 5, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // Holds for every case, since none may get as far as making the folder. Nothing removes it
        // in between, so a case that did make it would fail the later ones too.
        EXPECT_FALSE(exists(out));
        // makeInputs() writes b.flac but no b.wav, so this file could only come from a case that
        // names it as its output.
        EXPECT_FALSE(exists(path("b.wav")));
    }
}

// An interrupt stops every job: no partial file and no output is left, and the exit code is
// 128 + the signal.
TEST_F(CliBatchTest, AnInterruptedBatchLeavesNothingBehind) {
    const std::vector<std::string> inputs = makeInputs();
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string out = path("out");
        // A ten-minute tail keeps every job busy long enough to be stopped midway.
        pid_t pid = start(joined(joined({"render", "--out-dir", out, "--jobs", "4"}, inputs),
                                 {"--tail", "600", "-q"}));
        // The limit turns a tool that never gets going into a failed assertion instead of an
        // endless wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int partials = 0;
        // Four inputs on four jobs: four partial files at once mean that every job is in the
        // middle of its render.
        while (partials < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Each look at the folder counts afresh.
            partials = 0;
            // The tool makes the folder itself, so until then opendir() fails and the loop keeps
            // waiting.
            if (DIR* folder = opendir(out.c_str())) {
                while (dirent* entry = readdir(folder))
                    partials += std::string(entry->d_name).find(".partial-") != std::string::npos;
                closedir(folder);
            }
        }
        ASSERT_EQ(partials, 4);
        kill(pid, signal);
        RunResult result = finish(pid);
        // 130 for SIGINT (2) and 143 for SIGTERM (15).
        EXPECT_EQ(result.exitCode, 128 + signal);
        EXPECT_EQ(count(result.err, "interrupted"), 1u) << result.err;
        DIR* folder = opendir(out.c_str());
        // The folder itself stays behind; only its contents must be gone. readdir() also needs a
        // valid handle.
        ASSERT_NE(folder, nullptr);
        std::vector<std::string> left;
        // Passes over "." and ".." but keeps longer names that start with a dot, so a hidden
        // leftover is seen.
        while (dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.' || std::strlen(entry->d_name) > 2)
                left.push_back(entry->d_name);
        closedir(folder);
        // The message is built only when the comparison fails, and then the list has a first
        // entry.
        EXPECT_EQ(left, std::vector<std::string>{}) << left.front();
        // The next signal must start without this folder, as its wait counts the partial files
        // found there.
        std::system(("rm -rf '" + out + "'").c_str());
    }
}

// Checks one record of a render that succeeded against the file it wrote.
void expectRecord(const Json& record, const std::string& input, const std::string& output) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
    ASSERT_EQ(record.kind, Json::Object);
    EXPECT_EQ(record["input"].text, input);
    EXPECT_EQ(record["output"].text, output);
    EXPECT_TRUE(record["ok"].flag);
    // The record is measured against the file as read back, not against fixed lengths or levels.
    const Audio audio = readAudio(output);
    EXPECT_EQ(record["frames"].number, static_cast<double>(audio.frames()));
    EXPECT_EQ(record["sampleRate"].number, audio.rate);
    // One frame at 44100 Hz lasts about 2.3e-5 s, so a length wrong by a single frame is noticed.
    EXPECT_NEAR(record["seconds"].number, static_cast<double>(audio.frames()) / audio.rate, 1e-5);
    EXPECT_NEAR(record["tailSeconds"].number, 0.4, 1e-3);
    // Only the type is checked, so the latency may change without breaking this test.
    EXPECT_EQ(record["latencyFrames"].kind, Json::Number);
    EXPECT_EQ(record["clippedSamples"].number, 0.0);
    EXPECT_EQ(record["samplesBeyondFullScale"].number, 0.0);
    // The loop below reads channels 0 and 1, so this helper is for stereo renders; its callers
    // pass a.wav and c.wav, both stereo.
    ASSERT_EQ(record["peakDbfs"].items.size(), 2u);
    for (int channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        for (size_t i = 0; i < audio.frames(); ++i)
            peak = std::max(peak, std::fabs(static_cast<double>(audio.at(i, channel))));
        // Full scale is 1.0, so a peak of 0.5 should be reported as about -6.02.
        EXPECT_NEAR(record["peakDbfs"].items[channel].number, 20.0 * std::log10(peak), 0.01);
    }
    EXPECT_NE(record["settings"].text.find("mode Dub Echo"), std::string::npos);
    // Gathers the list by name so its order does not matter. A missing parameter shows up as an
    // empty string and fails the comparison rather than throwing.
    std::map<std::string, std::string> shown;
    for (const Json& parameter : record["parameters"].items)
        shown[parameter["name"].text] = parameter["display"].text;
    // kSettings names no engine, yet the report must show the one that goes with the mode.
    EXPECT_EQ(shown["Engine"], "TESSIL");
    EXPECT_EQ(shown["Mode"], "Dub Echo");
    ASSERT_EQ(record["ramps"].items.size(), 1u);
    EXPECT_EQ(record["ramps"].items[0]["name"].text, "Effect");
    EXPECT_EQ(record["ramps"].items[0]["from"].number, 0.0);
    // The ramp is given in percent on the command line (0:100) but reported on the 0 to 1 scale.
    EXPECT_EQ(record["ramps"].items[0]["to"].number, 1.0);
}

// --json prints one record for a render and an array for a batch, failures included, on
// standard output alone, while the messages stay on standard error.
TEST_F(CliBatchTest, JsonReportsAreValidAndComplete) {
    const std::vector<std::string> inputs = makeInputs();
    // Here --json stands before the command, in the batch below after the files: both places must
    // work.
    RunResult single = run(joined({"--json", "render", inputs[0], path("one.wav")}, kSettings));
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_NE(single.err.find("vexlo: wrote "), std::string::npos);
    expectRecord(parsed(single.out), inputs[0], path("one.wav"));

    writeFile(path("junk.wav"), "not \"audio\"\n\tat all");
    std::vector<std::string> words = {"render",         "--out-dir", path("out"), inputs[0],
                                      path("junk.wav"), inputs[2],   "--json"};
    RunResult batch = run(joined(words, kSettings));
    EXPECT_EQ(batch.exitCode, 3) << batch.err;
    const Json report = parsed(batch.out);
    ASSERT_EQ(report.kind, Json::Array);
    // Guards the indexing below. The records follow the order of the arguments, so the failure
    // sits in the middle.
    ASSERT_EQ(report.items.size(), 3u);
    expectRecord(report.items[0], inputs[0], path("out/a.wav"));
    expectRecord(report.items[2], inputs[2], path("out/c.wav"));
    const Json& failure = report.items[1];
    EXPECT_FALSE(failure["ok"].flag);
    // flag is false by default, so the check above would also pass for a null or a number; the
    // kind shows that a real false was written.
    EXPECT_EQ(failure["ok"].kind, Json::Bool);
    EXPECT_EQ(failure["exitCode"].number, 3.0);
    EXPECT_EQ(failure["input"].text, path("junk.wav"));
    EXPECT_NE(failure["error"].text.find("cannot read input"), std::string::npos);
    EXPECT_NE(batch.err.find(failure["error"].text), std::string::npos) << batch.err;

    // Quiet, the report is all there is.
    RunResult quiet = run(joined({"render", inputs[1], path("q.wav"), "--json", "-q"}, kSettings));
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(parsed(quiet.out)["output"].text, path("q.wav"));
}

// On a terminal one progress line stands for the whole batch, and each file's lines show
// whole beneath it as the file finishes.
TEST_F(CliBatchTest, ATerminalShowsOneProgressLineForTheBatch) {
    const std::vector<std::string> inputs = makeInputs();
    // The paths stand in single quotes inside the double-quoted argument of script, so the test
    // folder's path must contain neither kind of quote.
    std::string render =
        std::string(VEXLO_CLI_PATH) + " render --out-dir '" + path("out") + "' --jobs 2 --tail 1";
    for (const std::string& input : inputs)
        render += " '" + input + "'";
    // script(1) gives the tool a terminal.
    const std::string command =
        "script -q -e -c \"" + render + "\" '" + path("terminal.txt") + "' >/dev/null";
    // The -e option makes script return the exit code of the command it ran, so this also checks
    // that the render succeeded.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = readFile(path("terminal.txt"));
    EXPECT_NE(shown.find("vexlo: rendering 1 of 4 files, 0 %"), std::string::npos) << shown;
    // 75 % is three files of four, with the fourth still to finish.
    EXPECT_NE(shown.find("vexlo: rendering 4 of 4 files, 75 %"), std::string::npos) << shown;
    for (const char* name : {"a.wav", "b.flac", "c.wav", "d.aiff"}) {
        // Each summary starts its own line, after a newline or the clearing of the progress.
        const std::string line = "vexlo: wrote " + path("out/") + name + " (";
        const size_t at = shown.find(line);
        // Must hold before the next check, which looks back from this position.
        ASSERT_NE(at, std::string::npos) << name << "\n" << shown;
        // The clearing sequence is three characters long: escape, '[' and 'K'. A terminal writes a
        // newline as \r\n, so looking at the last character alone is enough.
        EXPECT_TRUE(shown.compare(at - 1, 1, "\n") == 0 || shown.compare(at - 3, 3, "\033[K") == 0)
            << name << "\n"
            << shown;
    }
    EXPECT_EQ(count(shown, "vexlo: wrote "), 4u) << shown;
}

// vexlo --help lists every option of the render help.
TEST_F(CliBatchTest, TheMainHelpListsEveryRenderOption) {
    const std::string mainHelp = run({"--help"}).out;
    const std::string help = run({"help", "render"}).out;
    // Looked for by name, so these are required whatever the scan below finds.
    for (const char* option : {"--out-dir", "--jobs", "--json"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Finds the lines of the help that begin with two spaces and a long option; lines laid out
    // otherwise are not looked at.
    for (size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
        // Skips the newline and the two spaces to reach the first dash. The name then runs over
        // letters, digits and dashes, so "--out-dir DIR" gives "--out-dir".
        size_t end = at + 3;
        while (end < help.size() &&
               (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        const std::string option = help.substr(at + 3, end - at - 3);
        EXPECT_NE(mainHelp.find(option), std::string::npos) << option;
    }
}

} // namespace

#else

// A plain TEST, as the fixture's harness is included only when the path of the tool is defined.
// The skip keeps the suite visible in the results.
TEST(CliBatchTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
