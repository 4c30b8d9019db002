/*
 * Calls the validator in this process, collects its standard output through a temporary file and
 * its standard error through gtest's capture, then splits the report into lines and sorts them
 * into checks and summary.
 */
#pragma once

// Runs the validator as 'vexlo validate' runs it and reads its report back: one line
// per check (status and detail by check name) and the closing summary.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "validator.h"

namespace validator_report {

struct CheckLine {
    std::string status, detail;
};

struct Report {
    int exitCode = -1;
    std::string text, errors;
    std::map<std::string, CheckLine> checks;
    std::string summary;
};

inline Report validate(const std::vector<std::string>& words) {
    std::FILE* out = std::tmpfile();
    testing::internal::CaptureStderr();
    Report report;
    report.exitCode = vexlo::validate::runValidator(words, "vexlo-validate", out);
    report.errors = testing::internal::GetCapturedStderr();
    // The validator left the position at the end of what it wrote, so reading must start over.
    std::rewind(out);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        report.text.append(buffer, n);
    std::fclose(out);
    std::istringstream lines(report.text);
    for (std::string line; std::getline(lines, line);) {
        const std::string status = line.substr(0, 4);
        if (status == "PASS" || status == "WARN" || status == "FAIL") {
            // Skips the four status letters and one space: "PASS name  some detail" gives the name
            // "name" and the detail "some detail". A repeated name keeps its last line.
            std::istringstream fields(line.substr(5));
            std::string name, detail;
            fields >> name;
            std::getline(fields, detail);
            const size_t start = detail.find_first_not_of(' ');
            report.checks[name] = {status, start == std::string::npos ? "" : detail.substr(start)};
        } else if (line.find(" passed, ") != std::string::npos) {
            report.summary = line;
        }
    }
    return report;
}

} // namespace validator_report
