/*
 * kernel_emulator: runs a program as an older Linux kernel would answer it.
 *
 *   kernel_emulator --kernel X.Y [--landlock-abi N] [--no-userns] [--uid UID [--gid GID]]
 *                   [--refuse CALL[/MASK]=ERRNO[@COUNT]]... -- PROGRAM ARGS...
 *
 * The tests use it to run the package on this machine as our users' kernels would: the program and all its
 * descendants live under a seccomp filter that
 *   - answers ENOSYS for every system call the kernel X.Y did not have yet, and EINVAL for the flags it did
 *     not know yet (close_range's CLOSE_RANGE_CLOEXEC before 5.11; Landlock's newer flags, rule types and
 *     rights below their ABI version);
 *   - reports X.Y's Landlock ABI to the version query (capped at this machine's), and refuses a ruleset that
 *     handles rights or carries fields that ABI does not know, as that kernel would; a valid ruleset is made
 *     by the real kernel, which then enforces exactly the rights handled, as the old one would;
 *   - refuses what X.Y refused of calls it had: memfd_create's MFD_EXEC and MFD_NOEXEC_SEAL before 6.3 (EINVAL);
 *     an overlay mount from a user namespace before 5.11 (EPERM: only the machine's root could mount one; through
 *     mount(2), the call the tools mount an overlay with, not through fsopen);
 *     an overlay mount with an idmapped lower layer before 5.19 (EINVAL: overlayfs took no idmapped layers);
 *     a write of the SysV IPC sysctls (/proc/sys/kernel/shm*, msg*, sem) by anyone but the machine's root
 *     before 6.9 (EACCES: only 6.9 made them owned by the root of the user namespace that owns the IPC
 *     namespace, so that a namespace's own root may bound its own IPC);
 *   - reports the release "X.Y.0-emulated" through uname(2), with the caller's own host and domain names;
 *   - with --no-userns, refuses new user namespaces (clone and unshare with CLONE_NEWUSER: EPERM; clone3:
 *     ENOSYS, whose flags a filter cannot see, so that the C library falls back to clone), as a container
 *     under the common default seccomp profile or user.max_user_namespaces=0 does for a non-root process.
 * --landlock-abi N reports N instead of X.Y's version (below 5.13 there is no Landlock to report; no version
 * above this machine's is ever reported, since this kernel could not enforce rights it does not know).
 * With --uid/--gid the program runs as that user (no supplementary groups, no capabilities), as on a non-root
 * host; the filter is installed before, while still root, so that no_new_privs stays off.
 * --refuse CALL=ERRNO (any number of times) makes every call of CALL (a name, as in `man 2`) fail with ERRNO (a
 * name such as EPERM, or a number), whatever its arguments: a machine whose policy refuses that call (a
 * container's seccomp profile, an LSM). It takes the place of anything else the emulator does with that call.
 * With /MASK (a number, 0x... for hexadecimal) only the calls whose first argument holds every bit of MASK fail
 * (clone/0x20000: a new mount namespace), and the emulator's other rules for CALL stay; with @COUNT only the first
 * COUNT such calls of the program fail, the later ones are answered as if never refused (a limit that passes).
 *
 * The answers that need the caller's memory or view (uname, the ruleset's attributes, a mount's options and
 * layers, an opened path and the caller's uid) or a value (the ABI version)
 * come from a supervisor through seccomp user notifications. The supervisor is forked before the filter is
 * installed (a filter is inherited only by children forked after it), detaches to a session of its own and
 * exits when the program's process ends. The launcher itself then executes the program in place: the
 * program keeps the launcher's process id and its exit status is the program's own, death by signal
 * included. Programs of another ABI (i386, x32) run unemulated.
 *
 * Build: gcc -O2 -Wall -Wextra -o kernel_emulator kernel_emulator.c -lseccomp. Needs root for the
 * supervisor to answer callers of any uid and namespace; exit status 125 for its own failures, 126 and 127
 * when the program cannot be run.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define VERSION(major, minor) ((major) * 1000 + (minor))

/* System calls after 5.0, by their number (the same generic numbers on x86_64 and aarch64) and the release
 * that brought them (from the kernel's scripts/syscall.tbl and the release notes). */
