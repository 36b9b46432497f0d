#include "core/static_lock.hpp"

#include <pthread.h>

namespace kesmo {

namespace {

// Every `StaticLock` of this module, newest first, and the lock of that list alone (held for a moment, never while
// waiting for another lock). Both set before any code runs: no first use to wait for.
constinit std::mutex g_list_mutex;
constinit StaticLock *g_first = nullptr;

}  // namespace

struct StaticLocks {
    static void add(StaticLock *lock) {
        std::lock_guard<std::mutex> guard(g_list_mutex);
        if (!g_first) ::pthread_atfork(take_all, release_all_in_parent, release_all_in_child);
        lock->next_ = g_first;
        g_first = lock;
    }

    // As `std::lock` takes several locks: one waited for, the others only tried, and where one is held, all given
    // back and that one waited for next; so whatever order other threads take them in, nobody waits for ever.
    // The list's lock is held from the first try on, so that no lock is made while the fork goes on.
    static void take_all() {
        StaticLock *waited = nullptr;
        while (true) {
            if (waited) waited->lock();
            g_list_mutex.lock();
            StaticLock *held = nullptr;
            for (StaticLock *l = g_first; l && !held; l = l->next_)
                if (l != waited && !l->try_lock()) held = l;
            if (!held) return;
            for (StaticLock *l = g_first; l != held; l = l->next_)
                if (l != waited) l->unlock();
            g_list_mutex.unlock();
            if (waited) waited->unlock();
            waited = held;
        }
    }

    static void release_all(bool in_child) {
        for (StaticLock *l = g_first; l; l = l->next_) {
            if (in_child && l->in_child_) l->in_child_(l->context_);
            l->unlock();
        }
        g_list_mutex.unlock();
    }
    static void release_all_in_parent() { release_all(false); }
    static void release_all_in_child() { release_all(true); }
};

StaticLock::StaticLock(InChild in_child, void *context) : in_child_(in_child), context_(context) {
    StaticLocks::add(this);
}

}  // namespace kesmo
