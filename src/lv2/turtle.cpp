/*
 * Builds the three Turtle documents of the LV2 bundle as strings: the manifest, the full plug-in
 * description and the preset values. Each starts with the same prefixes and is put together from
 * text and escaped values. Port data comes from controlPorts and programPortValues, so the
 * documents follow the parameter table. The manifest and the preset document name a preset through
 * presetUri with the same program position, which is what ties their two halves together.
 */
#include "lv2/turtle.h"

#include <cstdio>

#include "framework/plugin.h"
#include "lv2/ports.h"

namespace vexlo::lv2 {

namespace {

// A prefix used in the text below has to be declared here, or the document will not parse.
constexpr const char* kPrefixes = "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
                                  "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                                  "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
                                  "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                                  "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                  "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                  "@prefix time:  <http://lv2plug.in/ns/ext/time#> .\n"
                                  "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                                  "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

// Returns text as a Turtle string literal, putting a backslash before quotes and backslashes so
// that neither can end the literal early or start an escape. Other bytes, UTF-8 included, pass
// unchanged, so the text must be a single line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Decimal literals always carry a point, so every number reads as a decimal.
std::string decimal(float value) {
    // Nine significant digits are enough for a float to read back as the same value.
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string out = text;
    // 1 prints as "1" and becomes "1.0", while 0.5 stays as it is. A number with an exponent, such
    // as 1e-05, is left alone, since ".0" after the exponent would not be a number.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// The number is the program's position from 0, so reordering the programs changes which preset a
// stored URI stands for.
std::string presetUri(int32_t program) {
    return std::string(kPluginUri) + ":program" + std::to_string(program);
}

// An empty result tells controlPort to write no unit line, because only these two units have a
// counterpart here.
std::string unitOf(const std::string& unit) {
    if (unit == "dB") return "units:db";
    if (unit == "%") return "units:pc";
    return "";
}

// Returns one bracketed port node without a separator; the caller adds the comma that the port
// list needs.
std::string audioPort(uint32_t index, bool input, const char* symbol, const char* name) {
    return std::string("[\n        a lv2:") + (input ? "InputPort" : "OutputPort") +
           " , lv2:AudioPort ;\n        lv2:index " + std::to_string(index) +
           " ;\n        lv2:symbol " + quoted(symbol) + " ;\n        lv2:name " + quoted(name) +
           " ;\n    ]";
}

std::string controlPort(const ControlPort& port) {
    std::string out = "[\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " +
                      std::to_string(port.index) + " ;\n        lv2:symbol " + quoted(port.symbol) +
                      " ;\n        lv2:name " + quoted(port.name) + " ;\n        lv2:default " +
                      decimal(port.defaultValue) + " ;\n        lv2:minimum " +
                      decimal(port.minimum) + " ;\n        lv2:maximum " + decimal(port.maximum) +
                      " ;\n";
    const std::string unit = unitOf(port.unit);
    if (!unit.empty()) out += "        units:unit " + unit + " ;\n";
    // A port is toggled or integer but not both, since controlPorts derives the flags from a
    // single parameter kind.
    if (port.toggled) out += "        lv2:portProperty lv2:toggled ;\n";
    if (port.integer && port.enumeration)
        out += "        lv2:portProperty lv2:integer , lv2:enumeration ;\n";
    else if (port.integer)
        out += "        lv2:portProperty lv2:integer ;\n";
    // All points are objects of one lv2:scalePoint predicate: the first brings the predicate and
    // the others follow after commas. Two points give "lv2:scalePoint [ ... ] , [ ... ] ;".
    // Without points nothing is written, as a predicate without an object is a syntax error.
    for (size_t i = 0; i < port.scalePoints.size(); ++i)
        out += std::string(i == 0 ? "        lv2:scalePoint " : " ,\n            ") +
               "[ rdfs:label " + quoted(port.scalePoints[i].label) + " ; rdf:value " +
               decimal(port.scalePoints[i].value) + " ]";
    if (!port.scalePoints.empty()) out += " ;\n";
    return out + "    ]";
}

} // namespace

// Hosts read the manifest first and follow rdfs:seeAlso for the rest, so the bundle has to hold
// the plug-in description as Vexlo.ttl and the preset values as presets.ttl. Without programs only
// the plug-in entry is written.
std::string manifestTurtle(const qel::Plugin& effect) {
    std::string out = kPrefixes;
    out += "<" + std::string(kPluginUri) + ">\n    a lv2:Plugin ;\n    lv2:binary <" + kBinaryName +
           "> ;\n    rdfs:seeAlso <Vexlo.ttl> .\n";
    for (size_t p = 0; p < effect.programs.size(); ++p)
        out += "\n<" + presetUri(static_cast<int32_t>(p)) +
               ">\n    a pset:Preset ;\n    lv2:appliesTo <" + kPluginUri + "> ;\n    rdfs:label " +
               quoted(effect.programs[p].name) + " ;\n    rdfs:seeAlso <presets.ttl> .\n";
    return out;
}

std::string pluginTurtle(const qel::Plugin& effect) {
    std::string out = kPrefixes;
    // The version is one integer with the micro version in its last two decimal digits: 123 gives
    // minor 1 and micro 23.
    out += "<" + std::string(kPluginUri) + ">\n    a lv2:Plugin , doap:Project ;\n    doap:name " +
           quoted(effect.name) + " ;\n    doap:maintainer [ foaf:name " + quoted(effect.vendor) +
           " ] ;\n    lv2:minorVersion " + std::to_string(effect.version / 100) +
           " ;\n    lv2:microVersion " + std::to_string(effect.version % 100) +
           " ;\n    lv2:requiredFeature urid:map ;\n"
           "    lv2:optionalFeature lv2:hardRTCapable ;\n"
           "    lv2:extensionData state:interface ;\n    lv2:port ";
    // The fixed ports each end with a comma because the transport port follows them. The written
    // lv2:index, not the place in this list, ties a port to its PortIndex value.
    out += audioPort(kInLeft, true, "in_l", "In L") + " , " +
           audioPort(kInRight, true, "in_r", "In R") + " , " +
           audioPort(kOutLeft, false, "out_l", "Out L") + " , " +
           audioPort(kOutRight, false, "out_r", "Out R") + " , ";
    // Marked connectionOptional, so a host that sends no time information may leave the port
    // unconnected.
    out += "[\n        a lv2:InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
           "        atom:supports time:Position ;\n        lv2:designation lv2:control ;\n"
           "        lv2:portProperty lv2:connectionOptional ;\n        lv2:index " +
           std::to_string(kTransport) +
           " ;\n        lv2:symbol \"transport\" ;\n        lv2:name \"Transport\" ;\n    ]";
    // From here on each port writes its comma in front, so the list stays well formed whatever
    // comes last.
    for (const ControlPort& port : controlPorts(effect))
        out += " , " + controlPort(port);
    // The default of 1 means processing, so a host that ignores the switch does not start the
    // plug-in bypassed.
    out += " , [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " +
           std::to_string(kEnabledPort) +
           " ;\n        lv2:symbol \"enabled\" ;\n        lv2:name \"Enabled\" ;\n"
           "        lv2:designation lv2:enabled ;\n        lv2:default 1 ;\n"
           "        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
           "        lv2:portProperty lv2:toggled , lv2:connectionOptional ;\n    ]";
    // The full stop ends the one statement that began with the plug-in URI.
    return out + " .\n";
}

std::string presetsTurtle(const qel::Plugin& effect) {
    std::string out = kPrefixes;
    const std::vector<ControlPort> ports = controlPorts(effect);
    for (size_t p = 0; p < effect.programs.size(); ++p) {
        const std::vector<float> values = programPortValues(effect, static_cast<int32_t>(p));
        out += "<" + presetUri(static_cast<int32_t>(p)) +
               ">\n    a pset:Preset ;\n    lv2:appliesTo <" + kPluginUri + "> ;\n    rdfs:label " +
               quoted(effect.programs[p].name) + " ;\n    lv2:port ";
        // Symbols and values pair up by position because both lists follow kControlParameters; a
        // change of order must reach both. The symbol is what a host uses to find the port, so
        // renaming a parameter id detaches existing preset values.
        for (size_t i = 0; i < ports.size(); ++i)
            out += std::string(i == 0 ? "" : " ,\n        ") + "[ lv2:symbol " +
                   quoted(ports[i].symbol) + " ; pset:value " + decimal(values[i]) + " ]";
        out += " .\n\n";
    }
    return out;
}

} // namespace vexlo::lv2
