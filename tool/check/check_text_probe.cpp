// quill check's text probes: each text a host asks for, tried with buffers of several sizes
// between canary bytes, and the verdict over many such calls.

#include "tool/check/check_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace quill::check {

namespace {

// Every byte of each arena starts as this value. A byte found with any other value after the call
// is counted as written by the plug-in.
constexpr unsigned char kCanary = 0xA5;
// A changed byte in this front margin sets `TextProbe::underrun`.
constexpr std::size_t kFront = 16;  // canary bytes before each text buffer
// The wide back margin keeps writes up to this many bytes past a tier inside the vector, so their
// length can be measured.
constexpr std::size_t kBack = 4096; // and after it

} // namespace

namespace {

// The interface's limits count characters; hosts add one byte for the NUL, and real hosts
// hand out 64 bytes or more.
const char* const kBare = "the limit without room for the NUL";
// `kHost` and `kLarge` are shared by several kinds as the reason shown beside a tier's size.
const char* const kHost = "what hosts commonly give";
const char* const kLarge = "a large buffer";

} // namespace

// Returns the buffer sizes (tiers) for one text opcode, in ascending order, each with the severity
// an overrun of that size earns. Sizes below the documented limit are Info, the documented limit
// is mostly Warn, and sizes hosts commonly give are Fail. For example, a 12-character label plus
// its NUL writes 13 bytes. That overruns the 8 (Info) and 9 (Warn) tiers but not 64 or 512. The
// table is indexed by the `Text` value, so its order must follow that enum; the `static_assert`
// checks only the count.
const TextKind& textKind(Text text) {
    // clang-format off
    static const TextKind kKinds[] = {
        {"effGetParamName", vst::effGetParamName,
         {{8, Severity::Info, kBare},
          {9, Severity::Info, "8 characters and the NUL; longer names are common practice"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetParamLabel", vst::effGetParamLabel,
         {{8, Severity::Info, kBare},
          {9, Severity::Warn, "8 characters and the NUL, the documented limit"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetParamDisplay", vst::effGetParamDisplay,
         {{8, Severity::Info, kBare},
          {9, Severity::Warn, "8 characters and the NUL, the documented limit"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetProgramName", vst::effGetProgramName,
         {{8, Severity::Info, "8 bytes"},
          {24, Severity::Info, kBare},
          {25, Severity::Warn, "24 characters and the NUL, the documented limit"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetProgramNameIndexed", vst::effGetProgramNameIndexed,
         {{8, Severity::Info, "8 bytes"},
          {24, Severity::Info, kBare},
          {25, Severity::Warn, "24 characters and the NUL, the documented limit"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetEffectName", vst::effGetEffectName,
         {{8, Severity::Info, "8 bytes"},
          {32, Severity::Info, kBare},
          {33, Severity::Warn, "32 characters and the NUL, the documented limit"},
          {64, Severity::Fail, kHost},
          {512, Severity::Fail, kLarge}}},
        {"effGetVendorString", vst::effGetVendorString,
         {{8, Severity::Info, "8 bytes"},
          {64, Severity::Info, kBare},
          {65, Severity::Warn, "64 characters and the NUL, the documented limit"},
          {512, Severity::Fail, kLarge}}},
        {"effGetProductString", vst::effGetProductString,
         {{8, Severity::Info, "8 bytes"},
          {64, Severity::Info, kBare},
          {65, Severity::Warn, "64 characters and the NUL, the documented limit"},
          {512, Severity::Fail, kLarge}}},
    };
    // clang-format on
    static_assert(std::size(kKinds) == static_cast<std::size_t>(Text::Product) + 1);
    // There is no range check: `text` must be one of the enum's values.
    return kKinds[static_cast<std::size_t>(text)];
}

// Calls the opcode once per tier, each into a fresh canary-filled arena, so bytes from one call
// never show in the next. Underrun and overrun gather over all tiers. Extent, termination and text
// come only from the last, largest tier.
TextProbe probeText(Vst2Plugin& plug, const TextKind& kind, std::int32_t index,
                    std::intptr_t value) {
    TextProbe probe;
    for (std::size_t t = 0; t < kind.tiers.size(); ++t) {
        const std::size_t size = kind.tiers[t].size;
        std::vector<unsigned char> arena(kFront + size + kBack, kCanary);
        // The plug-in gets a pointer `kFront` bytes into the arena; `index` and `value` are passed
        // through unchanged.
        plug.dispatch(kind.opcode, index, value, arena.data() + kFront, 0.0f);
        for (std::size_t i = 0; i < kFront; ++i) {
            if (arena[i] != kCanary) {
                probe.underrun = true;
            }
        }
        // Scans back from the arena's end to the last changed byte; `extent` is its offset from
        // the buffer start plus one, or 0 if nothing changed. For example, "Gain" plus its NUL in
        // a 9-byte tier leaves the NUL as the last changed byte (0 differs from the canary), so
        // extent is 5.
        std::size_t extent = 0;
        for (std::size_t i = arena.size(); i > kFront; --i) {
            if (arena[i - 1] != kCanary) {
                extent = i - kFront;
                break;
            }
        }
        // The tier is recorded by its size; `TextAudit::add` matches overruns to its own tiers by
        // this size.
        if (extent > size) {
            probe.overrun.push_back(size);
        }
        if (t + 1 == kind.tiers.size()) {
            probe.extent = extent;
            const unsigned char* text = arena.data() + kFront;
            // The NUL is searched for only within the tier's own bytes. Without one, the text is
            // cut to whatever was written inside the buffer.
            const auto* nul = static_cast<const unsigned char*>(std::memchr(text, 0, size));
            probe.terminated = nul != nullptr;
            probe.text.assign(reinterpret_cast<const char*>(text),
                              nul != nullptr ? static_cast<std::size_t>(nul - text)
                                             : std::min(extent, size));
        }
    }
    return probe;
}

// Folds one probe into the audit's running counts. A probe that wrote nothing only raises
// `callCount`, so `judge` can report a text the plug-in does not answer.
void TextAudit::add(const TextProbe& probe, const std::string& subject) {
    ++callCount;
    // Per-tier counters are sized from the audited kind on the first call and keep that size
    // afterwards.
    if (overrunsPerTier.empty()) {
        overrunsPerTier.assign(audited.tiers.size(), 0);
        overrunExamples.assign(audited.tiers.size(), {});
    }
    if (probe.extent == 0) {
        return; // wrote nothing: the plug-in does not answer this
    }
    ++written;
    // The comparison is strict, so among equally long texts the first one seen stays as the
    // example.
    if (probe.extent > longestExtent) {
        longestExtent = probe.extent;
        longestText = probe.text;
        longestSubject = subject;
    }
    for (std::size_t t = 0; t < audited.tiers.size(); ++t) {
        if (std::find(probe.overrun.begin(), probe.overrun.end(), audited.tiers[t].size) !=
            probe.overrun.end()) {
            // The post-increment tests the old count, so only the first overrun of each tier
            // stores an example.
            if (overrunsPerTier[t]++ == 0) {
                overrunExamples[t] = subject + " " + quoted(probe.text) + ", " +
                                     std::to_string(probe.extent) + " bytes";
            }
        }
    }
    if (!probe.terminated) {
        // `firstBad` is shared with the control-character check below; whichever problem is met
        // first keeps it.
        if (unterminated++ == 0 && firstBad.empty()) {
            firstBad =
                subject + ": no NUL within " + std::to_string(audited.tiers.back().size) + " bytes";
        }
    }
    if (probe.underrun) {
        ++underruns;
    }
    // Only the stored text is scanned, which ends at the NUL. One control byte (below 0x20, or
    // DEL) counts the whole text once, and the `break` stops further counting.
    for (unsigned char c : probe.text) {
        if (c < 0x20 || c == 0x7F) {
            if (nonPrintable++ == 0) {
                firstBad = firstBad.empty() ? subject + " " + quoted(probe.text) : firstBad;
            }
            break;
        }
    }
}

// Turns the counts into notes and raised statuses. No calls means nothing is reported; no written
// text means one note and no status change. Otherwise a summary note comes first, then one note
// per overrun tier. Only Warn and Fail tiers raise; Info tiers stay notes.
void TextAudit::judge(CheckResult& result) const {
    const std::string label = audited.label;
    if (callCount == 0) {
        return;
    }
    if (written == 0) {
        result.notes.push_back(label + ": wrote nothing in " + std::to_string(callCount) +
                               " calls (not answered)");
        return;
    }
    result.notes.push_back(label + ": " + std::to_string(written) +
                           (written == 1 ? " text" : " texts") + ", the longest " +
                           std::to_string(longestExtent) + " bytes (" + longestSubject + " " +
                           quoted(longestText) + ")");
    for (std::size_t t = 0; t < audited.tiers.size(); ++t) {
        if (overrunsPerTier[t] == 0) {
            continue;
        }
        const Tier& tier = audited.tiers[t];
        const std::string size = std::to_string(tier.size);
        // Picks the article by how the number is spoken: "an 8-byte", "an 11-byte", but "a
        // 64-byte".
        const bool an = size[0] == '8' || size == "11" || size == "18";
        std::string what = label;
        what += " overruns ";
        what += an ? "an " : "a ";
        what += size;
        what += "-byte buffer (";
        what += tier.why;
        what += ") ";
        what += std::to_string(overrunsPerTier[t]);
        what += overrunsPerTier[t] == 1 ? " time" : " times";
        what += ", e.g. ";
        what += overrunExamples[t];
        result.notes.push_back(std::string(severityName(tier.severity)) + ": " + what);
        if (tier.severity == Severity::Fail) {
            raise(result, CheckStatus::Fail, what);
        } else if (tier.severity == Severity::Warn) {
            raise(result, CheckStatus::Warn, what);
        }
    }
    // A missing NUL within the largest tier always fails, whatever the tier severities.
    if (unterminated > 0) {
        raise(result, CheckStatus::Fail,
              label + ": " + std::to_string(unterminated) + " texts without a NUL (" + firstBad +
                  ")");
    }
    if (underruns > 0) {
        raise(result, CheckStatus::Fail,
              label + ": wrote before the start of the buffer " + std::to_string(underruns) +
                  " times");
    }
    // Control characters add a note with the first example as well as a Warn.
    if (nonPrintable > 0) {
        result.notes.push_back("WARN: " + label + ": " + std::to_string(nonPrintable) +
                               " texts hold control characters (" + firstBad + ")");
        raise(result, CheckStatus::Warn, label + ": texts hold control characters");
    }
}

} // namespace quill::check
