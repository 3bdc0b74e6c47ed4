// The LV2 instance (see lv2_instance.h): the features it is offered, its ports, processing and
// state.
#include "tool/host/lv2_plugin.h"

#include "tool/host/lv2_instance.h"
#include "tool/host/plugin.h"
#include "tool/host/plugin_call.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quill {

namespace {

// These features carry no data: their URIs alone tell the plug-in what the host guarantees.
const LV2_Feature kBounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
const LV2_Feature kDefaultState{LV2_STATE__loadDefaultState, nullptr};
const LV2_Feature kInPlaceBroken{LV2_CORE__inPlaceBroken, nullptr};
const LV2_Feature kHardRt{LV2_CORE__hardRTCapable, nullptr};

} // namespace

// The constructor checks each required feature against this list, and featureStore passes one
// feature for each of these nine URIs.
const std::vector<std::string>& lv2HostFeatures() {
    static const std::vector<std::string> features{
        LV2_URID__map,          LV2_URID__unmap,
        LV2_OPTIONS__options,   LV2_BUF_SIZE__boundedBlockLength,
        LV2_WORKER__schedule,   LV2_STATE__loadDefaultState,
        LV2_LOG__log,           LV2_CORE__inPlaceBroken,
        LV2_CORE__hardRTCapable};
    return features;
}

namespace lv2 {

// The steps run in this order: the feature check, the URIDs, the port buffers, the options and
// features, instantiation, port connection, then the default state. A LoadError thrown before
// instantiation leaves instance null for the destructor.
Lv2Plugin::Lv2Plugin(const PluginRef& ref, const HostSetup& setup)
    : HostedPlugin(ref, setup), world(worldOf(ref)), plugin(pluginOf(ref)),
      description(describeOnce(world, plugin)) {
    const std::string who = ref.text();
    std::vector<std::string> missing;
    // Every required feature that is not offered is collected, so one LoadError names all of them,
    // comma-separated, before anything is instantiated.
    for (const std::string& f : description.requiredFeatures) {
        if (std::find(lv2HostFeatures().begin(), lv2HostFeatures().end(), f) ==
            lv2HostFeatures().end()) {
            missing.push_back(f);
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string& f : missing) {
            list += (list.empty() ? "" : ", ") + f;
        }
        throw LoadError(LoadError::Kind::NullEffect,
                        who + ": requires LV2 features quill does not offer: " + list);
    }
    // These URIDs are mapped once and then compared with atom, option and state types in
    // processing and in setPort.
    Urids& u = urids();
    sequenceType = u.map(LV2_ATOM__Sequence);
    chunkType = u.map(LV2_ATOM__Chunk);
    midiType = u.map(LV2_MIDI__MidiEvent);
    floatType = u.map(LV2_ATOM__Float);
    doubleType = u.map(LV2_ATOM__Double);
    intType = u.map(LV2_ATOM__Int);
    longType = u.map(LV2_ATOM__Long);
    boolType = u.map(LV2_ATOM__Bool);
    logError = u.map(LV2_LOG__Error);
    logWarning = u.map(LV2_LOG__Warning);
    logTrace = u.map(LV2_LOG__Trace);

    // Ports: controls at their defaults (else their minimum, else 0), every other kind given a
    // buffer; a port of a kind quill cannot feed must be optional.
    controls.assign(description.ports.size(), 0.0f);
    // A maxBlock below 1 is raised to 1, so every CV buffer and atom capacity covers at least one
    // frame.
    const std::uint32_t maxFrames = static_cast<std::uint32_t>(std::max(setup.maxBlock, 1));
    // Room for an event every frame or so, and at least what each port asks for.
    const std::uint32_t baseCapacity =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(8192 + 48ull * maxFrames, 64u << 20));
    for (const Lv2Port& p : description.ports) {
        switch (p.type) {
        case Lv2Port::Type::Control:
            // A missing default falls back to the minimum, but never below 0: a minimum of -10
            // gives 0, and a minimum of 5 gives 5.
            controls[p.index] =
                static_cast<float>(!std::isnan(p.defaultValue) ? p.defaultValue
                                   : !std::isnan(p.minimum)    ? std::max(p.minimum, 0.0)
                                                               : 0.0);
            break;
        case Lv2Port::Type::Audio:
            (p.input ? audioIn : audioOut).push_back(p.index);
            break;
        case Lv2Port::Type::Cv:
            // CV inputs are filled with their default across all frames; CV outputs and inputs
            // without a default start at 0.
            cvBuffers.emplace_back(maxFrames, p.input && !std::isnan(p.defaultValue)
                                                  ? static_cast<float>(p.defaultValue)
                                                  : 0.0f);
            break;
        case Lv2Port::Type::Atom: {
            AtomBuffer& b = (p.input ? atomIn : atomOut).emplace_back();
            b.port = p.index;
            // The memory is counted in 8-byte words: the LV2_Atom header (8 bytes) plus the
            // capacity, rounded up. A capacity of 32768 gives (32768 + 8 + 7) / 8 = 4097 words.
            b.capacity = std::max(baseCapacity, p.minimumSize);
            b.memory.assign((b.capacity + sizeof(LV2_Atom) + 7) / 8, 0);
            // The sequenceSize option offered is the largest capacity of any atom buffer.
            sequenceSize = std::max(sequenceSize, static_cast<std::int32_t>(b.capacity));
            // Only the first MIDI-capable atom input receives MIDI; takesMidi() depends on this
            // index.
            if (p.input && p.midi && midiInPort < 0) {
                midiInPort = static_cast<std::int32_t>(atomIn.size() - 1);
            }
            break;
        }
        case Lv2Port::Type::Other:
            // Optional ports of unknown kinds are left unconnected; any other such port fails the
            // load.
            if (!p.optional) {
                throw LoadError(LoadError::Kind::NullEffect,
                                who + ": port " + std::to_string(p.index) + " (" + p.symbol +
                                    ") is of a kind quill cannot connect");
            }
            break;
        }
    }
    // Null entries differ from any real buffer, so the first connectAudio connects every audio
    // port.
    connectedIn.assign(audioIn.size(), nullptr);
    connectedOut.assign(audioOut.size(), nullptr);
    connectsAudio = !audioIn.empty() || !audioOut.empty();

