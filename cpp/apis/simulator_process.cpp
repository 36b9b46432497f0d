#include "apis/simulator_process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/confine.hpp"
#include "core/files.hpp"
#include "core/fs_tree.hpp"
#include "core/process.hpp"

namespace kesmo::apis::check {

namespace {

// ---- cancellation scopes --------------------------------------------------------------------------------

struct ScopeState {
    bool cancelled = false;
    int running = 0;            // checks between their start and the reaping of their child
    bool completed = false;     // a check has run to its end
    std::vector<pid_t> groups;  // process groups of the children alive now
};

std::mutex &scopes_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::condition_variable &scopes_cv() {
    static std::condition_variable *cv = new std::condition_variable;
    return *cv;
}
std::map<std::string, ScopeState> &scopes() {
    static auto *s = new std::map<std::string, ScopeState>;
    return *s;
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
    for (pid_t group : it->second.groups) process::stop(group);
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

// Whether `id` has a meaning in this user namespace (a container may map only a few ids); with `all`, whether the
// namespace maps every id (the initial one).
bool mapped(const char *map, unsigned long id, bool all = false) {
    FILE *f = std::fopen(map, "re");
    if (!f) return false;
    unsigned long inside, outside, count;
    bool found = false;
    while (!found && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3)
        found = all ? inside == 0 && outside == 0 && count == 4294967295UL : inside <= id && id - inside < count;
    std::fclose(f);
    return found;
}

}  // namespace

Outcome run(const Request &request) {
    Outcome outcome;
    // Agent-written code, run on purpose, with nothing of the host: an unprivileged identity (as root), a root
    // of its own that shows the system's programs read-only, the workspace through an overlay and a private
    // HOME/TMPDIR, bounded in memory, processes, scheduling and what it writes; Landlock and seccomp on top.
    confine::PrivateDir tmp("check");
    if (tmp.path().empty()) {
        outcome.spawn_errno = tmp.error();
        return outcome;
    }
    // The workspace free of links, as the check's own root shows it at the same place.
    std::string workspace = real_path(request.workspace);
    if (workspace.empty()) workspace = request.workspace;
    // As root, an identity of its own where this user namespace has one; else the host's own (without a
    // capability, and in a user namespace of its own where the host is not root).
    static const bool check_id_mapped = mapped("/proc/self/uid_map", kCheckId) && mapped("/proc/self/gid_map", kCheckId);
    static const bool initial_namespace = mapped("/proc/self/uid_map", 0, true);
    const bool as_root = ::geteuid() == 0 && !confine::switched_off(confine::Layer::identity) && check_id_mapped;
    const uid_t uid = as_root ? kCheckId : ::geteuid();
    const gid_t gid = as_root ? kCheckId : ::getegid();
    // The check's identity owns the workspace and the private folder for its run, and nothing else.
    fs_tree::Owners owners;
    if (as_root) {
        fs_tree::Failure failure = fs_tree::hand_over(workspace, uid, gid, owners);
        if (!failure && ::chown(tmp.path().c_str(), uid, gid) != 0) failure = {errno, tmp.path()};
        if (failure) {
            fs_tree::give_back(workspace, owners);
            outcome.cleanup = failure;
            return outcome;
        }
    }
    // Afterwards the workspace goes back to its owners and the private folder goes; a failure is reported.
    auto finish = [&]() -> Outcome {
        fs_tree::Failure failure;
        if (!owners.empty()) failure = fs_tree::give_back(workspace, owners);
        fs_tree::Failure removal = tmp.remove();
        if (!outcome.cleanup) outcome.cleanup = failure ? failure : removal;
        return std::move(outcome);
    };

    confine::Options options;
    const uint64_t own = confine::kWrite | confine::kExecute;
    options.grants = {{workspace, own, true}, {tmp.path(), own, true}};
    for (const auto &p : system_paths()) options.grants.push_back({p, confine::kReadExecute});
    for (const char *p : confine::kEtcEntries) options.grants.push_back({p, confine::kRead});
    for (const char *p : confine::kDevices) options.grants.push_back({p, confine::kRead});
    options.grants.push_back({"/dev/null", confine::kRead | confine::kWriteFile});
    options.grants.push_back({"/dev/shm", confine::kWrite, false, true});
    options.grants_in_child = true;
    options.filter = confine::Filter::check;
    options.limits = {{RLIMIT_DATA, kDataBytes}, {RLIMIT_NPROC, kProcesses}, {RLIMIT_RTPRIO, 0},
                      {RLIMIT_NICE, 0},          {RLIMIT_CORE, 0}};
    options.change_identity = as_root;
    options.uid = uid;
    options.gid = gid;
    options.mounts =
        confine::MountPlan::own_root(tmp.path(), workspace, uid, gid, kWriteBytes,
                                                 ::geteuid() != 0 || !initial_namespace);
    const confine::Confinement layers(std::move(options));
    if (layers.error()) {
        outcome.spawn_errno = layers.error();
        return finish();
    }
    outcome.missing = layers.missing();
    // The script as its own root shows it (the workspace's real path).
    std::string script = request.script;
    if (script.compare(0, request.workspace.size(), request.workspace) == 0)
        script = workspace + script.substr(request.workspace.size());

    // Everything the child needs is prepared before it starts: after that, only raw system calls.
    const char *argv[] = {"/bin/sh", script.c_str(), nullptr};
    const std::string home = "HOME=" + tmp.path(), tmpdir = "TMPDIR=" + tmp.path();
    const char *envp[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", home.c_str(), tmpdir.c_str(),
                          nullptr};

    // The scope's lock is held across the start so that a cancellation cannot fall between the start of the
    // child and its registration (the child never touches the lock).
    std::unique_lock<std::mutex> lock(scopes_mutex());
    bool in_scope = false;
    auto it = scopes().find(request.workspace);
    if (it != scopes().end()) {
        if (it->second.cancelled) {
            scopes().erase(it);
            outcome.cancelled = true;
            outcome.status = -SIGKILL;
            lock.unlock();
            return finish();
        }
        in_scope = true;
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
    pid_t started = 0;
    spec.on_start = [&](pid_t pid) {
        started = pid;
        if (in_scope) {
            auto &state = scopes()[request.workspace];
            state.running += 1;
            state.groups.push_back(pid);
        }
        lock.unlock();
    };
    process::Result result = process::run(spec);
    if (lock.owns_lock()) lock.unlock();

    outcome.out = std::move(result.out);
    outcome.err = std::move(result.err);
    outcome.status = result.status;
    outcome.timed_out = result.timed_out;
    outcome.spawn_errno = result.spawn_errno;
    outcome.spawn_in_cwd = result.spawn_in_cwd;
    outcome.missing = layers.missing(spec, result);
    if (started <= 0) return finish();  // fork itself failed: nothing was registered

    if (in_scope) {
        std::lock_guard<std::mutex> relock(scopes_mutex());
        auto found = scopes().find(request.workspace);
        if (found != scopes().end()) {
            auto &groups = found->second.groups;
            for (auto g = groups.begin(); g != groups.end(); ++g)
                if (*g == started) {
                    groups.erase(g);
                    break;
                }
            found->second.running -= 1;
            found->second.completed = true;
            outcome.cancelled = found->second.cancelled;
            if (found->second.cancelled && found->second.running == 0) scopes().erase(found);
        }
        scopes_cv().notify_all();
    }
    return finish();
}

}  // namespace kesmo::apis::check
