#include "components/execution/shell_sandbox.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "components/frame.hpp"
#include "core/confine.hpp"
#include "core/files.hpp"
#include "core/own_id.hpp"
#include "core/shell_view.hpp"
#include "core/static_lock.hpp"

namespace kesmo::shell {

namespace {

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

// The executables a command may run: /bin/sh, the allowed tools found on the fixed PATH, their loaders (by their
// real paths). Found again whenever a name they were found by names another file, or a missing tool appears: a
// package upgrade renames new files into place, or points a link elsewhere, while the host runs on.
std::vector<std::string> executables() {
    struct Name {
        std::string path;
        dev_t dev = 0;  // what it named (both 0: nothing)
        ino_t ino = 0;
    };
    static auto *mutex = new StaticLock;
    static auto *names = new std::vector<Name>;
    static auto *files = new std::vector<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    auto names_now = [](const Name &n) {
        struct stat st;
        return ::stat(n.path.c_str(), &st) == 0 ? st.st_dev == n.dev && st.st_ino == n.ino : n.dev == 0 && n.ino == 0;
    };
    if (!names->empty() && std::all_of(names->begin(), names->end(), names_now)) return *files;
    names->clear();
    files->clear();
    // A file by a name it is found by: that name is watched.
    auto add = [&](const std::string &name) {
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) return;
        names->push_back({name, st.st_dev, st.st_ino});
        std::string r = real_path(name);
        if (!r.empty() && std::find(files->begin(), files->end(), r) == files->end()) files->push_back(r);
    };
    add("/bin/sh");
    for (auto name : components::kAllowedShellCommands) {
        const std::string places[2] = {"/usr/bin/" + std::string(name), "/bin/" + std::string(name)};
        const auto at = std::find_if(std::begin(places), std::end(places),
                                     [](const std::string &p) { return ::access(p.c_str(), X_OK) == 0; });
        if (at != std::end(places))
            add(*at);
        else
            for (const auto &p : places) names->push_back({p});  // watched until it appears
    }
    for (size_t k = 0, n = files->size(); k < n; ++k) {
        std::string interp = elf_interpreter((*files)[k]);
        if (!interp.empty()) add(interp);
    }
    return *files;
}

// How the command came to be without its view, where it is: the call of the view the kernel refused, the mount
// namespace refused, or a test's switch.
std::string view_lost(const confine::ShellView &view, const process::Result &r) {
    confine::Missing m;
    view.missing(m);
    if (m.view_call) return confine::refusal_text(m.view_errno, m.view_call);
    if (const int err = r.namespace_errno ? r.namespace_errno : process::mount_namespace_refused())
        return confine::refusal_text(err, "clone");
    return confine::switched_off(confine::Layer::mount_namespace) ? "a test switched it off" : "";
}

// One start of the command, its view got as `build` says (see `run`); `grant`: its identity, where it takes one,
// may read the workspace's folder for the command's life (`FolderGrant`).
RunOutput run_with(const RunRequest &req, confine::ShellView::Build build, const char *refused_call,
                   int refused_errno, bool grant) {
    RunOutput result;
    // Its view of the host: the system folders, the workspace read-only and noexec, nothing else; a private
    // empty HOME = TMPDIR outside the workspace, a small tmpfs of its own: the only place the command may write,
    // so that no file of the workspace can steer a tool (a configuration in HOME) and nothing spills elsewhere.
    confine::ShellView view(req.workspace_root, kPrivateBytes, kPrivateInodes, build, refused_call, refused_errno);
    if (view.error()) {
        result.spawn_errno = view.error();
        return result;
    }
    const std::string &home = view.home();

    std::vector<confine::Grant> grants = {{req.workspace_root, confine::kRead, true}};
    for (const char *p : {"/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libx32", "/lib", "/lib64", "/lib32",
                          "/libx32", "/etc/ld.so.cache"})
        grants.push_back({p, confine::kRead});
    // `2>/dev/null` opens it for writing (the kernel drops O_TRUNC for a device: no right to truncate is asked).
    grants.push_back({confine::kShellDevice, confine::kRead | confine::kWriteFile});
    for (const auto &exe : executables()) grants.push_back({exe, confine::kReadExecute});
    confine::Options options;
    options.grants = std::move(grants);
    // The private folder as the child's mounts show it (its own tmpfs there).
    options.child_grants = {{home, confine::kWrite, true}};
    options.landlock = req.sandbox;
    options.filter = confine::Filter::shell;
    // One set for every command of this process: without capabilities and with only read-only tools, no
    // command can leave anything there for the next.
    options.isolation_shared = true;
    // No core file either: a crash would have the system's handler (systemd-coredump, apport) write one outside
    // HOME, where the command itself can write nothing.
    options.limits = {{RLIMIT_DATA, kChildDataBytes},         {RLIMIT_NOFILE, kChildFiles},
                      {RLIMIT_MEMLOCK, kChildLockedBytes},     {RLIMIT_SIGPENDING, kChildQueuedSignals},
                      {RLIMIT_MSGQUEUE, kChildQueueBytes},     {RLIMIT_CORE, 0},
                      {RLIMIT_STACK, kChildStackBytes}};
    options.mounts = view.plan();
    // As root, where the command gets neither its view nor Landlock, it runs as an identity that owns nothing on
    // the host (a uid without capabilities would still own every file of root's), or not at all.
    const bool root = ::geteuid() == 0;
    const bool landlock = req.sandbox && confine::landlock_abi() >= 1 && !confine::switched_off(confine::Layer::landlock);
    const confine::OwnId fallback(root && !landlock && confine::own_ids_mapped());
    if (root && !landlock) {
        options.fallback_id = fallback.id() >= 0 ? fallback.id() : confine::Options::kNoIdentity;
        options.fallback_home = home;
        options.fallback_limits = {{RLIMIT_NPROC, kIdentityProcesses}, {RLIMIT_NOFILE, kIdentityFiles}};
    }
    // Where it takes that identity for certain (no mount namespace for it), or did at a start that failed for
    // its working folder: read and search on the workspace's folder for it, which is closed to every other
    // user (an operation's workspace is 0700), for this command only.
    const bool without_view = !view.usable() || confine::switched_off(confine::Layer::mount_namespace) ||
                              process::mount_namespace_refused();
    std::optional<confine::FolderGrant> folder_grant;
    if (fallback.id() >= 0 && (grant || without_view)) {
        const std::string real = real_path(req.workspace_root);
        folder_grant.emplace(real.empty() ? req.workspace_root : real, fallback.id());
    }
    const confine::Confinement layers(std::move(options));
    if (layers.error()) {
        // The workspace's rule: a workspace the process cannot open.
        result.spawn_errno = layers.error();
        result.spawn_in_cwd = true;
        return result;
    }

    // Everything the child needs is built before it starts: after that, only raw system calls.
    std::vector<std::string> argv_s = {"sh", "-c", req.script, "sh"};
    argv_s.insert(argv_s.end(), req.words.begin(), req.words.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                      "HOME=" + home, "TMPDIR=" + home};
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    process::Spec spec;
    spec.path = "/bin/sh";
    spec.argv = argv.data();
    spec.envp = envp.data();
    spec.cwd = req.cwd.empty() ? req.workspace_root.c_str() : req.cwd.c_str();
    spec.stdin_data = req.has_stdin ? &req.stdin_data : nullptr;
    layers.apply(spec, kPidMax);
    spec.deadline = req.deadline;
    spec.timeout_seconds = req.timeout_seconds;
    spec.out_cap = req.out_cap;
    spec.err_cap = req.err_cap;
    spec.exit_grace_seconds = -1;  // output still held open after the shell ends counts against the time-out
    spec.interrupted = req.interrupted;
    if (!view.usable()) spec.mount_namespace = false;
    process::Result r = process::run(spec);
    // The kernel refused a call of the view: the command never started, and starts again with its own view (where
    // the call was only the prepared view's) or without one (with a private folder of the host for HOME).
    const confine::MountPlan &plan = layers.mount_plan();
    confine::ShellView::Build next;
    if (r.spawn_errno && r.spawn_step == process::Step::mounts && confine::ShellView::again(plan, next))
        return run_with(req, next, next == confine::ShellView::Build::none ? plan.failed_call : nullptr,
                        plan.failed_errno, grant);
    // Its identity could not read its working folder, for want of the grant: once more with it.
    if (r.spawn_errno && r.spawn_step == process::Step::restrictions && layers.took_fallback() && !folder_grant &&
        r.spawn_errno == EACCES) {
        view.remove();
        return run_with(req, build, refused_call, refused_errno, true);
    }
    // Else a step that shows the workspace failed: the workspace's own failure, as entering it would be.
    const bool in_workspace = r.spawn_step == process::Step::mounts && plan.failed_step >= 0 &&
                              plan.steps()[static_cast<size_t>(plan.failed_step)].workspace;

    result.out = std::move(r.out);
    result.err = std::move(r.err);
    result.out_extra_chars = r.out_extra_chars;
    result.err_extra_chars = r.err_extra_chars;
    result.status = r.timed_out || r.spawn_errno ? 0 : r.status;
    result.timed_out = r.timed_out;
    result.interrupted = r.interrupted;
    result.spawn_errno = r.spawn_errno;
    result.spawn_in_cwd = r.spawn_step == process::Step::cwd || in_workspace;
    if (r.spawn_errno && !result.spawn_in_cwd)
        result.spawn_failure = layers.start_failure(r, "the command", view_lost(view, r));
    // (A command that never started lacked no layer.)
    if (!r.spawn_errno) {
        result.missing = layers.missing(spec, r);
        view.missing(result.missing);
    }
    result.cleanup = view.remove();
    // What its identity left in the folders every user may write (none of its processes is left: the command's
    // end ended them all).
    if (layers.took_fallback())
        if (fs_tree::Failure left = confine::remove_left(fallback.id()); left && !result.cleanup) result.cleanup = left;
    return result;
}

}  // namespace

int landlock_abi() {
    return confine::landlock_abi();
}

RunOutput run(const RunRequest &req) {
    return run_with(req, confine::ShellView::Build::prepared, nullptr, 0, false);
}

}  // namespace kesmo::shell
