// quill check: state. A host saves a plug-in's state (every parameter and the program name, or
// the plug-in's chunk) and restores it later into the same live instance or into a fresh one,
// setting the parameters in whatever order it likes. Every parameter must come back.
//
// Values are compared within 1e-6, a few units of a float's precision near 1. Reading a value
// back after setting it may differ from what was set when the plug-in steps or clamps it (a
// switch with three positions, a Max held above its Min); that is fine as long as the value read
// back stays put when set again, since that is what a host saves and restores. A value that
// comes back different but shows the same text (effGetParamDisplay) is the same setting: a
// switch saved at 0.34 that comes back from a chunk as 0 still shows "off".

#include "tool/check/check_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quill::check {

namespace {

bool same(float a, float b) { return a == b || std::fabs(a - b) <= 1e-6f; }

struct Saved {
    std::vector<float> values;
    std::vector<std::string> texts; // what each value shows
    std::string programName;
};

void set(Plugin& plug, int index, float value) {
    plug.setParameter(index, value);
    progress();
}

Saved save(Plugin& plug, int n) {
    Saved s;
    for (int i = 0; i < n; ++i) {
        s.values.push_back(plug.getParameter(i));
        s.texts.push_back(plug.text(vst::effGetParamDisplay, i));
    }
    if (programCount(plug) > 0) {
        s.programName = plug.text(vst::effGetProgramName);
    }
    return s;
}

void restore(Plugin& plug, const Saved& s, bool reverse) {
    const int n = static_cast<int>(s.values.size());
    for (int k = 0; k < n; ++k) {
        const int i = reverse ? n - 1 - k : k;
        set(plug, i, s.values[static_cast<std::size_t>(i)]);
    }
    if (programCount(plug) > 0) {
        std::vector<char> name(s.programName.begin(), s.programName.end());
        name.resize(std::max<std::size_t>(name.size() + 1, 64), '\0');
        plug.dispatch(vst::effSetProgramName, 0, 0, name.data());
    }
}

// What did not come back, by parameter: the first way each was lost.
class Losses {
public:
    explicit Losses(Plugin& plug) : source(plug) {}

    // Compares the instance with what was saved; `how` says how it was restored.
    void compare(Plugin& plug, const Saved& s, const std::string& how, bool names = true) {
        ++restoreCount;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            const float got = plug.getParameter(static_cast<std::int32_t>(i));
            if (same(got, s.values[i]) || lostByParam.count(i) != 0) {
                continue;
            }
            const std::string text =
                plug.text(vst::effGetParamDisplay, static_cast<std::int32_t>(i));
            const std::string what = "parameter " + std::to_string(i) + " saved " +
                                     formatFloat(s.values[i]) + " (" + quoted(s.texts[i]) +
                                     "), reads " + formatFloat(got) + " (" + quoted(text) +
                                     ") after " + how;
            if (text == s.texts[i]) {
                if (equivalentCount++ == 0) {
                    equivalentExample = what;
                }
            } else {
                lostByParam[i] = what;
            }
        }
        if (names && programCount(plug) > 0 && programNameLost.empty()) {
            const std::string name = plug.text(vst::effGetProgramName);
            if (name != s.programName) {
                programNameLost = "program name " + quoted(s.programName) + " reads back as " +
                                  quoted(name) + " after " + how;
            }
        }
    }

    void judge(CheckResult& r) const {
        if (equivalentCount > 0) {
            r.notes.push_back(std::to_string(equivalentCount) +
                              " values came back different but showing the same text (" +
                              equivalentExample + ")");
        }
        if (!lostByParam.empty()) {
            std::string list;
            for (const auto& [i, why] : lostByParam) {
                const std::string name =
                    source.text(vst::effGetParamName, static_cast<std::int32_t>(i));
                list += list.empty() ? "" : ", ";
                list += std::to_string(i) + " (" + name + ")";
                std::string note = "FAIL: ";
                note += name;
                note += ": ";
                note += why;
                r.notes.push_back(std::move(note));
            }
            raise(r, CheckStatus::Fail, "parameters that did not come back: " + list);
        }
        if (!programNameLost.empty()) {
            r.notes.push_back("WARN: " + programNameLost);
            raise(r, CheckStatus::Warn, programNameLost);
        }
    }

    int restores() const { return restoreCount; }

private:
    Plugin& source;
    std::map<std::size_t, std::string> lostByParam;
    std::string programNameLost;
    int restoreCount = 0;
    int equivalentCount = 0;
    std::string equivalentExample;
};

