/*
 * Loads a VST 2 plug-in library, creates one instance through its entry point and forwards calls
 * into the instance's functions, while the host callback answers and records what the plug-in
 * asks. A process-wide map routes each callback to the Impl that owns the calling record. Impl
 * keeps the host's answers, the request log, received events and block counters under one mutex.
 * Plugin::load must succeed before any other call, and close() or destruction ends the instance
 * before the library is unloaded.
 */
#include "tool/host/plugin.h"

#include "tool/host/host_answers.h"
#include "tool/host/module.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quill {

// Per-instance state behind Plugin; callbacks reach it through g_instances, so it must stay
// registered exactly as long as the record may call back.
struct Plugin::Impl {
    explicit Impl(Module loaded) : module(std::move(loaded)) {}

    std::string path;
    Module module;
    vst::AEffect* effect = nullptr;
    bool isClosed = false;

    mutable std::mutex mutex; // guards everything below
    HostConfig config;
    std::vector<HostRequest> requests;
    std::vector<ReceivedEvent> events;
    bool inProcess = false;
    std::int64_t blocks = 0;
    std::int64_t samples = 0;
    std::int32_t currentBlockLength = 0;

    std::intptr_t answer(vst::AEffect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t value, void* ptr, float opt);
    void receive(const vst::VstEvents& list); // with `mutex` held
    template <class Call>
    void runBlock(std::int32_t frames, Call call);
};

namespace {

// Which instance a callback belongs to. The version query of `main` comes with a null
// effect, and a plug-in may call back with its own record before `main` has answered it, so
// the instance being created is remembered separately. Creation is serialised.
std::mutex g_createMutex;
// Guards g_instances and g_creating; findInstance takes it on every callback, so it is never held
// while plug-in code runs.
std::mutex g_mapMutex;
std::unordered_map<const vst::AEffect*, Plugin::Impl*> g_instances;
Plugin::Impl* g_creating = nullptr;

// Resolves a callback's Impl: a known record maps directly; an unknown record seen during creation
// is bound to the instance being created; a null record gets g_creating, which is null outside
// creation.
Plugin::Impl* findInstance(vst::AEffect* effect) {
    std::lock_guard lock(g_mapMutex);
    if (effect != nullptr) {
        auto it = g_instances.find(effect);
        if (it != g_instances.end()) {
            return it->second;
        }
        if (g_creating != nullptr) {
            g_instances.emplace(effect, g_creating);
            return g_creating;
        }
        return nullptr;
    }
    return g_creating;
}

// Scans the whole map because findInstance can bind more than one record to the same Impl during
// creation.
void forgetInstance(const Plugin::Impl* impl) {
    std::lock_guard lock(g_mapMutex);
    for (auto it = g_instances.begin(); it != g_instances.end();) {
        if (it->second == impl) {
            it = g_instances.erase(it);
        } else {
            ++it;
        }
    }
    if (g_creating == impl) {
        g_creating = nullptr;
    }
}

std::intptr_t QUILL_CALL hostCallback(vst::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                      std::intptr_t value, void* ptr, float opt) {
    Plugin::Impl* impl = findInstance(effect);
    if (impl == nullptr) { // a stray call from an instance we no longer know
        // With no instance, the version query still gets the default HostConfig answer so that a
        // plug-in probing the host is not told zero.
        return opcode == vst::audioMasterVersion ? HostConfig{}.versionAnswer : 0;
    }
    return impl->answer(effect, opcode, index, value, ptr, opt);
}

// Copies a NUL-terminated text of at most `limit` bytes from a plug-in's buffer.
std::string boundedText(const char* text, std::size_t limit) {
    if (text == nullptr) {
        return {};
    }
    std::size_t n = 0;
    // Stops at `limit` even without a NUL, so no more than `limit` bytes of the plug-in's buffer
    // are read.
    while (n < limit && text[n] != '\0') {
        ++n;
    }
    return std::string(text, n);
}

} // namespace

