// A system call made directly, without the C library: it returns -errno on failure and never writes errno. For
// code that shares the host's memory and thread-local storage while the host runs on (the children of
// `kesmo::process` before exec), and for the check's first process, which has no C library at all.
#pragma once

#if defined(__x86_64__) || defined(__aarch64__)
#define KESMO_HAS_RAW_SYSCALL 1

namespace kesmo::raw {

__attribute__((no_sanitize("address", "undefined"))) inline long syscall6(long nr, long a, long b, long c, long d,
                                                                            long e, long f) noexcept {
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
#else
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#endif
}

// clone(2) that runs `fn(arg)` on `stack_top` in the new process and ends it with `fn`'s value, as the C library's
// clone does, but answers the kernel's -errno instead of writing errno: the caller may share a host thread's
// thread-local storage, which that thread writes meanwhile. The parent gets the child's id.
__attribute__((no_sanitize("address", "undefined"))) inline long clone(int (*fn)(void *), void *stack_top,
                                                                         unsigned long flags, void *arg) noexcept {
    // The new process's first frame: 16-byte aligned, as both ABIs ask at a call.
    const long top = reinterpret_cast<long>(stack_top) & -16L;
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = 0;  // no thread ids, no TLS
    register long r8 __asm__("r8") = 0;
    // `fn` and `arg` in registers the call keeps and the new process clears nothing of: left to the compiler,
    // either may sit in rbp, which the new process clears before it uses them.
    register int (*r12)(void *) __asm__("r12") = fn;
    register void *r13 __asm__("r13") = arg;
    __asm__ volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The new process: no frame above this one.
        "xor %%ebp, %%ebp\n\t"
        "mov %%r13, %%rdi\n\t"
        "call *%%r12\n\t"
        "mov %%eax, %%edi\n\t"
        "mov $60, %%eax\n\t"  // exit
        "syscall\n\t"
        "hlt\n\t"
        "1:"
        : "=a"(ret)
        : "a"(56L) /* clone */, "D"(flags), "S"(top), "d"(0L), "r"(r10), "r"(r8), "r"(r12), "r"(r13)
        : "rcx", "r11", "memory");
    return ret;
#else
    register long x8 __asm__("x8") = 220;  // clone
    register long x0 __asm__("x0") = static_cast<long>(flags);
    register long x1 __asm__("x1") = top;
    register long x2 __asm__("x2") = 0;  // no thread ids, no TLS
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    // As above: x29 and x30, which the new process clears, are never where `fn` and `arg` wait.
    register int (*x19)(void *) __asm__("x19") = fn;
    register void *x20 __asm__("x20") = arg;
    __asm__ volatile(
        "svc 0\n\t"
        "cbnz x0, 1f\n\t"
        // The new process: no frame above this one.
        "mov x29, xzr\n\t"
        "mov x30, xzr\n\t"
        "mov x0, x20\n\t"
        "blr x19\n\t"
        "mov x8, #93\n\t"  // exit
        "svc 0\n\t"
        "1:"
        : "+r"(x0)
        : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x19), "r"(x20)
        : "memory");
    return x0;
#endif
}

}  // namespace kesmo::raw

#endif