struct Stream {
    std::vector<std::string> events; // sample position and MIDI bytes
    bool operator==(const Stream&) const = default;
};

// A fresh instance on a fresh thread (the plug-in's per-thread state starts anew), prepared by
// `prepare`, then 200 blocks of 512 samples; the events it sends.
template <class Prepare>
Stream freshStream(const CheckContext& c, Prepare prepare) {
    return runOnFreshThread([&] {
        Plugin plug = openPlugin(c.path);
        prepare(plug);
        plug.setSampleRate(44100.0f);
        plug.setBlockSize(512);
        plug.resume();
        AudioBuffers audio(plug.effect().numInputs, plug.effect().numOutputs, c.seed);
        Stream s;
        for (int b = 0; b < 200; ++b) {
            audio.prepare(512);
            plug.processReplacing(audio.inputs(), audio.outputs(), 512);
            progress();
            for (const ReceivedEvent& e : plug.takeEvents()) {
                s.events.push_back(std::to_string(e.samplePosition()) + ":" +
                                   std::to_string(e.midi[0]) + "," + std::to_string(e.midi[1]) +
                                   "," + std::to_string(e.midi[2]));
            }
        }
        plug.suspend();
        plug.close();
        return s;
    });
}

std::vector<char> getChunk(Plugin& plug) {
    void* data = nullptr;
    const std::intptr_t size = plug.dispatch(vst::effGetChunk, 0, 0, &data);
    if (size <= 0 || size > (64 << 20) || data == nullptr) {
        return {};
    }
    const char* bytes = static_cast<const char*>(data);
    return std::vector<char>(bytes, bytes + size);
}

void setChunk(Plugin& plug, std::vector<char> chunk) {
    plug.dispatch(vst::effSetChunk, 0, static_cast<std::intptr_t>(chunk.size()), chunk.data());
}

} // namespace

