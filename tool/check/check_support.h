// Pieces shared by the check groups: random numbers from the seed, audio buffers with guard
// zones, an audit of the events a plug-in sends, text buffers with canaries, the opening steps
// of a group, and the groups themselves (one file per family of checks).
#pragma once

#include "tool/check/check_group.h"
#include "tool/host/hosted_plugin.h"
#include "tool/host/vst2_plugin.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quill::check {

// A generator for one check: the run's seed mixed with the check's name, so each check
// replays on its own with the same --seed.
class Rng {
public:
    Rng(std::uint64_t seed, const std::string& name);
    double uniform();          // [0, 1)
    int range(int lo, int hi); // [lo, hi]
    float value01();           // a parameter value: mostly uniform, sometimes exactly 0 or 1

private:
    std::mt19937_64 engine;
};

// An instance of the plug-in under check, made as a host makes it (VST 2: loaded and opened;
// LV2: instantiated), at 44100 Hz and blocks of up to 4096 unless told otherwise. Events a VST 2
// plug-in sends outside processing are kept apart, for the event audit.
std::unique_ptr<HostedPlugin> openInstance(const CheckContext& c,
                                           const HostSetup& setup = {44100.0, 4096});

// Input and output buffers for numInputs/numOutputs channels. Each buffer has a guard zone
// after the block that the plug-in must not touch; inputs carry a quiet noise signal.
class AudioBuffers {
public:
    AudioBuffers(int inputs, int outputs, std::uint64_t seed);
    // Prepares buffers for a block of `frames`; outputs start at zero.
    void prepare(std::int32_t frames);
    float** inputs() { return inputPointers.data(); }
    float** outputs() { return outputPointers.data(); }
    // Empty when all is well; otherwise what went wrong (guard written, output not finite).
    std::string verify(std::int32_t frames) const;

    static constexpr int kGuard = 64;

private:
    int inputCount;
    int outputCount;
    std::mt19937 noiseSource;
    std::vector<std::vector<float>> inputBuffers, outputBuffers;
    std::vector<float*> inputPointers, outputPointers;
    std::int32_t blockFrames = 0;
};

// Checks every event a plug-in sent: inside a processing call, offsets 0..N-1 in order,
// well-formed MIDI.
class EventAudit {
public:
    // Checks the events one processing call (number `block`) sent, and clears them; then those
    // a VST 2 plug-in sent outside processing.
    void take(HostedPlugin& plug, std::vector<PluginEvent>& sent, std::int64_t block);
    void check(const std::vector<PluginEvent>& events, std::int64_t block);
    std::size_t total() const { return eventCount; }
    std::size_t problems() const { return problemCount; }
    // The first few problems, for notes.
    const std::vector<std::string>& examples() const { return firstProblems; }
    void problem(const std::string& what);

private:
    std::size_t eventCount = 0;
    std::size_t problemCount = 0;
    std::vector<std::string> firstProblems;
    std::int64_t lastBlock = -2;
    std::int32_t lastOffset = 0;
};

// How bad it is to write past a buffer of a given size.
enum class Severity { Info, Warn, Fail };

struct Tier {
    std::size_t size;
    Severity severity;
    const char* why; // what the size stands for
};

// A text opcode and the buffer sizes it is tried with.
struct TextKind {
    const char* label; // "effGetParamName"
    std::int32_t opcode;
    std::vector<Tier> tiers; // the largest last
};

// The eight texts a host asks for, each with the buffer sizes it is tried with.
enum class Text {
    ParamName,
    ParamLabel,
    ParamDisplay,
    ProgramName,
    ProgramNameIndexed,
    EffectName,
    Vendor,
    Product,
};
const TextKind& textKind(Text text);

// The outcome of asking for one text with a buffer of each size of its kind.
struct TextProbe {
    std::string text;        // what the largest buffer got, up to its NUL
    std::size_t extent = 0;  // bytes written (to the last byte changed), in the largest buffer
    bool terminated = false; // a NUL inside the largest buffer
    bool underrun = false;   // wrote before the buffer
    std::vector<std::size_t> overrun; // sizes it wrote past
};

TextProbe probeText(Vst2Plugin& plug, const TextKind& kind, std::int32_t index,
                    std::intptr_t value = 0);

// Gathers the probes of one text kind over many calls and judges them.
class TextAudit {
public:
    explicit TextAudit(const TextKind& kind) : audited(kind) {}
    void add(const TextProbe& probe, const std::string& subject);
    // Adds notes and raises the status as the worst tier overrun says.
    void judge(CheckResult& result) const;
    std::size_t calls() const { return callCount; }

private:
    const TextKind& audited;
    std::size_t callCount = 0;
    std::size_t written = 0;
    std::size_t longestExtent = 0;
    std::string longestText;
    std::string longestSubject;
    std::vector<std::size_t> overrunsPerTier; // per tier
    std::vector<std::string> overrunExamples;
    std::size_t unterminated = 0;
    std::size_t underruns = 0;
    std::size_t nonPrintable = 0;
    std::string firstBad;
};

