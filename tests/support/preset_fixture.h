#pragma once

// A small preset library on disk for the loader and text tests, and helpers for scenarios
// that need a process of their own (the plug-in folder is resolved once per process).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "vst_host.h"

namespace fixture {

// A preset file text with one value object per pair and, if presetName is not empty, the
// "preset" object carrying it.
std::string patchText(const std::vector<std::pair<std::string, float>>& values,
                      const std::string& presetName);

// The layout under <plugin folder>/Content/Quav that buildPresetLibrary writes:
//   ZAI/presets/Alpha:  Amber, Broken (no value objects), Grit (every value), kLongPreset
//   ZAI/presets/Beta:   Solo
//   ZAI/presets/kLongFolder: kPreset32, kPreset33
//   KAVRO/Keys:         k1, k2
// TESSIL to PENTU have no folder.
extern const char* const kLongFolder;
extern const char* const kLongPreset;
extern const char* const kPreset32;
extern const char* const kPreset33;
void buildPresetLibrary(const std::string& pluginFolder);

// Builds the library once per process in a temporary plug-in folder, removed at exit, and
// points QEL_PLUGIN_FOLDER at it: the plug-in resolves its folder only once per process.
void usePresetLibrary();

// Runs scenario in a forked child that gives up after timeoutSeconds; succeeds when the
// child ran it without a test failure.
::testing::AssertionResult runInChild(const std::function<void()>& scenario,
                                      unsigned timeoutSeconds = 60);

// Polls condition every 5 ms until it holds or timeoutMs have passed. The limit only ends a
// wait that failed: it is wide enough for an emulated target on two busy cores.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// Moves Engine and Mode of every instance to the same pair that the first one does not show
// and waits until each loader has followed. A pass reads the selection before it follows
// Engine and Mode, so only the pass after that one surely read every earlier change: two
// calls in a row prove it.
bool waitForLoaderPass(const std::vector<vsthost::Instance*>& instances);

} // namespace fixture
