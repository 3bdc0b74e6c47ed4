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
#include "tool/host/plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quill::check {

namespace {

bool same(double a, double b) {
    return a == b || std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
}

struct Saved {
    std::vector<double> values;
    std::vector<std::string> texts; // what each value shows
    std::string programName;
};

void set(HostedPlugin& plug, int index, double value) {
    plug.setParameterValue(static_cast<std::size_t>(index), value);
    progress();
}

// The program name is VST 2's: a host names the program it saves.
bool keepsProgramName(HostedPlugin& plug) {
    return plug.vst2() != nullptr && programCount(plug) > 0;
}

Saved save(HostedPlugin& plug, int n) {
    Saved s;
    for (int i = 0; i < n; ++i) {
        s.values.push_back(plug.parameterValue(static_cast<std::size_t>(i)));
        s.texts.push_back(plug.parameterText(static_cast<std::size_t>(i)));
    }
    if (keepsProgramName(plug)) {
        s.programName = plug.vst2()->text(vst::effGetProgramName);
    }
    return s;
}

void restore(HostedPlugin& plug, const Saved& s, bool reverse) {
    const int n = static_cast<int>(s.values.size());
    for (int k = 0; k < n; ++k) {
        const int i = reverse ? n - 1 - k : k;
        set(plug, i, s.values[static_cast<std::size_t>(i)]);
    }
    if (keepsProgramName(plug)) {
        std::vector<char> name(s.programName.begin(), s.programName.end());
        name.resize(std::max<std::size_t>(name.size() + 1, 64), '\0');
        plug.vst2()->dispatch(vst::effSetProgramName, 0, 0, name.data());
    }
}

// What did not come back, by parameter: the first way each was lost.
class Losses {
public:
    explicit Losses(HostedPlugin& plug) : source(plug) {}

    // Compares the instance with what was saved; `how` says how it was restored.
    void compare(HostedPlugin& plug, const Saved& s, const std::string& how, bool names = true) {
        ++restoreCount;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            const double got = plug.parameterValue(i);
            if (same(got, s.values[i]) || lostByParam.count(i) != 0) {
                continue;
            }
            const std::string text = plug.parameterText(i);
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
        if (names && keepsProgramName(plug) && programNameLost.empty()) {
            const std::string name = plug.vst2()->text(vst::effGetProgramName);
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
                const std::string name = source.parameters()[i].name;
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
    HostedPlugin& source;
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
        std::unique_ptr<HostedPlugin> plug = openInstance(c, {44100.0, 512});
        prepare(*plug);
        plug->activate();
        AudioBuffers audio(plug->audioInputs(), plug->audioOutputs(), c.seed);
        std::vector<PluginEvent> sent;
        plug->setEventSink(&sent);
        Stream s;
        for (int b = 0; b < 200; ++b) {
            audio.prepare(512);
            plug->process({audio.inputs(), audio.outputs(), 512, {}, false});
            progress();
            for (const PluginEvent& e : sent) {
                s.events.push_back(std::to_string(b * 512 + e.offset) + ":" +
                                   std::to_string(e.bytes[0]) + "," + std::to_string(e.bytes[1]) +
                                   "," + std::to_string(e.bytes[2]));
            }
            sent.clear();
        }
        plug->deactivate();
        return s;
    });
}

std::string getChunk(HostedPlugin& plug) { return plug.saveState().value_or(std::string()); }

void setChunk(HostedPlugin& plug, const std::string& chunk) { plug.restoreState(chunk); }

} // namespace