// Answers under `mutex`, which also satisfies receive()'s precondition when answerHostRequest
// hands events to onEvents; the state is rebuilt per call so config changes apply from the next
// request.
std::intptr_t Plugin::Impl::answer(vst::AEffect* from, std::int32_t opcode, std::int32_t index,
                                   std::intptr_t value, void* ptr, float opt) {
    std::lock_guard lock(mutex);
    HostAnswerState state;
    state.versionAnswer = config.versionAnswer;
    state.sampleRate = config.sampleRate;
    state.blockSize = config.blockSize;
    state.processing = inProcess;
    state.onEvents = [](void* context, const vst::VstEvents& list) {
        static_cast<Impl*>(context)->receive(list);
    };
    state.eventsContext = this;
    const std::intptr_t result = answerHostRequest(state, opcode, ptr);
    if (config.recordRequests) {
        std::string text;
        // Only audioMasterCanDo's pointer is read as text; other pointers are recorded as bare
        // addresses.
        if (opcode == vst::audioMasterCanDo) {
            text = boundedText(static_cast<const char*>(ptr), kHostCanDoLimit);
        }
        requests.push_back(
            HostRequest{from, opcode, index, value, ptr, opt, std::move(text), result, inProcess});
    }
    return result;
}

// Null entries in the list are skipped, so a list with holes still records every non-null event.
void Plugin::Impl::receive(const vst::VstEvents& list) {
    for (std::int32_t i = 0; i < list.numEvents; ++i) {
        const vst::VstEvent* ev = list.events[i];
        if (ev == nullptr) {
            continue;
        }
        ReceivedEvent got;
        // After two 512-frame blocks, an event inside the third gets block 2, blockStart 1024,
        // length 512; with deltaFrames 10 its samplePosition is 1034.
        got.block = inProcess ? blocks : -1;
        got.blockStart = samples;
        got.blockLength = inProcess ? currentBlockLength : 0;
        got.type = ev->type;
        got.deltaFrames = ev->deltaFrames;
        // Only MIDI events are read as VstMidiEvent; other types keep the zeroed midi bytes.
        if (ev->type == vst::kVstMidiType) {
            const auto* midi = reinterpret_cast<const vst::VstMidiEvent*>(ev);
            for (std::size_t b = 0; b < got.midi.size(); ++b) {
                got.midi[b] = midi->midiData[b];
            }
        }
        events.push_back(got);
    }
}

// Checks run from cheapest to costliest: the file itself, then the loader, then the entry symbol,
// each with its own LoadError kind.
Module loadModule(const std::string& path) {
    if (std::string problem = fileProblem(path); !problem.empty()) {
        throw LoadError(LoadError::Kind::FileMissing, path + ": " + problem);
    }
    Module module(path);
    if (!module.loaded()) {
        throw LoadError(LoadError::Kind::NotALibrary,
                        path + ": cannot load as a shared library: " + module.error());
    }
    if (module.entry() == nullptr) {
        throw LoadError(LoadError::Kind::NoEntry,
                        path + ": not a VST 2 plug-in: exports neither VSTPluginMain nor main");
    }
    return module;
}

Plugin Plugin::load(const std::string& path, const HostConfig& config) {
    Module module = loadModule(path);
    const vst::EntryProc entry = module.entry();

    auto impl = std::make_unique<Impl>(std::move(module));
    impl->path = path;
    impl->config = config;

    vst::AEffect* effect = nullptr;
    {
        // Serialises creation so g_creating names one instance at a time; g_mapMutex is released
        // before entry() because the plug-in's callbacks lock it.
        std::lock_guard createLock(g_createMutex);
        {
            std::lock_guard lock(g_mapMutex);
            g_creating = impl.get();
        }
        effect = entry(&hostCallback);
        std::lock_guard lock(g_mapMutex);
        g_creating = nullptr;
        // A null record is never registered, so later stray callbacks for it find nothing.
        if (effect != nullptr) {
            g_instances[effect] = impl.get();
        }
    }

    // The request log is copied out before forgetInstance so the LoadError can show what the
    // plug-in asked, such as the version query.
    if (effect == nullptr || effect->magic != vst::kEffectMagic) {
        std::vector<HostRequest> seen;
        {
            std::lock_guard lock(impl->mutex);
            seen = impl->requests;
        }
        forgetInstance(impl.get());
        if (effect == nullptr) {
            throw LoadError(LoadError::Kind::NullEffect,
                            path + ": " + impl->module.entrySymbol() +
                                " answered null: the plug-in made no instance",
                            std::move(seen));
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, "0x%08" PRIX32 " (expected 0x%08" PRIX32 ")",
                      static_cast<std::uint32_t>(effect->magic),
                      static_cast<std::uint32_t>(vst::kEffectMagic));
        // The record is not a VST record, so nothing in it can be called; the library stays
        // loaded rather than pull code from under a half-made object.
        impl->module.release();
        throw LoadError(LoadError::Kind::BadMagic,
                        path + ": " + impl->module.entrySymbol() +
                            " answered a record with magic " + buf,
                        std::move(seen));
    }
    impl->effect = effect;
    // The Plugin is built before the count check so that the throw destroys it, which sends
    // effClose and unloads the library.
    Plugin plugin(std::move(impl));
    if (std::string problem = recordCountProblem(*effect); !problem.empty()) {
        throw LoadError(LoadError::Kind::BadRecord, path + ": " + problem); // closes it
    }
    return plugin;
}

