#include "apis/simulator_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/confine.hpp"
#include "core/files.hpp"
#include "core/fs_tree.hpp"
#include "core/kernel_abi.hpp"
#include "core/own_id.hpp"
#include "core/process.hpp"
#include "core/static_lock.hpp"

namespace kesmo::apis::check {

namespace {

// ---- cancellation scopes --------------------------------------------------------------------------------

struct ScopeState {
    bool cancelled = false;
    int running = 0;            // checks between their start and the reaping of their child
    bool completed = false;     // a check has run to its end
    std::vector<process::RunId> groups;  // the runs of the children alive now
};

std::condition_variable &scopes_cv() {
    static std::condition_variable *cv = new std::condition_variable;
    return *cv;
}
std::map<std::string, ScopeState> &scopes() {
    static auto *s = new std::map<std::string, ScopeState>;
    return *s;
}
std::mutex &scopes_mutex() {
    // A process the host forks has nobody waiting for a scope, and none of its parent's checks running: a scope
    // it cancels (its copy of an operation) waits for no child of the parent's.
    static auto *m = new StaticLock([](void *) {
        new (&scopes_cv()) std::condition_variable;
        for (auto &[workspace, state] : scopes()) {
            state.running = 0;
            state.groups.clear();
        }
    });
    return *m;
}

}  // namespace

Scope::Scope(std::string workspace) : workspace_(std::move(workspace)) {
    std::lock_guard<std::mutex> lock(scopes_mutex());
    scopes()[workspace_] = ScopeState{};
}

void Scope::finish() noexcept {
    if (done_) return;
    done_ = true;
    std::lock_guard<std::mutex> lock(scopes_mutex());
    scopes().erase(workspace_);
}

void Scope::cancel() noexcept {
    if (done_) return;
    done_ = true;
    std::unique_lock<std::mutex> lock(scopes_mutex());
    auto it = scopes().find(workspace_);
    if (it == scopes().end()) return;
    it->second.cancelled = true;
    for (process::RunId group : it->second.groups) process::stop(group);
    // Wait (briefly: SIGKILL cannot be refused) until the check has reaped its child, so that nothing of the
    // script still runs when the caller goes on to remove the workspace.
    scopes_cv().wait_for(lock, std::chrono::seconds(5), [&] {
        auto found = scopes().find(workspace_);
        return found == scopes().end() || found->second.groups.empty();
    });
    // A check that has not started yet finds the cancelled entry and does not start (it removes the entry);
    // when the check has come and gone, nothing will come for the entry any more.
    auto found = scopes().find(workspace_);
    if (found != scopes().end() && found->second.completed && found->second.running == 0)
        scopes().erase(found);
}

Scope::~Scope() {
    cancel();
}

namespace {

// The system folders, granted read and execute: /usr entry by entry, so that the masked folder of settings
// stays out (Landlock grants cannot be taken back beneath a granted folder).
const std::vector<std::string> &system_paths() {
    static const std::vector<std::string> *paths = [] {
        auto *out = new std::vector<std::string>;
        auto add_entries = [&](const std::string &folder, const std::string &skip) {
            DIR *d = ::opendir(folder.c_str());
            if (!d) return;
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == ".." || folder + "/" + name == skip) continue;
                out->push_back(folder + "/" + name);
            }
            ::closedir(d);
        };
        const std::string masked = confine::kMaskedFolder;
        const std::string local = masked.substr(0, masked.rfind('/'));
        add_entries("/usr", local);
        add_entries(local, masked);
        for (const char *p : confine::kSystemFolders)
            if (std::string(p) != "/usr") out->push_back(p);
        return out;
    }();
    return *paths;
}

// How the kernel took the idmapped view before: 0 not yet tried, 1 it works, else the errno of a lasting
// refusal (and then every check gets a copy). Switched-off layers of the tests are never remembered.
std::atomic<int> g_idmap_state{0};
std::atomic<bool> g_idmap_for_idmap{false};

