/*
 * Turns the effect's parameter table into LV2 control ports, and its factory programs into value
 * lists for those ports. Both walk kControlParameters, so element i of either result belongs to
 * the same port, whose LV2 index is kFirstControl + i. Engine and Mode share one port holding
 * engine * kModesPerEngine + mode, and combinedModeIndex brings such a value back into the range
 * of mode records.
 */
#include "lv2/ports.h"

#include <cmath>

#include "effect/mode_table.h"
#include "effect/vexlo.h"

namespace vexlo::lv2 {

const int32_t kControlParameters[kControlPortCount] = {
    param::output, param::mode, param::effect, param::m1,  param::m2,
    param::m3,     param::m4,   param::input,  param::mix, param::flip,
};

int32_t combinedModeIndex(float portValue) {
    if (!(portValue > 0.0f)) return 0; // also not-a-number
    // Both limits are tested before rounding, so a huge or infinite value never reaches the
    // integer cast. Inside the range, 13.6 rounds to 14, which is engine 1, mode 2 with twelve
    // modes per engine.
    if (portValue >= static_cast<float>(kModeCount - 1)) return kModeCount - 1;
    return static_cast<int32_t>(lroundf(portValue));
}

std::vector<ControlPort> controlPorts(const qel::Plugin& effect) {
    std::vector<ControlPort> ports;
    for (int32_t i = 0; i < kControlPortCount; ++i) {
        const qel::Parameter& parameter =
            effect.parameters[static_cast<size_t>(kControlParameters[i])];
        ControlPort port;
        port.index = kFirstControl + static_cast<uint32_t>(i);
        port.symbol = parameter.id;
        port.name = parameter.name;
        port.unit = parameter.unit;
        port.minimum = parameter.minValue;
        port.maximum = parameter.maxValue;
        port.defaultValue = parameter.defaultValue;
        port.integer = parameter.kind == qel::ParameterKind::Choice ||
                       parameter.kind == qel::ParameterKind::Integer;
        port.toggled = parameter.kind == qel::ParameterKind::Switch;
        port.enumeration = parameter.kind == qel::ParameterKind::Choice;
        if (kControlParameters[i] == param::mode) {
            const qel::Parameter& engine = effect.parameters[param::engine];
            port.minimum = 0.0f;
            port.maximum = static_cast<float>(kModeCount - 1);
            // An engine default of 2 and a mode default of 3 would give 2 * 12 + 3 = 27, the same
            // sum programPortValues uses.
            port.defaultValue = engine.defaultValue * kModesPerEngine + parameter.defaultValue;
            for (int e = 0; e < kEngineCount; ++e)
                for (int m = 0; m < kModesPerEngine; ++m)
                    port.scalePoints.push_back(
                        {static_cast<float>(e * kModesPerEngine + m),
                         engine.choices[static_cast<size_t>(e)] + " \u00b7 " + modeAt(e, m).name});
        } else {
            for (size_t c = 0; c < parameter.choices.size(); ++c)
                port.scalePoints.push_back({static_cast<float>(c), parameter.choices[c]});
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<float> programPortValues(const qel::Plugin& effect, int32_t program) {
    // The index is not checked, so program must lie within effect.programs.
    const qel::Program& chosen = effect.programs[static_cast<size_t>(program)];
    std::vector<float> values(kControlPortCount);
    // A program may list fewer values than there are parameters; those past its end take the
    // parameter's default.
    auto plainOf = [&](int32_t parameter) {
        return static_cast<size_t>(parameter) < chosen.values.size()
                   ? chosen.values[static_cast<size_t>(parameter)]
                   : effect.parameters[static_cast<size_t>(parameter)].defaultValue;
    };
    for (int32_t i = 0; i < kControlPortCount; ++i) {
        const int32_t parameter = kControlParameters[i];
        values[static_cast<size_t>(i)] =
            parameter == param::mode
                ? plainOf(param::engine) * kModesPerEngine + plainOf(param::mode)
                : plainOf(parameter);
    }
    return values;
}

} // namespace vexlo::lv2
