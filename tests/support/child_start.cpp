// Starts children through the project's direct clone from a function that keeps many values live across it, so
// that the compiler runs short of registers for the call's own operands. The child answers by its exit status
// whether its argument reached it; this program exits 0 where every child got it.
#include "core/raw_syscall.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

namespace {

char g_marker;
alignas(16) char g_stack[1 << 16];
volatile long g_out;

int child(void *arg) {
    return arg == &g_marker ? 0 : arg == nullptr ? 1 : 2;
}

// Values the compiler cannot know, computed before the start and used after it.
__attribute__((noinline)) long opaque(long v) {
    __asm__ volatile("" : "+r"(v));
    return v;
}
__attribute__((noinline)) void *opaque(void *p) {
    __asm__ volatile("" : "+r"(p));
    return p;
}

// The only call of `clone` here, so that the compiler may take it into this frame at any level that inlines.
__attribute__((noinline)) long start(unsigned long flags) {
    long v[9];
    for (long k = 0; k < 9; ++k) v[k] = opaque(k);
    void *arg = opaque(&g_marker);
    const long pid = kesmo::raw::clone(child, g_stack + sizeof g_stack, flags | SIGCHLD, arg);
    long sum = 0;
    for (long k = 0; k < 9; ++k) sum = sum * 31 + v[k];
    g_out = sum;
    return pid;
}

}  // namespace

int main() {
#ifndef KESMO_HAS_RAW_SYSCALL
    std::puts("no direct calls on this architecture");
    return 77;
#else
    int failed = 0;
    const unsigned long all_flags[] = {0, CLONE_VM | CLONE_VFORK};
    for (unsigned long flags : all_flags) {
        const long pid = start(flags);
        int status = 0;
        if (pid < 0 || ::waitpid(static_cast<pid_t>(pid), &status, 0) != pid) {
            std::printf("flags %#lx: no child (%ld)\n", flags, pid);
            failed = 1;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const char *what = !WIFEXITED(status)           ? "the child was killed by a signal"
                               : WEXITSTATUS(status) == 1 ? "arg arrived as NULL"
                                                            : "arg arrived wrong";
            std::printf("flags %#lx: %s\n", flags, what);
            failed = 1;
        }
    }
    return failed;
#endif
}
