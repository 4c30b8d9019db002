// The plug-in validator, run as a user runs it, on our plug-in (which must pass every
// check), on a fixture with planted faults and on a third-party reverb with real ones.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "validator.h"
#include "validator_report.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
// The whole grid, also on the ARM targets: under user-mode emulation a run on our plug-in
// takes about half a minute, so only the time limit of a check is raised there.
#if defined(__arm__) || defined(__aarch64__)
constexpr bool kEmulated = true;
const std::vector<std::string> kPace = {"--timeout", "900"};
#else
constexpr bool kEmulated = false;
const std::vector<std::string> kPace = {"--timeout", "300"};
#endif

using validator_report::CheckLine;
using validator_report::Report;

// The validator with a check's time limit raised where emulation is slow.
Report validate(std::vector<std::string> words, bool paced = true) {
    if (paced) words.insert(words.end(), kPace.begin(), kPace.end());
    return validator_report::validate(words);
}

// What a realtime.process line counts of one kind ("126 allocations, 124 frees, 0 locks,
// 0 system calls inside ..."), or -1.
long counted(const std::string& detail, const std::string& kind) {
    const size_t at = detail.find(" " + kind);
    if (at == std::string::npos) return -1;
    const size_t start = detail.find_last_of(", ", at - 1);
    return std::atol(detail.c_str() + (start == std::string::npos ? 0 : start + 1));
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

const char* const kAllChecks[] = {
    "identity.record",
    "identity.texts",
    "identity.capabilities",
    "identity.requests",
    "identity.fuzz",
    "lifecycle.instances",
    "lifecycle.suspend-resume",
    "lifecycle.rate-change",
    "lifecycle.memory",
    "lifecycle.threads",
    "lifecycle.isolation",
    "processing.grid",
    "processing.large-blocks",
    "processing.in-place",
    "processing.fp-state",
    "processing.random-blocks",
    "silence.tail",
    "silence.long",
    "bad-input.nan",
    "bad-input.inf",
    "bad-input.huge",
    "parameters.extremes",
    "parameters.rates",
    "parameters.nan",
    "parameters.texts",
    "parameters.threads",
    "state.round-trip",
    "state.truncation",
    "state.damage",
    "realtime.process",
    "cost.process",
    "instrument.grid",
    "instrument.silence",
    "instrument.cost",
};

TEST(Validate, OurPluginPassesEveryCheck) {
    const Report report = validate({VEXLO_PLUGIN_PATH, "--seed", "15"});
    EXPECT_EQ(report.exitCode, 0) << report.text << report.errors;
    const std::string total = std::to_string(std::size(kAllChecks));
    EXPECT_EQ(report.summary, total + " passed, 0 failed") << report.text;
    for (const char* name : kAllChecks) {
        ASSERT_TRUE(report.checks.count(name)) << name << " missing:\n" << report.text;
        const CheckLine& line = report.checks.at(name);
        // Only what cannot be measured here may warn: the allocator under a sanitizer, and
        // speed under emulation or a sanitizer.
        const bool mayWarn = (kSanitizerBuild && (std::string(name) == "realtime.process" ||
                                                  std::string(name) == "lifecycle.memory")) ||
                             std::string(name) == "cost.process";
        EXPECT_TRUE(line.status == "PASS" || (mayWarn && line.status == "WARN"))
            << name << ": " << line.status << " " << line.detail;
    }
    // What a host reads to keep a reverb ringing and to bypass without a click.
    EXPECT_NE(report.checks.at("identity.record").detail.find("tail 153910 samples"),
              std::string::npos)
        << report.checks.at("identity.record").detail;
    const std::string& capabilities = report.checks.at("identity.capabilities").detail;
    EXPECT_LT(capabilities.find("bypass"), capabilities.find("; cannot:")) << capabilities;
}

TEST(Validate, CatchesEachPlantedFaultOfTheFixture) {
    const Report report = validate({VEXLO_FAULTY_PLUGIN_PATH, "--seed", "3"});
    EXPECT_EQ(report.exitCode, 1) << report.text << report.errors;
    struct Expected {
        const char* check;
        const char* mentions;
    };
    const Expected planted[] = {
        {"identity.texts", "effGetEffectName (45) for the effect name: 40 bytes written into a "
                           "33-byte buffer"},
        {"silence.tail", "subnormal"},
        {"silence.long", "subnormal"},
        // Its range clamp lets NaN through.
        {"parameters.nan", "parameter 0 (Gain) set to NaN: output 1 sample 0 is NaN"},
        {"state.truncation",
         "crashed (SIGSEGV) in effSetChunk (24) on a chunk cut to 0 of 16 bytes"},
        {"realtime.process", "(first: malloc in block 1 of steady processing"},
    };
    for (const Expected& fault : planted) {
        if (kSanitizerBuild && std::string(fault.check) == "realtime.process") continue;
        ASSERT_TRUE(report.checks.count(fault.check)) << report.text;
        const CheckLine& line = report.checks.at(fault.check);
        EXPECT_EQ(line.status, "FAIL") << fault.check << ": " << line.detail;
        EXPECT_NE(line.detail.find(fault.mentions), std::string::npos)
            << fault.check << ": " << line.detail;
    }
    // Two scratch copies a block.
    if (!kSanitizerBuild) {
        EXPECT_GE(counted(report.checks.at("realtime.process").detail, "allocation"), 2 * 100)
            << report.checks.at("realtime.process").detail;
    }
    // The run went on past the crashes, and nothing else is blamed on the fixture (the
    // damaged chunks also meet its unguarded reads).
    for (const char* name : kAllChecks) {
        ASSERT_TRUE(report.checks.count(name)) << name << " missing:\n" << report.text;
        bool isPlanted = std::string(name) == "state.damage";
        for (const Expected& fault : planted)
            isPlanted = isPlanted || name == std::string(fault.check);
        if (!isPlanted) {
            EXPECT_NE(report.checks.at(name).status, "FAIL") << name;
        }
    }
}

TEST(Validate, NamesTheRealFaultsOfAThirdPartyReverb) {
#if defined(__arm__) || defined(__aarch64__)
    GTEST_SKIP() << "Debian's reverb is built for this machine, not for the ARM targets";
#endif
    const std::string room = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";
    if (!exists(room)) GTEST_SKIP() << "dragonfly-reverb-vst is not installed";
    const Report report = validate(
        {room, "--seed", "1", "--only", "bad-input.nan,bad-input.huge,state.truncation,realtime"});
    ASSERT_EQ(report.exitCode, 1) << report.text << report.errors;
    struct Expected {
        const char* check;
        const char* mentions;
    };
    const Expected faults[] = {
        {"bad-input.nan", "output still not finite when the render ended"},
        {"state.truncation", "on a chunk cut to 2 of"},
        {"realtime.process", " inside processReplacing in "},
    };
    for (const Expected& fault : faults) {
        if (kSanitizerBuild && std::string(fault.check) == "realtime.process") continue;
        ASSERT_TRUE(report.checks.count(fault.check)) << report.text;
        EXPECT_EQ(report.checks.at(fault.check).status, "FAIL") << fault.check;
        EXPECT_NE(report.checks.at(fault.check).detail.find(fault.mentions), std::string::npos)
            << fault.check << ": " << report.checks.at(fault.check).detail;
    }
    if (!kSanitizerBuild) {
        EXPECT_GT(counted(report.checks.at("realtime.process").detail, "allocation"), 0)
            << report.checks.at("realtime.process").detail;
    }
    // Its answer to a huge sample is finite and decays, as a linear reverb's does.
    ASSERT_TRUE(report.checks.count("bad-input.huge")) << report.text;
    EXPECT_EQ(report.checks.at("bad-input.huge").status, "PASS")
        << report.checks.at("bad-input.huge").detail;
    EXPECT_NE(report.checks.at("bad-input.huge").detail.find("peak 8e+29, decaying to "),
              std::string::npos)
        << report.checks.at("bad-input.huge").detail;
    // Shorter chunks are refused cleanly: the first crash is at 2 bytes.
    EXPECT_EQ(report.checks.at("state.truncation").detail.find("cut to 0 of"), std::string::npos);
    EXPECT_EQ(report.checks.at("state.truncation").detail.find("cut to 1 of"), std::string::npos);
}

TEST(Validate, AHangIsThatChecksFailureAndTheRunGoesOn) {
    // The limit must also let the check that does end finish, on two busy emulated cores.
    const std::string limit = kSanitizerBuild || kEmulated ? "20" : "3";
    // The fixture spins for ever on a three-frame block when asked to.
    setenv("FAULTY_PLUGIN_HANG", "1", 1);
    const Report report = validate(
        {VEXLO_FAULTY_PLUGIN_PATH, "--only", "processing.grid,identity.record", "--timeout", limit},
        false);
    unsetenv("FAULTY_PLUGIN_HANG");
    EXPECT_EQ(report.exitCode, 1);
    ASSERT_TRUE(report.checks.count("processing.grid")) << report.text;
    EXPECT_EQ(report.checks.at("processing.grid").status, "FAIL");
    // The call it hung in and the case.
    EXPECT_EQ(report.checks.at("processing.grid")
                  .detail.rfind("hung (no end within " + limit +
                                    " s) in effSetBlockSize (11) on 22050 Hz, blocks of 3 frames",
                                0),
              0u)
        << report.checks.at("processing.grid").detail;
    EXPECT_EQ(report.checks.at("identity.record").status, "PASS");
    EXPECT_EQ(report.summary, "1 passed, 1 failed");
}

TEST(Validate, AControlRegisterLeftChangedFailsTheChecksThatLookAtIt) {
#if defined(__x86_64__) || defined(__i386__)
    const std::string name = "MXCSR";
#elif defined(__aarch64__)
    const std::string name = "FPCR";
#else
    const std::string name = "FPSCR";
#endif
    // The fixture turns flush-to-zero on in processReplacing and leaves it so.
    setenv("FAULTY_PLUGIN_FLUSH", "1", 1);
    const Report report =
        validate({VEXLO_FAULTY_PLUGIN_PATH, "--only", "processing.fp-state,processing.grid"});
    unsetenv("FAULTY_PLUGIN_FLUSH");
    struct Expected {
        const char* check;
        const char* mentions;
    };
    const Expected found[] = {
        {"processing.fp-state", " after a 1-frame block at 44100 Hz"},
        {"processing.grid", " after a 1-frame block (22050 Hz, blocks of 1 frame)"}};
    for (const Expected& expected : found) {
        ASSERT_TRUE(report.checks.count(expected.check)) << report.text;
        const CheckLine& line = report.checks.at(expected.check);
        EXPECT_EQ(line.status, "FAIL") << expected.check;
        EXPECT_EQ(line.detail.rfind(name + " was 0x", 0), 0u) << line.detail;
        EXPECT_NE(line.detail.find(expected.mentions), std::string::npos) << line.detail;
    }
}

TEST(Validate, InPlaceBuffersThatChangeTheOutputFailTheirCheck) {
    // The fixture's second output reads the first input after the first output was written.
    setenv("FAULTY_PLUGIN_CROSSFEED", "1", 1);
    const Report report = validate({VEXLO_FAULTY_PLUGIN_PATH, "--only", "processing.in-place"});
    unsetenv("FAULTY_PLUGIN_CROSSFEED");
    ASSERT_TRUE(report.checks.count("processing.in-place")) << report.text;
    EXPECT_EQ(report.checks.at("processing.in-place").status, "FAIL");
    EXPECT_EQ(report.checks.at("processing.in-place")
                  .detail.rfind("in-place output differs from separate buffers in program 0 "
                                "\"Short\": output 2 sample 0: ",
                                0),
              0u)
        << report.checks.at("processing.in-place").detail;
}

TEST(Validate, LocksAndSystemCallsInProcessingAreCounted) {
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizer owns the C library's functions";
    // The fixture takes a lock and makes one system call in every block.
    setenv("FAULTY_PLUGIN_WAITS", "1", 1);
    const Report report = validate({VEXLO_FAULTY_PLUGIN_PATH, "--only", "realtime"});
    unsetenv("FAULTY_PLUGIN_WAITS");
    ASSERT_TRUE(report.checks.count("realtime.process")) << report.text;
    const std::string& detail = report.checks.at("realtime.process").detail;
    EXPECT_EQ(report.checks.at("realtime.process").status, "FAIL");
    const long blocks = counted(detail, "blocks");
    EXPECT_GT(blocks, 100) << detail;
    EXPECT_EQ(counted(detail, "lock"), blocks) << detail;
    EXPECT_EQ(counted(detail, "system call"), blocks) << detail;
}

TEST(Validate, ARaceSeenByThreadSanitizerFailsTheThreadCheck) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "races are seen in the ThreadSanitizer build";
#endif
    setenv("FAULTY_PLUGIN_RACE", "1", 1);
    const Report report = validate({VEXLO_FAULTY_PLUGIN_PATH, "--only", "parameters.threads"});
    unsetenv("FAULTY_PLUGIN_RACE");
    ASSERT_TRUE(report.checks.count("parameters.threads")) << report.text;
    EXPECT_EQ(report.checks.at("parameters.threads").status, "FAIL");
    EXPECT_NE(report.checks.at("parameters.threads")
                  .detail.find("sanitizer report: WARNING: ThreadSanitizer: data race"),
              std::string::npos)
        << report.checks.at("parameters.threads").detail;
}