std::vector<CheckResult> stateGroup(const CheckContext& c) {
    CheckResult r = result("state");
    GroupSession session(c, "state");
    auto& [rng, plug, audit, runner] = session;
    const int n = paramCount(plug);
    const bool chunks = (plug.effect().flags & vst::effFlagsProgramChunks) != 0;
    if (n == 0 && !chunks) {
        r.status = CheckStatus::Skip;
        r.reason = "no parameters and no chunk";
        return {r};
    }
    const Budget budget(c);
    bool complete = true;

    // Each value read back after setting it: as set, or settled (stepped or clamped, and it
    // stays put when set again).
    int exact = 0, settled = 0, drifted = 0;
    std::string settledExample, driftExample;
    for (int i = 0; i < n && (complete = budget.left()); ++i) {
        stage("state: reading parameter " + std::to_string(i) + " back");
        const float original = plug.getParameter(i);
        for (float v : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, rng.value01(), rng.value01()}) {
            set(plug, i, v);
            const float got = plug.getParameter(i);
            if (same(got, v)) {
                ++exact;
                continue;
            }
            set(plug, i, got);
            const float again = plug.getParameter(i);
            const std::string example = "parameter " + std::to_string(i) + " set to " +
                                        formatFloat(v) + " reads " + formatFloat(got);
            if (same(again, got)) {
                if (settled++ == 0) {
                    settledExample = example;
                }
            } else if (drifted++ == 0) {
                driftExample = example + ", and " + formatFloat(again) + " when that is set";
            }
        }
        set(plug, i, original);
    }
    r.notes.push_back(std::to_string(exact) + " values read back as set, " +
                      std::to_string(settled) + " settle to a step or clamp" +
                      (settled ? " (" + settledExample + ")" : std::string()));
    if (drifted > 0) {
        raise(r, CheckStatus::Warn,
              std::to_string(drifted) + " values read back neither as set nor stable (" +
                  driftExample + ")");
    }

    // A state to save: every parameter at a random value, and a program name.
    stage("state: saving");
    for (int i = 0; i < n; ++i) {
        set(plug, i, rng.value01());
    }
    if (programCount(plug) > 0) {
        char name[64] = "quill state";
        plug.dispatch(vst::effSetProgramName, 0, 0, name);
    }
    const Saved saved = save(plug, n);
    Losses losses(plug);

    // Changed (all to 1, all to 0, at random), then restored in index and reverse order into the
    // same live instance; then into fresh instances in both orders.
    struct Change {
        const char* name;
        float value; // < 0: random
    };
    for (const Change change : {Change{"setting every parameter to 1", 1.0f},
                                Change{"setting every parameter to 0", 0.0f},
                                Change{"setting every parameter at random", -1.0f}}) {
        for (bool reverse : {false, true}) {
            if (!(complete = complete && budget.left())) {
                break;
            }
            const std::string how = std::string("restoring in ") + (reverse ? "reverse" : "index") +
                                    " order into the same instance after " + change.name;
            stage("state: " + how);
            for (int i = 0; i < n; ++i) {
                set(plug, i, change.value < 0 ? rng.value01() : change.value);
            }
            restore(plug, saved, reverse);
            losses.compare(plug, saved, how);
        }
    }
    for (bool reverse : {false, true}) {
        if (!(complete = complete && budget.left())) {
            break;
        }
        const std::string how = std::string("restoring in ") + (reverse ? "reverse" : "index") +
                                " order into a fresh instance";
        stage("state: " + how);
        Plugin fresh = openPlugin(c.path);
        restore(fresh, saved, reverse);
        losses.compare(fresh, saved, how);
        fresh.close();
    }

    // The chunk: taken, everything changed, set back; into the same and a fresh instance.
    std::string eventsLost; // what differs in the events after effSetChunk
    std::string chunkNote = "no chunk (effFlagsProgramChunks not set)";
    if (chunks && (complete = complete && budget.left())) {
        stage("state: chunk");
        restore(plug, saved, false);
        const std::vector<char> chunk = getChunk(plug);
        if (chunk.empty()) {
            raise(r, CheckStatus::Warn, "effFlagsProgramChunks is set but effGetChunk gives none");
            chunkNote = "effGetChunk gave no chunk";
        } else {
            for (int i = 0; i < n; ++i) {
                set(plug, i, rng.value01());
            }
            setChunk(plug, chunk);
            losses.compare(plug, saved, "effSetChunk into the same instance", false);
            Plugin fresh = openPlugin(c.path);
            setChunk(fresh, chunk);
            losses.compare(fresh, saved, "effSetChunk into a fresh instance", false);
            fresh.close();
            chunkNote = "a chunk of " + std::to_string(chunk.size()) + " bytes";
            // The events of a fresh instance restored from the chunk, against those of the
            // instance the chunk was taken from (both fresh, on fresh threads).
            stage("state: events after effSetChunk");
            std::vector<char> taken;
            const Stream original = freshStream(c, [&](Plugin& p) {
                restore(p, saved, false);
                taken = getChunk(p);
            });
            if (!original.events.empty() && !taken.empty()) {
                const Stream restored = freshStream(c, [&](Plugin& p) { setChunk(p, taken); });
                if (restored == original) {
                    chunkNote += "; " + std::to_string(original.events.size()) +
                                 " events of a fresh instance restored from it match";
                } else {
                    std::size_t k = 0;
                    while (k < original.events.size() && k < restored.events.size() &&
                           original.events[k] == restored.events[k]) {
                        ++k;
                    }
                    auto at = [k](const Stream& s) {
                        return k < s.events.size() ? s.events[k] : std::string("none");
                    };
                    eventsLost = "a fresh instance restored from the chunk sends other events: " +
                                 std::to_string(restored.events.size()) + " against " +
                                 std::to_string(original.events.size()) + ", the first " +
                                 std::to_string(k) + " alike (then sample:status,key,velocity " +
                                 at(restored) + " against " + at(original) + ")";
                }
            }
        }
    }
    r.notes.push_back(chunkNote);
    losses.judge(r);
    if (!eventsLost.empty()) {
        r.notes.push_back("FAIL: " + eventsLost);
        raise(r, CheckStatus::Fail, eventsLost);
    }
    if (!complete) {
        slow(r, std::to_string(losses.restores()) + " restores in " + fixed(budget.elapsed(), 1) +
                    " s, not all of them");
    }
    if (r.reason.empty()) {
        r.reason = count(n, "parameter") + " read back after setting; saved" +
                   (programCount(plug) > 0 ? " with the program name" : "") +
                   ", changed and restored in index and reverse order into the same and a "
                   "fresh instance (" +
                   std::to_string(losses.restores()) + " restores): all came back; " + chunkNote;
    }
    return {r};
}

} // namespace quill::check
