/*
 * Supports the check groups with seeded random draws, guarded audio buffers, an audit of the
 * events a plug-in sends, progress notes in a shared buffer, result ranking and small formatting
 * helpers. A group usually builds a GroupSession, which opens an instance, seeds its Rng from the
 * run's seed and the group name, and registers a BlockRunner's event list with the instance. Each
 * BlockRunner::run beats progress, refills the buffers, processes one block, keeps the first
 * buffer problem and hands that block's events to the EventAudit. Results only ever get worse
 * through raise, and judgeEvents and slow fold the audit and timing into them. stage and progress
 * do nothing until setStageBuffer has given them a buffer.
 */
#include "tool/check/check_support.h"

#include "vst2/midi_message.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quill::check {

namespace {

constexpr std::uint32_t kSentinelBits = 0x7FC0BEEFu; // a NaN no plug-in computes

// Compares bit patterns rather than values, because a NaN never compares equal to anything, itself
// included; any other NaN pattern fails this test.
bool isSentinel(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == kSentinelBits;
}

// memcpy builds the float from the bit pattern without reading it through a pointer of another
// type.
float sentinel() {
    float v;
    std::memcpy(&v, &kSentinelBits, sizeof v);
    return v;
}

// Each byte is XORed into the state, which is then multiplied by a fixed constant, so names that
// differ in any byte almost surely give different hashes; an empty name returns the starting
// constant.
std::uint64_t hashName(const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

// The XOR keeps checks that share a seed on different sequences, while the same seed and name
// always replay the same one.
Rng::Rng(std::uint64_t seed, const std::string& name) : engine(seed ^ hashName(name)) {}

double Rng::uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); }

int Rng::range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }

// pick is one of 20 equally likely values: 0 yields exactly 0 and 1 yields exactly 1, each about
// once in twenty draws; the other 18 fall through to uniform, which can return 0 but never 1.
float Rng::value01() {
    const int pick = range(0, 19);
    if (pick == 0) {
        return 0.0f;
    }
    if (pick == 1) {
        return 1.0f;
    }
    return static_cast<float>(uniform());
}

std::unique_ptr<HostedPlugin> openInstance(const CheckContext& c, const HostSetup& setup) {
    std::unique_ptr<HostedPlugin> plug = openPlugin(c.plugin, setup);
    // Only VST 2 instances have outside events to keep apart; for other formats vst2() gives null
    // and the instance is returned as opened.
    if (Vst2Plugin* v = plug->vst2()) {
        v->keepOutsideEventsApart(true);
    }
    return plug;
}

// Channel counts are clamped to 0..256; the pointer arrays keep at least one entry, so inputs()
// and outputs() return a real array even with no channels, that entry staying null. The noise
// engine takes only the seed's low 32 bits.
AudioBuffers::AudioBuffers(int inputs, int outputs, std::uint64_t seed)
    : inputCount(std::clamp(inputs, 0, 256)), outputCount(std::clamp(outputs, 0, 256)),
      noiseSource(static_cast<std::uint32_t>(seed)),
      inputBuffers(static_cast<std::size_t>(inputCount)),
      outputBuffers(static_cast<std::size_t>(outputCount)),
      inputPointers(static_cast<std::size_t>(std::max(inputCount, 1)), nullptr),
      outputPointers(static_cast<std::size_t>(std::max(outputCount, 1)), nullptr) {}

void AudioBuffers::prepare(std::int32_t frames) {
    // Negative frames become 0. Each buffer is the block plus kGuard samples: 512 frames give 576
    // samples, 0..511 live and 512..575 holding the sentinel. Inputs get fresh noise in
    // -0.25..0.25 on every call; outputs start at zero, so an accumulating process adds onto
    // silence.
    blockFrames = std::max(frames, 0);
    const std::size_t size = static_cast<std::size_t>(blockFrames) + kGuard;
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    for (std::size_t c = 0; c < inputBuffers.size(); ++c) {
        inputBuffers[c].assign(size, sentinel());
        for (std::int32_t i = 0; i < blockFrames; ++i) {
            inputBuffers[c][static_cast<std::size_t>(i)] = noise(noiseSource);
        }
        // Pointers are refreshed after assign, which may reallocate when the block grows.
        inputPointers[c] = inputBuffers[c].data();
    }
    for (std::size_t c = 0; c < outputBuffers.size(); ++c) {
        outputBuffers[c].assign(size, sentinel());
        std::fill_n(outputBuffers[c].begin(), blockFrames, 0.0f);
        outputPointers[c] = outputBuffers[c].data();
    }
}