    // Features.
    minBlock = 0;
    maxBlock = static_cast<std::int32_t>(maxFrames);
    nominalBlock = maxBlock;
    // sequenceSize is still 0 only when there are no atom ports; the option then carries
    // baseCapacity.
    if (sequenceSize == 0) {
        sequenceSize = static_cast<std::int32_t>(baseCapacity);
    }
    sampleRate = static_cast<float>(setup.sampleRate);
    // Option values point at members of this object, which must not move. options.data() is taken
    // for featureStore only after the last push_back below, so that pointer stays valid.
    const auto option = [&](const char* key, LV2_URID type, const void* value, std::uint32_t size) {
        options.push_back({LV2_OPTIONS_INSTANCE, 0, u.map(key), size, type, value});
    };
    option(LV2_BUF_SIZE__minBlockLength, intType, &minBlock, sizeof minBlock);
    option(LV2_BUF_SIZE__maxBlockLength, intType, &maxBlock, sizeof maxBlock);
    option(LV2_BUF_SIZE__nominalBlockLength, intType, &nominalBlock, sizeof nominalBlock);
    option(LV2_BUF_SIZE__sequenceSize, intType, &sequenceSize, sizeof sequenceSize);
    option(LV2_PARAMETERS__sampleRate, floatType, &sampleRate, sizeof sampleRate);
    // The all-zero entry ends the options array, as the options feature requires.
    options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
    scheduler.handle = this;
    scheduler.schedule_work = &Lv2Plugin::schedule;
    logger.handle = this;
    logger.printf = &Lv2Plugin::logPrintf;
    logger.vprintf = &Lv2Plugin::logVPrintf;
    featureStore = {{LV2_URID__map, &u.mapper},
                    {LV2_URID__unmap, &u.unmapper},
                    {LV2_OPTIONS__options, options.data()},
                    kBounded,
                    {LV2_WORKER__schedule, &scheduler},
                    kDefaultState,
                    {LV2_LOG__log, &logger},
                    kInPlaceBroken,
                    kHardRt};
    // features points into featureStore and ends with a null, as instantiate expects; neither
    // vector is resized afterwards.
    for (const LV2_Feature& f : featureStore) {
        features.push_back(&f);
    }
    features.push_back(nullptr);