static const struct {
    int nr;
    int since;
} kCalls[] = {
    {424, VERSION(5, 1)},  /* pidfd_send_signal */
    {425, VERSION(5, 1)},  /* io_uring_setup */
    {426, VERSION(5, 1)},  /* io_uring_enter */
    {427, VERSION(5, 1)},  /* io_uring_register */
    {428, VERSION(5, 2)},  /* open_tree */
    {429, VERSION(5, 2)},  /* move_mount */
    {430, VERSION(5, 2)},  /* fsopen */
    {431, VERSION(5, 2)},  /* fsconfig */
    {432, VERSION(5, 2)},  /* fsmount */
    {433, VERSION(5, 2)},  /* fspick */
    {434, VERSION(5, 3)},  /* pidfd_open */
    {435, VERSION(5, 3)},  /* clone3 */
    {436, VERSION(5, 9)},  /* close_range */
    {437, VERSION(5, 6)},  /* openat2 */
    {438, VERSION(5, 6)},  /* pidfd_getfd */
    {439, VERSION(5, 8)},  /* faccessat2 */
    {440, VERSION(5, 10)}, /* process_madvise */
    {441, VERSION(5, 11)}, /* epoll_pwait2 */
    {442, VERSION(5, 12)}, /* mount_setattr */
    {443, VERSION(5, 14)}, /* quotactl_fd (5.13 had the number wired to nothing) */
    {444, VERSION(5, 13)}, /* landlock_create_ruleset */
    {445, VERSION(5, 13)}, /* landlock_add_rule */
    {446, VERSION(5, 13)}, /* landlock_restrict_self */
    {447, VERSION(5, 14)}, /* memfd_secret */
    {448, VERSION(5, 15)}, /* process_mrelease */
    {449, VERSION(5, 16)}, /* futex_waitv */
    {450, VERSION(5, 17)}, /* set_mempolicy_home_node */
    {451, VERSION(6, 5)},  /* cachestat */
    {452, VERSION(6, 6)},  /* fchmodat2 */
    {453, VERSION(6, 6)},  /* map_shadow_stack */
    {454, VERSION(6, 7)},  /* futex_wake */
    {455, VERSION(6, 7)},  /* futex_wait */
    {456, VERSION(6, 7)},  /* futex_requeue */
    {457, VERSION(6, 8)},  /* statmount */
    {458, VERSION(6, 8)},  /* listmount */
    {459, VERSION(6, 8)},  /* lsm_get_self_attr */
    {460, VERSION(6, 8)},  /* lsm_set_self_attr */
    {461, VERSION(6, 8)},  /* lsm_list_modules */
    {462, VERSION(6, 10)}, /* mseal */
    {463, VERSION(6, 13)}, /* setxattrat */
    {464, VERSION(6, 13)}, /* getxattrat */
    {465, VERSION(6, 13)}, /* listxattrat */
    {466, VERSION(6, 13)}, /* removexattrat */
    {467, VERSION(6, 15)}, /* open_tree_attr */
    {468, VERSION(6, 17)}, /* file_getattr */
    {469, VERSION(6, 17)}, /* file_setattr */
    {470, VERSION(6, 19)}, /* listns */
};

enum {
    kCloneThree = 435,
    kCloseRange = 436,
    kCreateRuleset = 444,
    kAddRule = 445,
    kRestrictSelf = 446,
};

/* Landlock's interface, spelled out so that the build does not depend on the headers' age. */
static const uint32_t kCreateRulesetVersion = 1U << 0;
static const int kRuleNetPort = 2; /* ABI 4 */

/* The Landlock ABI version of each release line (the first release of each version). */
static int landlock_abi_of(int version) {
    static const struct {
        int since, abi;
    } kAbis[] = {
        {VERSION(6, 15), 7}, /* restrict_self's logging flags, the errata query */
        {VERSION(6, 12), 6}, /* scoping of abstract UNIX sockets and signals */
        {VERSION(6, 10), 5}, /* IOCTL_DEV */
        {VERSION(6, 7), 4},  /* TCP bind and connect */
        {VERSION(6, 2), 3},  /* TRUNCATE */
        {VERSION(5, 19), 2}, /* REFER */
        {VERSION(5, 13), 1},
    };
    for (size_t i = 0; i < sizeof kAbis / sizeof kAbis[0]; i++)
        if (version >= kAbis[i].since) return kAbis[i].abi;
    return 0;
}

/* The file-system rights an ABI knows, and the size of its ruleset attributes. */
static uint64_t landlock_fs_rights(int abi) {
    uint64_t fs = (1ULL << 13) - 1; /* EXECUTE .. MAKE_SYM */
    if (abi >= 2) fs |= 1ULL << 13; /* REFER */
    if (abi >= 3) fs |= 1ULL << 14; /* TRUNCATE */
    if (abi >= 5) fs |= 1ULL << 15; /* IOCTL_DEV */
    return fs;
}
static size_t landlock_attr_size(int abi) {
    return abi >= 6 ? 24 : abi >= 4 ? 16 : 8; /* + handled_access_net, + scoped */
}

