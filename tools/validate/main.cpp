// vexlo-validate: the plug-in validator on its own, for builds without the full tool.

#include <string>
#include <vector>

#include "validator.h"

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    return vexlo::validate::runValidator(words, "vexlo-validate");
}
