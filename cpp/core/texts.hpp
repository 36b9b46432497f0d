// Text files embedded at build time (see scripts/embed_texts.py). Each module that has a `texts/` folder
// gets its own table; lookups are by path relative to the module's source folder.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesmo::texts {

struct Entry {
    std::string_view name;
    std::string_view text;
};

// Defined in the generated file of the module that embeds texts.
std::span<const Entry> entries();

inline std::string_view get(std::string_view name) {
    for (const Entry &e : entries())
        if (e.name == name) return e.text;
    throw std::logic_error("embedded text not found: " + std::string(name));
}

}  // namespace kesmo::texts
