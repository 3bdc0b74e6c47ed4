// The child-process runner's time-out: from the start, or (idleTimeout) from the last change
// the work made in its stage buffer, so that long work which shows it advances is not stopped;
// and its end, which is the child's, whatever else holds the child's pipes.
#include "tool/host/isolate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

TEST(Isolate, NoTimeOutWhileTheChildWaitsOnItsReader) {
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "waiting mark" : "no mark");
        const quill::IsolatedResult result = quill::runIsolated(
            [&](std::span<char> stage) {
                stage[0] = waiting ? 'o' : 'g';
                std::this_thread::sleep_for(2500ms); // no change to the stage meanwhile
                stage[0] = 'g';
                return std::string("done");
            },
            quill::IsolationOptions{
                .timeoutSeconds = 1, .stageSize = 8, .idleTimeout = true, .waitingMark = 'o'});
        EXPECT_EQ(result.ok, waiting) << result.error;
        EXPECT_EQ(result.timedOut, !waiting) << result.error;
    }
}

TEST(Isolate, TheChildsEndEndsTheWaitWhateverHoldsItsPipes) {
    // The work leaves a process running that holds copies of the answer pipe and of the
    // captured output, as a plug-in's forked helper does.
    const auto started = std::chrono::steady_clock::now();
    const quill::IsolatedResult result = quill::runIsolated(
        [](std::span<char>) {
            const pid_t helper = ::fork();
            if (helper == 0) {
                ::sleep(30);
                ::_exit(0);
            }
            std::printf("said before answering\n");
            std::fflush(stdout);
            return std::to_string(helper);
        },
        quill::IsolationOptions{.timeoutSeconds = 20, .captureOutput = true});
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waited for the helper";
    EXPECT_EQ(result.captured, "said before answering\n");
    if (result.ok) {
        ::kill(std::stoi(result.output), SIGKILL);
    }
}