std::string AudioBuffers::verify(std::int32_t) const {
    char buf[160];
    // Checks each output's guard zone and then its values, then every input's guard zone, and
    // returns only the first problem found; an empty string means every test passed.
    for (std::size_t c = 0; c < outputBuffers.size(); ++c) {
        for (std::size_t i = static_cast<std::size_t>(blockFrames); i < outputBuffers[c].size();
             ++i) {
            if (!isSentinel(outputBuffers[c][i])) {
                std::snprintf(buf, sizeof buf,
                              "wrote past the block in output %zu (sample %zu of a %d-sample "
                              "block)",
                              c, i, blockFrames);
                return buf;
            }
        }
        for (std::int32_t i = 0; i < blockFrames; ++i) {
            const float v = outputBuffers[c][static_cast<std::size_t>(i)];
            if (!std::isfinite(v)) {
                std::snprintf(buf, sizeof buf, "output %zu sample %d is %s", c, i,
                              std::isnan(v) ? "NaN" : "infinite");
                return buf;
            }
        }
    }
    for (std::size_t c = 0; c < inputBuffers.size(); ++c) {
        for (std::size_t i = static_cast<std::size_t>(blockFrames); i < inputBuffers[c].size();
             ++i) {
            if (!isSentinel(inputBuffers[c][i])) {
                std::snprintf(buf, sizeof buf,
                              "wrote past the block in input %zu (sample %zu of a %d-sample "
                              "block)",
                              c, i, blockFrames);
                return buf;
            }
        }
    }
    return {};
}

void EventAudit::problem(const std::string& what) {
    // Every problem is counted, but only the first five messages are kept, so examples() never
    // holds more than five.
    ++problemCount;
    if (firstProblems.size() < 5) {
        firstProblems.push_back(what);
    }
}

void EventAudit::take(HostedPlugin& plug, std::vector<PluginEvent>& sent, std::int64_t block) {
    // The processing call's events are judged under its block number and cleared so the next block
    // starts empty; outside events then go in with block -1, which check reports as sent outside
    // any processing call.
    check(sent, block);
    sent.clear();
    if (Vst2Plugin* v = plug.vst2()) {
        check(v->takeOutsideEvents(), -1);
    }
}

void EventAudit::check(const std::vector<PluginEvent>& events, std::int64_t block) {
    // Order is judged within one call's events: one audit may serve two instances, whose
    // blocks are numbered apart.
    lastBlock = -2;
    char buf[200];
    for (const PluginEvent& e : events) {
        ++eventCount;
        const unsigned status = e.bytes[0];
        // Such an event is reported once, and the offset, order and MIDI tests are skipped for it.
        if (e.blockLength < 0 || block < 0) {
            std::snprintf(buf, sizeof buf,
                          "an event (status 0x%02X, offset %d) came outside any processing call",
                          status, e.offset);
            problem(buf);
            continue;
        }
        // In a 256-sample block offsets 0..255 pass and 256 is reported.
        if (e.offset < 0 || e.offset >= e.blockLength) {
            std::snprintf(buf, sizeof buf,
                          "event at offset %d in a %d-sample block (block %lld); offsets must "
                          "lie in 0..%d",
                          e.offset, e.blockLength, static_cast<long long>(block),
                          e.blockLength - 1);
            problem(buf);
        }
        // Equal offsets are allowed; only a decrease within the same block counts. With lastBlock
        // reset to -2 and block never negative here, the first event of a call cannot trip it.
        if (block == lastBlock && e.offset < lastOffset) {
            std::snprintf(buf, sizeof buf,
                          "events out of order in block %lld: offset %d after offset %d",
                          static_cast<long long>(block), e.offset, lastOffset);
            problem(buf);
        }
        lastBlock = block;
        lastOffset = e.offset;
        // Non-MIDI events are judged only on placement and order.
        if (!e.midi) {
            continue;
        }
        // A first byte below 0x80 is a data byte, so the message has no status.
        if (status < 0x80) {
            std::snprintf(buf, sizeof buf,
                          "MIDI event without a status byte: %02X %02X %02X (block %lld, offset "
                          "%d)",
                          status, e.bytes[1], e.bytes[2], static_cast<long long>(block), e.offset);
            problem(buf);
            continue;
        }
        // midiMessageLength counts the status byte, hence the minus one: for a status it gives 3,
        // bytes 1 and 2 are tested.
        const int dataBytes = midiMessageLength(static_cast<std::uint8_t>(status)) - 1;
        for (int b = 1; b <= dataBytes; ++b) {
            if (b >= e.size) {
                break; // an LV2 event carries only its message's bytes
            }
            if (e.bytes[static_cast<std::size_t>(b)] >= 0x80) {
                std::snprintf(buf, sizeof buf,
                              "MIDI data byte %d is 0x%02X (must be below 0x80) in %02X %02X "
                              "%02X",
                              b, e.bytes[static_cast<std::size_t>(b)], status, e.bytes[1],
                              e.bytes[2]);
                problem(buf);
                // One bad data byte is enough; the rest of that event is not reported.
                break;
            }
        }
    }
}

