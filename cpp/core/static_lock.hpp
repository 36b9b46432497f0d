// A lock kept for the process's life (a static of the agents' tools: the shell's view, the Landlock descriptors,
// the runs, ...) that is safe across fork. A host may fork while its other threads hold such a lock (rebuilding
// the view, say): the child has only the forking thread, so a lock copied held would be held for ever, and what
// it guards copied half changed. The fork waits instead until every such lock is free at once, takes them all,
// and the child starts from them released, with what they guard as it stood between two of its holders' steps.
//
// One rule for the holders: while holding one of these locks, wait for nothing that a forking thread may hold
// (the interpreter's lock, its import lock), or the fork waits for ever. Holding several at once, in any order,
// is safe: the fork takes them as `std::lock` does.
#pragma once

#include <mutex>

namespace kesmo {

class StaticLock : public std::mutex {
  public:
    // `in_child(context)` runs in a forked child, the lock still held, for what the child must not inherit (the
    // runs of its parent, a condition's waiters). Made with `new` and never destroyed: other threads may still
    // take it while the process ends.
    using InChild = void (*)(void *context);
    explicit StaticLock(InChild in_child = nullptr, void *context = nullptr);
    StaticLock(const StaticLock &) = delete;
    StaticLock &operator=(const StaticLock &) = delete;

  private:
    friend struct StaticLocks;
    InChild in_child_;
    void *context_;
    StaticLock *next_ = nullptr;  // the one made before it
};

}  // namespace kesmo
