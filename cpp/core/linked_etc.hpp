// The /etc entries that links in the system folders name (a JDK's conf/ and security files, Maven's m2.conf and
// conf/, the C library's locale aliases, ...): the check's root shows them, each where it is and as it is, so that a
// program of the system folders finds its settings as it does on the host.
//
// They are found by one walk of the system folders per process (their size is the host's: a walk for each check
// would cost with every package installed), kept as a cache of what it mirrors: walked again at the next check once
// a package manager has rewritten its database (a package installed, upgraded or removed) or the host's mounts at,
// beneath or above the system folders have changed. A link made by hand in a system folder comes into view with the
// next such change, or in a new process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kesmo::confine {

struct LinkedEtc {
    std::vector<std::string> links;    // the links on the way inside /etc, to be shown as the same links
    std::vector<std::string> targets;  // the entries they end at (a folder before what it holds), where every user
                                       // could read them when found
};

// The entries as the system folders name them now (the walk runs here where the cache is stale).
std::shared_ptr<const LinkedEtc> system_links_into_etc();

// Whether every user may read the /etc entry `path`: a regular file others may read, or a folder they may list and
// enter, beneath folders they may enter, no link on the way (a secret never is).
bool every_user_reads(const std::string &path);

}  // namespace kesmo::confine