namespace {
// Memory the caller owns; null until setStageBuffer is called.
char* g_stage = nullptr;
std::size_t g_stageSize = 0;
} // namespace

void setStageBuffer(char* buffer, std::size_t size) {
    g_stage = buffer;
    g_stageSize = size;
}

// The last 8 bytes of the stage buffer count beats; the note is before them.
constexpr std::size_t kBeatBytes = 8;

void progress() {
    // Without a buffer large enough to hold the counter, a beat is dropped.
    if (g_stage == nullptr || g_stageSize <= kBeatBytes) {
        return;
    }
    // Several threads of one group may beat at once (thread-safety runs two instances); the
    // count sits 8-byte aligned at the end of the page the stage is.
    auto* beat = reinterpret_cast<std::uint64_t*>(g_stage + g_stageSize - kBeatBytes);
    // A relaxed increment is enough: beats from threads running at once must not be lost, but
    // nothing else is ordered by them.
    std::atomic_ref<std::uint64_t>(*beat).fetch_add(1, std::memory_order_relaxed);
}

Budget::Budget(const CheckContext& c, double share)
    : allowedSeconds(c.budgetSeconds * share), started(Clock::now()) {}

bool Budget::left() const { return elapsed() < allowedSeconds; }

double Budget::elapsed() const { return millisecondsSince(started) / 1000.0; }

void slow(CheckResult& result, const std::string& howFar) {
    // Only a passing result becomes a warning; a Warn, Fail or Skip keeps its status and reason
    // and gets the SLOW text as a note.
    if (result.status == CheckStatus::Pass) {
        raise(result, CheckStatus::Warn, "SLOW: " + howFar);
    } else {
        result.notes.push_back("SLOW: " + howFar);
    }
}

void stage(const std::string& where) {
    if (g_stage == nullptr || g_stageSize <= kBeatBytes) {
        return;
    }
    // At most size minus 9 bytes are copied, so the NUL lands before the beat counter: in a
    // 64-byte buffer at most 55 characters, NUL at index 55 or earlier, bytes 56..63 untouched.
    const std::size_t n = std::min(where.size(), g_stageSize - kBeatBytes - 1);
    std::memcpy(g_stage, where.data(), n);
    g_stage[n] = '\0';
}

void raise(CheckResult& result, CheckStatus status, const std::string& reason) {
    auto rank = [](CheckStatus s) {
        switch (s) {
        case CheckStatus::Skip:
            return 0;
        case CheckStatus::Pass:
            return 1;
        case CheckStatus::Warn:
            return 2;
        case CheckStatus::Fail:
            return 3;
        }
        return 0;
    };
    // The rank must be strictly higher, so an equal status keeps the first reason; Skip ranks
    // lowest, so any other status replaces it.
    if (rank(status) > rank(result.status)) {
        result.status = status;
        result.reason = reason;
    }
}

// Quote and backslash get a backslash; control bytes and bytes from 0x7F up become \xHH, so a tab
// prints as \x09 and the text stays on one printable line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string formatFloat(double value) {
    char buf[48];
    // Nine significant digits are enough to tell any two floats apart.
    std::snprintf(buf, sizeof buf, "%.9g", value);
    return buf;
}