struct config {
    int version; /* VERSION(X, Y) */
    int abi;     /* the Landlock ABI to report; 0: no Landlock */
    int real_abi;
    int no_userns;
    int drop; /* run as uid/gid */
    uid_t uid;
    gid_t gid;
    struct {
        int nr, error;
        uint64_t mask; /* 0: every call */
        long count;    /* calls still refused; -1: all */
    } refused[32]; /* --refuse */
    int refused_count;
    char **program;
};

static void die(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("kernel_emulator: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(status);
}

static void usage(void) {
    die(125, "usage: kernel_emulator --kernel X.Y [--landlock-abi N] [--no-userns] [--uid UID [--gid GID]] "
             "[--refuse CALL[/MASK]=ERRNO[@COUNT]]... -- PROGRAM ARGS...");
}

static long number(const char *text, long max) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > max) usage();
    return v;
}

/* --refuse CALL[/MASK]=ERRNO[@COUNT]: the call by its name on this machine's ABI, the bits its first argument
 * must hold, the error by its name or number, how many calls fail. */
static void refuse(struct config *c, const char *value) {
    char name[64], error_name[64];
    const char *eq = strchr(value, '=');
    if (!eq || eq == value || (size_t)(eq - value) >= sizeof name || c->refused_count == 32) usage();
    memcpy(name, value, (size_t)(eq - value));
    name[eq - value] = 0;
    uint64_t mask = 0;
    char *slash = strchr(name, '/');
    if (slash) {
        char *end;
        *slash = 0;
        errno = 0;
        mask = strtoull(slash + 1, &end, 0);
        if (errno || end == slash + 1 || *end || !mask) usage();
    }
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR || nr < 0) die(125, "--refuse: no system call %s here", name);
    long count = -1;
    const char *at = strchr(eq + 1, '@');
    const size_t error_len = at ? (size_t)(at - eq - 1) : strlen(eq + 1);
    if (error_len == 0 || error_len >= sizeof error_name) usage();
    memcpy(error_name, eq + 1, error_len);
    error_name[error_len] = 0;
    if (at) count = number(at + 1, 1000000);
    int error = 0;
    for (int e = 1; e < 4096 && !error; e++) {
        const char *known = strerrorname_np(e);
        if (known && !strcmp(known, error_name)) error = e;
    }
    if (!error) error = (int)number(error_name, 4095);
    if (!error) usage();
    c->refused[c->refused_count].nr = nr;
    c->refused[c->refused_count].mask = mask;
    c->refused[c->refused_count].count = count;
    c->refused[c->refused_count++].error = error;
}

static struct config parse(int argc, char **argv) {
    struct config c = {.abi = -1};
    int gid_given = 0;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *opt = argv[i];
        if (!strcmp(opt, "--no-userns")) {
            c.no_userns = 1;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char *value = argv[++i];
        if (!strcmp(opt, "--kernel")) {
            int major, minor, n = 0;
            if (sscanf(value, "%d.%d%n", &major, &minor, &n) != 2 || value[n] || minor < 0 || minor > 999)
                usage();
            c.version = VERSION(major, minor);
        } else if (!strcmp(opt, "--landlock-abi")) {
            c.abi = (int)number(value, 1000);
        } else if (!strcmp(opt, "--uid")) {
            c.uid = (uid_t)number(value, 0x7fffffff);
            c.drop = 1;
        } else if (!strcmp(opt, "--gid")) {
            c.gid = (gid_t)number(value, 0x7fffffff);
            gid_given = 1;
        } else if (!strcmp(opt, "--refuse")) {
            refuse(&c, value);
        } else {
            usage();
        }
    }
    if (i + 1 >= argc || (gid_given && !c.drop)) usage();
    /* Nothing older than 4.18 (RHEL 8) is emulated; from there to 5.0 no call the tools make changed, so the
     * table below (calls after 5.0) holds as it is. */
    if (c.version < VERSION(4, 18)) die(125, "--kernel must be 4.18 or later");
    if (c.drop && !gid_given) c.gid = (gid_t)c.uid;
    c.program = argv + i + 1;
    long real = syscall(kCreateRuleset, NULL, 0, kCreateRulesetVersion);
    c.real_abi = real < 0 ? 0 : (int)real;
    if (c.abi < 0) c.abi = landlock_abi_of(c.version);
    if (c.version < VERSION(5, 13)) c.abi = 0;
    /* Rights this kernel does not know cannot be enforced: never promise more than it has. */
    if (c.abi > c.real_abi) c.abi = c.real_abi;
    return c;
}

