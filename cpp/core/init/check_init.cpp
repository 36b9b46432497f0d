// The first process of a simulator check's PID namespace: a tiny static program, run from memory (no file of
// the host), that starts the check's program as its child, reaps every orphan of the namespace, and when that
// child ends hands its wait status to the supervisor (descriptor 3) and exits, which ends the namespace.
//
// The program must not itself be the namespace's first process: the kernel drops every signal that a process of
// the namespace sends to that one (no handler is installed), so `kill -TERM $$` would not end a script. And the
// first process must hold nothing of the host: the supervisor shares the host's memory, this one does not.
//
// Freestanding: no C library, raw system calls only (built with -nostdlib -static).
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/prctl.h>
#include <linux/wait.h>

#include "core/raw_syscall.hpp"

#ifndef KESMO_HAS_RAW_SYSCALL
#error "unsupported architecture"
#endif

namespace {

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return kesmo::raw::syscall6(nr, a, b, c, d, e, 0);
}

[[noreturn]] void leave(int code) {
    for (;;) sys(__NR_exit_group, code);
}

void say(const char *text) {
    long n = 0;
    while (text[n]) ++n;
    sys(__NR_write, 2, reinterpret_cast<long>(text), n);
}

}  // namespace

// argv: this program, then the program to run and its arguments (its own argv[0] first).
extern "C" [[noreturn]] void check_init_main(long *stack) {
    const long argc = stack[0];
    char **argv = reinterpret_cast<char **>(stack + 1);
    char **envp = argv + argc + 1;
    if (argc < 2) leave(127);
    sys(__NR_prctl, PR_SET_NAME, reinterpret_cast<long>("init"));  // not the image's memory name
#if defined(__x86_64__)
    long child = sys(__NR_fork);
#else
    long child = sys(__NR_clone, SIGCHLD, 0, 0, 0, 0);
#endif
    if (child == 0) {
        sys(__NR_close, 3);
        sys(__NR_execve, reinterpret_cast<long>(argv[1]), reinterpret_cast<long>(argv + 2), reinterpret_cast<long>(envp));
        say("cannot run ");
        say(argv[1]);
        say("\n");
        leave(127);
    }
    if (child < 0) {
        say("cannot start a process\n");
        leave(127);
    }
    int status = 127 << 8;
    for (;;) {
        int st = 0;
        long r = sys(__NR_wait4, -1, reinterpret_cast<long>(&st), __WALL, 0);
        if (r == child) {
            status = st;
            break;
        }
        if (r < 0 && r != -EINTR) break;
    }
    sys(__NR_write, 3, reinterpret_cast<long>(&status), sizeof status);
    const int sig = status & 0x7f;
    leave(sig ? 128 + sig : (status >> 8) & 0xff);
}

#if defined(__x86_64__)
__asm__(".globl _start\n_start:\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call check_init_main\n  hlt\n");
#elif defined(__aarch64__)
__asm__(".globl _start\n_start:\n  mov x0, sp\n  bl check_init_main\n  brk #0\n");
#endif