    instance = lilv_plugin_instantiate(plugin, setup.sampleRate, features.data());
    // Messages logged during instantiation are printed before a failure is thrown.
    flushLog();
    if (instance == nullptr) {
        throw LoadError(LoadError::Kind::NullEffect,
                        who + ": instantiate answered null: the plug-in made no instance");
    }
    // run and handle are cached so that process()'s fast path calls the plug-in directly.
    run = lilv_instance_get_descriptor(instance)->run;
    handle = lilv_instance_get_handle(instance);
    // worker is null when the plug-in has no worker interface; runWorker then discards jobs.
    worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
    for (std::size_t i = 0; i < description.ports.size(); ++i) {
        const Lv2Port& p = description.ports[i];
        if (p.type == Lv2Port::Type::Control) {
            // controls is never resized after this, so the pointers given to the plug-in stay
            // valid.
            lilv_instance_connect_port(instance, p.index, &controls[p.index]);
        }
    }
    std::size_t cv = 0;
    for (const Lv2Port& p : description.ports) {
        if (p.type == Lv2Port::Type::Cv) {
            lilv_instance_connect_port(instance, p.index, cvBuffers[cv++].data());
        } else if (p.type == Lv2Port::Type::Audio) {
            // Audio ports start unconnected; connectAudio connects each block's buffers.
            lilv_instance_connect_port(instance, p.index, nullptr);
        }
    }
    for (std::vector<AtomBuffer>* list : {&atomIn, &atomOut}) {
        for (AtomBuffer& b : *list) {
            LV2_Atom_Sequence* s = b.sequence();
            // Each atom buffer starts as an empty sequence: an 8-byte body header and no events.
            s->atom.type = sequenceType;
            s->atom.size = sizeof(LV2_Atom_Sequence_Body);
            lilv_instance_connect_port(instance, b.port, s);
            // This records how process() resets each buffer before every run(): inputs as an empty
            // sequence, outputs as a chunk of the full capacity for the plug-in to fill.
            sequenceStarts.push_back(
                list == &atomIn
                    ? SequenceStart{&s->atom, sequenceType, sizeof(LV2_Atom_Sequence_Body)}
                    : SequenceStart{&s->atom, chunkType, b.capacity});
        }
    }
    // firstOutput splits sequenceStarts into inputs and outputs, because atomIn's entries were
    // pushed first. sequenceStarts is not resized later, so both pointers stay valid.
    firstOutput = sequenceStarts.data() + atomIn.size();
    sequenceEnd = sequenceStarts.data() + sequenceStarts.size();
    // The default state the plug-in's data gives, as loadDefaultState promises.
    if (const LilvState* defaults = stateOf(world, description.uri)) {
        applyState(defaults);
    }
}

// The instance is deactivated before it is freed, and messages logged during cleanup are printed.
Lv2Plugin::~Lv2Plugin() {
    if (instance != nullptr) {
        if (active) {
            lilv_instance_deactivate(instance);
        }
        lilv_instance_free(instance);
        flushLog();
    }
}

// Only control inputs become parameters. The id is the port index, which control() uses to find a
// parameter's float.
std::vector<Parameter> Lv2Plugin::describeParameters() {
    std::vector<Parameter> out;
    for (const Lv2Port& p : description.ports) {
        if (p.type != Lv2Port::Type::Control || !p.input) {
            continue;
        }
        Parameter& q = out.emplace_back();
        q.id = static_cast<std::int32_t>(p.index);
        q.name = p.name;
        q.symbol = p.symbol;
        q.unit = p.unit;
        // Missing bounds become minus or plus infinity.
        q.minimum = std::isnan(p.minimum) ? -std::numeric_limits<double>::infinity() : p.minimum;
        q.maximum = std::isnan(p.maximum) ? std::numeric_limits<double>::infinity() : p.maximum;
        // The default reported is the value controls holds at the time of the call.
        q.defaultValue = controls[p.index];
        q.integer = p.integer;
        q.toggled = p.toggled;
        q.enumeration = p.enumeration;
        q.valueIsShown = true;
        q.scalePoints = p.scalePoints;
    }
    return out;
}