// For example numParams -1 gives "the plug-in's record says numParams is -1, outside 0..100000";
// numParams is checked before numPrograms and only the first problem is reported.
std::string recordCountProblem(const vst::AEffect& effect) {
    for (const auto& [field, count] :
         {std::pair{"numParams", effect.numParams}, {"numPrograms", effect.numPrograms}}) {
        if (count < 0 || count > kMaxRecordCount) {
            return std::string("the plug-in's record says ") + field + " is " +
                   std::to_string(count) + ", outside 0.." + std::to_string(kMaxRecordCount);
        }
    }
    return {};
}

Plugin::Plugin(std::unique_ptr<Impl> impl) : state(std::move(impl)) {}
Plugin::Plugin(Plugin&&) noexcept = default;
// The old instance is moved into `dying` so it is closed and unregistered when the block ends,
// after this object has taken over `other`'s state.
Plugin& Plugin::operator=(Plugin&& other) noexcept {
    if (this != &other) {
        Plugin dying(std::move(*this));
        state = std::move(other.state);
    }
    return *this;
}

Plugin::~Plugin() {
    if (!state) {
        return;
    }
    if (!state->isClosed) {
        try {
            close();
        } catch (...) { // nothing may leave a destructor; the library is unloaded regardless
        }
    }
    forgetInstance(state.get()); // state's Module unloads the library after this
}

const std::string& Plugin::path() const { return state->path; }
const std::string& Plugin::entrySymbol() const { return state->module.entrySymbol(); }
const vst::AEffect& Plugin::effect() const { return *state->effect; }
vst::AEffect* Plugin::effectPointer() const { return state->effect; }

std::intptr_t Plugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                               void* ptr, float opt) {
    // No call is made into a record after effClose.
    if (state->isClosed) {
        throw std::logic_error(state->path + ": dispatch after effClose");
    }
    return state->effect->dispatcher(state->effect, opcode, index, value, ptr, opt);
}

// The mutex is released around call() because the plug-in may call back during processing and
// answer() locks the same non-recursive mutex.
template <class Call>
void Plugin::Impl::runBlock(std::int32_t frames, Call call) {
    if (isClosed) {
        throw std::logic_error(path + ": processing after effClose");
    }
    {
        std::lock_guard lock(mutex);
        inProcess = true;
        currentBlockLength = frames;
    }
    call();
    std::lock_guard lock(mutex);
    inProcess = false;
    currentBlockLength = 0;
    ++blocks;
    // A call with zero or negative frames still counts as a block but does not move the sample
    // position.
    if (frames > 0) {
        samples += frames;
    }
}

void Plugin::process(float** inputs, float** outputs, std::int32_t frames) {
    state->runBlock(frames,
                    [&] { state->effect->process(state->effect, inputs, outputs, frames); });
}

void Plugin::processReplacing(float** inputs, float** outputs, std::int32_t frames) {
    state->runBlock(
        frames, [&] { state->effect->processReplacing(state->effect, inputs, outputs, frames); });
}

void Plugin::setParameter(std::int32_t index, float value) {
    state->effect->setParameter(state->effect, index, value);
}