// A detached clone of the folder's mount that updates no access time (where the kernel lets that be set:
// 5.12), so that what is read through it leaves the host's times as they are; or -errno.
int detached_view(const std::string &folder) {
    using namespace kernel;
    // (Above the standard streams: the command attaches it after it has set up its own.)
    int fd = process::above_streams(
        static_cast<int>(::syscall(nr::open_tree, AT_FDCWD, folder.c_str(), kOpenTreeClone | O_CLOEXEC)));
    if (fd < 0) return -errno;
    const MountAttr noatime{kMountAttrNoatime, kMountAttrAtimeMask, 0, 0};
    ::syscall(nr::mount_setattr, fd, "", AT_EMPTY_PATH, &noatime, sizeof noatime);
    return fd;
}

// The check's copy of the workspace: in the one tmpfs of all it writes (its bound), in that tmpfs's folder "copy",
// read through a view that changes no time of the host's; the tmpfs and the copy owned by `id`. The tmpfs is made
// detached (the mount API of Linux 5.2), or, where the kernel refuses that, mounted over the private folder in a
// mount namespace of the calling thread's own, of which the check's own namespace is then a copy.
struct Copy {
    int fd = -1;                  // the detached tmpfs (-1: mounted over the private folder, or none)
    int err = 0;                  // what failed: the call ...
    const char *call = nullptr;
    std::string path;             // ... or the copy, at this path
};

// The tmpfs's options, all numbers.
struct TmpfsOptions {
    std::string size = std::to_string(kWriteBytes), inodes = std::to_string(kWriteInodes), owner;
    explicit TmpfsOptions(long id) : owner(std::to_string(id)) {}
};

Copy failed(const char *call) {
    Copy c;
    c.err = errno;
    c.call = call;
    return c;
}