/* ---- The filter --------------------------------------------------------------------------------------- */

static const struct config *g_refusing; /* the calls --refuse took, which no other rule may touch */

static int refused(int nr) {
    for (int i = 0; g_refusing && i < g_refusing->refused_count; i++)
        if (g_refusing->refused[i].nr == nr && !g_refusing->refused[i].mask) return 1;
    return 0;
}

static void rule(scmp_filter_ctx ctx, uint32_t action, int nr, unsigned count, const struct scmp_arg_cmp *cmp) {
    if (refused(nr)) return;
    int rc = seccomp_rule_add_exact_array(ctx, action, nr, count, cmp);
    if (rc < 0) die(125, "seccomp rule for call %d: %s", nr, strerror(-rc));
}

static scmp_filter_ctx build_filter(const struct config *c) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) die(125, "seccomp_init failed");
    seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    /* Without it the filter turns on the speculative-store-bypass mitigation, which costs every context
     * switch of the program on virtual machines. */
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_SSB, 1);

    for (int i = 0; i < c->refused_count; i++) {
        /* A refusal that passes is counted by the supervisor. */
        const uint32_t action = c->refused[i].count >= 0 ? SCMP_ACT_NOTIFY : SCMP_ACT_ERRNO(c->refused[i].error);
        const struct scmp_arg_cmp holds = SCMP_A0_64(SCMP_CMP_MASKED_EQ, c->refused[i].mask, c->refused[i].mask);
        int rc = c->refused[i].mask ? seccomp_rule_add_exact(ctx, action, c->refused[i].nr, 1, holds)
                                    : seccomp_rule_add_exact(ctx, action, c->refused[i].nr, 0);
        if (rc < 0) die(125, "seccomp rule for call %d: %s", c->refused[i].nr, strerror(-rc));
    }
    g_refusing = c;

    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; i++) {
        const int nr = kCalls[i].nr;
        const int missing = c->version < kCalls[i].since;
        if (nr >= kCreateRuleset && nr <= kRestrictSelf) continue; /* below, by the ABI */
        if (missing || (nr == kCloneThree && c->no_userns)) {
            rule(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0, NULL);
        } else if (nr == kCloseRange && c->version < VERSION(5, 11)) {
            struct scmp_arg_cmp cloexec = SCMP_A2_32(SCMP_CMP_MASKED_EQ, 4, 4); /* CLOSE_RANGE_CLOEXEC */
            rule(ctx, SCMP_ACT_ERRNO(EINVAL), nr, 1, &cloexec);
        }
    }

    if (c->abi == 0) {
        for (int nr = kCreateRuleset; nr <= kRestrictSelf; nr++) rule(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0, NULL);
    } else {
        const struct scmp_arg_cmp query[] = {SCMP_A0_64(SCMP_CMP_EQ, 0), SCMP_A1_64(SCMP_CMP_EQ, 0),
                                             SCMP_A2_32(SCMP_CMP_EQ, kCreateRulesetVersion)};
        rule(ctx, SCMP_ACT_NOTIFY, kCreateRuleset, 3, query);
        if (c->abi < c->real_abi) {
            /* The supervisor reads the attributes and refuses what this ABI does not know. */
            struct scmp_arg_cmp create = SCMP_A2_32(SCMP_CMP_EQ, 0);
            rule(ctx, SCMP_ACT_NOTIFY, kCreateRuleset, 1, &create);
        }
        if (c->abi < 7) {
            struct scmp_arg_cmp newer_query = SCMP_A2_32(SCMP_CMP_GT, kCreateRulesetVersion);
            rule(ctx, SCMP_ACT_ERRNO(EINVAL), kCreateRuleset, 1, &newer_query);
            struct scmp_arg_cmp log_flags = SCMP_A1_32(SCMP_CMP_NE, 0);
            rule(ctx, SCMP_ACT_ERRNO(EINVAL), kRestrictSelf, 1, &log_flags);
        }
        if (c->abi < 4) {
            struct scmp_arg_cmp net_port = SCMP_A1_32(SCMP_CMP_GE, kRuleNetPort);
            rule(ctx, SCMP_ACT_ERRNO(EINVAL), kAddRule, 1, &net_port);
        }
    }

    rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(uname), 0, NULL);

    if (c->version < VERSION(6, 3)) {
        /* memfd_create(name, flags): MFD_NOEXEC_SEAL (8) and MFD_EXEC (16) came with 6.3. */
        for (unsigned flag = 8; flag <= 16; flag <<= 1) {
            struct scmp_arg_cmp newer_flag = SCMP_A1_32(SCMP_CMP_MASKED_EQ, flag, flag);
            rule(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(memfd_create), 1, &newer_flag);
        }
    }
    if (c->version < VERSION(5, 19)) rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(mount), 0, NULL); /* its layers */
    if (c->version < VERSION(6, 9)) {
        /* Opens for writing: the supervisor looks at the path. */
        for (int mode = O_WRONLY; mode <= O_RDWR; mode++) {
            struct scmp_arg_cmp at = SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, mode);
            rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat), 1, &at);
            struct scmp_arg_cmp plain = SCMP_A1_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, mode);
            if (SCMP_SYS(open) >= 0) rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(open), 1, &plain);
        }
        if (c->version >= VERSION(5, 6)) rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(openat2), 0, NULL);
    }

    if (c->no_userns) {
        struct scmp_arg_cmp user = SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER);
        rule(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &user);
        rule(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1, &user);
    }
    return ctx;
}

