// InterleavedLevel: a second level encoding, for the C++ tests only. It stores a copy of a level
// in another layout (key and count of a node side by side, links in an owned vector) and has no
// spans to hand out, so a trie of it runs every reader through the level members alone. The C++
// test build lists it among the encodings (see levels.hpp); the shipped module does not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trie/trienode/trie_node.hpp"
#include "util/types.hpp"

namespace corvela {

class InterleavedLevel {
 public:
  static constexpr const char* kEncodingName = "interleaved";
  struct Node {
    std::uint32_t count;
    TokenId key;
  };
  InterleavedLevel() = default;
  // links: empty at the deepest level, else size() + 1 entries.
  InterleavedLevel(std::vector<Node> nodes, std::vector<std::uint32_t> links)
      : nodes_(std::move(nodes)), links_(std::move(links)) {}

  std::size_t size() const { return nodes_.size(); }
  bool has_children() const { return !links_.empty(); }
  TokenId key(std::uint32_t i) const { return nodes_[i].key; }
  std::uint32_t count(std::uint32_t i) const { return nodes_[i].count; }
  std::uint32_t first_child(std::uint32_t i) const { return links_[i]; }
  NodeRange children(std::uint32_t i) const { return {links_[i], links_[i + 1]}; }
  NodeRange children(NodeRange r) const { return {links_[r.begin], links_[r.end]}; }
  std::uint32_t lower_bound(NodeRange r, TokenId k) const {
    const auto it = std::lower_bound(nodes_.begin() + r.begin, nodes_.begin() + r.end, k,
                                     [](const Node& n, TokenId x) { return n.key < x; });
    return static_cast<std::uint32_t>(it - nodes_.begin());
  }
  std::optional<std::uint32_t> find(NodeRange r, TokenId k) const {
    const std::uint32_t j = lower_bound(r, k);
    if (j == r.end || nodes_[j].key != k) return std::nullopt;
    return j;
  }
  void keys(NodeRange r, TokenId* out) const {
    for (std::uint32_t j = r.begin; j < r.end; ++j) *out++ = nodes_[j].key;
  }
  void counts(NodeRange r, std::uint32_t* out) const {
    for (std::uint32_t j = r.begin; j < r.end; ++j) *out++ = nodes_[j].count;
  }
  std::size_t bytes() const { return nodes_.size() * sizeof(Node) + links_.size() * sizeof(std::uint32_t); }

 private:
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> links_;
};

}  // namespace corvela