// The copy into the tmpfs whose root is open at `top` (closed here).
void fill(Copy &c, int top, const std::string &workspace, long id) {
    int copy = -1;
    if (::mkdirat(top, "copy", 0700) != 0)
        c.call = "mkdirat";
    else if ((copy = ::openat(top, "copy", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
        c.call = "openat";
    if (copy < 0) c.err = errno;
    ::close(top);
    if (copy < 0) return;
    const int view = detached_view(workspace);
    const fs_tree::Failure failure = fs_tree::copy(workspace, copy, static_cast<uid_t>(id), static_cast<gid_t>(id), view);
    if (view >= 0) ::close(view);
    ::close(copy);
    c.err = failure.err;
    c.path = failure.path;
}

// A detached tmpfs holding the copy, its options one per call (nothing in them is parsed as text).
Copy detached_copy(const std::string &workspace, long id) {
    using namespace kernel;
    const TmpfsOptions o(id);
    int fs = static_cast<int>(::syscall(nr::fsopen, "tmpfs", kFsopenCloexec));
    if (fs < 0) return failed("fsopen");
    Copy c;
    for (const auto &[key, value] : {std::pair<const char *, const char *>{"size", o.size.c_str()},
                                     {"nr_inodes", o.inodes.c_str()}, {"mode", "0755"}, {"uid", o.owner.c_str()},
                                     {"gid", o.owner.c_str()}})
        if (!c.err && ::syscall(nr::fsconfig, fs, kFsconfigSetString, key, value, 0) != 0) c = failed("fsconfig");
    if (!c.err && ::syscall(nr::fsconfig, fs, kFsconfigCmdCreate, nullptr, nullptr, 0) != 0) c = failed("fsconfig");
    if (!c.err && (c.fd = process::above_streams(static_cast<int>(
                       ::syscall(nr::fsmount, fs, kFsmountCloexec, kMountAttrNosuid | kMountAttrNodev)))) < 0)
        c = failed("fsmount");
    ::close(fs);
    if (c.err) return c;
    const int top = ::openat(c.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        ::close(c.fd);
        return failed("openat");
    }
    fill(c, top, workspace, id);
    if (c.err) {
        ::close(c.fd);
        c.fd = -1;
    }
    return c;
}

// Whether the kernel refused the detached tmpfs itself (it lacks the calls, before 5.2, or a policy refuses them).
bool mount_api_refused(const Copy &c) {
    return c.call && process::lasting_refusal(c.err) &&
           (std::string(c.call) == "fsopen" || std::string(c.call) == "fsconfig" || std::string(c.call) == "fsmount");
}

// The same tmpfs mounted over the private folder `at` (mount(2)), in a mount namespace of this thread's own: a
// private copy of the host's, so that nothing mounted here reaches the host, gone with the thread. Then the copy.
Copy copy_here(const std::string &at, const std::string &workspace, long id) {
    const TmpfsOptions o(id);
    const std::string options =
        "size=" + o.size + ",nr_inodes=" + o.inodes + ",mode=0755,uid=" + o.owner + ",gid=" + o.owner;
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kesmo", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mount");
    const int top = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return failed("open");
    Copy c;
    fill(c, top, workspace, id);
    return c;
}

// Why the check cannot run on a copy (`Outcome::refusal`): the copy's own space, or the call the kernel refused
// (a count limit of mount namespaces is ENOSPC too), and whether that may pass.
std::string copy_refusal(const Copy &c) {
    const bool copying = !c.call || std::string(c.call) == "mkdirat";
    if (copying && (c.err == ENOSPC || c.err == EDQUOT))
        return "the simulator check's copy of the workspace does not fit in its bound of " +
               std::to_string(kWriteBytes >> 20) + " MiB and " + std::to_string(kWriteInodes) + " files";
    const std::string for_now = process::lasting_refusal(c.err) ? "" : ", refused for now: the next check tries again";
    return "the simulator check cannot make its copy of the workspace" +
           (c.call ? " (" + std::string(c.call) + for_now + ")" : !c.path.empty() ? " (at " + c.path + ")" : std::string());
}

// Why the check does not run without a namespace of its own (`what`), the kernel's refusal of it (clone) named,
// and whether that may pass.
std::string namespace_refusal(const char *what, const char *why, int err) {
    return std::string("the simulator check needs ") + what + " of its own, which the kernel " +
           (err && !process::lasting_refusal(err) ? "refused for now (clone; the next check tries again)"
                                                  : "refuses (clone)") +
           ": " + why;
}

// What the check may do in its own folders: write, run, name its sockets (where it has sockets: in its own network
// namespace).
constexpr uint64_t kHomeRights = confine::kWrite | confine::kMakeSock | confine::kExecute;

// The fixed part of the check's confinement: what its own root grants, its filter and bounds.
confine::Options base_options(const std::string &workspace, const std::string &scratch) {
    confine::Options options;
    // Every rule names what its own root shows: the child adds them all after its mounts.
    auto &grants = options.child_grants;
    const uint64_t writable = confine::kWrite | confine::kMakeSock, own = kHomeRights;
    grants = {{workspace, own, true}, {scratch, own, true}};
    for (const auto &p : system_paths()) grants.push_back({p, confine::kReadExecute});
    for (const char *p : confine::kEtcEntries) grants.push_back({p, confine::kRead});
    grants.push_back({confine::kHostsFile, confine::kRead, false, true});
    for (const char *p : confine::kDevices) grants.push_back({p, confine::kRead});
    grants.push_back({"/dev/null", confine::kRead | confine::kWriteFile});
    grants.push_back({"/dev/shm", writable, false, true});
    grants.push_back({"/tmp", writable, false, true});
    grants.push_back({"/proc", confine::kRead, false, true});
    grants.push_back({"/dev/pts", confine::kRead | confine::kWriteFile | confine::kIoctlDev, false, true});
    options.filter = confine::Filter::check;
    options.limits = {{RLIMIT_DATA, kMemory},         {RLIMIT_AS, kAddressSpace},   {RLIMIT_STACK, kStack},
                      {RLIMIT_NPROC, kProcesses},      {RLIMIT_RTPRIO, 0},           {RLIMIT_NICE, 0},
                      {RLIMIT_CORE, 0},                {RLIMIT_NOFILE, kOpenFiles},  {RLIMIT_MEMLOCK, kLockedBytes},
                      {RLIMIT_MSGQUEUE, kQueueBytes},  {RLIMIT_SIGPENDING, kQueuedSignals}};
    options.own_processes = kProcesses;
    options.ipc_bytes = kSharedMemoryBytes;
    return options;
}

// Runs the child of `spec` in the cancellation scope of `workspace`, if one is open: false, without a start, where
// that scope was cancelled before.
bool run_in_scope(const std::string &workspace, process::Spec &spec, process::Result &result, bool &cancelled) {
    // The scope's lock is held across the start so that a cancellation cannot fall between the start of the
    // child and its registration (the child never touches the lock).
    std::unique_lock<std::mutex> lock(scopes_mutex());
    bool in_scope = false;
    auto it = scopes().find(workspace);
    if (it != scopes().end()) {
        if (it->second.cancelled) {
            scopes().erase(it);
            return false;
        }
        in_scope = true;
    }
    process::RunId started = 0;
    spec.on_start = [&](process::RunId run) {
        started = run;
        if (in_scope) {
            auto &state = scopes()[workspace];
            state.running += 1;
            state.groups.push_back(run);
        }
        lock.unlock();
    };
    result = process::run(spec);
    if (lock.owns_lock()) lock.unlock();
    if (in_scope && started > 0) {
        std::lock_guard<std::mutex> relock(scopes_mutex());
        auto found = scopes().find(workspace);
        if (found != scopes().end()) {
            auto &groups = found->second.groups;
            for (auto g = groups.begin(); g != groups.end(); ++g)
                if (*g == started) {
                    groups.erase(g);
                    break;
                }
            found->second.running -= 1;
            found->second.completed = true;
            cancelled = found->second.cancelled;
            if (found->second.cancelled && found->second.running == 0) scopes().erase(found);
        }
        scopes_cv().notify_all();
    }
    return true;
}

}  // namespace

constexpr const char *kNoMountNamespace = "it would write the workspace itself";
constexpr const char *kNoPidNamespace = "its script could stop or end the process that keeps its time limit";

Outcome run(const Request &request) {
    Outcome outcome;
    // Agent-written code, run on purpose, with nothing of the host: as root a uid of its own, the root of a user
    // namespace of its own; a root of its own that shows the system's programs read-only, the workspace through an
    // idmapped mount under an overlay (or as a copy) and a private HOME/TMPDIR; bounded in memory, processes,
    // scheduling and what it writes; Landlock and seccomp on top.
    confine::PrivateDir tmp("check");
    if (tmp.path().empty()) {
        outcome.spawn_errno = tmp.error();
        return outcome;
    }
    auto finish = [&]() -> Outcome {
        fs_tree::Failure removal = tmp.remove();
        if (!outcome.cleanup) outcome.cleanup = removal;
        return std::move(outcome);
    };
    // The workspace free of links, as the check's own root shows it at the same place.
    std::string workspace = real_path(request.workspace);
    if (workspace.empty()) workspace = request.workspace;
    // Without a view of its own the check would write the host's folder itself: it does not run.
    if (confine::switched_off(confine::Layer::mount_namespace) || process::mount_namespace_refused()) {
        outcome.refusal_errno = process::mount_namespace_refused() ? process::mount_namespace_refused() : EPERM;
        outcome.refusal = namespace_refusal("a mount namespace", kNoMountNamespace, outcome.refusal_errno);
        return finish();
    }
    // Nor without a PID namespace of its own: it would share the supervisor's, and its uid.
    if (confine::switched_off(confine::Layer::pid_namespace)) {
        outcome.refusal = namespace_refusal("a PID namespace", kNoPidNamespace, EPERM);
        outcome.refusal_errno = EPERM;
        return finish();
    }
    const bool as_root = ::geteuid() == 0;
    // As root, an identity of its own where this user namespace has such ids (a container may map only a few);
    // else the host's own, without a capability.
    const bool identity = as_root && confine::own_ids_mapped() && !confine::switched_off(confine::Layer::identity);
    // An overlay mounted outside the initial user namespace keeps its bookkeeping in user extended attributes.
    static const bool initial_namespace = confine::ids_mapped("/proc/self/uid_map", 0, 4294967295UL);
    const confine::OwnId own_id(identity);
    const long id = own_id.id();
    // Who owns the check's own folders: its identity (decided in the child: the root of its user namespace, or
    // its uid where the kernel refused one); without root, the root of its user namespace (the host's uid); as
    // root without an identity, the host's own ids.
    const bool own_root_id = identity || !as_root;
    const long owner_uid = own_root_id ? confine::MountStep::kIdentity : static_cast<long>(::geteuid());
    const long owner_gid = own_root_id ? confine::MountStep::kIdentity : static_cast<long>(::getegid());

    // As root the workspace is seen through an idmapped mount (the host's files shown as the check's own, nothing
    // of them changed), else as a copy where the kernel refuses that; without root the host's files are its own.
    confine::Lower lower;
    lower.kind = !identity ? confine::Lower::kBind
                 : g_idmap_state.load() > 1 || confine::switched_off(confine::Layer::idmap) ? confine::Lower::kCopy
                                                                                            : confine::Lower::kIdmap;
    process::Result result;
    confine::Missing view;  // how the workspace came to be seen as a copy
    std::string script = request.script;
    if (script.compare(0, request.workspace.size(), request.workspace) == 0)
        script = workspace + script.substr(request.workspace.size());
    const char *argv[] = {"/bin/sh", script.c_str(), nullptr};
    const std::string home = "HOME=" + tmp.path(), tmpdir = "TMPDIR=" + tmp.path();
    const char *envp[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", home.c_str(), tmpdir.c_str(),
                          nullptr};
    for (int attempt = 0; attempt < 2; ++attempt) {
        int lower_fd = -1;
        if (lower.kind == confine::Lower::kIdmap) {
            lower_fd = detached_view(workspace);
            if (lower_fd < 0) {
                // A kernel without the call (before 5.2): a copy.
                view.copy = -lower_fd;
                view.copy_for_idmap = true;
                lower.kind = confine::Lower::kCopy;
            }
        }
        bool copy_here_first = false;  // the copy is made on a thread of its own, just before the start
        if (lower.kind == confine::Lower::kCopy) {
            const Copy made = detached_copy(workspace, id);
            copy_here_first = mount_api_refused(made);
            if (made.err && !copy_here_first) {
                outcome.refusal = copy_refusal(made);
                outcome.refusal_errno = made.err;
                return finish();
            }
            lower_fd = made.fd;
        }
        lower.fd = lower_fd;
        struct CloseLower {
            int fd;
            ~CloseLower() {
                if (fd >= 0) ::close(fd);
            }
        } close_lower{lower_fd};

        confine::Options options = base_options(workspace, tmp.path());
        options.own_id = id;
        options.mounts = confine::MountPlan::own_root(tmp.path(), workspace, lower, owner_uid, owner_gid, id, kWriteBytes,
                                                      kWriteInodes, !as_root || identity || !initial_namespace);
        for (const auto &entry : options.mounts.linked_etc()) options.child_grants.push_back({entry, confine::kRead});
        if (!options.mounts.root_home().empty())
            options.child_grants.push_back({options.mounts.root_home(), kHomeRights, false, true});
        const confine::Confinement layers(std::move(options));
        if (layers.error()) {
            outcome.spawn_errno = layers.error();
            return finish();
        }
        process::Spec spec;
        spec.path = argv[0];
        spec.argv = const_cast<char *const *>(argv);
        spec.envp = const_cast<char *const *>(envp);
        spec.cwd = workspace.c_str();
        spec.timeout_seconds = request.timeout_seconds;
        spec.out_cap = spec.err_cap = request.stream_cap;
        spec.exit_grace_seconds = 1.0;
        layers.apply(spec, kPidMax);
        if (lower.kind == confine::Lower::kIdmap) spec.idmap_fd = lower_fd;
        spec.under_init = true;
        spec.mount_namespace_required = true;
        spec.pid_namespace_required = true;
        spec.own_ids_as_root = true;

        // The child's mount namespace is a copy of the starting thread's: where the copy's tmpfs could not be made
        // detached, a thread of its own mounts it in a namespace of its own and starts the child.
        bool started = false;
        if (!copy_here_first) {
            started = run_in_scope(request.workspace, spec, result, outcome.cancelled);
        } else {
            Copy made;
            try {
                std::thread([&] {
                    made = copy_here(tmp.path(), workspace, id);
                    if (!made.err) started = run_in_scope(request.workspace, spec, result, outcome.cancelled);
                }).join();
            } catch (const std::system_error &error) {
                made.err = error.code().value();
                made.call = "pthread_create";
            }
            if (made.err) {
                outcome.refusal = copy_refusal(made);
                outcome.refusal_errno = made.err;
                return finish();
            }
        }
        if (!started) {
            outcome.cancelled = true;
            outcome.status = -SIGKILL;
            return finish();
        }
        outcome.missing = layers.missing(spec, result);
        outcome.spawn_failure = result.spawn_errno ? layers.start_failure(result, "the check") : std::string();
        const bool no_pid_namespace = result.spawn_step == process::Step::pid_namespace && result.spawn_errno;
        if (result.mount_namespace_refused || no_pid_namespace) {
            outcome.refusal = result.mount_namespace_refused
                                  ? namespace_refusal("a mount namespace", kNoMountNamespace, result.spawn_errno)
                                  : namespace_refusal("a PID namespace", kNoPidNamespace, result.spawn_errno);
            outcome.refusal_errno = result.spawn_errno;
            return finish();
        }
        if (lower.kind == confine::Lower::kCopy || outcome.cancelled) break;
        const int overlay = result.spawn_errno ? layers.mount_plan().overlay_refused : 0;
        const bool refused_view = overlay || (lower.kind == confine::Lower::kIdmap &&
                                              (result.spawn_in_idmap || result.user_namespace_errno));
        if (!refused_view) break;
        // The kernel refused the idmapped view (its mount, the overlay over it, or the user namespace it needs):
        // as root, a copy; otherwise the check cannot run without writing the host's folder.
        const int err = result.user_namespace_errno ? result.user_namespace_errno
                        : result.spawn_in_idmap      ? result.spawn_errno
                                                     : overlay;
        if (lower.kind != confine::Lower::kIdmap) {
            outcome.refusal = "the simulator check needs an overlay over the workspace, which the kernel refuses: it "
                              "would write the workspace itself";
            outcome.refusal_errno = err;
            return finish();
        }
        // A lasting refusal is remembered, so that later checks go straight to a copy; another is tried again by
        // the next check (a user namespace refused is the process runner's, and reported on its own).
        if (!confine::switched_off(confine::Layer::overlay) && !result.user_namespace_errno) {
            if (process::lasting_refusal(err)) {
                g_idmap_state.store(err);
                g_idmap_for_idmap.store(result.spawn_in_idmap);
            }
            view.copy = err;
            view.copy_for_idmap = result.spawn_in_idmap;
            view.copy_again = !process::lasting_refusal(err);
        }
        lower.kind = confine::Lower::kCopy;
    }
    if (lower.kind == confine::Lower::kIdmap && !result.spawn_errno) g_idmap_state.store(1);
    if (lower.kind == confine::Lower::kCopy && !view.copy && g_idmap_state.load() > 1 &&
        !confine::switched_off(confine::Layer::idmap)) {
        view.copy = g_idmap_state.load();
        view.copy_for_idmap = g_idmap_for_idmap.load();
    }
    outcome.missing.copy = view.copy;
    outcome.missing.copy_for_idmap = view.copy_for_idmap;
    outcome.missing.copy_again = view.copy_again;
    outcome.missing.user_namespace = result.user_namespace_errno;
    outcome.out = std::move(result.out);
    outcome.err = std::move(result.err);
    outcome.status = result.status;
    outcome.timed_out = result.timed_out;
    outcome.spawn_errno = result.spawn_errno;
    outcome.spawn_in_cwd = result.spawn_step == process::Step::cwd;
    return finish();
}

}  // namespace kesmo::apis::check