/* Loads the filter on this process (inherited by the program) and returns its notification descriptor. */
static int load_filter(scmp_filter_ctx ctx) {
    /* Root needs no no_new_privs for a filter; keeping it off lets the program run set-user-ID programs as
     * on a real host. Only a caller without CAP_SYS_ADMIN needs it. */
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    int rc = seccomp_load(ctx);
    if (rc == -EACCES) {
        seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1);
        rc = seccomp_load(ctx);
    }
    if (rc < 0) die(125, "cannot load the seccomp filter: %s", strerror(-rc));
    int fd = seccomp_notify_fd(ctx);
    if (fd < 0) die(125, "the kernel gave no notification descriptor");
    return dup(fd); /* ours: the context's goes with it */
}

/* ---- The supervisor ----------------------------------------------------------------------------------- */

/* Opens a file of the notifying process's /proc folder, and makes sure it still is that process: a process
 * id may name another process once the caller died. */
static int open_caller(int listener, const struct seccomp_notif *req, const char *what, int flags) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", req->pid, what);
    int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0 && seccomp_notify_id_valid(listener, req->id) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* uname(2): this machine's answer as seen from the caller's UTS namespace (its host name may be its own),
 * with the emulated release. */
static void answer_uname(int listener, const struct seccomp_notif *req, struct seccomp_notif_resp *resp,
                         const struct config *c) {
    int ns = open_caller(listener, req, "ns/uts", O_RDONLY);
    int mem = open_caller(listener, req, "mem", O_RDWR);
    struct utsname u;
    if (ns < 0 || mem < 0 || setns(ns, CLONE_NEWUTS) != 0 || uname(&u) != 0) {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE; /* gone, or out of reach: the real answer */
    } else {
        snprintf(u.release, sizeof u.release, "%d.%d.0-emulated", c->version / 1000, c->version % 1000);
        if (pwrite(mem, &u, sizeof u, (off_t)req->data.args[0]) != (ssize_t)sizeof u) resp->error = -EFAULT;
    }
    if (ns >= 0) close(ns);
    if (mem >= 0) close(mem);
}

/* landlock_create_ruleset(attr, size, 0): what the emulated ABI refuses before the real kernel sees it.
 * Bad pointers and sizes are left to the real kernel, which answers them as every version does. */
static int ruleset_error(int listener, const struct seccomp_notif *req, const struct config *c) {
    const uint64_t addr = req->data.args[0], size = req->data.args[1];
    if (addr == 0 || size < 8) return 0;
    unsigned char attr[24] = {0};
    const size_t n = size < sizeof attr ? (size_t)size : sizeof attr;
    int mem = open_caller(listener, req, "mem", O_RDONLY);
    if (mem < 0) return 0;
    ssize_t got = pread(mem, attr, n, (off_t)addr);
    close(mem);
    if (got != (ssize_t)n) return 0;
    /* A larger structure is accepted only if what this version does not know is zero. */
    for (size_t i = landlock_attr_size(c->abi); i < n; i++)
        if (attr[i]) return E2BIG;
    uint64_t fs;
    memcpy(&fs, attr, sizeof fs);
    return (fs & ~landlock_fs_rights(c->abi)) ? EINVAL : 0;
}

