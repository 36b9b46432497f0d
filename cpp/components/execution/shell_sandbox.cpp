#include "components/execution/shell_sandbox.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "components/frame.hpp"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

namespace kesmo::shell {

namespace {

// The kernel interface, spelled out here so that the build does not depend on the headers' version.
constexpr uint64_t kFsExecute = 1ULL << 0, kFsWriteFile = 1ULL << 1, kFsReadFile = 1ULL << 2,
                   kFsReadDir = 1ULL << 3;
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13, kFsTruncate = 1ULL << 14, kFsIoctlDev = 1ULL << 15;
constexpr uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

int create_ruleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    return static_cast<int>(syscall(__NR_landlock_create_ruleset, attr, size, flags));
}

}  // namespace

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

std::string real_path(const std::string &p) {
    char *r = ::realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

// The program interpreter (dynamic loader) an executable names, or "".
std::string elf_interpreter(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    Elf64_Ehdr eh;
    if (::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
        for (int k = 0; k < eh.e_phnum; ++k) {
            Elf64_Phdr ph;
            off_t at = static_cast<off_t>(eh.e_phoff + static_cast<uint64_t>(k) * eh.e_phentsize);
            if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) break;
            if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
            std::string s(ph.p_filesz, '\0');
            if (::pread(fd, s.data(), s.size(), static_cast<off_t>(ph.p_offset)) ==
                static_cast<ssize_t>(s.size()))
                out.assign(s.c_str());
            break;
        }
    }
    ::close(fd);
    return out;
}

// The executables a command may run: /bin/sh, the allowed tools found on the fixed PATH, their loaders.
const std::vector<std::string> &executables() {
    static std::vector<std::string> files;
    static std::once_flag once;
    std::call_once(once, [] {
        auto add = [](const std::string &p) {
            std::string r = real_path(p);
            if (r.empty()) return;
            for (const auto &f : files)
                if (f == r) return;
            files.push_back(r);
        };
        add("/bin/sh");
        for (auto name : components::kAllowedShellCommands) {
            for (const char *dir : {"/usr/bin/", "/bin/"}) {
                std::string p = std::string(dir) + std::string(name);
                if (::access(p.c_str(), X_OK) == 0) {
                    add(p);
                    break;
                }
            }
        }
        size_t n = files.size();
        for (size_t k = 0; k < n; ++k) {
            std::string interp = elf_interpreter(files[k]);
            if (!interp.empty()) add(interp);
        }
    });
    return files;
}

// Builds the ruleset for one command: read the workspace and the system library folders, run only the
// executables above, write nothing, no TCP, no signals or abstract sockets beyond the sandbox. -1 when the
// kernel has no sandbox.
int build_ruleset(const std::string &root, int abi) {
    if (abi < 1) return -1;
    uint64_t fs = kFsAbi1;
    if (abi >= 2) fs |= kFsRefer;
    if (abi >= 3) fs |= kFsTruncate;
    if (abi >= 5) fs |= kFsIoctlDev;
    RulesetAttr attr{fs, 0, 0};
    size_t size = sizeof(uint64_t);
    if (abi >= 4) {
        attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
        size = 2 * sizeof(uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnix | kScopeSignal;
        size = sizeof(RulesetAttr);
    }
    int rs = create_ruleset(&attr, size, 0);
    if (rs < 0) return -2;
    auto allow = [&](const std::string &path, uint64_t dir_rights, uint64_t file_rights) -> bool {
        int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;  // a folder this system does not have
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        if (ok) {
            PathBeneathAttr pb{(S_ISDIR(st.st_mode) ? dir_rights : file_rights) & fs, fd};
            ok = syscall(__NR_landlock_add_rule, rs, kRulePathBeneath, &pb, 0) == 0;
        }
        ::close(fd);
        return ok;
    };
    bool ok = allow(root, kFsReadFile | kFsReadDir, kFsReadFile);
    for (const char *p : {"/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libx32", "/lib", "/lib64", "/lib32",
                          "/libx32", "/etc/ld.so.cache", "/dev/null"})
        ok = ok && allow(p, kFsReadFile | kFsReadDir, kFsReadFile);
    for (const auto &exe : executables()) ok = ok && allow(exe, 0, kFsReadFile | kFsExecute);
    if (!ok) {
        ::close(rs);
        return -2;
    }
    return rs;
}

// Counts the characters that the decoder will make of bytes that are dropped past the cap.
long count_chars(const char *p, size_t n) {
    long c = 0;
    for (size_t k = 0; k < n; ++k)
        if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) ++c;
    return c;
}

}  // namespace

int landlock_abi() {
    static int abi = [] {
        int v = create_ruleset(nullptr, 0, kCreateRulesetVersion);
        return v < 0 ? 0 : v;
    }();
    return abi;
}