// Where the running check is, for the report when the plug-in crashes or hangs there. The
// text goes into memory shared with the parent process (set up by setStageBuffer).
void stage(const std::string& where);
void setStageBuffer(char* buffer, std::size_t size);
// A beat of progress without a new note (a block processed, a cycle done): the runner tells a
// group that keeps progressing from one that hangs by the stage buffer changing.
void progress();

// The share of the group's time budget (CheckContext::budgetSeconds) a part of it may use.
class Budget {
public:
    explicit Budget(const CheckContext& c, double share = 1.0);
    bool left() const; // time remains
    double seconds() const { return allowedSeconds; }
    double elapsed() const; // seconds since it started

private:
    double allowedSeconds;
    std::chrono::steady_clock::time_point started;
};

// Marks a result SLOW: a WARN that says how far the check got within its budget (a note when
// the result already has a finding of its own). Called after the group's other verdicts.
void slow(CheckResult& result, const std::string& howFar);

// Raises a result's status (Pass < Warn < Fail) and sets the reason when it gets worse.
void raise(CheckResult& result, CheckStatus status, const std::string& reason);

std::string quoted(const std::string& text);
std::string formatFloat(double value);
const char* severityName(Severity severity);

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start);
// A number with this many digits after the point.
std::string fixed(double v, int digits);
// "1 program", "2 programs".
std::string count(long long n, const std::string& word);
// A passing result of the named check.
CheckResult result(const std::string& name);
// Adds the event audit's verdict to a result.
void judgeEvents(CheckResult& r, const EventAudit& events);
// A parameter value as a host expects it: finite, from 0 to 1.
bool inUnit(float v);
// Within the parameter's range (VST 2: 0 to 1; LV2: the port's), and finite.
bool inRange(const Parameter& p, double v);
// A random value for the parameter: its minimum or maximum once in twenty draws each, else
// anywhere between (whole numbers for an integer or toggled port, a scale point of an
// enumeration).
double randomValue(Rng& rng, const Parameter& p);
// Counts, bounded for loops over them.
int paramCount(HostedPlugin& plug);
int programCount(HostedPlugin& plug);
// "parameter" or, for LV2, "control".
std::string parameterWord(const HostedPlugin& plug);

// Runs blocks and checks buffers and events. attach() moves it to another instance (LV2 takes a
// new instance for a new sample rate).
struct BlockRunner {
    HostedPlugin* plug;
    AudioBuffers audio;
    EventAudit& events;
    std::string problem; // the first buffer problem
    std::int64_t blocks = 0;
    std::vector<PluginEvent> sent;

    BlockRunner(HostedPlugin& p, EventAudit& e, std::uint64_t seed);
    void attach(HostedPlugin& p);
    // One block through processReplacing (LV2: run), or through VST 2's accumulating process.
    void run(bool replacing, std::int32_t frames);
};

// The opening steps every group repeats: its random numbers (named for the group, so that it
// replays on its own), an instance of the plug-in, an audit of its events and a runner for its
// blocks. Groups take the parts they use:
//     GroupSession session(c, "automation");
//     auto& [rng, instance, audit, runner] = session;
//     HostedPlugin& plug = *instance;
struct GroupSession {
    GroupSession(const CheckContext& c, const std::string& name,
                 const HostSetup& setup = {44100.0, 4096});
    GroupSession(const GroupSession&) = delete;
    GroupSession& operator=(const GroupSession&) = delete;

    Rng rng;
    std::unique_ptr<HostedPlugin> instance;
    EventAudit audit;
    BlockRunner runner;
};

// Switches the instance to a sample rate and block length: while off, as VST 2 hosts do; for a
// format that takes them only at instantiation (LV2), a new instance replaces it (attached to
// the runner). Leaves it switched on.
void useSetup(const CheckContext& c, std::unique_ptr<HostedPlugin>& instance, BlockRunner& runner,
              const HostSetup& setup);

// The groups, one family of checks each (check_groups.cpp lists them in order).
std::vector<CheckResult> openGroup(const CheckContext& c); // check_lifecycle.cpp
// The open group's results when its process died or hung: both checks fail, but for a death
// after open-cold was done (while the library was loaded again): then the plug-in opens.
std::vector<CheckResult> openGroupDied(const std::string& why, const std::string& output);
std::vector<CheckResult> cyclesGroup(const CheckContext& c);     // check_lifecycle.cpp
std::vector<CheckResult> textsGroup(const CheckContext& c);      // check_texts.cpp
std::vector<CheckResult> processingGroup(const CheckContext& c); // check_processing.cpp
std::vector<CheckResult> switchingGroup(const CheckContext& c);  // check_processing.cpp
std::vector<CheckResult> automationGroup(const CheckContext& c); // check_parameters.cpp
std::vector<CheckResult> fuzzGroup(const CheckContext& c);       // check_parameters.cpp
std::vector<CheckResult> programsGroup(const CheckContext& c);   // check_parameters.cpp
std::vector<CheckResult> threadsGroup(const CheckContext& c);    // check_threads.cpp
std::vector<CheckResult> localeGroup(const CheckContext& c);     // check_threads.cpp
std::vector<CheckResult> stateGroup(const CheckContext& c);      // check_state.cpp

} // namespace quill::check
