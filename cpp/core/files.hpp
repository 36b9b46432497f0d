// Whole reads and writes on an open descriptor, for the modules that reach files through descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesmo {

// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Reads `fd` to its end into `out`, sized first for `size_hint` bytes (a regular file's size, so that one
// read fills it and the next one finds the end); 0, or the errno of the read that failed.
int read_all(int fd, size_t size_hint, std::string &out);

}  // namespace kesmo