std::string Lv2Plugin::parameterText(std::size_t index) {
    const Parameter& p = parameters()[index];
    const double v = *control(index);
    // The comparison is made in float, the control's own type, so a scale point of 0.1 matches the
    // stored 0.1f.
    for (const ScalePoint& s : p.scalePoints) {
        if (static_cast<float>(s.value) == static_cast<float>(v)) {
            return s.label;
        }
    }
    char buf[64];
    // %.9g gives enough digits to tell any two floats apart. A unit is added after a space, as in
    // "250 ms".
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return p.unit.empty() ? std::string(buf) : std::string(buf) + " " + p.unit;
}

// lilv_state_restore calls this for each stored port value. Every control input with this symbol
// gets the value converted to float; a value of any other type or size leaves the control
// unchanged.
void Lv2Plugin::setPort(const char* symbol, void* self, const void* value, std::uint32_t size,
                        std::uint32_t type) {
    auto* me = static_cast<Lv2Plugin*>(self);
    for (const Lv2Port& p : me->description.ports) {
        if (p.type != Lv2Port::Type::Control || !p.input || p.symbol != symbol) {
            continue;
        }
        float v = 0.0f;
        // A value is accepted only when its type and size agree: a Float of 4 bytes, a Double of
        // 8, an Int or Bool of 4, or a Long of 8.
        if (type == me->floatType && size == sizeof(float)) {
            std::memcpy(&v, value, sizeof v);
        } else if (type == me->doubleType && size == sizeof(double)) {
            double d = 0.0;
            std::memcpy(&d, value, sizeof d);
            v = static_cast<float>(d);
        } else if ((type == me->intType || type == me->boolType) && size == sizeof(std::int32_t)) {
            std::int32_t i = 0;
            std::memcpy(&i, value, sizeof i);
            v = static_cast<float>(i);
        } else if (type == me->longType && size == sizeof(std::int64_t)) {
            std::int64_t i = 0;
            std::memcpy(&i, value, sizeof i);
            v = static_cast<float>(i);
        } else {
            // An unknown type or size returns at once, so the value is ignored.
            return;
        }
        me->controls[p.index] = v;
    }
}

// This gives lilv the current value of the control input with this symbol, as a Float of 4 bytes.
// An unknown symbol gives null, with size and type 0.
const void* Lv2Plugin::getPort(const char* symbol, void* self, std::uint32_t* size,
                               std::uint32_t* type) {
    auto* me = static_cast<Lv2Plugin*>(self);
    for (const Lv2Port& p : me->description.ports) {
        if (p.type == Lv2Port::Type::Control && p.input && p.symbol == symbol) {
            *size = sizeof(float);
            *type = me->floatType;
            return &me->controls[p.index];
        }
    }
    *size = 0;
    *type = 0;
    return nullptr;
}

void Lv2Plugin::applyState(const LilvState* state) {
    // Control values come in through setPort; work and messages still pending after the restore
    // are handled before returning.
    lilv_state_restore(state, instance, &Lv2Plugin::setPort, this, 0, features.data());
    runWorker();
    flushLog();
}

void Lv2Plugin::selectProgram(std::size_t index) {
    // An index past the presets throws out_of_range, and a preset that cannot be read throws
    // runtime_error; in either case the controls are left untouched.
    if (index >= description.presets.size()) {
        throw std::out_of_range("no such preset");
    }
    const LilvState* state = stateOf(world, description.presets[index].uri);
    if (state == nullptr) {
        throw std::runtime_error(where.text() + ": preset " + description.presets[index].uri +
                                 " cannot be read");
    }
    applyState(state);
}

void Lv2Plugin::activate() {
    if (active) {
        return; // LV2 forbids a second activate() before deactivate()
    }
    // A repeated activate() returns early; after activation, any pending work runs and messages
    // are printed.
    lilv_instance_activate(instance);
    active = true;
    runWorker();
    flushLog();
}