std::vector<CheckResult> stateGroup(const CheckContext& c) {
    CheckResult r = result("state");
    GroupSession session(c, "state");
    auto& [rng, instance, audit, runner] = session;
    HostedPlugin& plug = *instance;
    const int n = paramCount(plug);
    Vst2Plugin* vst = plug.vst2();
    // VST 2: a chunk where the plug-in says it has one; LV2: what lilv saves (the port values and
    // the state extension's properties).
    const bool chunks = vst == nullptr || (vst->effect().flags & vst::effFlagsProgramChunks) != 0;
    const std::string chunkWord = vst != nullptr ? "the chunk" : "the saved state";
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
        const auto index = static_cast<std::size_t>(i);
        const Parameter& p = plug.parameters()[index];
        const double original = plug.parameterValue(index);
        const double low = std::isfinite(p.minimum) ? p.minimum : 0.0;
        const double high = std::isfinite(p.maximum) ? p.maximum : 1.0;
        for (double f : {0.0, 0.25, 0.5, 0.75, 1.0, static_cast<double>(rng.value01()),
                         static_cast<double>(rng.value01())}) {
            const double v = static_cast<float>(low + f * (high - low));
            set(plug, i, v);
            const double got = plug.parameterValue(index);
            if (same(got, v)) {
                ++exact;
                continue;
            }
            set(plug, i, got);
            const double again = plug.parameterValue(index);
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
        set(plug, i, randomValue(rng, plug.parameters()[static_cast<std::size_t>(i)]));
    }
    if (keepsProgramName(plug)) {
        char name[64] = "quill state";
        vst->dispatch(vst::effSetProgramName, 0, 0, name);
    }
    const Saved saved = save(plug, n);
    Losses losses(plug);

    // Changed (all to 1, all to 0, at random), then restored in index and reverse order into the
    // same live instance; then into fresh instances in both orders.
    struct Change {
        const char* name;
        double value; // < 0: random; else the share of each parameter's range
    };
    const auto changeAll = [&](double share) {
        for (int i = 0; i < n; ++i) {
            const Parameter& p = plug.parameters()[static_cast<std::size_t>(i)];
            const double low = std::isfinite(p.minimum) ? p.minimum : 0.0;
            const double high = std::isfinite(p.maximum) ? p.maximum : 1.0;
            set(plug, i, share < 0 ? randomValue(session.rng, p) : low + share * (high - low));
        }
    };
    for (const Change change :
         {Change{"setting every parameter to 1", 1.0}, Change{"setting every parameter to 0", 0.0},
          Change{"setting every parameter at random", -1.0}}) {
        for (bool reverse : {false, true}) {
            if (!(complete = complete && budget.left())) {
                break;
            }
            const std::string how = std::string("restoring in ") + (reverse ? "reverse" : "index") +
                                    " order into the same instance after " + change.name;
            stage("state: " + how);
            changeAll(change.value);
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
        std::unique_ptr<HostedPlugin> fresh = openInstance(c);
        restore(*fresh, saved, reverse);
        losses.compare(*fresh, saved, how);
    }

    // The chunk: taken, everything changed, set back; into the same and a fresh instance.
    std::string eventsLost; // what differs in the events after effSetChunk
    std::string chunkNote = "no chunk (effFlagsProgramChunks not set)";
    const std::string setName = vst != nullptr ? "effSetChunk" : "restoring the saved state";
    if (chunks && (complete = complete && budget.left())) {
        stage("state: chunk");
        restore(plug, saved, false);
        const std::string chunk = getChunk(plug);
        if (chunk.empty()) {
            raise(r, CheckStatus::Warn,
                  vst != nullptr ? "effFlagsProgramChunks is set but effGetChunk gives none"
                                 : "lilv saved no state");
            chunkNote = vst != nullptr ? "effGetChunk gave no chunk" : "no state saved";
        } else {
            changeAll(-1.0);
            setChunk(plug, chunk);
            losses.compare(plug, saved, setName + " into the same instance", false);
            {
                std::unique_ptr<HostedPlugin> fresh = openInstance(c);
                setChunk(*fresh, chunk);
                losses.compare(*fresh, saved, setName + " into a fresh instance", false);
            }
            chunkNote = (vst != nullptr ? "a chunk of " : "a saved state of ") +
                        std::to_string(chunk.size()) + " bytes";
            // The events of a fresh instance restored from the chunk, against those of the
            // instance the chunk was taken from (both fresh, on fresh threads).
            stage("state: events after " + setName);
            std::string taken;
            const Stream original = freshStream(c, [&](HostedPlugin& p) {
                restore(p, saved, false);
                taken = getChunk(p);
            });
            if (!original.events.empty() && !taken.empty()) {
                const Stream restored =
                    freshStream(c, [&](HostedPlugin& p) { setChunk(p, taken); });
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
                    eventsLost = "a fresh instance restored from " + chunkWord +
                                 " sends other events: " + std::to_string(restored.events.size()) +
                                 " against " + std::to_string(original.events.size()) +
                                 ", the first " + std::to_string(k) +
                                 " alike (then sample:status,key,velocity " + at(restored) +
                                 " against " + at(original) + ")";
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
        r.reason = count(n, parameterWord(plug)) + " read back after setting; saved" +
                   (keepsProgramName(plug) ? " with the program name" : "") +
                   ", changed and restored in index and reverse order into the same and a "
                   "fresh instance (" +
                   std::to_string(losses.restores()) + " restores): all came back; " + chunkNote;
    }
    return {r};
}

} // namespace quill::check
