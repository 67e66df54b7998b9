// Scores of wildcard-free suffix rules ("", "+", "++", ...) streamed along the sequence.
//
// Such a rule's context at position t is tokens[t - m, t), and its backoff chain is the suffixes
// of that context, which are trie nodes. Position t + 1's suffix of j + 1 tokens is the child,
// keyed tokens[t], of position t's suffix of j tokens: the very lookup that finds the count of
// the scored token after that suffix. So positions taken in order cost one key search per chain
// level, with no walk from the root and no hashing of contexts. Positions go in blocks of 64, one
// chain level at a time for the whole block: a level's searches do not depend on each other, so
// their reads are asked for together (a prefetch pass, then the searches among many children
// advanced in lockstep) rather than one cache miss after another. Per-node statistics of the
// chain (total, gamma, the sum of discounted shares) of nodes with many children come from a
// per-thread table indexed by node, bounded in entries: 32 bytes per node it holds, two to a
// cache line, at most 65,536 nodes (2 MiB per thread). The table outlives the call: it holds one
// model's and one trie's statistics at a time (by their ids) and is emptied when a call on
// another comes, or after reset_cache.
//
// Values equal PointModel::probability's to rounding: the same terms in the same order, except
// the sum of discounted shares, taken in closed form from the counts of counts where that is exact
// in real arithmetic. Under adjusted counts a position whose contexts meet a tail node of the left
// extensions (followers that are no node's children) is scored by the general path.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "analysis/batch.hpp"
#include "smoothed_trie/smoothed_trie.hpp"

namespace corvela::analysis::suffix_scores {

// Whether score() below serves these rules on this model: every rule is made of '+' only, the
// model is smoothed by an interpolated kind whose vectors fit the trie (its followers are the
// trie's children at every order, counted raw or, at the orders where the kind reads adjusted
// counts, by their extension counts from the trie's left extensions), and no follower table is
// handed in.
bool serves(const SmoothedTrie& model, std::span<const std::string> rules, bool smoothed,
            const FollowerTable* table);

// Empties every thread's statistics table at its next use, whichever model it holds (the
// tables' memory stays: 2 MiB per thread at most).
void forget_statistics();

// The bytes of the statistics tables the threads keep (each at most 2 MiB, for the thread's life).
std::size_t thread_scratch_bytes();

// As analysis::score, for a call that serves() accepts.
void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           std::span<double> out, const Checkpoint& checkpoint);

}  // namespace corvela::analysis::suffix_scores
