// quill check: identity, parameter texts and program texts, through buffers of several sizes.

#include "tool/check/check_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quill::check {

// ---- identity and texts ----

std::vector<CheckResult> textsGroup(const CheckContext& c) {
    CheckResult id = result("identity");
    CheckResult params = result("parameter-texts");
    CheckResult progs = result("program-texts");
    stage("identity");
    Plugin plug = openPlugin(c.path);
    const vst::AEffect& e = plug.effect();

    // Identity: names through buffers of several sizes, numbers, capabilities.
    std::vector<std::string> shown;
    for (const TextKind* kind :
         {&textKind(Text::EffectName), &textKind(Text::Vendor), &textKind(Text::Product)}) {
        TextAudit audit(*kind);
        const TextProbe probe = probeText(plug, *kind, 0);
        audit.add(probe, "the text");
        audit.judge(id);
        shown.push_back(probe.extent == 0 ? std::string("(none)") : quoted(probe.text));
    }
    const std::intptr_t category = plug.dispatch(vst::effGetPlugCategory);
    const std::intptr_t vstVersion = plug.dispatch(vst::effGetVstVersion);
    const std::intptr_t vendorVersion = plug.dispatch(vst::effGetVendorVersion);
    if (category < 0 || category > 11) {
        raise(id, CheckStatus::Warn,
              "effGetPlugCategory answers " + std::to_string(category) + ", not a category");
    }
    for (const char* can :
         {"sendVstEvents", "sendVstMidiEvent", "receiveVstEvents", "receiveVstMidiEvent",
          "receiveVstTimeInfo", "offline", "bypass", "", "an unknown capability"}) {
        const std::intptr_t a = plug.canDo(can);
        if (a < -1 || a > 1) {
            raise(id, CheckStatus::Warn,
                  std::string("effCanDo \"") + can + "\" answers " + std::to_string(a) +
                      " (expected -1, 0 or 1)");
        }
    }
    char uid[5] = {};
    for (int i = 0; i < 4; ++i) {
        const char ch =
            static_cast<char>((static_cast<std::uint32_t>(e.uniqueID) >> (24 - 8 * i)) & 0xFF);
        uid[i] = (ch >= 0x20 && ch < 0x7F) ? ch : '.';
    }
    if (e.uniqueID == 0) {
        raise(id, CheckStatus::Warn, "unique ID is 0");
    }
    if (id.reason.empty()) {
        id.reason = "name " + shown[0] + ", vendor " + shown[1] + ", product " + shown[2] +
                    ", ID '" + uid + "', category " + std::to_string(category) + ", VST version " +
                    std::to_string(vstVersion) + ", vendor version " +
                    std::to_string(vendorVersion);
    }

    // Parameters: every text of every parameter, in buffers of each size.
    const int n = paramCount(plug);
    TextAudit names(textKind(Text::ParamName)), labels(textKind(Text::ParamLabel)),
        displays(textKind(Text::ParamDisplay));
    for (int i = 0; i < n; ++i) {
        const std::string subject = "parameter " + std::to_string(i);
        stage("parameter-texts: " + subject);
        names.add(probeText(plug, textKind(Text::ParamName), i), subject);
        labels.add(probeText(plug, textKind(Text::ParamLabel), i), subject);
        displays.add(probeText(plug, textKind(Text::ParamDisplay), i), subject);
        plug.dispatch(vst::effCanBeAutomated, i);
    }
    names.judge(params);
    labels.judge(params);
    displays.judge(params);
    // Indices just outside the range must not crash; writing there is merely noted.
    for (int i : {-1, n}) {
        for (const TextKind* kind : {&textKind(Text::ParamName), &textKind(Text::ParamDisplay)}) {
            const TextProbe p = probeText(plug, *kind, i);
            if (p.extent > 0) {
                params.notes.push_back(std::string("INFO: ") + kind->label + " answers index " +
                                       std::to_string(i) + " (outside 0.." + std::to_string(n - 1) +
                                       ") with " + quoted(p.text));
            }
        }
        (void)plug.getParameter(i);
    }
    if (params.reason.empty()) {
        params.reason = n == 0
                            ? "no parameters"
                            : count(n, "parameter") + ": names, labels and value texts fit every "
                                                      "buffer that must hold them";
    }

    // Programs: names by index, and each program selected in turn.
    const int m = programCount(plug);
    TextAudit indexed(textKind(Text::ProgramNameIndexed)), current(textKind(Text::ProgramName));
    for (int i = 0; i < m; ++i) {
        indexed.add(probeText(plug, textKind(Text::ProgramNameIndexed), i, -1),
                    "program " + std::to_string(i));
    }
    const std::intptr_t initial = plug.dispatch(vst::effGetProgram);
    for (int i = 0; i < m; ++i) {
        stage("program-texts: program " + std::to_string(i));
        plug.dispatch(vst::effBeginSetProgram);
        plug.dispatch(vst::effSetProgram, 0, i);
        plug.dispatch(vst::effEndSetProgram);
        const std::intptr_t now = plug.dispatch(vst::effGetProgram);
        if (now != i) {
            raise(progs, CheckStatus::Fail,
                  "effGetProgram answers " + std::to_string(now) + " after effSetProgram " +
                      std::to_string(i));
        }
        current.add(probeText(plug, textKind(Text::ProgramName), 0),
                    "program " + std::to_string(i));
    }
    if (m > 0) {
        plug.dispatch(vst::effSetProgram, 0, initial >= 0 && initial < m ? initial : 0);
    }
    indexed.judge(progs);
    current.judge(progs);
    if (progs.reason.empty()) {
        progs.reason = m == 0 ? "no programs"
                              : count(m, "program") +
                                    ": selected in turn, names fit every buffer that "
                                    "must hold them";
    }
    return {id, params, progs};
}

} // namespace quill::check