// Set for one run, then unset (the fixtures read their switches when an instance is made).
struct Switch {
    const char* name;
    explicit Switch(const char* name) : name(name) {
        if (name != nullptr) setenv(name, "1", 1);
    }
    ~Switch() {
        if (name != nullptr) unsetenv(name);
    }
};

TEST(Validate, WhatTheHostContractAllowsIsNoFault) {
    // The fixture keeps the contract in every way a validator once took for a fault: it
    // needs the buffers hosts give, fails on blocks larger than announced and on a rate
    // change while on, answers a huge sample linearly with a decay of seconds, has +60 dB
    // of gain and a +12 dB switch, takes a try-lock in every block, and saves a chunk of
    // rounded and stepped values whose bytes differ on every save.
    const Report report = validate({VEXLO_CONTRACT_PLUGIN_PATH, "--seed", "4"});
    EXPECT_EQ(report.exitCode, 0) << report.text << report.errors;
    struct Expected {
        const char* check;
        const char* status;
        std::vector<const char*> mentions;
    };
    const Expected expected[] = {
        // (A sanitizer ends a crashing process with a status of its own.)
        {"identity.fuzz",
         "WARN",
         {kSanitizerBuild ? "with null where the request takes a buffer (hosts give one): "
                            "effGetChunk (23) "
                          : "with null where the request takes a buffer (hosts give one): "
                            "effGetChunk (23) crashed (SIGSEGV), effGetProductString (48) "
                            "crashed (SIGSEGV), effGetSpeakerArrangement (69) crashed (SIGSEGV); ",
          ", effGetProductString (48) ", ", effGetSpeakerArrangement (69) ",
          // A parameter past the count is no host's request: the crash is only noted.
          "outside the host contract (arguments no host sends): crashed (",
          " in effGetParamName (8) on odd request ",
          "random requests inside the host contract and 3000 odd ones (seed 4), each with the "
          "buffers a host gives, then processing as before"}},
        {"processing.large-blocks",
         "WARN",
         {"on a 4096-frame block after announcing 64 (hosts send no block larger than the size "
          "they announce)"}},
        {"lifecycle.rate-change",
         "WARN",
         {"sample rate changed to 96000 Hz while on: output 1 sample 0 is NaN",
          "(hosts suspend the plug-in first); the same change while off is taken"}},
        {"identity.record",
         "WARN",
         {"pin 1: input pin properties: a short label of 8 characters without its terminating "
          "zero (\"Left ch.\")"}},
        {"identity.texts",
         "WARN",
         {"effGetParamLabel (6) for parameter 1: 33 bytes written into a 32-byte buffer (\"Hz, "
          "from 5 to 500 on a log scale\"), which fits in the 64 bytes most hosts give"}},
        // A block transform spreads the NaN over its block, an echo gives it back once.
        {"bad-input.nan",
         "WARN",
         {"non-finite output for up to 61741 samples (1400.02 ms) after one NaN input sample, "
          "then finite again by itself"}},
        {"bad-input.inf", "WARN", {"after one infinite input sample, then finite again by itself"}},
        {"bad-input.huge",
         "PASS",
         {"output stayed finite after one huge (1e30) input sample and decayed",
          "loudest answer: peak 9.99e+29, decaying to"}},
        {"parameters.extremes", "PASS", {"finite; loudest +6", " dBFS with all parameters at 1"}},
        {"parameters.threads", "PASS", {"parameter changes from one thread during"}},
        {"state.round-trip",
         "PASS",
         {"restores every parameter's text and value (", " in the plug-in's own steps or rounding)",
          "renders the same 16384 frames", "; the chunk's bytes differ"}},
        {"realtime.process", "PASS", {" 0 locks, "}},
    };
    for (const Expected& e : expected) {
        if (kSanitizerBuild && std::string(e.check) == "realtime.process") continue;
        ASSERT_TRUE(report.checks.count(e.check)) << e.check << " missing:\n" << report.text;
        const CheckLine& line = report.checks.at(e.check);
        EXPECT_EQ(line.status, e.status) << e.check << ": " << line.detail;
        for (const char* mention : e.mentions)
            EXPECT_NE(line.detail.find(mention), std::string::npos)
                << e.check << ": " << line.detail << "\n  wanted: " << mention;
    }
    for (const char* name : kAllChecks) {
        ASSERT_TRUE(report.checks.count(name)) << name << " missing:\n" << report.text;
        EXPECT_NE(report.checks.at(name).status, "FAIL")
            << name << ": " << report.checks.at(name).detail;
    }
}