void Lv2Plugin::deactivate() {
    if (!active) {
        return;
    }
    lilv_instance_deactivate(instance);
    active = false;
    flushLog();
}

// Only ports whose buffer pointer changed since the last block are reconnected. This expects
// block.inputs and block.outputs to hold at least as many entries as the plug-in has ports. The
// const_cast is needed because connect_port takes a non-const pointer.
void Lv2Plugin::connectAudio(const ProcessBlock& block) {
    for (std::size_t i = 0; i < audioIn.size(); ++i) {
        if (connectedIn[i] != block.inputs[i]) {
            connectedIn[i] = block.inputs[i];
            lilv_instance_connect_port(instance, audioIn[i], const_cast<float*>(block.inputs[i]));
        }
    }
    for (std::size_t i = 0; i < audioOut.size(); ++i) {
        if (connectedOut[i] != block.outputs[i]) {
            connectedOut[i] = block.outputs[i];
            lilv_instance_connect_port(instance, audioOut[i], block.outputs[i]);
        }
    }
}

// Each event is a fixed 24-byte record: a 16-byte LV2_Atom_Event header and an 8-byte body. This
// keeps the next event 8-byte aligned, as atom sequences require.
void Lv2Plugin::writeMidiIn(std::span<const PluginEvent> midi) {
    AtomBuffer& b = atomIn[static_cast<std::size_t>(midiInPort)];
    LV2_Atom_Sequence* s = b.sequence();
    for (const PluginEvent& e : midi) {
        struct {
            LV2_Atom_Event head;
            std::uint8_t bytes[8];
        } ev{};
        // atom.size counts from the body, starting at 8 for an empty sequence. Events stop once
        // the next record would pass the capacity: with 8192 bytes, (8192 - 8) / 24 = 341 events
        // fit.
        if (s->atom.size + sizeof ev > b.capacity) {
            break;
        }
        ev.head.time.frames = e.offset;
        ev.head.body.type = midiType;
        // The body size is capped at 3 bytes; the fourth byte is copied but lies outside the
        // declared size.
        ev.head.body.size = std::min<std::uint32_t>(e.size, 3);
        std::memcpy(ev.bytes, e.bytes.data(), 4);
        // The event goes right after the body's current end, since the body begins at the
        // sequence's unit and pad fields.
        std::memcpy(reinterpret_cast<std::uint8_t*>(&s->body) + s->atom.size, &ev, sizeof ev);
        s->atom.size += sizeof ev;
    }
}

void Lv2Plugin::readOutput(AtomBuffer& b, std::int32_t frames) {
    LV2_Atom_Sequence* s = b.sequence();
    // A buffer that holds no sequence, or claims more bytes than its capacity, is not read. Only
    // the first such problem is kept for outputProblem().
    if (s->atom.type != sequenceType || s->atom.size > b.capacity) {
        if (problem.empty()) {
            problem = "output port " + std::to_string(b.port) +
                      (s->atom.type != sequenceType
                           ? " holds no atom sequence"
                           : " holds a sequence of " + std::to_string(s->atom.size) +
                                 " bytes in a buffer of " + std::to_string(b.capacity));
        }
        return;
    }
    // Without an event collector, the output events are not read.
    if (events == nullptr) {
        return;
    }
    // Each event keeps its frame offset and the block length. Its size is capped at 255 and only
    // its first 4 bytes are copied.
    LV2_ATOM_SEQUENCE_FOREACH(s, ev) {
        PluginEvent& e = events->emplace_back();
        e.offset = static_cast<std::int32_t>(ev->time.frames);
        e.blockLength = frames;
        e.midi = ev->body.type == midiType;
        e.size = static_cast<std::uint8_t>(std::min<std::uint32_t>(ev->body.size, 255));
        std::memcpy(e.bytes.data(), ev + 1, std::min<std::size_t>(ev->body.size, 4));
    }
}

