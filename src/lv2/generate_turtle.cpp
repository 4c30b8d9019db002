// Writes the bundle's Turtle files into the folder given on the command line.
// Each file goes through a temporary name, so a failed run leaves no half file.

#include <cstdio>
#include <string>

#include "effect/vexlo.h"
#include "lv2/turtle.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const vexlo::Vexlo effect(vexlo::PresetLoading::None);
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"manifest.ttl", vexlo::lv2::manifestTurtle(effect)},
        {"Vexlo.ttl", vexlo::lv2::pluginTurtle(effect)},
        {"presets.ttl", vexlo::lv2::presetsTurtle(effect)},
    };
    for (const auto& file : files) {
        if (!writeFile(folder + "/" + file.name, file.text)) {
            std::fprintf(stderr, "%s: cannot write %s/%s\n", argv[0], folder.c_str(), file.name);
            return 1;
        }
    }
    return 0;
}
