// Rules: applying a rule to a history, generating rulesets from an alphabet, canonical order.
//
// A rule's characters mean, position by position: "*" a wildcard, "-" drop the position, anything
// else keep the token. The window is sized by the rule's UTF-8 bytes but walked by characters.
#include <algorithm>
#include <map>

#include "trie/rules.hpp"
#include "util/error.hpp"

namespace corvela {
namespace {

constexpr std::string_view kPositionLabels = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Generation enumerates alphabet_size^length candidates for every length up to `length` and holds
// a level's candidates at once. These bounds refuse lengths that could not be held.
constexpr std::uint64_t kMaxCandidates = 10'000'000;
constexpr std::uint64_t kMaxCandidateBytes = 200'000'000;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Work of generating `length` over an alphabet of `n` entries, saturating: the candidates of the
// last level and the bytes of all levels.
struct GenerationCost {
  std::uint64_t last_level = 0;
  std::uint64_t bytes = 0;
};

GenerationCost generation_cost(std::uint64_t n, std::uint32_t length) {
  GenerationCost cost;
  std::uint64_t level = n;  // candidates of length 1
  for (std::uint64_t l = 2; l <= length; ++l) {
    level = level > kMaxCandidates * 4 / std::max<std::uint64_t>(n, 1) ? kMaxCandidates * 4 : level * n;
    cost.bytes += std::min(level * l, kMaxCandidateBytes * 4);
    cost.last_level = level;
    if (cost.bytes > kMaxCandidateBytes || level > kMaxCandidates) break;
  }
  return cost;
}

}  // namespace

RuleContext _preprocess_rule_context(std::span<const TokenId> history, std::string_view rule) {
  const std::size_t r = rule.size();
  const std::size_t h = history.size();
  if (r > h) throw Error("rule \"" + std::string(rule) + "\" is longer than the history");
  RuleContext out;
  out.reserve(r);
  std::size_t k = 0;  // window position
  for (std::size_t i = 0; i < r && k < r; ++i) {
    const auto c = static_cast<unsigned char>(rule[i]);
    if (is_continuation(c)) continue;
    if (c == '*') {
      out.emplace_back(std::nullopt);
    } else if (c != '-') {
      out.emplace_back(history[h - r + k]);
    }
    ++k;
  }
  return out;
}

std::vector<std::string> _calculate_ruleset(std::uint32_t length, std::span<const std::string> alphabet) {
  // 0 and the wrapped 0 - 1 come from n-gram lengths below 2: no rules.
  if (length == 0 || length == 0xFFFFFFFFu) return {};
  const std::uint64_t n = alphabet.size();
  const GenerationCost cost = generation_cost(n, length);
  if (cost.last_level > kMaxCandidates || cost.bytes > kMaxCandidateBytes) {
    std::uint32_t max_ok = 1;
    while (max_ok < length) {
      const GenerationCost c = generation_cost(n, max_ok + 1);
      if (c.last_level > kMaxCandidates || c.bytes > kMaxCandidateBytes) break;
      ++max_ok;
    }
    throw Error("Ruleset length " + std::to_string(length) + " is too large for an alphabet of " + std::to_string(n) +
                " rule characters: the candidate rules cannot be held in memory; use a length of at most " +
                std::to_string(max_ok));
  }

  // Length 1: the alphabet in its own order, without "*".
  std::vector<std::string> result;
  for (const std::string& a : alphabet) {
    if (a != "*") result.push_back(a);
  }
  // candidates: every string of l alphabet entries; the first position varies fastest.
  std::vector<std::string> candidates;
  for (std::uint32_t l = 2; l <= length; ++l) {
    if (l == 2) {
      for (const std::string& x : alphabet) {
        for (const std::string& y : alphabet) candidates.push_back(y + x);
      }
    } else {
      std::vector<std::string> longer;
      longer.reserve(candidates.size() * n);
      for (const std::string& s : candidates) {
        for (const std::string& c : alphabet) longer.push_back(c + s);
      }
      candidates = std::move(longer);
    }
    // Candidates with the same signature make the same context from every history; the one with
    // the highest index is kept. A leading "-" only repeats a shorter rule, a leading "*" is dropped.
    std::map<std::string, const std::string*> by_signature;
    for (const std::string& cand : candidates) {
      if (cand.empty() || cand[0] != '+') continue;
      std::string signature;
      std::size_t label = 0;
      for (std::size_t i = 0; i < cand.size() && label < kPositionLabels.size(); ++i) {
        const auto c = static_cast<unsigned char>(cand[i]);
        if (is_continuation(c)) continue;
        if (c == '*') {
          signature += '*';
        } else if (c != '-') {
          signature += kPositionLabels[label];
        }
        ++label;
      }
      by_signature[signature] = &cand;
    }
    for (const auto& [signature, cand] : by_signature) result.push_back(*cand);
  }
  if (length >= 2) {
    std::sort(result.begin(), result.end(), std::greater<>());
    std::stable_sort(result.begin(), result.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  }
  return result;
}

void sort_canonical(std::vector<std::string>& rules) {
  std::stable_sort(rules.begin(), rules.end(), std::greater<>());
  std::stable_sort(rules.begin(), rules.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

}  // namespace corvela
