// The child-process runner's time-out: from the start, or (idleTimeout) from the last change
// the work made in its stage buffer, so that long work which shows it advances is not stopped.
#include "tool/host/isolate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(Isolate, IdleTimeOutCountsFromTheLastChangeOfTheStage) {
    struct Case {
        const char* what;
        bool idle;
        std::chrono::milliseconds advancing; // how long the work writes to its stage
        bool stalls;                         // then sleeps for good
        bool timedOut;
    };
    const Case cases[] = {
        {"advancing for 2.5 s, idle time-out 1 s", true, 2500ms, false, false},
        {"advancing for 2.5 s, time-out 1 s from the start", false, 2500ms, false, true},
        {"advancing for 0.3 s, then stalled", true, 300ms, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const quill::IsolatedResult result = quill::runIsolated(
            [&](std::span<char> stage) {
                const auto until = std::chrono::steady_clock::now() + c.advancing;
                for (char n = 1; std::chrono::steady_clock::now() < until; ++n) {
                    stage[0] = static_cast<char>('a' + n % 26);
                    std::this_thread::sleep_for(50ms);
                }
                if (c.stalls) {
                    std::this_thread::sleep_for(60s);
                }
                return std::string("done");
            },
            quill::IsolationOptions{.timeoutSeconds = 1, .stageSize = 8, .idleTimeout = c.idle});
        EXPECT_EQ(result.timedOut, c.timedOut) << result.error;
        EXPECT_EQ(result.ok, !c.timedOut) << result.error;
        if (c.stalls) { // stopped about a second after the stage last changed, not at the end
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        }
    }
}