// A plug-in that sounds otherwise after any load, its untouched default state included,
// loses nothing a chunk holds.
TEST(Validate, ASoundThatComesWithAnyLoadIsNoLostState) {
    Report report;
    {
        const Switch on("CONTRACT_PLUGIN_SILENT_UNTIL_LOADED");
        report =
            validate({VEXLO_CONTRACT_PLUGIN_PATH, "--seed", "4", "--only", "state.round-trip"});
    }
    ASSERT_TRUE(report.checks.count("state.round-trip")) << report.text;
    const CheckLine& line = report.checks.at("state.round-trip");
    EXPECT_EQ(line.status, "WARN") << line.detail;
    for (const char* mention : {"(where the saved state renders silence)",
                                "and so does the untouched default state once its own chunk is "
                                "loaded",
                                "so the difference comes with any load"})
        EXPECT_NE(line.detail.find(mention), std::string::npos) << line.detail;
}

TEST(Validate, RealFaultsStillFailUnderTheContract) {
    struct Case {
        const char* fault; // the fixture's switch
        const char* check;
        const char* mentions;
    };
    const Case cases[] = {
        {"CONTRACT_PLUGIN_NAN", "parameters.extremes",
         "parameter 0 (Gain) at 1: output 1 sample 0 is NaN"},
        {"CONTRACT_PLUGIN_TRAP", "parameters.threads",
         " on the same kind of parameter changes between blocks on one thread"},
        {"CONTRACT_PLUGIN_NAN", "parameters.threads",
         "; the same changes on one thread give it too, so a setting is at fault, not the "
         "threads"},
        // Found by its text or, where the rounded value happens to show the same text for the
        // random state drawn, by its sound (as on the ARM targets).
        {"CONTRACT_PLUGIN_FORGETS", "state.round-trip", ""},
        {"CONTRACT_PLUGIN_HOLD", "bad-input.huge",
         "output does not decay after one huge (1e30) input sample: peak 9.99e+29, still "
         "7.12e+26 6.0 s later, in program 0 \"Default\""},
        // Each crashing request is named, each found in a fresh instance.
        {"CONTRACT_PLUGIN_CRASHES", "identity.fuzz", ": effGetParamLabel (6) index 2 "},
        {"CONTRACT_PLUGIN_LOCK", "realtime.process",
         "(first: pthread_mutex_lock in block 1 of steady processing after resume)"},
    };
    for (const Case& c : cases) {
        if (kSanitizerBuild && std::string(c.check) == "realtime.process") continue;
        Report report;
        {
            const Switch on(c.fault);
            report = validate({VEXLO_CONTRACT_PLUGIN_PATH, "--seed", "4", "--only", c.check});
        }
        EXPECT_EQ(report.exitCode, 1) << c.fault << "\n" << report.text;
        ASSERT_TRUE(report.checks.count(c.check)) << c.fault << "\n" << report.text;
        const CheckLine& line = report.checks.at(c.check);
        EXPECT_EQ(line.status, "FAIL") << c.fault << ": " << line.detail;
        EXPECT_NE(line.detail.find(c.mentions), std::string::npos)
            << c.fault << ": " << line.detail;
        if (std::string(c.fault) == "CONTRACT_PLUGIN_FORGETS") {
            const bool byText =
                line.detail.find("parameter 0 (Gain) shows \"") != std::string::npos &&
                line.detail.find(" after the round trip, was \"") != std::string::npos;
            const bool bySound =
                line.detail.find("the restored instance renders differently") != std::string::npos;
            EXPECT_TRUE(byText || bySound) << line.detail;
        }
        if (std::string(c.fault) == "CONTRACT_PLUGIN_CRASHES") {
            EXPECT_NE(line.detail.find("; also on request "), std::string::npos) << line.detail;
        }
        if (std::string(c.fault) == "CONTRACT_PLUGIN_LOCK") {
            EXPECT_EQ(counted(line.detail, "lock"), counted(line.detail, "blocks")) << line.detail;
        }
    }
}

