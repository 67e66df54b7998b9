// Rules and rulesets: turning the tail of a history into a context pattern, generating the
// rulesets of a length from an alphabet, and the canonical order rulesets are kept in.
//
// A rule's characters mean, position by position: "*" a wildcard, "-" drop the position, anything
// else keep the token. Rules touch no trie: these are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trie/trienode/rule_context.hpp"
#include "util/types.hpp"

namespace corvela {

// The context a rule makes of the tail of a history; requires rule.size() <= history.size()
// (throws Error otherwise).
RuleContext _preprocess_rule_context(std::span<const TokenId> history, std::string_view rule);

// The ruleset of the given length generated from the alphabet, in canonical order. Lengths 0 and
// 4294967295 give an empty ruleset; a length whose candidates could not be held throws Error.
std::vector<std::string> _calculate_ruleset(std::uint32_t length, std::span<const std::string> alphabet);

// Canonical ruleset order: descending byte-wise, then (stably) ascending length.
void sort_canonical(std::vector<std::string>& rules);

// The alphabets rulesets are generated from.
inline const std::vector<std::string> kFullAlphabet{"+", "*", "-"};
inline const std::vector<std::string> kSuffixAlphabet{"+"};
inline const std::vector<std::string> kSubgramAlphabet{"+", "-"};

}  // namespace corvela
