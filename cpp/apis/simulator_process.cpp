#include "apis/simulator_process.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/confine.hpp"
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

Outcome run(const Request &request) {
    Outcome outcome;
    // Agent-written code, run on purpose: it may write the workspace and a private TMPDIR (also its HOME),
    // read and run the system's programs, and nothing else; no socket at all.
    confine::PrivateDir tmp("check");
    if (tmp.path().empty()) {
        outcome.spawn_errno = tmp.error();
        return outcome;
    }
    const uint64_t own = confine::kWrite | confine::kExecute;
    std::vector<confine::Grant> grants = {{request.workspace, own, true}, {tmp.path(), own, true}};
    for (const char *p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"})
        grants.push_back({p, confine::kReadExecute});
    for (const char *p : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime", "/etc/timezone",
                          "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/os-release", "/etc/mime.types",
                          "/etc/ssl", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
        grants.push_back({p, confine::kRead});
    grants.push_back({"/dev/null", confine::kRead | confine::kWriteFile});
    confine::MountPlan mounts;
    mounts.remounts = {{request.workspace, MS_NOSUID | MS_NODEV}, {tmp.path(), MS_NOSUID | MS_NODEV}};
    const confine::Confinement layers(grants, true, 0, std::move(mounts));
    if (layers.error()) {
        outcome.spawn_errno = layers.error();
        return outcome;
    }
    outcome.missing = layers.missing();

    // Everything the child needs is prepared before it starts: after that, only raw system calls.
    const char *argv[] = {"/bin/sh", request.script.c_str(), nullptr};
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
            return outcome;
        }
        in_scope = true;
    }

    process::Spec spec;
    spec.path = argv[0];
    spec.argv = const_cast<char *const *>(argv);
    spec.envp = const_cast<char *const *>(envp);
    spec.cwd = request.workspace.c_str();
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
    if (started <= 0) return outcome;  // fork itself failed: nothing was registered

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
    return outcome;
}

}  // namespace kesmo::apis::check
