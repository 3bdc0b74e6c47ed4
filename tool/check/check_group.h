// What quill check's groups share with the runner (check.cpp): a check's result, the context a
// group runs in, and a group as the runner sees it. The public entry (runCheck) is in check.h.
#pragma once

#include "tool/host/hosted_plugin.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quill {

enum class CheckStatus { Pass, Warn, Fail, Skip };

struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::Pass;
    std::string reason;
    std::vector<std::string> notes; // details: informational findings, warnings, values seen
};

struct CheckContext {
    PluginRef plugin;
    std::string path; // plugin.text(), for messages
    std::uint64_t seed = 0;
    bool quick = false;
    int cycles = 1000;
    double threadSeconds = 3.0;
    // Seconds a group's long loops may take; they stop there and report SLOW. The runner stops
    // a group at --timeout whatever it does; this leaves room to finish and answer before.
    double budgetSeconds = 240.0;
};

// One group: runs in a child process and answers the results of one or more checks.
struct CheckGroup {
    std::vector<std::string> names; // the checks it reports, in order
    std::function<std::vector<CheckResult>(const CheckContext&)> run;
    bool captureOutput = false; // keep the child's standard error for the report
    // Turns a child that died into results (default: every check of the group fails with why).
    std::function<std::vector<CheckResult>(const std::string& why, const std::string& output)>
        onDeath;
};

std::vector<CheckGroup> checkGroups();

// The real-time group (check_realtime.cpp).
CheckGroup realtimeGroup();

} // namespace quill
