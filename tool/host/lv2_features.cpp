// The host's features an LV2 instance is given besides its options (lv2_plugin.cpp sets those
// up): the URID map the whole process shares, the worker and the log.
#include "tool/host/lv2_instance.h"

#include "tool/host/plugin_call.h"

#include <lilv/lilv.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace quill::lv2 {

// ---- the URID map ----

Urids::Urids() {
    // Both handles point at this object, so the C callbacks reach its map and unmap; urids()
    // allocates it once and never frees it, so these pointers stay valid for as long as plug-ins
    // hold them.
    mapper.handle = this;
    mapper.map = [](LV2_URID_Map_Handle handle, const char* uri) {
        return static_cast<Urids*>(handle)->map(uri);
    };
    unmapper.handle = this;
    unmapper.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID id) {
        return static_cast<Urids*>(handle)->unmap(id);
    };
}

LV2_URID Urids::map(const char* uri) {
    if (uri == nullptr) {
        return 0;
    }
    const detail::HostWork host;
    std::lock_guard lock(mutex);
    // Ids count up from 1 in the order URIs are first seen: the first new URI gets uris.size() + 1
    // = 1, the next 2. That lets unmap use uris[id - 1]. A URI that is already mapped keeps its
    // first id, and a null URI gets 0, the id LV2 reserves for none.
    const auto [it, added] = ids.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
    if (added) {
        uris.push_back(it->first);
    }
    return it->second;
}

const char* Urids::unmap(LV2_URID id) {
    const detail::HostWork host;
    std::lock_guard lock(mutex);
    // Any id outside 1..count, 0 included, unmaps to null.
    return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
}

Urids& urids() {
    static Urids* all = new Urids(); // lives as long as the process: instances may outlive main
    return *all;
}

// ---- the worker ----

LV2_Worker_Status Lv2Plugin::schedule(LV2_Worker_Schedule_Handle handle, std::uint32_t size,
                                      const void* data) {
    auto* me = static_cast<Lv2Plugin*>(handle);
    // When the work ring is full the job is refused with NO_SPACE, and nothing of it is queued.
    if (!me->work.put(size, data)) {
        return LV2_WORKER_ERR_NO_SPACE;
    }
    // Outside run(), for example during instantiate, restore or activate, the job runs at once.
    // Inside run(), the InsideWithWork mark makes process() call afterRun, which runs the worker
    // once run() has returned.
    if (me->runState == RunState::Outside) {
        me->runWorker(); // outside run(): at once
    } else {
        me->runState = RunState::InsideWithWork;
    }
    return LV2_WORKER_SUCCESS;
}

void Lv2Plugin::runWorker() {
    // Without a worker interface, queued jobs are dropped by emptying the ring.
    if (worker == nullptr || worker->work == nullptr) {
        work.used = 0;
        return;
    }
    // The work, then its answers, then the end of the run: all before the next run().
    while (work.used != 0) {
        Ring jobs;
        std::swap(jobs.bytes, work.bytes);
        std::swap(jobs.used, work.used);
        work.bytes.assign(kWorkRing, 0);
        for (std::size_t at = 0; at < jobs.used;) {
            std::uint32_t size = 0;
            // Each record is a 4-byte size followed by that many bytes, as Ring::put writes it;
            // memcpy reads the size without assuming alignment. A 10-byte job takes 14 bytes, so
            // at advances by 14.
            std::memcpy(&size, jobs.bytes.data() + at, sizeof size);
            // The respond callback appends to responses and answers NO_SPACE once that ring is
            // full; the answers are delivered only after every job of the round has run.
            worker->work(
                lilv_instance_get_handle(instance),
                [](LV2_Worker_Respond_Handle h, std::uint32_t n, const void* d) {
                    return static_cast<Ring*>(h)->put(n, d) ? LV2_WORKER_SUCCESS
                                                            : LV2_WORKER_ERR_NO_SPACE;
                },
                &responses, size, jobs.bytes.data() + at + sizeof size);
            at += sizeof size + size;
        }
        for (std::size_t at = 0; at < responses.used;) {
            std::uint32_t size = 0;
            std::memcpy(&size, responses.bytes.data() + at, sizeof size);
            if (worker->work_response != nullptr) {
                worker->work_response(lilv_instance_get_handle(instance), size,
                                      responses.bytes.data() + at + sizeof size);
            }
            at += sizeof size + size;
        }
        // Responses are cleared once delivered, and end_run is called once per round.
        responses.used = 0;
        if (worker->end_run != nullptr) {
            worker->end_run(lilv_instance_get_handle(instance));
        }
    }
}

// ---- the log ----

int Lv2Plugin::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = logVPrintf(handle, type, fmt, ap);
    va_end(ap);
    return n;
}

int Lv2Plugin::logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap) {
    const detail::HostWork host;
    auto* me = static_cast<Lv2Plugin*>(handle);
    // Trace messages are dropped and count as 0 characters written.
    if (type == me->logTrace) {
        return 0;
    }
    // Into the buffer (from run(): written out after it returns), one message a line.
    const std::size_t room = me->logText.size() - me->logUsed;
    // With less than 2 bytes left, only the terminator would fit, so the message is dropped.
    if (room < 2) {
        return 0;
    }
    // vsnprintf writes at most room - 1 characters plus a NUL but returns the full length, so long
    // messages are cut. With room 100 and n 150, logUsed grows by 99.
    const int n = std::vsnprintf(me->logText.data() + me->logUsed, room, fmt, ap);
    if (n > 0) {
        me->logUsed += std::min(static_cast<std::size_t>(n), room - 1);
        // A newline is appended when the message lacks one and a byte is left, so flushLog sees
        // each message as a line. A message cut at the end of the buffer may stay without its
        // newline.
        if (me->logText[me->logUsed - 1] != '\n' && me->logUsed + 1 < me->logText.size()) {
            me->logText[me->logUsed++] = '\n';
        }
    }
    // Outside run(), messages are printed at once; inside, they are marked for afterRun, like
    // work.
    if (me->runState == RunState::Outside) {
        me->flushLog();
    } else {
        me->runState = RunState::InsideWithWork;
    }
    return n;
}

void Lv2Plugin::flushLog() {
    std::size_t start = 0;
    // Each newline-ended line goes to standard error with the plug-in's name. Text after the last
    // newline is lost when logUsed is reset.
    for (std::size_t i = 0; i < logUsed; ++i) {
        if (logText[i] == '\n') {
            std::fprintf(stderr, "quill: %s: %.*s\n", description.name.c_str(),
                         static_cast<int>(i - start), logText.data() + start);
            start = i + 1;
        }
    }
    logUsed = 0;
}

} // namespace quill::lv2