float Plugin::getParameter(std::int32_t index) {
    return state->effect->getParameter(state->effect, index);
}

std::string Plugin::text(std::int32_t opcode, std::int32_t index) {
    char buffer[512] = {};
    dispatch(opcode, index, 0, buffer, 0.0f);
    // The limit of 511 leaves the last byte of the zeroed buffer out of the copy, so the text is
    // at most 511 bytes even if the plug-in fills the buffer without a NUL.
    return boundedText(buffer, sizeof buffer - 1);
}

std::intptr_t Plugin::sendEvents(std::vector<vst::VstMidiEvent>& events) {
    // The list: count, reserved, then one pointer per event (at least the two declared).
    const std::size_t slots = std::max<std::size_t>(events.size(), 2);
    // Pointer-sized slots hold the two-field header and then one event pointer per slot; two slots
    // minimum match the declared array, so an empty vector still gives a valid list with numEvents
    // 0.
    std::vector<std::intptr_t> storage(2 + slots, 0);
    auto* list = reinterpret_cast<vst::VstEvents*>(storage.data());
    list->numEvents = static_cast<std::int32_t>(events.size());
    list->reserved = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        list->events[i] = reinterpret_cast<vst::VstEvent*>(&events[i]);
    }
    return dispatch(vst::effProcessEvents, 0, 0, list, 0.0f);
}

std::intptr_t Plugin::canDo(const std::string& what) {
    std::string copy = what; // the plug-in gets a writable, NUL-terminated text
    return dispatch(vst::effCanDo, 0, 0, copy.data(), 0.0f);
}

void Plugin::setSampleRate(float rate) {
    {
        std::lock_guard lock(state->mutex);
        // The answer is updated before dispatch, so a plug-in asking audioMasterGetSampleRate
        // while handling effSetSampleRate already sees the new rate.
        state->config.sampleRate = rate;
    }
    dispatch(vst::effSetSampleRate, 0, 0, nullptr, rate);
}

void Plugin::setBlockSize(std::int32_t frames) {
    {
        std::lock_guard lock(state->mutex);
        state->config.blockSize = frames;
    }
    dispatch(vst::effSetBlockSize, 0, frames, nullptr, 0.0f);
}

void Plugin::resume() { dispatch(vst::effMainsChanged, 0, 1); }
void Plugin::suspend() { dispatch(vst::effMainsChanged, 0, 0); }

// A second close() answers 0 without calling the plug-in; the flag is set only after effClose
// returns.
std::intptr_t Plugin::close() {
    if (state->isClosed) {
        return 0;
    }
    std::intptr_t answer = dispatch(vst::effClose);
    state->isClosed = true;
    return answer;
}

bool Plugin::closed() const { return state->isClosed; }

HostConfig& Plugin::config() { return state->config; }

std::vector<HostRequest> Plugin::requests() const {
    std::lock_guard lock(state->mutex);
    return state->requests;
}

std::vector<ReceivedEvent> Plugin::events() const {
    std::lock_guard lock(state->mutex);
    return state->events;
}

// Swapping leaves the stored events empty while keeping requests and counters.
std::vector<ReceivedEvent> Plugin::takeEvents() {
    std::lock_guard lock(state->mutex);
    std::vector<ReceivedEvent> out;
    out.swap(state->events);
    return out;
}

void Plugin::clearRecords() {
    std::lock_guard lock(state->mutex);
    state->requests.clear();
    state->events.clear();
}

std::int64_t Plugin::blocksProcessed() const {
    std::lock_guard lock(state->mutex);
    return state->blocks;
}

std::int64_t Plugin::samplesProcessed() const {
    std::lock_guard lock(state->mutex);
    return state->samples;
}

// Unknown numbers become text such as "opcode 77", so messages always name something.
std::string effectOpcodeName(std::int32_t opcode) {
    const char* name = vst::effectOpcodeName(opcode);
    return name != nullptr ? name : "opcode " + std::to_string(opcode);
}

std::string hostOpcodeName(std::int32_t opcode) {
    const char* name = vst::hostOpcodeName(opcode);
    return name != nullptr ? name : "opcode " + std::to_string(opcode);
}

} // namespace quill
