// The interposed try-lock family of quill-realtime-check (see check_realtime.cpp for why). Built
// only into that helper, which links the RealtimeSanitizer runtime and exports these two
// functions, so that a plug-in's calls come here: a try-lock made in processing is counted and
// the mutex it obtained remembered for the thread; the unlock of a remembered mutex runs with the
// runtime bypassed and is counted; every other unlock goes on to the runtime's interceptor, which
// fails it in a real-time context.

#include "tool/check/check_realtime_locks.h"

#include <dlfcn.h>
#include <pthread.h>

// The runtime's own names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void __rtsan_off() __attribute__((weak));
void __rtsan_on() __attribute__((weak));
int __interceptor_pthread_mutex_unlock(pthread_mutex_t*) __attribute__((weak));
}
// NOLINTEND(bugprone-reserved-identifier)

namespace quill::realtime {

namespace {

using MutexFunction = int (*)(pthread_mutex_t*);
std::atomic<MutexFunction> g_realTryLock{nullptr};
std::atomic<MutexFunction> g_realUnlock{nullptr};

} // namespace

void resolveLockFunctions() {
    if (g_realTryLock.load(std::memory_order_relaxed) == nullptr) {
        g_realTryLock =
            reinterpret_cast<MutexFunction>(::dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    }
    if (g_realUnlock.load(std::memory_order_relaxed) == nullptr) {
        g_realUnlock = reinterpret_cast<MutexFunction>(::dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
    }
}

} // namespace quill::realtime

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    using namespace quill::realtime;
    resolveLockFunctions();
    const int result = g_realTryLock.load(std::memory_order_relaxed)(mutex);
    if (t_realtime) {
        g_tryLocks.fetch_add(1, std::memory_order_relaxed);
        if (result == 0) {
            g_tryObtained.fetch_add(1, std::memory_order_relaxed);
            TryLocked& table = t_tryLocked;
            if (table.count < TryLocked::kSize) {
                table.held[table.count++] = mutex;
            }
        }
    }
    return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    using namespace quill::realtime;
    resolveLockFunctions();
    TryLocked& table = t_tryLocked;
    for (int i = 0; i < table.count; ++i) {
        if (table.held[i] != mutex) {
            continue;
        }
        table.held[i] = table.held[--table.count];
        if (!t_realtime) {
            break;
        }
        g_tryUnlocks.fetch_add(1, std::memory_order_relaxed);
        __rtsan_off();
        const int result = g_realUnlock.load(std::memory_order_relaxed)(mutex);
        __rtsan_on();
        return result;
    }
    if (__interceptor_pthread_mutex_unlock != nullptr) {
        return __interceptor_pthread_mutex_unlock(mutex);
    }
    return g_realUnlock.load(std::memory_order_relaxed)(mutex);
}