const char* severityName(Severity severity) {
    switch (severity) {
    case Severity::Info:
        return "INFO";
    case Severity::Warn:
        return "WARN";
    case Severity::Fail:
        return "FAIL";
    }
    return "?";
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string fixed(double v, int digits) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// "1 program", "2 programs".
std::string count(long long n, const std::string& word) {
    // Any n but 1, zero and negatives included, takes the plural.
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

CheckResult result(const std::string& name) {
    CheckResult r;
    r.name = name;
    return r;
}

// Adds the event audit's verdict to a result.
void judgeEvents(CheckResult& r, const EventAudit& events) {
    if (events.problems() == 0) {
        return;
    }
    // front() always has an element here: a nonzero count means problem() ran, and its first call
    // always stores the message.
    raise(r, CheckStatus::Fail,
          std::to_string(events.problems()) + " bad events of " + std::to_string(events.total()) +
              ": " + events.examples().front());
    for (const std::string& e : events.examples()) {
        r.notes.push_back("event: " + e);
    }
}

int paramCount(HostedPlugin& plug) {
    // Caps keep loops bounded: at most 4096 parameters and 1024 programs; a VST 2 count is taken
    // from the effect and clamped, so a negative one becomes 0.
    return static_cast<int>(std::min<std::size_t>(plug.parameters().size(), 4096));
}
int programCount(HostedPlugin& plug) {
    if (Vst2Plugin* v = plug.vst2()) {
        return std::clamp(v->effect().numPrograms, 0, 1024);
    }
    return static_cast<int>(std::min<std::size_t>(plug.programs().size(), 1024));
}

std::string parameterWord(const HostedPlugin& plug) {
    return plug.format() == PluginFormat::Lv2 ? "control" : "parameter";
}

bool inUnit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

bool inRange(const Parameter& p, double v) {
    // Compared as the float a parameter holds.
    const auto f = static_cast<float>(v);
    // Value and bounds are all narrowed to float, so a double just past a bound that rounds onto
    // it counts as inside.
    return std::isfinite(f) && f >= static_cast<float>(p.minimum) &&
           f <= static_cast<float>(p.maximum);
}

double randomValue(Rng& rng, const Parameter& p) {
    // An enumeration with scale points draws one point, each equally likely. Otherwise a
    // non-finite minimum becomes 0 and a non-finite maximum becomes max(low, 1): minimum -inf with
    // maximum NaN gives 0..1.
    if (p.enumeration && !p.scalePoints.empty()) {
        return p
            .scalePoints[static_cast<std::size_t>(
                rng.range(0, static_cast<int>(p.scalePoints.size()) - 1))]
            .value;
    }
    const double low = std::isfinite(p.minimum) ? p.minimum : 0.0;
    const double high = std::isfinite(p.maximum) ? p.maximum : std::max(low, 1.0);
    const double v = low + static_cast<double>(rng.value01()) * (high - low);
    return p.integer || p.toggled ? std::round(v) : v;
}

BlockRunner::BlockRunner(HostedPlugin& p, EventAudit& e, std::uint64_t seed)
    : plug(&p), audio(p.audioInputs(), p.audioOutputs(), seed), events(e) {
    // Events the plug-in emits during processing land in sent, which run hands to the audit after
    // each block.
    p.setEventSink(&sent);
}

void BlockRunner::attach(HostedPlugin& p) {
    plug = &p;
    // Only the instance and the sink move; the block count, buffers and first problem carry over.
    p.setEventSink(&sent);
}

void BlockRunner::run(bool replacing, std::int32_t frames) {
    // The beat comes before processing, so each block started shows as progress to whoever watches
    // the stage buffer.
    progress();
    audio.prepare(frames);
    plug->process({audio.inputs(), audio.outputs(), frames, {}, !replacing});
    // Only the first problem is kept; later blocks still run and still have their events audited.
    if (problem.empty()) {
        std::string p = audio.verify(frames);
        if (p.empty()) {
            p = plug->outputProblem();
        }
        if (!p.empty()) {
            const bool lv2 = plug->format() == PluginFormat::Lv2;
            problem = (lv2 ? "run: " : replacing ? "processReplacing: " : "process: ") + p;
        }
    }
    // The block number is advanced only after the audit, so events are judged under the number of
    // the block that sent them.
    events.take(*plug, sent, blocks);
    ++blocks;
}

GroupSession::GroupSession(const CheckContext& c, const std::string& name, const HostSetup& setup)
    : rng(c.seed, name), instance(openInstance(c, setup)), runner(*instance, audit, c.seed) {}

void useSetup(const CheckContext& c, std::unique_ptr<HostedPlugin>& instance, BlockRunner& runner,
              const HostSetup& setup) {
    // The instance is switched off before any change and switched on again at the end on either
    // path.
    instance->deactivate();
    if (instance->canChangeSetup()) {
        instance->changeSetup(setup);
    } else {
        // The new instance is made before the old one goes, so that the library stays loaded,
        // as in a host that replaces an instance: some libraries cannot be loaded again in a
        // process that unloaded them (open-warm and open-close-cycles are where that shows).
        instance = openInstance(c, setup);
        runner.attach(*instance);
    }
    instance->activate();
}

} // namespace quill::check
