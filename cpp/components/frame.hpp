// What every part of the `components` module shares: the fixed values of its module constants (so that C++
// code can test membership without a dictionary lookup; the module binds the same values as Python
// objects) and the order in which the parts add their names to the module namespace.
#pragma once

#include <array>
#include <string_view>

namespace kesmo::components {

inline constexpr const char *kModuleName = "kesmo_agent_backend.optimizer.components";

inline constexpr std::string_view kDefaultExploreModel = "gpt-5.4";
inline constexpr long kMaxPromptFieldChars = 4000;
inline constexpr long kMaxFileListEntries = 500;
inline constexpr long kMaxShellOutputChars = 8000;

// Written in this order; the sets carry no order.
inline constexpr std::array<std::string_view, 15> kAllowedShellCommands = {
    "pwd", "ls", "find", "rg", "grep", "sort", "sed", "cat", "head", "tail", "wc", "cd", "printf", "echo", "xargs"};
inline constexpr std::array<std::string_view, 7> kForbiddenShellChars = {";", ">", "<", "`", "$", "(", ")"};

inline bool is_allowed_shell_command(std::string_view word) {
    for (auto c : kAllowedShellCommands)
        if (c == word) return true;
    return false;
}

// Registration order of the module's parts (see core/registry.hpp): imports and constants first, then the
// agent result records, then the functions of each subsystem in the order the namespace lists them.
enum Order : int {
    kOrderImports = 0,
    kOrderConstants = 10,
    kOrderResultRecords = 20,
    kOrderEvidence = 30,          // run-evidence serialization
    kOrderPromptSerializers = 40, // failure-analysis prompt and the prompt-only serializers
    kOrderArtifactsEarly = 50,    // active-path summary, safe artifact names
    kOrderExplorePrompts = 60,
    kOrderArtifacts = 70,         // the other artifact functions
    kOrderOtherPrompts = 80,
    kOrderParsers = 90,           // answer extraction, review decision validation, explore-chain parsers
    kOrderEditor = 100,
    kOrderShell = 110,
    kOrderExploreRunners = 120,
    kOrderReviewParsers = 130,
    kOrderReviewRunners = 140,
    kOrderLateBound = 1000,       // last: records what each late-bound name holds once all are bound
};

}  // namespace kesmo::components