/* Reads a text of the caller's memory (up to its NUL, at most size - 1 bytes) page by page, so that a text that
 * ends just before unmapped memory is still read. False if it cannot. */
static int read_text(int listener, const struct seccomp_notif *req, uint64_t addr, char *buf, size_t size) {
    int mem = open_caller(listener, req, "mem", O_RDONLY);
    if (mem < 0 || addr == 0) {
        if (mem >= 0) close(mem);
        return 0;
    }
    size_t have = 0;
    buf[0] = 0;
    while (have < size - 1 && !memchr(buf, 0, have)) {
        size_t chunk = 4096 - (size_t)((addr + have) % 4096);
        if (chunk > size - 1 - have) chunk = size - 1 - have;
        ssize_t got = pread(mem, buf + have, chunk, (off_t)(addr + have));
        if (got <= 0) break;
        have += (size_t)got;
    }
    close(mem);
    buf[have] = 0;
    return memchr(buf, 0, have + 1) != NULL && have > 0;
}

/* Opens (O_PATH) what `path` names for the caller, relative to its descriptor `dirfd`, in its own view of the
 * file tree; -1 if it cannot. */
static int open_for_caller(int listener, const struct seccomp_notif *req, int dirfd, const char *path) {
    char where[4200];
    if (path[0] == '/')
        snprintf(where, sizeof where, "/proc/%u/root%s", req->pid, path);
    else if (dirfd == AT_FDCWD)
        snprintf(where, sizeof where, "/proc/%u/cwd/%s", req->pid, path);
    else
        snprintf(where, sizeof where, "/proc/%u/fd/%d/%s", req->pid, dirfd, path);
    int fd = open(where, O_PATH | O_CLOEXEC);
    if (fd >= 0 && seccomp_notify_id_valid(listener, req->id) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Whether the mount that `fd` lies on is idmapped, as the caller's mount table says (its options say
 * "idmapped"). */
static int on_idmapped_mount(const struct seccomp_notif *req, int fd) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, 0x1000 /* STATX_MNT_ID */, &st) != 0 || !(st.stx_mask & 0x1000)) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/mountinfo", req->pid);
    FILE *table = fopen(path, "re");
    if (!table) return 0;
    char *line = NULL;
    size_t cap = 0;
    int idmapped = 0;
    while (getline(&line, &cap, table) > 0) {
        unsigned long long id;
        char options[4096];
        /* id parent major:minor root mount-point options ... */
        if (sscanf(line, "%llu %*u %*s %*s %*s %4095s", &id, options) == 2 && id == st.stx_mnt_id) {
            for (char *opt = strtok(options, ","); opt; opt = strtok(NULL, ","))
                if (!strcmp(opt, "idmapped")) idmapped = 1;
            break;
        }
    }
    free(line);
    fclose(table);
    return idmapped;
}

/* Whether the caller is in a user namespace other than the machine's first: one whose uid map is not the whole
 * range onto itself (the first one's "0 0 4294967295"; the launcher itself may run in a container's). */
static int in_user_namespace(int listener, const struct seccomp_notif *req) {
    char map[256];
    int fd = open_caller(listener, req, "uid_map", O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, map, sizeof map - 1);
    close(fd);
    if (n <= 0) return 0;
    map[n] = 0;
    unsigned long inside, outside, count;
    int end = 0;
    return sscanf(map, " %lu %lu %lu %n", &inside, &outside, &count, &end) != 3 || map[end] != 0 || inside != 0 ||
           outside != 0 || count != 4294967295UL;
}

/* mount(source, target, type, flags, data): before 5.11 overlayfs could not be mounted from a user namespace
 * (EPERM: it was no FS_USERNS_MOUNT file system yet), and before 5.19 it refused idmapped lower layers. */
