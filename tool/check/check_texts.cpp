// quill check: identity, parameter texts and program texts (VST 2: through buffers of several
// sizes), and the metadata an LV2 plug-in declares.

#include "tool/check/check_support.h"
#include "tool/host/lv2_plugin.h"

#include <cctype>
#include <cmath>
#include <set>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quill::check {

// ---- identity and texts ----

namespace {

// Returns identity, parameter-texts, program-texts and metadata results in that order; metadata is
// always Skip for VST 2. Every text goes through `probeText`, so overruns are judged against each
// kind's tier table.
std::vector<CheckResult> vst2Texts(Vst2Plugin& plug) {
    CheckResult id = result("identity");
    CheckResult params = result("parameter-texts");
    CheckResult progs = result("program-texts");
    const vst::AEffect& e = plug.effect();

    // Identity: names through buffers of several sizes, numbers, capabilities.
    std::vector<std::string> shown;
    // Each identity text is probed once with index 0, and its audit is judged into `id` at once.
    for (const TextKind* kind :
         {&textKind(Text::EffectName), &textKind(Text::Vendor), &textKind(Text::Product)}) {
        TextAudit audit(*kind);
        const TextProbe probe = probeText(plug, *kind, 0);
        audit.add(probe, "the text");
        audit.judge(id);
        // Effect name, vendor and product are pushed in that order, which `shown[0..2]` relies on
        // below.
        shown.push_back(probe.extent == 0 ? std::string("(none)") : quoted(probe.text));
    }
    // The three numbers go only into the summary line; only the category's range is checked.
    const std::intptr_t category = plug.dispatch(vst::effGetPlugCategory);
    const std::intptr_t vstVersion = plug.dispatch(vst::effGetVstVersion);
    const std::intptr_t vendorVersion = plug.dispatch(vst::effGetVendorVersion);
    if (category < 0 || category > 11) {
        raise(id, CheckStatus::Warn,
              "effGetPlugCategory answers " + std::to_string(category) + ", not a category");
    }
    // The empty string and an invented capability are included so that answers to unknown queries
    // are checked too. Any answer from -1 to 1 passes.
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
    // Spells the ID as four characters, most significant byte first, with unprintable bytes shown
    // as '.'. The zeroed fifth byte ends the string. For example, 0x41424344 gives "ABCD".
    char uid[5] = {};
    for (int i = 0; i < 4; ++i) {
        const char ch =
            static_cast<char>((static_cast<std::uint32_t>(e.uniqueID) >> (24 - 8 * i)) & 0xFF);
        uid[i] = (ch >= 0x20 && ch < 0x7F) ? ch : '.';
    }
    if (e.uniqueID == 0) {
        raise(id, CheckStatus::Warn, "unique ID is 0");
    }
    // The summary is written only if no check above has already set a reason.
    if (id.reason.empty()) {
        id.reason = "name " + shown[0] + ", vendor " + shown[1] + ", product " + shown[2] +
                    ", ID '" + uid + "', category " + std::to_string(category) + ", VST version " +
                    std::to_string(vstVersion) + ", vendor version " +
                    std::to_string(vendorVersion);
    }

    // Parameters: every text of every parameter, in buffers of each size.
    const int n = paramCount(plug);
    // One audit per text kind gathers all parameters, so each kind is judged once, with counts and
    // first examples.
    TextAudit names(textKind(Text::ParamName)), labels(textKind(Text::ParamLabel)),
        displays(textKind(Text::ParamDisplay));
    for (int i = 0; i < n; ++i) {
        const std::string subject = "parameter " + std::to_string(i);
        stage("parameter-texts: " + subject);
        names.add(probeText(plug, textKind(Text::ParamName), i), subject);
        labels.add(probeText(plug, textKind(Text::ParamLabel), i), subject);
        displays.add(probeText(plug, textKind(Text::ParamDisplay), i), subject);
        // The answer is ignored; only the call itself is exercised for each index.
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
    // Indexed names pass -1 as the value argument. Current names always use index 0 and depend on
    // the program selected just before.
    TextAudit indexed(textKind(Text::ProgramNameIndexed)), current(textKind(Text::ProgramName));
    for (int i = 0; i < m; ++i) {
        indexed.add(probeText(plug, textKind(Text::ProgramNameIndexed), i, -1),
                    "program " + std::to_string(i));
    }
    // The starting program is remembered so it can be restored after the loop changes it.
    const std::intptr_t initial = plug.dispatch(vst::effGetProgram);
    for (int i = 0; i < m; ++i) {
        stage("program-texts: program " + std::to_string(i));
        // Each switch is wrapped in begin/end calls, and the program number goes in the value
        // argument. Every mismatch read back afterwards is a separate Fail.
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
        // The saved program is restored only if it lies in 0..m-1; otherwise program 0 is
        // selected.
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
    CheckResult metadata = result("metadata");
    metadata.status = CheckStatus::Skip;
    metadata.reason = "VST 2 declares nothing beside its record and texts (see open-cold, "
                      "identity and parameter-texts)";
    return {id, params, progs, metadata};
}

// Requires a non-empty string whose first character is a letter or '_' and whose rest are letters,
// digits or '_'. For example, "gain_1" passes and "1gain" fails.
bool cIdentifier(const std::string& s) {
    if (s.empty() || (std::isalpha(static_cast<unsigned char>(s[0])) == 0 && s[0] != '_')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
    });
}

// Checks the description an LV2 plug-in declares instead of probing buffers. The two text results
// are Skip, and metadata collects port, range and extension checks. Returns results in the same
// order as `vst2Texts`.
std::vector<CheckResult> lv2Declarations(HostedPlugin& plug, const Lv2Description& d) {
    CheckResult id = result("identity");
    // The readable class name is preferred, with the class URI used when it is empty.
    id.reason = "URI " + d.uri + ", name " + quoted(d.name) + ", class " +
                (d.className.empty() ? d.classUri : d.className) + ", author " + quoted(d.author) +
                (d.license.empty() ? "" : ", license " + d.license);
    if (d.name.empty()) {
        raise(id, CheckStatus::Warn, "no doap:name: hosts list the plug-in by its URI");
    }
    CheckResult params = result("parameter-texts");
    params.status = CheckStatus::Skip;
    params.reason = "LV2 plug-ins write no texts into host buffers: port names, units and scale "
                    "points are data (see metadata)";
    CheckResult progs = result("program-texts");
    progs.status = CheckStatus::Skip;
    progs.reason = "LV2 presets are data, not texts a plug-in writes (see programs)";

    CheckResult meta = result("metadata");
    std::set<std::string> symbols;
    for (const Lv2Port& p : d.ports) {
        const std::string port =
            "port " + std::to_string(p.index) + " (" + (p.symbol.empty() ? "?" : p.symbol) + ")";
        // Only valid symbols enter the set, so a duplicate is reported only among valid symbols.
        if (!cIdentifier(p.symbol)) {
            raise(meta, CheckStatus::Fail, port + ": the symbol is not a C identifier");
        } else if (!symbols.insert(p.symbol).second) {
            raise(meta, CheckStatus::Fail, port + ": another port has the same symbol");
        }
        // This note is written for every such port, input or output, before the control-input
        // filter below.
        if (p.type == Lv2Port::Type::Other) {
            meta.notes.push_back("INFO: " + port + " is of a kind quill does not feed (optional)");
        }
        // Range, scale-point and integer checks apply only to control inputs.
        if (p.type != Lv2Port::Type::Control || !p.input) {
            continue;
        }
        // A NaN bound counts as missing.
        const bool ranged = !std::isnan(p.minimum) && !std::isnan(p.maximum);
        // Checks in order: an inverted range fails, then a default outside the range fails, then a
        // missing bound warns. The default is checked only when both bounds exist and are ordered.
        if (ranged && p.minimum > p.maximum) {
            raise(meta, CheckStatus::Fail,
                  port + ": minimum " + formatFloat(p.minimum) + " above maximum " +
                      formatFloat(p.maximum));
        } else if (ranged && !std::isnan(p.defaultValue) &&
                   (p.defaultValue < p.minimum || p.defaultValue > p.maximum)) {
            raise(meta, CheckStatus::Fail,
                  port + ": default " + formatFloat(p.defaultValue) + " outside " +
                      formatFloat(p.minimum) + ".." + formatFloat(p.maximum));
        } else if (!ranged) {
            raise(meta, CheckStatus::Warn,
                  port + ": a control input without a minimum and a "
                         "maximum (hosts cannot draw it)");
        }
        // Scale points are checked only when both bounds exist.
        for (const ScalePoint& sp : p.scalePoints) {
            if (ranged && (sp.value < p.minimum || sp.value > p.maximum)) {
                raise(meta, CheckStatus::Warn,
                      port + ": scale point " + quoted(sp.label) + " (" + formatFloat(sp.value) +
                          ") outside its range");
            }
        }
        if (p.integer) {
            // A fractional minimum, maximum or default warns once per port. For example, a maximum
            // of 10.5 triggers it and the loop stops there.
            for (const double v : {p.minimum, p.maximum, p.defaultValue}) {
                if (!std::isnan(v) && v != std::floor(v)) {
                    raise(meta, CheckStatus::Warn,
                          port + ": an integer port with " + formatFloat(v) + " in its range");
                    break;
                }
            }
        }
    }
    for (const std::string& ext : d.extensionData) {
        // Each declared extension must give a non-null pointer; each failure raises its own Fail.
        if (!plug.answersExtension(ext)) {
            raise(meta, CheckStatus::Fail,
                  "declares lv2:extensionData " + ext + " but extension_data() answers null");
        }
    }
    std::string required;
    for (const std::string& f : d.requiredFeatures) {
        required += (required.empty() ? "" : ", ") + f;
    }
    meta.notes.push_back("requires " + (required.empty() ? std::string("no feature") : required));
    if (meta.reason.empty()) {
        meta.reason = count(static_cast<long long>(d.ports.size()), "port") +
                      ": symbols unique, every control's default inside its range, " +
                      count(static_cast<long long>(d.extensionData.size()), "declared extension") +
                      " answered";
    }
    return {id, params, progs, meta};
}

} // namespace

// Opens one instance and sends it down the VST 2 or the LV2 path. When `vst2()` is null, `lv2()`
// is taken to be non-null.
std::vector<CheckResult> textsGroup(const CheckContext& c) {
    stage("identity");
    std::unique_ptr<HostedPlugin> plug = openInstance(c);
    if (Vst2Plugin* v = plug->vst2()) {
        return vst2Texts(*v);
    }
    return lv2Declarations(*plug, *plug->lv2());
}

} // namespace quill::check
