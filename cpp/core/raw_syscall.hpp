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

}  // namespace kesmo::raw

#endif