void Lv2Plugin::process(const ProcessBlock& block) {
    // Blocks with MIDI input, plug-ins with audio ports, and blocks run while detail::g_hooked is
    // set all go through processWithExtras, which calls run() through detail::pluginCall.
    if (!block.midiIn.empty() || detail::g_hooked || connectsAudio) [[unlikely]] {
        processWithExtras(block);
        return;
    }
    // The common block of a generator: the sequences made ready, the call, a look at what came
    // out; anything more out of line.
    for (const SequenceStart& s : sequenceStarts) {
        // Every header is reset before each run(), since the plug-in rewrites its outputs and the
        // inputs may still hold the last block's events.
        s.atom->type = s.type;
        s.atom->size = s.size;
    }
    runFrames = block.frames;
    runState = RunState::Inside;
    run(handle, static_cast<std::uint32_t>(block.frames));
    // A changed state means schedule or the log was used during run(), so afterRun handles the
    // outputs, the worker and the log together.
    if (runState != RunState::Inside) [[unlikely]] {
        runState = RunState::Outside;
        afterRun(runFrames);
        return;
    }
    runState = RunState::Outside;
    // An output counts as written only when its type is no longer the chunk it was given and it
    // holds more than an empty sequence's 8 bytes.
    for (const SequenceStart* s = firstOutput; s != sequenceEnd; ++s) {
        // Left as it was given (a chunk), or an empty sequence: nothing to read.
        const bool wrote =
            s->atom->size > sizeof(LV2_Atom_Sequence_Body) && s->atom->type != s->type;
        if (wrote) [[unlikely]] {
            afterRun(runFrames);
            return;
        }
    }
}

void Lv2Plugin::processWithExtras(const ProcessBlock& block) {
    if (connectsAudio) {
        connectAudio(block);
    }
    for (const SequenceStart& s : sequenceStarts) {
        s.atom->type = s.type;
        s.atom->size = s.size;
    }
    if (!block.midiIn.empty() && midiInPort >= 0) {
        writeMidiIn(block.midiIn);
    }
    runState = RunState::Inside;
    // Negative frame counts are passed to the plug-in as 0.
    detail::pluginCall([&] { run(handle, static_cast<std::uint32_t>(std::max(block.frames, 0))); });
    runState = RunState::Outside;
    afterRun(block.frames);
}

// Only outputs that hold events are read; the worker and log run only when either has something
// pending.
void Lv2Plugin::afterRun(std::int32_t frames) {
    for (AtomBuffer& b : atomOut) {
        const LV2_Atom& atom = b.sequence()->atom;
        // Left as it was given, or an empty sequence: nothing to read.
        if (atom.type != chunkType && atom.size > sizeof(LV2_Atom_Sequence_Body)) {
            readOutput(b, frames);
        }
    }
    if ((work.used | logUsed) != 0) {
        runWorker();
        flushLog();
    }
}

std::optional<std::string> Lv2Plugin::saveState() {
    // The state holds plain, portable properties, with control inputs taken from getPort.
    LilvState* state = lilv_state_new_from_instance(
        plugin, instance, &urids().mapper, nullptr, nullptr, nullptr, nullptr, &Lv2Plugin::getPort,
        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
    flushLog();
    if (state == nullptr) {
        // A plug-in that gives no state yields an empty string, not an empty optional.
        return std::string();
    }
    // The state is written as text under the URI urn:quill:state. lilv owns the returned string
    // until lilv_free releases it.
    char* text = lilv_state_to_string(world.world, &urids().mapper, &urids().unmapper, state,
                                      "urn:quill:state", nullptr);
    lilv_state_free(state);
    std::string out = text != nullptr ? text : "";
    lilv_free(text);
    return out;
}

void Lv2Plugin::restoreState(const std::string& text) {
    // Text that lilv cannot parse throws; a parsed state is applied and then freed.
    LilvState* state = lilv_state_new_from_string(world.world, &urids().mapper, text.c_str());
    if (state == nullptr) {
        throw std::runtime_error(where.text() + ": a saved state cannot be read back");
    }
    applyState(state);
    lilv_state_free(state);
}

} // namespace lv2

// A LoadError from the constructor propagates to the caller, and no plug-in is returned.
std::unique_ptr<HostedPlugin> openLv2(const PluginRef& ref, const HostSetup& setup) {
    return std::make_unique<lv2::Lv2Plugin>(ref, setup);
}

} // namespace quill
