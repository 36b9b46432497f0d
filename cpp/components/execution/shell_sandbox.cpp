#include "components/execution/shell_sandbox.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Runs in the child just before exec (async-signal-safe calls only): the memory bound, then the sandbox.
int restrict_child(const void *context) {
    const int ruleset = *static_cast<const int *>(context);
    // A memory bound: a printed width (printf '%*d' 2000000000 0) makes the shell build the whole text in
    // memory, and the output cap only limits what is kept of it.
    const rlimit data{kChildDataBytes, kChildDataBytes};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) return errno ? errno : EPERM;
    if (ruleset >= 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno ? errno : EPERM;
        if (syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) return errno ? errno : EPERM;
    }
    return 0;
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

    process::Spec spec;
    spec.path = "/bin/sh";
    spec.argv = argv.data();
    spec.envp = envp.data();
    spec.cwd = req.cwd.empty() ? req.workspace_root.c_str() : req.cwd.c_str();
    spec.new_session = true;
    spec.stdin_data = req.has_stdin ? &req.stdin_data : nullptr;
    spec.pre_exec = restrict_child;
    spec.pre_exec_context = &ruleset;
    spec.deadline = req.deadline;
    spec.timeout_seconds = req.timeout_seconds;
    spec.out_cap = req.out_cap;
    spec.err_cap = kStreamByteCap;
    spec.exit_grace_seconds = -1;  // output still held open after the shell ends counts against the time-out
    spec.interrupted = req.interrupted;
    process::Result r = process::run(spec);
    if (ruleset >= 0) ::close(ruleset);

    result.out = std::move(r.out);
    result.err = std::move(r.err);
    result.out_extra_chars = r.out_extra_chars;
    result.err_extra_chars = r.err_extra_chars;
    result.status = r.timed_out || r.spawn_errno ? 0 : r.status;
    result.timed_out = r.timed_out;
    result.interrupted = r.interrupted;
    result.spawn_errno = r.spawn_errno;
    result.spawn_in_cwd = r.spawn_in_cwd;
    return result;
}

}  // namespace kesmo::shell
