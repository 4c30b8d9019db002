#pragma once

// The LV2 plug-in's ports, derived from the effect's parameter table so the
// generated Turtle and the running plug-in agree on every index and range.

#include <cstdint>
#include <string>
#include <vector>

namespace qel {
class Plugin;
}

namespace vexlo::lv2 {

constexpr const char* kPluginUri = "urn:keldravon:vexlo";
// The one value the ports do not carry: the effect's extra state block.
constexpr const char* kExtraStateUri = "urn:keldravon:vexlo:extraState";
constexpr const char* kBinaryName = "Vexlo.so";

// clang-format off
enum PortIndex : uint32_t {
    kInLeft       = 0,
    kInRight      = 1,
    kOutLeft      = 2,
    kOutRight     = 3,
    kTransport    = 4, // atom sequence carrying time:Position
    kFirstControl = 5,
};
// clang-format on

// Framework parameters behind the control ports, in port order. The Mode port
// stands for the Engine/Mode pair: one choice over all 72 modes.
constexpr int32_t kControlPortCount = 10;
extern const int32_t kControlParameters[kControlPortCount];
// The host's bypass switch (lv2:enabled, 1 processing, 0 bypassed), after the controls.
constexpr uint32_t kEnabledPort = kFirstControl + kControlPortCount;
constexpr int32_t kPortCount = kEnabledPort + 1;

// The mode record (engine * 12 + mode) a Mode port value selects, rounded and held in range.
int32_t combinedModeIndex(float portValue);

struct ScalePoint {
    float value;
    std::string label;
};

struct ControlPort {
    uint32_t index;
    std::string symbol;
    std::string name;
    std::string unit; // "dB", "%" or empty
    float minimum, maximum, defaultValue;
    bool integer, toggled, enumeration;
    std::vector<ScalePoint> scalePoints;
};

// The control ports in port order, with ranges, defaults and labels from the parameters.
std::vector<ControlPort> controlPorts(const qel::Plugin& effect);

// A factory program as control port values, in port order.
std::vector<float> programPortValues(const qel::Plugin& effect, int32_t program);

} // namespace vexlo::lv2
