// The try-lock family as the real-time check sees it. check_realtime.cpp keeps the state and
// marks the real-time context; realtime_locks.cpp, built only into quill-realtime-check (with the
// RealtimeSanitizer runtime), interposes pthread_mutex_trylock and pthread_mutex_unlock and
// counts into it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quill::realtime {

// True while this thread is inside the plug-in's processing in a real-time context.
extern thread_local bool t_realtime;

// Mutexes this thread obtained by a try-lock inside the plug-in's processing and still holds.
// A fixed table: nothing here may allocate on the audio thread.
struct TryLocked {
    static constexpr int kSize = 32;
    const void* held[kSize] = {};
    int count = 0;
};
extern thread_local TryLocked t_tryLocked;

// Counts over the run.
extern std::atomic<std::int64_t> g_tryLocks;    // pthread_mutex_trylock calls in processing
extern std::atomic<std::int64_t> g_tryObtained; // of which obtained the mutex
extern std::atomic<std::int64_t> g_tryUnlocks;  // unlocks of a mutex obtained by a try-lock

// Looks up the C library's functions; called before the first real-time context, since dlsym
// allocates. Does nothing where the lock family is not interposed.
void resolveLockFunctions() __attribute__((weak));

} // namespace quill::realtime
