/*
 * faults: a library preloaded into a test's child process that makes chosen calls fail, or wait for the test, by
 * their number in the order they come (from 1, per call name).
 *
 *   KESMO_FAULTS="CALL:WHICH:ACTION[;CALL:WHICH:ACTION...]"   KESMO_FAULTS_DIR=/a/folder
 *
 * CALL is write (only writes to regular files are counted), renameat2, renameat, flock, linkat or tmpfile (an
 * openat with O_TMPFILE: a file without a name). WHICH is "*" or a comma list of
 * numbers and ranges ("4,6-7"). ACTION is an errno name or number the call then fails with (EIO, EFBIG, EINVAL,
 * ...), "pause" (the call creates $KESMO_FAULTS_DIR/paused, waits until $KESMO_FAULTS_DIR/go exists, 120 s at
 * most, and then is made), or "pause+ERRNO" (waits, then fails). The program under test is not changed: its calls
 * of the C library's functions are simply met here first.
 *
 * Build: gcc -shared -fPIC -O2 -o faults.so faults.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kWrite, kRenameat2, kRenameat, kFlock, kLinkat, kTmpfile, kCalls };
static const char *const kNames[kCalls] = {"write", "renameat2", "renameat", "flock", "linkat", "tmpfile"};

#define MAX_RULES 16
static struct Rule {
    int call;
    char which[128];
    int pause;
    int err;
} rules[MAX_RULES];
static int rule_count;
static unsigned long counts[kCalls];
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int errno_of(const char *s) {
    static const struct {
        const char *name;
        int value;
    } known[] = {{"EIO", EIO},     {"EFBIG", EFBIG}, {"ENOSPC", ENOSPC}, {"EINVAL", EINVAL}, {"EPERM", EPERM},
                 {"EXDEV", EXDEV}, {"EBUSY", EBUSY}, {"ENOENT", ENOENT}, {"EACCES", EACCES},
                 {"EOPNOTSUPP", EOPNOTSUPP}};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
        if (strcmp(s, known[i].name) == 0) return known[i].value;
    return atoi(s);
}

static void parse(void) {
    const char *spec = getenv("KESMO_FAULTS");
    if (!spec) return;
    char *copy = strdup(spec), *save = NULL;
    for (char *r = strtok_r(copy, ";", &save); r && rule_count < MAX_RULES; r = strtok_r(NULL, ";", &save)) {
        char *which = strchr(r, ':'), *action = which ? strchr(which + 1, ':') : NULL;
        if (!action) continue;
        *which++ = '\0';
        *action++ = '\0';
        struct Rule *rule = &rules[rule_count];
        rule->call = -1;
        for (int c = 0; c < kCalls; ++c)
            if (strcmp(r, kNames[c]) == 0) rule->call = c;
        if (rule->call < 0) continue;
        snprintf(rule->which, sizeof rule->which, "%s", which);
        if (strncmp(action, "pause", 5) == 0) {
            rule->pause = 1;
            action += 5;
            if (*action == '+') ++action;
        }
        rule->err = *action ? errno_of(action) : 0;
        ++rule_count;
    }
    free(copy);
}

static int matches(const char *which, unsigned long n) {
    if (strcmp(which, "*") == 0) return 1;
    const char *p = which;
    while (*p) {
        char *end;
        unsigned long lo = strtoul(p, &end, 10), hi = lo;
        if (*end == '-') hi = strtoul(end + 1, &end, 10);
        if (n >= lo && n <= hi) return 1;
        p = *end == ',' ? end + 1 : end + strlen(end);
    }
    return 0;
}

static void wait_for_go(void) {
    const char *dir = getenv("KESMO_FAULTS_DIR");
    if (!dir) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/paused", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    snprintf(path, sizeof path, "%s/go", dir);
    for (int i = 0; i < 120000 && access(path, F_OK) != 0; ++i) usleep(1000);
}

/* 0: make the call; otherwise the errno it fails with. */
static int fault(int call) {
    pthread_once(&once, parse);
    if (!rule_count) return 0;
    pthread_mutex_lock(&lock);
    unsigned long n = ++counts[call];
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < rule_count; ++i) {
        if (rules[i].call != call || !matches(rules[i].which, n)) continue;
        if (rules[i].pause) wait_for_go();
        return rules[i].err;
    }
    return 0;
}

ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    pthread_once(&once, parse);
    struct stat st;
    int saved = errno;
    if (rule_count && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int err = fault(kWrite);
        if (err) {
            errno = err;
            return -1;
        }
    }
    errno = saved;
    return real(fd, buf, n);
}

int renameat2(int olddir, const char *old, int newdir, const char *new_, unsigned flags) {
    static int (*real)(int, const char *, int, const char *, unsigned);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
    int err = fault(kRenameat2);
    if (err) {
        errno = err;
        return -1;
    }
    return real(olddir, old, newdir, new_, flags);
}

int renameat(int olddir, const char *old, int newdir, const char *new_) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    int err = fault(kRenameat);
    if (err) {
        errno = err;
        return -1;
    }
    return real(olddir, old, newdir, new_);
}

int flock(int fd, int op) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int err = fault(kFlock);
    if (err) {
        errno = err;
        return -1;
    }
    return real(fd, op);
}

int linkat(int olddir, const char *old, int newdir, const char *new_, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    int err = fault(kLinkat);
    if (err) {
        errno = err;
        return -1;
    }
    return real(olddir, old, newdir, new_, flags);
}

int openat(int dir, const char *path, int flags, ...) {
    static int (*real)(int, const char *, int, ...);
    if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        int err = fault(kTmpfile);
        if (err) {
            errno = err;
            return -1;
        }
    }
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) __attribute__((alias("openat")));
