// An identity that owns nothing on the host, for a child of a root host: a uid and gid of its own drawn at random
// from a range no account or file of the host uses, never one that a child of this process holds already. The
// simulator check runs as one (the root of a user namespace of its own); a shell command takes one where neither
// its own view nor Landlock bounds what it may write.
#pragma once

namespace kesmo::confine {

// 2^24 ids from 0x70000000.
inline constexpr long kOwnIdBase = 0x70000000;
inline constexpr long kOwnIdCount = 1L << 24;

// Whether the id map `map` (/proc/self/uid_map, gid_map) maps every id of [first, first + count).
bool ids_mapped(const char *map, unsigned long first, unsigned long count);

// Whether this user namespace maps the whole range, uids and gids (a container may map only a few): read once.
bool own_ids_mapped();

// An id of its own while the object lives (where `wanted`; else none).
class OwnId {
  public:
    explicit OwnId(bool wanted);
    ~OwnId();
    OwnId(const OwnId &) = delete;
    OwnId &operator=(const OwnId &) = delete;
    long id() const { return id_; }  // -1: none

  private:
    long id_ = -1;
};

}  // namespace kesmo::confine
