// The list of quill check's groups, in the order they run; each runs in a child process
// (check.cpp). The groups themselves are in check_lifecycle.cpp, check_texts.cpp,
// check_processing.cpp, check_parameters.cpp, check_state.cpp, check_threads.cpp and
// check_realtime.cpp.

#include "tool/check/check_support.h"

namespace quill {

using namespace quill::check;

std::vector<CheckGroup> checkGroups() {
    std::vector<CheckGroup> groups;
    groups.push_back({{"open-cold", "open-warm"}, openGroup, false, openGroupDied});
    groups.push_back({{"open-close-cycles"}, cyclesGroup, false, nullptr});
    groups.push_back(
        {{"identity", "parameter-texts", "program-texts", "metadata"}, textsGroup, false, nullptr});
    groups.push_back({{"process-replacing", "process", "events"}, processingGroup, false, nullptr});
    groups.push_back({{"automation"}, automationGroup, false, nullptr});
    groups.push_back({{"parameter-fuzz"}, fuzzGroup, false, nullptr});
    groups.push_back({{"programs"}, programsGroup, false, nullptr});
    groups.push_back({{"state"}, stateGroup, false, nullptr});
    groups.push_back({{"switching"}, switchingGroup, false, nullptr});
    groups.push_back({{"thread-safety"}, threadsGroup, false, nullptr});
    groups.push_back(realtimeGroup());
    groups.push_back({{"locale"}, localeGroup, false, nullptr});
    return groups;
}

} // namespace quill