static int overlay_error(int listener, const struct seccomp_notif *req, const struct config *c) {
    char type[16], data[4096];
    if (!read_text(listener, req, req->data.args[2], type, sizeof type) || strcmp(type, "overlay") != 0) return 0;
    if (c->version < VERSION(5, 11) && in_user_namespace(listener, req)) return EPERM;
    if (!read_text(listener, req, req->data.args[4], data, sizeof data)) return 0;
    /* lowerdir=A:B:C, its separators escaped with a backslash where they are part of a name */
    const char *at = strstr(data, "lowerdir=");
    while (at && at != data && at[-1] != ',') at = strstr(at + 1, "lowerdir=");
    if (!at) return 0;
    at += strlen("lowerdir=");
    char layer[4096];
    size_t n = 0;
    for (;; at++) {
        if (*at == '\\' && at[1]) {
            if (n < sizeof layer - 1) layer[n++] = *++at;
            continue;
        }
        if (*at && *at != ':' && *at != ',') {
            if (n < sizeof layer - 1) layer[n++] = *at;
            continue;
        }
        layer[n] = 0;
        int fd = n ? open_for_caller(listener, req, AT_FDCWD, layer) : -1;
        const int idmapped = fd >= 0 && on_idmapped_mount(req, fd);
        if (fd >= 0) close(fd);
        if (idmapped) return EINVAL;
        if (*at != ':') return 0;
        n = 0;
    }
}

/* open, openat, openat2 for writing: before 6.9 the SysV IPC sysctls (shm*, msg*, sem*; fs/mqueue's msg* went
 * the same way) belonged to the machine's root whatever the IPC namespace. */
static int sysctl_write_error(int listener, const struct seccomp_notif *req) {
    const int nr = req->data.nr;
    const int dirfd = nr == SCMP_SYS(open) ? AT_FDCWD : (int)req->data.args[0];
    const uint64_t path_addr = nr == SCMP_SYS(open) ? req->data.args[0] : req->data.args[1];
    if (nr == SCMP_SYS(openat2)) {
        uint64_t flags = 0; /* struct open_how starts with its flags */
        int mem = open_caller(listener, req, "mem", O_RDONLY);
        if (mem < 0) return 0;
        const ssize_t got = pread(mem, &flags, sizeof flags, (off_t)req->data.args[2]);
        close(mem);
        if (got != (ssize_t)sizeof flags || (flags & O_ACCMODE) == O_RDONLY) return 0;
    }
    char path[4096];
    if (!read_text(listener, req, path_addr, path, sizeof path)) return 0;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = 0;
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (strncmp(name, "shm", 3) != 0 && strncmp(name, "msg", 3) != 0 && strncmp(name, "sem", 3) != 0) return 0;
    int fd = open_for_caller(listener, req, dirfd, path);
    if (fd < 0) return 0;
    struct statfs fs;
    const int on_proc = fstatfs(fd, &fs) == 0 && fs.f_type == 0x9fa0; /* PROC_SUPER_MAGIC */
    close(fd);
    if (!on_proc) return 0;
    /* The caller's effective uid, as this (the first) user namespace sees it: 0 only for the machine's root. */
    char status_path[64], line[256];
    snprintf(status_path, sizeof status_path, "/proc/%u/status", req->pid);
    FILE *status = fopen(status_path, "re");
    if (!status) return 0;
    unsigned real = 0, effective = 0;
    int found = 0;
    while (!found && fgets(line, sizeof line, status)) found = sscanf(line, "Uid: %u %u", &real, &effective) == 2;
    fclose(status);
    return found && effective != 0 ? EACCES : 0;
}

/* A counted --refuse: the error while calls are still to be refused, else 0 (the call is answered as usual). */
static int counted_refusal(const struct seccomp_notif *req, struct config *c) {
    for (int i = 0; i < c->refused_count; i++) {
        if (c->refused[i].nr != req->data.nr || c->refused[i].count < 0) continue;
        if ((req->data.args[0] & c->refused[i].mask) != c->refused[i].mask) continue;
        if (c->refused[i].count == 0) return 0;
        c->refused[i].count--;
        return c->refused[i].error;
    }
    return 0;
}

static void answer(int listener, const struct seccomp_notif *req, struct config *c) {
    struct seccomp_notif_resp resp = {.id = req->id};
    const int counted = counted_refusal(req, c);
    if (counted) {
        resp.error = -counted;
    } else if (req->data.nr == SCMP_SYS(uname)) {
        answer_uname(listener, req, &resp, c);
    } else if (req->data.nr == kCreateRuleset && (uint32_t)req->data.args[2] == kCreateRulesetVersion) {
        resp.val = c->abi;
    } else if (req->data.nr == kCreateRuleset || req->data.nr == SCMP_SYS(mount) ||
               req->data.nr == SCMP_SYS(openat) || req->data.nr == SCMP_SYS(open) ||
               req->data.nr == SCMP_SYS(openat2)) {
        int e = req->data.nr == kCreateRuleset  ? ruleset_error(listener, req, c)
                : req->data.nr == SCMP_SYS(mount) ? overlay_error(listener, req, c)
                                                  : sysctl_write_error(listener, req);
        if (e)
            resp.error = -e;
        else
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    /* ENOENT: the caller died meanwhile (killed, or its whole process exited); nothing to answer. */
    seccomp_notify_respond(listener, &resp);
}

static void send_byte(int sock, char b) {
    if (write(sock, &b, 1) != 1) _exit(1);
}

static int receive_fd(int sock) {
    char byte;
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof control};
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    struct cmsghdr *h = CMSG_FIRSTHDR(&msg);
    if (!h || h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(h), sizeof fd);
    return fd;
}