RunOutput run(const RunRequest &req) {
    RunOutput result;
    int abi = req.sandbox ? landlock_abi() : 0;
    int ruleset = build_ruleset(req.workspace_root, abi);
    if (ruleset == -2) {
        result.spawn_errno = errno ? errno : EPERM;
        return result;
    }

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_s = {"sh", "-c", req.script, "sh"};
    argv_s.insert(argv_s.end(), req.words.begin(), req.words.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                      "HOME=" + req.workspace_root};
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2], status_pipe[2], in_pipe[2] = {-1, -1};
    if (req.has_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        result.spawn_errno = errno;
        if (ruleset >= 0) ::close(ruleset);
        return result;
    }
    auto close_in = [&] {
        if (in_pipe[0] >= 0) ::close(in_pipe[0]);
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    };
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        close_in();
        result.spawn_errno = errno;
        if (ruleset >= 0) ::close(ruleset);
        return result;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        result.spawn_errno = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        close_in();
        if (ruleset >= 0) ::close(ruleset);
        return result;
    }
    const char *cwd = req.cwd.empty() ? req.workspace_root.c_str() : req.cwd.c_str();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: report a failure to start through the status pipe (closed by a successful exec).
        auto fail = [&](int code, int err) {
            int msg[2] = {code, err};
            ssize_t w = ::write(status_pipe[1], msg, sizeof msg);
            (void)w;
            ::_exit(127);
        };
        ::setsid();
        // The interpreter ignores SIGPIPE; the tools expect the default (a closed pipe ends them quietly).
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = in_pipe[0] >= 0 ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
        if (devnull < 0) fail(2, errno);
        if (::dup2(devnull, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            fail(2, errno);
        if (::chdir(cwd) != 0) fail(1, errno);
        if (ruleset >= 0) {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(3, errno);
            if (syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) fail(3, errno);
        }
        ::execve("/bin/sh", argv.data(), envp.data());
        fail(2, errno);
    }
    int fork_errno = errno;
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(status_pipe[1]);
    if (ruleset >= 0) ::close(ruleset);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (pid < 0) {
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(status_pipe[0]);
        result.spawn_errno = fork_errno;
        return result;
    }
    int msg[2] = {0, 0};
    ssize_t got;
    do got = ::read(status_pipe[0], msg, sizeof msg);
    while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
        ::waitpid(pid, nullptr, 0);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.spawn_errno = msg[1];
        result.spawn_in_cwd = msg[0] == 1;
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        return result;
    }

    const double deadline = req.deadline > 0 ? req.deadline : monotonic_seconds() + req.timeout_seconds;
    size_t written = 0;
    if (in_pipe[1] >= 0) {
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        if (req.stdin_data.empty()) {
            ::close(in_pipe[1]);
            in_pipe[1] = -1;
        }
    }
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    std::string *bufs[2] = {&result.out, &result.err};
    long *extra[2] = {&result.out_extra_chars, &result.err_extra_chars};
    int open_fds = 2;
    char chunk[65536];
    bool exited = false;
    int wstatus = 0;
    while (true) {
        if (req.interrupted && req.interrupted()) {
            result.interrupted = true;  // the caller raises what interrupted it; the group goes below
            break;
        }
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        if (open_fds == 0) {
            // Both streams closed: wait for the shell itself, within the time-out.
            if (exited) break;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                exited = true;
                break;
            }
            timespec nap{0, 2000000};
            ::nanosleep(&nap, nullptr);
            continue;
        }
        if (!exited) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                // The shell is done; whatever of its group still holds the streams open goes now.
                exited = true;
                ::kill(-pid, SIGKILL);
            }
        }
        int wait_ms = left > 0.05 ? 50 : static_cast<int>(left * 1000.0) + 1;
        int r = ::poll(fds, fds[2].fd >= 0 ? 3 : 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
                continue;
            }
            size_t cap = k == 0 ? req.out_cap : kStreamByteCap;
            size_t room = cap > bufs[k]->size() ? cap - bufs[k]->size() : 0;
            size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
            bufs[k]->append(chunk, keep);
            *extra[k] += count_chars(chunk + keep, static_cast<size_t>(n) - keep);
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(fds[2].fd, req.stdin_data.data() + written, req.stdin_data.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == req.stdin_data.size()) {
                ::close(fds[2].fd);  // all fed, or the reader is gone
                fds[2].fd = -1;
            }
        }
    }
    // The whole group goes, stragglers included, while the shell (a zombie at worst) still holds its id.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    for (auto &f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (!result.timed_out && exited) {
        if (WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus))
            result.status = -WTERMSIG(wstatus);
    } else if (!result.timed_out && !result.interrupted) {
        result.timed_out = true;
    }
    return result;
}

}  // namespace kesmo::shell
