// The kernel's numbers and structures that the agents' tools use, written once here: the C library headers of
// our users' systems lack the newer ones or spell them differently by version, and the child-side code and the
// check's first process (which has no C library) need them as plain values.
#pragma once

#include <cstdint>

namespace kesmo::kernel {

// System calls added since Linux 5.1, numbered alike on every architecture (the unified table).
namespace nr {
inline constexpr long pidfd_send_signal = 424, open_tree = 428, move_mount = 429, fsopen = 430, fsconfig = 431,
                      fsmount = 432, pidfd_open = 434, close_range = 436, mount_setattr = 442,
                      landlock_create_ruleset = 444, landlock_add_rule = 445, landlock_restrict_self = 446,
                      fchmodat2 = 452, setxattrat = 463, removexattrat = 466, file_setattr = 469;
}  // namespace nr

// close_range: mark close-on-exec instead of closing (5.11).
inline constexpr long kCloseRangeCloexec = 1L << 2;

// The new mount calls (5.2) and mount_setattr (5.12).
inline constexpr long kAtRecursive = 0x8000;
inline constexpr long kOpenTreeClone = 1;
inline constexpr long kMoveMountFEmptyPath = 0x00000004;
inline constexpr long kFsopenCloexec = 1, kFsmountCloexec = 1;
inline constexpr long kFsconfigSetString = 1, kFsconfigCmdCreate = 6;
inline constexpr uint64_t kMountAttrRdonly = 0x1, kMountAttrNosuid = 0x2, kMountAttrNodev = 0x4,
                          kMountAttrNoexec = 0x8, kMountAttrNoatime = 0x10, kMountAttrAtimeMask = 0x70,
                          kMountAttrIdmap = 0x00100000;
struct MountAttr {  // struct mount_attr
    uint64_t attr_set, attr_clr, propagation, userns_fd;
};

// statx: the mount a file lies on (5.8).
inline constexpr unsigned kStatxMntId = 0x1000U;

// memfd_create: executable even where the PID namespace's vm.memfd_noexec makes memory files not so (6.3).
inline constexpr unsigned kMfdExec = 0x0010U;

// Capabilities: the 64-bit interface of capget/capset, in two data elements.
inline constexpr uint32_t kCapabilityVersion3 = 0x20080522;
inline constexpr uint32_t kCapSysAdmin = 21;
struct CapHeader {
    uint32_t version;
    int pid;
};
struct CapData {
    uint32_t effective, permitted, inheritable;
};

// Signals as the system calls take them: the kernel's own sigset (8 bytes) and sigaction layout.
inline constexpr unsigned long kSigsetBytes = 8;
struct Sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    unsigned long mask;
};

struct Dirent64 {  // struct linux_dirent64
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// seccomp: a filter that does not turn on the speculative-store-bypass mitigation (4.17).
inline constexpr long kSeccompFilterFlagSpecAllow = 1L << 2;

// Landlock (5.13): access rights, rule types and the attributes of its calls.
namespace landlock {
inline constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2,
                          kReadDir = 1ULL << 3, kRemoveDir = 1ULL << 4, kRemoveFile = 1ULL << 5,
                          kMakeChar = 1ULL << 6, kMakeDir = 1ULL << 7, kMakeReg = 1ULL << 8,
                          kMakeSock = 1ULL << 9, kMakeFifo = 1ULL << 10, kMakeBlock = 1ULL << 11,
                          kMakeSym = 1ULL << 12, kRefer = 1ULL << 13, kTruncate = 1ULL << 14,
                          kIoctlDev = 1ULL << 15;
inline constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
inline constexpr uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
inline constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;
inline constexpr uint32_t kCreateRulesetVersion = 1U << 0;
inline constexpr int kRulePathBeneath = 1;
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};
}  // namespace landlock

}  // namespace kesmo::kernel