static void send_fd(int sock, int fd) {
    char byte = 'f';
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof control};
    struct cmsghdr *h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(h), &fd, sizeof fd);
    if (sendmsg(sock, &msg, 0) != 1) die(125, "cannot hand the filter to the supervisor: %s", strerror(errno));
}

/* Runs in the grandchild, outside the filter, until the program's process ends. */
static void supervise(pid_t program, int sock, struct config *c) {
    /* Its own session: a signal to the program's process group or terminal leaves it alone, and it answers
     * until the program itself is gone. */
    setsid();
    int pidfd = (int)syscall(SYS_pidfd_open, program, 0);
    if (pidfd < 0) _exit(1);
    send_byte(sock, 'r');
    int listener = receive_fd(sock);
    if (listener < 0) _exit(1);
    send_byte(sock, 'k');
    /* Hold nothing of the caller's: a test that reads the program's output to its end must not wait for the
     * supervisor, nor a folder stay busy because it is the supervisor's working folder. */
    if (listener < 3) listener = fcntl(listener, F_DUPFD_CLOEXEC, 3);
    if (pidfd < 3) pidfd = fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; fd++) dup2(null, fd);
    const unsigned low = listener < pidfd ? listener : pidfd, high = listener < pidfd ? pidfd : listener;
    syscall(SYS_close_range, 3, low - 1, 0);
    syscall(SYS_close_range, low + 1, high - 1, 0);
    syscall(SYS_close_range, high + 1, ~0U, 0);
    if (chdir("/") != 0) _exit(1);

    struct seccomp_notif *req;
    struct seccomp_notif_resp *unused;
    if (seccomp_notify_alloc(&req, &unused) != 0) _exit(1);
    for (;;) {
        struct pollfd p[2] = {{.fd = listener, .events = POLLIN}, {.fd = pidfd, .events = POLLIN}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (p[1].revents) _exit(0); /* the program's process ended */
        if (p[0].revents & POLLIN) {
            memset(req, 0, sizeof *req); /* the kernel wants it zeroed */
            if (seccomp_notify_receive(listener, req) == 0) answer(listener, req, c);
        } else if (p[0].revents) {
            _exit(0); /* no process of the program is left under the filter */
        }
    }
}

/* ---- The launcher ------------------------------------------------------------------------------------- */

int main(int argc, char **argv) {
    struct config c = parse(argc, argv);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die(125, "socketpair: %s", strerror(errno));
    const pid_t self = getpid();
    /* The supervisor is a grandchild: not a child the program would find or have to reap. */
    pid_t middle = fork();
    if (middle < 0) die(125, "fork: %s", strerror(errno));
    if (middle == 0) {
        close(sv[0]);
        pid_t s = fork();
        if (s == 0) supervise(self, sv[1], &c);
        _exit(s < 0);
    }
    close(sv[1]);
    int st;
    char b;
    if (waitpid(middle, &st, 0) != middle || st != 0 || read(sv[0], &b, 1) != 1)
        die(125, "the supervisor did not start");

    scmp_filter_ctx ctx = build_filter(&c);
    int listener = load_filter(ctx);
    seccomp_release(ctx);
    send_fd(sv[0], listener);
    close(listener);
    if (read(sv[0], &b, 1) != 1) die(125, "the supervisor did not take the filter");
    close(sv[0]);

    if (c.drop) {
        if (setgroups(0, NULL) != 0 || setresgid(c.gid, c.gid, c.gid) != 0 || setresuid(c.uid, c.uid, c.uid) != 0)
            die(125, "cannot become uid %u gid %u: %s", (unsigned)c.uid, (unsigned)c.gid, strerror(errno));
    }
    execvp(c.program[0], c.program);
    die(errno == ENOENT ? 127 : 126, "%s: %s", c.program[0], strerror(errno));
}
