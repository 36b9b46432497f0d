#include "core/own_id.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/process.hpp"
#include "core/static_lock.hpp"

namespace kesmo::confine {

bool ids_mapped(const char *map, unsigned long first, unsigned long count) {
    FILE *f = std::fopen(map, "re");
    if (!f) return false;
    unsigned long inside, outside, n;
    bool found = false;
    while (!found && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &n) == 3)
        found = inside <= first && first - inside <= n && count <= n - (first - inside);
    std::fclose(f);
    return found;
}

bool own_ids_mapped() {
    static const bool mapped = ids_mapped("/proc/self/uid_map", kOwnIdBase, kOwnIdCount) &&
                               ids_mapped("/proc/self/gid_map", kOwnIdBase, kOwnIdCount);
    return mapped;
}

namespace {

// The ids the children of this process hold now (drawn at random, so that those of other host processes are
// unlikely to be drawn too).
class OwnIds {
  public:
    long take() {
        std::lock_guard<std::mutex> lock(mutex_);
        long id;
        do id = kOwnIdBase + static_cast<long>(process::random_word() % static_cast<uint64_t>(kOwnIdCount));
        while (!used_.insert(id).second);
        return id;
    }
    void give_back(long id) {
        std::lock_guard<std::mutex> lock(mutex_);
        used_.erase(id);
    }

  private:
    StaticLock mutex_;
    std::set<long> used_;
};

OwnIds &own_ids() {
    static auto *ids = new OwnIds;
    return *ids;
}

}  // namespace

OwnId::OwnId(bool wanted) : id_(wanted ? own_ids().take() : -1) {}

OwnId::~OwnId() {
    if (id_ >= 0) own_ids().give_back(id_);
}

}  // namespace kesmo::confine