TEST(Validate, JsonOnlyAndSkipSelectTheChecks) {
    const Report report =
        validate({VEXLO_FAULTY_PLUGIN_PATH, "--json", "--only", "state,identity.texts", "--skip",
                  "state.damage", "--seed", "9"});
    EXPECT_EQ(report.exitCode, 1);
    const std::string& json = report.text;
    EXPECT_EQ(json.rfind("{\"plugin\": \"", 0), 0u) << json;
    EXPECT_NE(json.find("\"seed\": 9"), std::string::npos) << json;
    for (const char* name : {"identity.texts", "state.round-trip", "state.truncation"})
        EXPECT_NE(json.find(std::string("{\"check\": \"") + name + "\""), std::string::npos)
            << name;
    EXPECT_EQ(json.find("state.damage"), std::string::npos);
    EXPECT_EQ(json.find("identity.record"), std::string::npos);
    EXPECT_NE(json.find("\"status\": \"FAIL\", \"detail\": \"crashed (SIGSEGV) in effSetChunk "
                        "(24) on a chunk cut to 0 of 16 bytes"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"passed\": 1, \"failed\": 2}"), std::string::npos) << json;
}

TEST(Validate, ErrorsNameTheProblemAndTheChoices) {
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        const char* message;
    };
    const std::string plugin = VEXLO_PLUGIN_PATH;
    const Case cases[] = {
        {{}, 2, "which plug-in?"},
        {{"/no/such/plugin.so"}, 4, "cannot open /no/such/plugin.so: No such file or directory"},
        {{VEXLO_SOURCE_DIR}, 4, "is a folder; give the plug-in's .so file inside it"},
        {{VEXLO_NOT_A_PLUGIN_PATH}, 4, "is not a VST 2.4 plug-in (no VSTPluginMain entry point)"},
        {{plugin, "--only", "speed"},
         2,
         "unknown check group 'speed' for --only; groups: identity, lifecycle, processing, "
         "silence, bad-input, parameters, state, realtime, cost"},
        {{plugin, "--skip", "state,nothing"}, 2, "unknown check group 'nothing' for --skip"},
        {{plugin, "--seed", "-3"}, 2, "--seed needs a whole number"},
        {{plugin, "--seed"}, 2, "--seed needs a value"},
        {{plugin, "--fast"}, 2, "unknown option '--fast'; options: --only, --skip, --seed"},
        {{plugin, plugin}, 2, "one plug-in at a time"},
    };
    for (const Case& c : cases) {
        const Report report = validate(c.words, false);
        EXPECT_EQ(report.exitCode, c.exitCode) << c.message;
        EXPECT_EQ(report.errors.rfind("vexlo-validate: ", 0), 0u) << report.errors;
        EXPECT_NE(report.errors.find(c.message), std::string::npos) << report.errors;
        EXPECT_EQ(report.summary, "") << "no checks run for " << c.message;
    }
}

} // namespace
