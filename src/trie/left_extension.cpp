// LeftExtensions: suffix links, left-extension counts and shifted count classes of a trie.
#include "trie/left_extension.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "util/error.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"
#include "util/progress.hpp"

namespace corvela {
namespace {

// Stands for "no such child" in link lookups. It is compared before an index is used, so it never
// reaches a level or a tail list as a position.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
// Marker in the 16-bit extension counts: the real value is this or more and stands in the level's
// `large` list. A count of exactly 65535 therefore goes to the list as well.
constexpr std::uint16_t kLargeExtensions = 0xFFFF;
constexpr std::size_t kGrain = 4096;
// Nodes looked ahead when fetching the scattered entries a loop over a level will touch.
constexpr std::size_t kAhead = 16;

// Mask over the 3-bit slots of `shifts` shifts: 2 shifts give (1 << 6) - 1 = 63. From 21 shifts on
// the result stays at 63 bits, since 3 * 22 = 66 would shift past the width of the word, which is
// undefined.
std::uint64_t shift_mask(std::uint32_t shifts) {
  return shifts >= 21 ? (std::uint64_t{1} << 63) - 1 : (std::uint64_t{1} << (3 * shifts)) - 1;
}

// Sets bits in a word that several blocks may hit at once. The plain load first skips the write
// when the bits are already there, which is common for frequent suffixes and keeps the cache line
// shared. Relaxed order is enough: the words are read only after the parallel loop has joined.
template <class T>
void atomic_or(T& word, T bits) {
  std::atomic_ref<T> a(word);
  if ((a.load(std::memory_order_relaxed) & bits) != bits) a.fetch_or(bits, std::memory_order_relaxed);
}

// Class bits of one level's nodes while they are aggregated: 3 bits for each shift kept, in the
// narrowest word that holds them. The deepest levels keep one or two shifts, a byte a node,
// which is where the aggregate's peak lies (one entry per node of depth n - 1).
using ClassWords = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>,
                                std::vector<std::uint64_t>>;

// Picks the word by bits needed: 2 shifts take 6 bits and a byte, 5 take 15 and 16 bits, 10 take
// 30 and 32 bits, 11 take 33 and so 64 bits. The words start at 0, as later steps only OR into
// them.
ClassWords class_words(std::uint32_t shifts, std::size_t n) {
  const std::uint32_t bits = 3 * shifts;
  if (bits <= 8) return std::vector<std::uint8_t>(n, 0);
  if (bits <= 16) return std::vector<std::uint16_t>(n, 0);
  if (bits <= 32) return std::vector<std::uint32_t>(n, 0);
  return std::vector<std::uint64_t>(n, 0);
}

template <class T>
void atomic_add(T& value, T amount) {
  std::atomic_ref<T>(value).fetch_add(amount, std::memory_order_relaxed);
}

// Position of `key` among the keys [begin, end) of a level, or kNoIndex.
template <class E>
std::uint32_t find_in(const E& level, std::uint32_t begin, std::uint32_t end, TokenId key) {
  return level.find({begin, end}, key).value_or(kNoIndex);
}

// As find_in, by galloping from `begin`: the keys searched in one pass ascend, and each is usually
// near the one before.
template <class E>
std::uint32_t gallop_in(const E& level, std::uint32_t begin, std::uint32_t end, TokenId key) {
  // The entry at lo is either the start or known to be smaller than the key, so nothing before lo
  // can match.
  std::uint32_t step = 1, lo = begin;
  while (lo + step < end && level.key(lo + step) < key) {
    lo += step;
    step *= 2;
  }
  return find_in(level, lo, std::min(end, lo + step + 1), key);
}

// The node of `level` whose children hold node `index` of the level below.
template <class E>
std::uint32_t parent_of(const E& level, std::uint32_t index) {
  // Largest p with first_child(p) <= index.
  std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(level.size());
  while (lo < hi) {
    // Rounded up, so that `lo = mid` makes progress when only two candidates are left; rounded
    // down, the loop would not end.
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (level.first_child(mid) <= index) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

// Fills a LeftExtensions in passes that depend on each other. Links are made from depth 2 down,
// since each level needs the links of the one above it. Classes and extension counts then flow
// from the deepest level up along those links, the two ends of the sequence are read off the
// window counts, and the shifted counts come last. An object serves one run().
template <class E>
class LeftExtensions::Builder {
 public:
  Builder(LeftExtensions& x, const LevelStack<E>& t, Options options) : x_(x), t_(t), options_(options) {}

  void run() {
    const std::uint32_t depth = x_.depth_;
    x_.tail_nodes_.resize(depth);
    x_.levels_.resize(depth > 0 ? depth - 1 : 0);
    // A trie without levels keeps empty lists and zero counts. The sizes above are set first,
    // guarding depth - 1 against wrapping around at 0.
    if (depth == 0) return;
    // At most one suffix per factor of the last n - 1 tokens can be missing from the trie.
    max_tail_nodes_ = std::uint64_t{depth} * (depth - 1) / 2;
    // Links start at depth 2, so those of depth d lie in links_[d - 2]; the suffix of a node of
    // depth 1 is the root and is not stored.
    links_.resize(depth > 1 ? depth - 1 : 0);
    if (depth > 1) {
      const E& first = t_.level(1);
      // One slot for each possible token id, so that links of depth 2 take a single lookup instead
      // of a search through level 1.
      depth_one_.assign(kTokenIdCount, kNoIndex);
      for (std::uint32_t i = 0; i < first.size(); ++i) depth_one_[first.key(i)] = i;
    }
    // A bar over the passes of the levels below depth 1, in nodes, advanced level by level, for a
    // trie whose build takes seconds: links and aggregates of depths 2 .. n, shifted counts of
    // depths 2 .. n - 1.
    std::uint64_t nodes = 0;
    for (std::uint32_t d = 2; d <= depth; ++d) nodes += (d < depth ? 3 : 2) * std::uint64_t{size(d)};
    if (nodes >= kBarNodes) bar_ = std::make_unique<ProgressBar>(nodes);
    pool::run([&] {
      for (std::uint32_t d = 2; d <= depth; ++d) {
        link_level(d);
        advance(size(d));
      }
      aggregate();
    });
    // Needs in_up_ and tail_in_up_, which aggregate() fills while it scatters the deepest level.
    find_ends();
    // Reads links_, so the links may be moved into the result only after this pass.
    pool::run([&] { x_.shift_extension_counts(links_, [&](std::uint32_t d) { advance(size(d)); }); });
    if (bar_) bar_->finish();
    if (options_.keep_suffix_links) x_.links_ = std::move(links_);
    // Lists the tail nodes of all depths by reference, once no pass can add another. Their indices
    // continue after the real nodes: in a level of 100 nodes, tail node 0 has index 100.
    for (std::uint32_t d = 1; d <= depth; ++d) {
      for (std::uint32_t j = 0; j < x_.tail_nodes_[d - 1].size(); ++j) {
        x_.tail_refs_.push_back({d, static_cast<std::uint32_t>(t_.level(d).size()) + j});
      }
    }
  }

 private:
  // Nodes below depth 1 from which a build shows a bar (a second or more on two cores).
  static constexpr std::uint64_t kBarNodes = std::uint64_t{1} << 24;

  // On the thread that runs the build: moves the bar on, and stops the build when asked to.
  void advance(std::uint64_t nodes) {
    done_ += nodes;
    if (bar_) bar_->set_position(done_);
    interrupt::check();
  }

  std::uint32_t size(std::uint32_t d) const { return d == 0 ? 1 : static_cast<std::uint32_t>(t_.level(d).size()); }
  // Node indices and tail indices share one number range for each depth: below the level's size it
  // is a node of the trie, from there on an entry of tail_nodes_.
  bool real(NodeRef v) const { return v.index < size(v.depth); }

  // The path of v without its first token. The result may itself be a tail node, so callers test
  // it with real() before they use it as a position in a level.
  NodeRef suffix_of(NodeRef v) const {
    // The default NodeRef is the root, the suffix of a path of one token and of the root itself.
    if (v.depth <= 1) return {};
    if (real(v)) return {v.depth - 1, links_[v.depth - 2][v.index]};
    return x_.tail_nodes_[v.depth - 1][v.index - size(v.depth)].suffix;
  }

  // A tail node has no children in the trie, and the deepest level has none at all; both cases
  // answer kNoIndex before any range is read.
  std::uint32_t real_child(NodeRef v, TokenId key) const {
    if (v.depth >= x_.depth_ || !real(v)) return kNoIndex;
    const NodeRange c = t_.children(v.depth, v.index);
    return find_in(t_.level(v.depth + 1), c.begin, c.end, key);
  }

  // The child of v with `key`: a node, an existing tail node, or a new tail node.
  NodeRef tail_child(NodeRef v, TokenId key) {
    const std::uint32_t d = v.depth + 1;
    if (const std::uint32_t j = real_child(v, key); j != kNoIndex) return {d, j};
    // The reference stays good across the recursion below: the outer vector got its final size in
    // run(), and only the inner lists grow.
    auto& list = x_.tail_nodes_[d - 1];
    // A linear scan will do, as the lists of all depths together are held to max_tail_nodes_
    // entries, for instance 10 at depth 5.
    for (std::uint32_t j = 0; j < list.size(); ++j) {
      if (list[j].parent == v && list[j].key == key) return {d, size(d) + j};
    }
    // Counted across all depths and before the node is made, so a trie that breaks the bound stops
    // here instead of growing the lists without end.
    if (++tail_count_ > max_tail_nodes_) {
      throw Error("left extensions need the trie of one token sequence: the suffixes of more than " +
                  std::to_string(max_tail_nodes_) + " paths are missing from this trie");
    }
    TailNode node;
    node.parent = v;
    node.key = key;
    node.path = x_.path(v);
    node.path.push_back(key);
    // The suffix of a missing path may be missing too, so it is found or made first, one depth up.
    // The recursion ends at a node that exists or at depth 1, whose suffix is the root.
    node.suffix = d == 1 ? NodeRef{} : tail_child(suffix_of(v), key);
    x_.tail_nodes_[d - 1].push_back(std::move(node));
    return {d, size(d) + static_cast<std::uint32_t>(x_.tail_nodes_[d - 1].size() - 1)};
  }

  // Suffix links of depth d (>= 2) from those of depth d - 1: the suffix of (p, key) is the child
  // of suffix(p) with that key.
  void link_level(std::uint32_t d) {
    const E& parents = t_.level(d - 1);
    const E& level = t_.level(d);
    auto& links = links_[d - 2];
    links.resize(level.size());
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> missing;  // (node, parent)
    // The parents' suffixes are scattered over the level above theirs: their child ranges, then
    // the first keys of those ranges, are fetched a few parents ahead.
    const std::vector<std::uint32_t>* parent_links = d >= 3 ? &links_[d - 3] : nullptr;
    const E* grand = d >= 3 ? &t_.level(d - 2) : nullptr;
    const std::uint32_t grand_size = d >= 3 ? size(d - 2) : 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parents.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        // The check is repeated in each block, so a long level can be stopped
                        // before its loop is through.
                        interrupt::check();  // the calling thread's blocks stop the build
                        for (std::size_t p = range.begin(); p < range.end(); ++p) {
                          if constexpr (std::is_same_v<E, PlainLevel>) {
                            if (parent_links && p + kAhead < range.end()) {
                              // A link at or past grand_size names a tail node, which has no entry
                              // in the level's arrays to fetch.
                              if (const std::uint32_t q = (*parent_links)[p + kAhead]; q < grand_size) {
                                __builtin_prefetch(grand->first_child_span().data() + q);
                              }
                              if (const std::uint32_t q = (*parent_links)[p + kAhead / 2]; q < grand_size) {
                                __builtin_prefetch(parents.key_span().data() + grand->first_child(q));
                              }
                            }
                          }
                          const auto [b, e] = parents.children(static_cast<std::uint32_t>(p));
                          if (b == e) continue;
                          const NodeRef sp = suffix_of({d - 1, static_cast<std::uint32_t>(p)});
                          // The suffix's children lie in the parents' own level.
                          std::uint32_t lo = 0, hi = 0;
                          // If the parent's suffix is a tail node it has no children in the trie,
                          // so all children of p go to the missing list.
                          const bool sp_real = real(sp);
                          if (sp_real) {
                            if (sp.depth == 0) {
                              hi = size(1);
                            } else {
                              const NodeRange c = t_.level(sp.depth).children(sp.index);
                              lo = c.begin;
                              hi = c.end;
                            }
                          }
                          for (std::uint32_t j = b; j < e; ++j) {
                            const TokenId key = level.key(j);
                            std::uint32_t at = kNoIndex;
                            if (sp.depth == 0) {
                              at = depth_one_[key];
                            } else if (sp_real) {
                              at = gallop_in(parents, lo, hi, key);
                            }
                            links[j] = at;
                            if (at == kNoIndex) {
                              std::lock_guard lock(mutex);
                              missing.emplace_back(j, static_cast<std::uint32_t>(p));
                              // Gives up on this block once the bound is passed; the check after
                              // the loop turns that into an error. Throwing is left to that point,
                              // where the list is complete and no lock is held.
                              if (missing.size() > max_tail_nodes_) return;
                            } else {
                              // The next key is larger than this one, so its match can only lie
                              // further right. Moving lo on makes one pass over both child ranges
                              // instead of a fresh search for each key.
                              lo = at + 1;  // children of p ascend, and so do their suffixes
                            }
                          }
                        }
                      });
    if (missing.size() > max_tail_nodes_) {
      throw Error("left extensions need the trie of one token sequence: more than " +
                  std::to_string(max_tail_nodes_) + " nodes have no suffix in this trie");
    }
    // Blocks finish in any order, so the list is sorted by node. Tail nodes then get the same
    // numbers in every run, whatever the number of threads.
    std::sort(missing.begin(), missing.end());
    for (const auto& [j, p] : missing) {
      const NodeRef s = tail_child(suffix_of({d - 1, p}), level.key(j));
      // The stored index is at least size(d - 1) when the suffix is a tail node, and that is how
      // later readers tell the two apart.
      links[j] = s.index;
    }
  }

  // Classes and extension counts from the deepest level up: every node adds its count's class
  // and its own classes, one shift further, to its suffix. Once the deepest level is scattered its
  // suffix links are dropped (unless kept): nothing after reads them.
  void aggregate() {
    const std::uint32_t depth = x_.depth_;
    ClassWords acc = std::vector<std::uint8_t>{};  // classes of the level being scattered (empty: all 0)
    for (std::uint32_t d = depth; d >= 1; --d) {
      const E& level = t_.level(d);
      if (d == 1) {
        // The root's left extensions are the distinct tokens of depth 1 that occur; children with
        // count 0 are left out.
        std::uint32_t nonzero = 0;
        for (std::uint32_t i = 0; i < level.size(); ++i) nonzero += level.count(i) != 0;
        x_.root_extensions_ = nonzero;
        std::visit([&](const auto& a) { pack(1, a); }, acc);
        break;
      }
      const std::uint32_t up = d - 1;
      const std::uint32_t up_shifts = std::min(depth - up, kMaxShift);
      ClassWords acc_up = class_words(up_shifts, size(up));
      std::vector<std::uint32_t> ext_up(size(up), 0);
      // Only the deepest level's counts tell how many windows end in a path, so these two are
      // sized and filled in the first round and then left alone.
      if (d == depth) in_up_.assign(size(up), 0), tail_in_up_.assign(x_.tail_nodes_[up - 1].size(), 0);
      std::visit([&](const auto& own, auto& to) { scatter(d, own, to, ext_up); }, acc, acc_up);
      // Swapping with an empty vector gives the memory back at once, where clear() would keep the
      // capacity.
      if (d == depth && !options_.keep_suffix_links) std::vector<std::uint32_t>().swap(links_[d - 2]);
      // Packed only after the scatter, which still reads these classes in their wide form, and
      // before the move below replaces them.
      if (d < depth) std::visit([&](const auto& a) { pack(d, a); }, acc);
      acc = std::move(acc_up);
      pack_extensions(up, ext_up);
      advance(size(d));
    }
  }

  // One level d >= 2 onto the level above: `own` the classes of level d (empty: none yet), `to`
  // and `ext_up` those of the level above and its extension counts.
  template <class In, class Out>
  void scatter(std::uint32_t d, const std::vector<In>& own_classes, std::vector<Out>& acc_up,
               std::vector<std::uint32_t>& ext_up) {
    const std::uint32_t depth = x_.depth_;
    const E& level = t_.level(d);
    const std::uint32_t up = d - 1;
    // Cuts off shifts that the level above does not keep, so the casts to Out below lose no bits.
    const std::uint64_t mask = shift_mask(std::min(depth - up, kMaxShift));
    auto& tails_up = x_.tail_nodes_[up - 1];
    const auto& links = links_[d - 2];
    const std::uint32_t up_size = size(up);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, level.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        interrupt::check();
                        for (std::size_t i = range.begin(); i < range.end(); ++i) {
                          if (i + kAhead < range.end()) {
                            if (const std::uint32_t v = links[i + kAhead]; v < up_size) {
                              __builtin_prefetch(&acc_up[v], 1);
                              __builtin_prefetch(&ext_up[v], 1);
                            }
                          }
                          const std::uint32_t c = level.count(static_cast<std::uint32_t>(i));
                          const std::uint64_t own = own_classes.empty() ? 0 : own_classes[i];
                          // Slot 1 takes the class of the node's own count and its own slots move
                          // up by one. With c = 2 and own = 1 (once at shift 1), bits = 2 | 8 =
                          // 10: the suffix gets kTwice at shift 1 and kOnce at shift 2.
                          const std::uint64_t bits = (count_class(c) | (own << 3)) & mask;
                          const std::uint32_t v = links[i];
                          if (v < up_size) {
                            if (bits) atomic_or<Out>(acc_up[v], static_cast<Out>(bits));
                            // Nodes of one depth that share a suffix differ in their first token,
                            // so adding 1 for each counts distinct left neighbours. A node with
                            // count 0 does not occur and adds none.
                            if (c) atomic_add<std::uint32_t>(ext_up[v], 1);
                            // A deepest node's count is its number of windows, and each of those
                            // windows ends in the suffix v. The sum is what find_ends() compares
                            // with the windows that start there.
                            if (d == depth) atomic_add<std::uint32_t>(in_up_[v], c);
                          } else {
                            TailNode& t = tails_up[v - up_size];
                            if (bits) atomic_or<std::uint64_t>(t.classes, bits);
                            if (c) atomic_add<std::uint32_t>(t.extensions, 1);
                            if (d == depth) atomic_add<std::uint32_t>(tail_in_up_[v - up_size], c);
                          }
                        }
                      });
    // Tail nodes of this depth have no count in the trie, so they pass on only the classes they
    // received from below, one shift further. The parallel loop has joined by now, so plain writes
    // are enough.
    for (const TailNode& t : x_.tail_nodes_[d - 1]) {
      const std::uint64_t bits = (t.classes << 3) & mask;
      if (real(t.suffix)) {
        acc_up[t.suffix.index] = static_cast<Out>(acc_up[t.suffix.index] | bits);
      } else {
        tails_up[t.suffix.index - up_size].classes |= bits;
      }
    }
  }

  // Turns the words around: `acc` holds all shifts of one node together, the result one bit array
  // for each shift. Node 25 at shift 2 takes bits 3 to 5 of acc[25] and lands in word 1 at bit 3 *
  // (25 - 21) = 12. The deepest level has no classes and is left out.
  template <class T>
  void pack(std::uint32_t d, const std::vector<T>& acc) {
    if (d >= x_.depth_) return;
    const std::uint32_t shifts = std::min(x_.depth_ - d, kMaxShift);
    auto& out = x_.levels_[d - 1].classes;
    out.resize(shifts);
    // Rounded up to whole words of 21 nodes: 42 nodes take 62 / 21 = 2 words, 43 take 63 / 21 = 3.
    const std::size_t n = size(d), words = (n + 20) / 21;
    for (std::uint32_t s = 1; s <= shifts; ++s) {
      std::vector<std::uint64_t> w(words, 0);
      if (!acc.empty()) {
        // Blocks are cut by output word, not by node, so no two threads write the same word.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, words, kGrain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            for (std::size_t k = r.begin(); k < r.end(); ++k) {
                              std::uint64_t word = 0;
                              const std::size_t end = std::min(n, 21 * k + 21);
                              for (std::size_t i = 21 * k; i < end; ++i) {
                                word |= ((std::uint64_t{acc[i]} >> (3 * (s - 1))) & 7) << (3 * (i - 21 * k));
                              }
                              w[k] = word;
                            }
                          });
      }
      x_.owned_words_.push_back(std::move(w));  // a moved vector keeps its buffer
      out[s - 1].words = x_.owned_words_.back();
    }
  }

  void pack_extensions(std::uint32_t d, const std::vector<std::uint32_t>& ext) {
    LevelAggregate& out = x_.levels_[d - 1];
    std::vector<std::uint16_t> packed(ext.size());
    for (std::size_t i = 0; i < ext.size(); ++i) {
      packed[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(ext[i], kLargeExtensions));
      // Entries are added in rising node order, which the binary search in extension_count()
      // depends on.
      if (ext[i] >= kLargeExtensions) out.large.emplace_back(static_cast<std::uint32_t>(i), ext[i]);
    }
    x_.owned_extensions_.push_back(std::move(packed));
    out.extensions = x_.owned_extensions_.back();
  }

  // The ends of the sequence from the windows starting and ending at each (n - 1)-path.
  void find_ends() {
    const std::uint32_t depth = x_.depth_;
    // With no ends recorded, boundary() makes no corrections.
    if (depth < 2 || x_.windows_ == 0) return;
    const std::uint32_t d = depth - 1;
    const E& level = t_.level(d);
    std::optional<NodeRef> first, last;
    bool bad = false;
    auto note = [&](NodeRef v, std::uint64_t out, std::uint64_t in) {
      if (out == in) return;
      std::optional<NodeRef>& end = out > in ? first : last;
      // The surplus must be exactly 1 and each end may be found only once; anything else means the
      // counts come from several sequences. The test reads `end` before the next line sets it.
      bad |= (out > in ? out - in : in - out) != 1 || end.has_value();
      end = v;
    };
    for (std::uint32_t i = 0; i < level.size(); ++i) note({d, i}, level.count(i), in_up_[i]);
    // A tail node starts no window, as it would otherwise be a node of the trie, so its out count
    // is 0.
    for (std::uint32_t j = 0; j < tail_in_up_.size(); ++j) note({d, size(d) + j}, 0, tail_in_up_[j]);
    if (bad || first.has_value() != last.has_value()) {
      throw Error("left extensions need the trie of one token sequence: its windows do not form one walk");
    }
    if (!first) return;  // a closed walk: the corrections at the two ends cancel
    x_.head_tokens_ = x_.path(*first);
    x_.tail_tokens_ = x_.path(*last);
  }

  LeftExtensions& x_;
  LevelStack<E> t_;
  Options options_;
  // Bound on the tail nodes of all depths together, and how many have been made so far.
  std::uint64_t max_tail_nodes_ = 0, tail_count_ = 0;
  // links_[d - 2][i] is the index of node i's suffix at depth d - 1. After aggregate() the deepest
  // entry is empty unless links are kept.
  std::vector<std::vector<std::uint32_t>> links_;
  std::vector<std::uint32_t> depth_one_;  // index of each key in level 1, or kNoIndex
  std::unique_ptr<ProgressBar> bar_;
  std::uint64_t done_ = 0;
  // Windows ending at each (n - 1)-path: at most all of them, which counts hold (kMaxWindows).
  std::vector<std::uint32_t> in_up_, tail_in_up_;
};

// Puts entries appended after the first `sorted_prefix` into key order; with none appended there
// is nothing to do. It sorts a permutation, so keys, counts and classes move together, and starts
// from a copy of *this, so the totals are carried over unchanged.
void LeftExtensions::Followers::merge_tail(std::size_t sorted_prefix) {
  if (keys.size() <= sorted_prefix) return;
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  Followers sorted = *this;
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted.keys[i] = keys[order[i]];
    sorted.counts[i] = counts[order[i]];
    sorted.classes[i] = classes[order[i]];
  }
  *this = std::move(sorted);
}

// Without hold_trie, trie_ is a pointer that owns nothing (an aliasing shared_ptr of no owner).
LeftExtensions::LeftExtensions(const Levels& trie, bool hold_trie)
    : trie_(hold_trie ? trie.shared_from_this() : std::shared_ptr<const Levels>(std::shared_ptr<const Levels>(), &trie)),
      depth_(trie.depth()),
      windows_(trie.root_count()) {}

// The visit fixes the concrete level type once, so the builder's inner loops run without a
// dispatch for each node. Without hold_trie the caller must keep the trie alive for as long as the
// result is used.
std::shared_ptr<const LeftExtensions> LeftExtensions::build(const Levels& trie, Options options) {
  std::shared_ptr<LeftExtensions> x(new LeftExtensions(trie, options.hold_trie));
  trie.visit([&](const auto& t) {
    using E = typename std::decay_t<decltype(t)>::Level;
    Builder<E>(*x, t, options).run();
  });
  return x;
}

// For each shift of a level, two bytes a node for counts and 3 bits a node for classes. 42 nodes
// with 2 shifts give 2 * (84 + 16) = 200 bytes. The lists of large counts and the tail nodes are
// not included.
std::uint64_t LeftExtensions::estimated_bytes(const Levels& trie, Options options) {
  const std::uint32_t depth = trie.depth();
  std::uint64_t bytes = 0;
  for (std::uint32_t d = 1; d < depth; ++d) {
    const std::uint64_t n = trie.level_size(d);
    const std::uint64_t shifts = std::min(depth - d, kMaxShift);
    bytes += shifts * (n * sizeof(std::uint16_t) + ((n + 20) / 21) * sizeof(std::uint64_t));
  }
  if (options.keep_suffix_links) {
    for (std::uint32_t d = 2; d <= depth; ++d) bytes += trie.level_size(d) * sizeof(std::uint32_t);
  }
  return bytes;
}

// Adds the working arrays to the estimate: four bytes for the link of each node from depth 2 on,
// plus the largest round of the aggregate, the one that fills depth n - 1.
std::uint64_t LeftExtensions::build_peak_bytes(const Levels& trie) {
  const std::uint32_t depth = trie.depth();
  std::uint64_t bytes = estimated_bytes(trie, {});
  for (std::uint32_t d = 2; d <= depth; ++d) bytes += trie.level_size(d) * sizeof(std::uint32_t);
  // The classes (one shift: a byte), extension and window counts of each node of depth n - 1.
  if (depth >= 2) bytes += trie.level_size(depth - 1) * (1 + 2 * sizeof(std::uint32_t));
  return bytes;
}

// A path of d tokens after `shift` others must fit in a window of n, so at depth 5 a node of depth
// 3 has at most 2 shifts. The deepest level has none.
std::uint32_t LeftExtensions::max_shift(std::uint32_t d) const {
  return d >= depth_ ? 0 : std::min(depth_ - d, kMaxShift);
}

// `index` must be a node of the trie, not a tail node, as links are stored for nodes only; the
// result may be either.
LeftExtensions::NodeRef LeftExtensions::suffix(std::uint32_t d, std::uint32_t index) const {
  if (d <= 1) return {};
  if (links_.empty()) throw Error("suffix links were not kept");
  return {d - 1, links_[d - 2][index]};
}

const LeftExtensions::TailNode* LeftExtensions::tail_node(NodeRef v) const {
  if (v.depth == 0 || v.depth > depth_) return nullptr;
  const std::size_t n = trie_->level_size(v.depth);
  if (v.index < n) return nullptr;
  return &tail_nodes_[v.depth - 1][v.index - n];
}

std::uint32_t LeftExtensions::extension_count(NodeRef v) const {
  if (v.depth == 0) return root_extensions_;
  // Paths of full window length have no longer paths above them to extend to, and levels_ has no
  // entry for that depth.
  if (v.depth >= depth_) return 0;
  if (const TailNode* t = tail_node(v)) return t->extensions;
  const LevelAggregate& a = levels_[v.depth - 1];
  const std::uint16_t e = a.extensions[v.index];
  if (e != kLargeExtensions) return e;
  // Searching for {index, 0} lands on the entry of this node if there is one, as the counts stored
  // there are larger than 0.
  const auto it = std::lower_bound(a.large.begin(), a.large.end(), std::pair<std::uint32_t, std::uint32_t>{v.index, 0});
  // A stored aggregate may lack the entry (damaged bytes): the 16-bit value is all there is.
  return it != a.large.end() && it->first == v.index ? it->second : e;
}

// Shifts outside 1 .. max_shift(depth) answer 0, so callers need not check them, unlike in the
// range form below.
std::uint8_t LeftExtensions::classes(NodeRef v, std::uint32_t shift) const {
  if (v.depth == 0 || shift == 0 || shift > max_shift(v.depth)) return 0;
  if (const TailNode* t = tail_node(v)) return static_cast<std::uint8_t>((t->classes >> (3 * (shift - 1))) & 7);
  return levels_[v.depth - 1].classes[shift - 1].get(v.index);
}

// Unpacks a run of nodes word by word. The shift must lie in 1 .. max_shift(d) and the range must
// hold nodes of the trie, as neither is checked. For [20, 23) the first word is shifted by 60 and
// gives one node, then word 1 gives nodes 21 and 22.
void LeftExtensions::classes(std::uint32_t d, NodeRange r, std::uint32_t shift, std::uint8_t* out) const {
  const std::span<const std::uint64_t> words = levels_[d - 1].classes[shift - 1].words;
  std::uint32_t i = r.begin;
  while (i < r.end) {
    // The nodes of one word from i on: 3 bits each, 21 to a word.
    std::uint64_t word = words[i / 21] >> (3 * (i % 21));
    const std::uint32_t stop = std::min(r.end, (i / 21 + 1) * 21);
    for (; i < stop; ++i, word >>= 3) *out++ = static_cast<std::uint8_t>(word & 7);
  }
}

std::optional<LeftExtensions::NodeRef> LeftExtensions::child(NodeRef v, TokenId key) const {
  const std::uint32_t d = v.depth + 1;
  if (d > depth_) return std::nullopt;
  const auto below_size = static_cast<std::uint32_t>(trie_->level_size(d));
  // A node of the trie can have children of both kinds, so a miss here still goes on to the tail
  // list. A tail node's children are all tail nodes.
  if (v.depth == 0 || v.index < trie_->level_size(v.depth)) {
    const std::uint32_t j = trie_->visit([&](const auto& t) {
      const NodeRange c = t.children(v.depth, v.index);
      return find_in(t.level(d), c.begin, c.end, key);
    });
    if (j != kNoIndex) return NodeRef{d, j};
  }
  const auto& list = tail_nodes_[d - 1];
  for (std::uint32_t j = 0; j < list.size(); ++j) {
    if (list[j].parent == v && list[j].key == key) return NodeRef{d, below_size + j};
  }
  return std::nullopt;
}

// An empty path gives the root. The walk may step from a node to a tail node, so it finds paths
// that occur only at the end of the sequence.
std::optional<LeftExtensions::NodeRef> LeftExtensions::find(std::span<const TokenId> path) const {
  NodeRef v;
  for (const TokenId key : path) {
    const auto c = child(v, key);
    if (!c) return std::nullopt;
    v = *c;
  }
  return v;
}

std::vector<TokenId> LeftExtensions::path(NodeRef v) const {
  if (const TailNode* t = tail_node(v)) return t->path;
  std::vector<TokenId> out(v.depth);
  trie_->visit([&](const auto& t) {
    for (std::uint32_t d = v.depth; d >= 1; --d) {
      out[d - 1] = t.level(d).key(v.index);
      // Depth 1 has no level above it to search; its parent is the root.
      if (d == 1) break;
      v.index = parent_of(t.level(d - 1), v.index);
    }
  });
  return out;
}

template <class F>
void LeftExtensions::boundary(std::uint32_t shift, std::span<const TokenId> x, std::size_t extra, F&& f) const {
  if (head_tokens_.empty()) return;
  // `extra` asks for that many more tokens after the match, so that the caller can read the
  // follower behind it.
  const auto matches_at = [&](std::span<const TokenId> tokens, std::size_t q) {
    return q + x.size() + extra <= tokens.size() &&
           std::equal(x.begin(), x.end(), tokens.begin() + static_cast<std::ptrdiff_t>(q));
  };
  // Positions are of the sequence; the head starts at 0 and the tail at W.
  const std::uint64_t s = shift, w = windows_;
  // The trie counts x at window starts 0 .. W - 1, while a shift s needs positions s .. W + s - 1.
  // With W = 10 and s = 2, positions 0 and 1 are taken off and 10 and 11 added. The min and max
  // keep the two ranges right when s is larger than W.
  for (std::uint64_t p = 0; p < std::min(s, w); ++p) {
    if (matches_at(head_tokens_, p)) f(-1, head_tokens_, static_cast<std::size_t>(p));
  }
  for (std::uint64_t p = std::max(s, w); p < w + s; ++p) {
    if (matches_at(tail_tokens_, p - w)) f(+1, tail_tokens_, static_cast<std::size_t>(p - w));
  }
}

// Windows that hold r after `shift` free tokens. For a b a c with n = 3, count(1, {a, c}) starts
// at 0, since ac is a tail node, and the match in the tail tokens adds 1: the window bac.
std::uint32_t LeftExtensions::count(std::uint32_t shift, std::span<const TokenId> r) const {
  if (std::uint64_t{shift} + r.size() > depth_) return 0;
  std::uint32_t c = 0;
  if (r.empty()) {
    c = static_cast<std::uint32_t>(windows_);
  } else if (const auto v = find(r); v && !tail_node(*v)) {
    c = trie_->visit([&](const auto& t) { return t.level(v->depth).count(v->index); });
  }
  // A delta of -1 is added as an unsigned number and wraps modulo 2^32, so a passing dip below 0
  // does no harm to the sum.
  boundary(shift, r, 0,
           [&](int delta, std::span<const TokenId>, std::size_t) { c += static_cast<std::uint32_t>(delta); });
  return c;
}

// Collects children in key order, corrects their counts at the two ends, then drops those left at
// 0. For a b a c with n = 3, shift 1 and r = a: child b has count 1 and tail child c has 0; the
// head takes 1 from b, the tail gives 1 to c, and only c remains, from the window bac.
void LeftExtensions::followers(std::uint32_t shift, std::span<const TokenId> r, Followers& out) const {
  out.keys.clear();
  out.counts.clear();
  out.classes.clear();
  out.total = out.n_once = out.n_twice = out.n_three_plus = 0;
  // This check also keeps the indexing below in range: the followers' depth plus the shift is at
  // most n, so their level holds classes for this shift.
  if (std::uint64_t{shift} + r.size() + 1 > depth_) return;
  if (shift > kMaxShift) throw Error("class bits are kept for shifts up to " + std::to_string(kMaxShift));
  const auto v = find(r);
  if (!v) return;
  const std::uint32_t d = v->depth + 1;
  const bool own_classes = shift == 0;
  if (!tail_node(*v)) {
    const auto [b, e] = trie_->visit([&](const auto& t) {
      const NodeRange c = t.children(v->depth, v->index);
      out.keys.resize(c.size());
      out.counts.resize(c.size());
      t.level(d).keys(c, out.keys.data());
      t.level(d).counts(c, out.counts.data());
      return c;
    });
    out.classes.resize(e - b);
    if (own_classes) {
      for (std::uint32_t j = b; j < e; ++j) out.classes[j - b] = count_class(out.counts[j - b]);
    } else {
      const PackedClasses& packed = levels_[d - 1].classes[shift - 1];
      for (std::uint32_t j = b; j < e; ++j) out.classes[j - b] = packed.get(j);
    }
  }
  bool unsorted = false;
  const auto& tails = tail_nodes_[d - 1];
  for (std::uint32_t j = 0; j < tails.size(); ++j) {
    if (tails[j].parent != *v) continue;
    unsorted |= !out.keys.empty();
    out.keys.push_back(tails[j].key);
    // Tail children start at 0 and get their count from the correction at the sequence's end;
    // their class bits were gathered during the build.
    out.counts.push_back(0);
    out.classes.push_back(own_classes ? 0 : static_cast<std::uint8_t>((tails[j].classes >> (3 * (shift - 1))) & 7));
  }
  // The correction below finds keys by binary search, so the tail keys must be sorted in first.
  // Sorting an index keeps the three arrays in step.
  if (unsorted) {
    std::vector<std::size_t> order(out.keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return out.keys[a] < out.keys[b]; });
    Followers sorted;
    for (const std::size_t i : order) {
      sorted.keys.push_back(out.keys[i]);
      sorted.counts.push_back(out.counts[i]);
      sorted.classes.push_back(out.classes[i]);
    }
    out.keys.swap(sorted.keys);
    out.counts.swap(sorted.counts);
    out.classes.swap(sorted.classes);
  }
  // The windows whose shifted tokens run into either end of the sequence.
  boundary(shift, r, 1, [&](int delta, std::span<const TokenId> tokens, std::size_t q) {
    const TokenId key = tokens[q + r.size()];
    const auto it = std::lower_bound(out.keys.begin(), out.keys.end(), key);
    const auto i = static_cast<std::size_t>(it - out.keys.begin());
    if (it == out.keys.end() || *it != key) {
      // Every factor of the sequence is a node or a tail node; kept for tries that claim otherwise.
      out.keys.insert(it, key);
      out.counts.insert(out.counts.begin() + static_cast<std::ptrdiff_t>(i), 0);
      out.classes.insert(out.classes.begin() + static_cast<std::ptrdiff_t>(i), 0);
    }
    out.counts[i] += static_cast<std::uint32_t>(delta);
  });
  // Closes the gaps in place: `kept` never runs ahead of i, so no entry is overwritten before it
  // is read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.keys.size(); ++i) {
    if (out.counts[i] == 0) continue;
    out.keys[kept] = out.keys[i];
    out.counts[kept] = out.counts[i];
    out.classes[kept] = out.classes[i];
    ++kept;
    out.total += out.counts[i];
    // A follower with several class bits is counted under each of them, so the three numbers may
    // add up to more than the number of keys.
    out.n_once += (out.classes[i] & kClassOnce) != 0;
    out.n_twice += (out.classes[i] & kClassTwice) != 0;
    out.n_three_plus += (out.classes[i] & kClassThreePlus) != 0;
  }
  out.keys.resize(kept);
  out.counts.resize(kept);
  out.classes.resize(kept);
}

// Leading free positions become the shift and the fixed rest becomes r: two free positions, then x
// and y, give shift 2 and r = x y. A free position after a fixed one has no such form and returns
// false, with `out` untouched. A context of only free positions gives an empty r.
bool LeftExtensions::followers(const RuleContext& context, Followers& out) const {
  std::size_t shift = 0;
  while (shift < context.size() && !context[shift]) ++shift;
  std::vector<TokenId> r;
  r.reserve(context.size() - shift);
  for (std::size_t i = shift; i < context.size(); ++i) {
    if (!context[i]) return false;
    r.push_back(*context[i]);
  }
  // Checked here so that a long shift returns false instead of throwing in the call below.
  if (shift > kMaxShift) return false;
  followers(static_cast<std::uint32_t>(shift), r, out);
  return true;
}

std::uint64_t LeftExtensions::extension_count(const RuleContext& pattern) const {
  // The max with 1 lets the empty pattern through for a trie of depth 0, where it answers
  // root_extensions_.
  if (pattern.size() >= std::max<std::uint32_t>(depth_, 1)) return 0;
  if (pattern.empty()) return root_extensions_;
  // The nodes matching the pattern, depth by depth.
  std::vector<std::uint32_t> nodes{0}, next;
  trie_->visit([&](const auto& t) {
    for (std::uint32_t d = 1; d <= pattern.size(); ++d) {
      next.clear();
      for (const std::uint32_t i : nodes) {
        const auto [b, e] = t.children(d - 1, i);
        if (const auto& element = pattern[d - 1]) {
          if (const std::uint32_t j = find_in(t.level(d), b, e, *element); j != kNoIndex) next.push_back(j);
        } else {
          for (std::uint32_t j = b; j < e; ++j) next.push_back(j);
        }
      }
      nodes.swap(next);
    }
  });
  const auto d = static_cast<std::uint32_t>(pattern.size());
  std::uint64_t sum = 0;
  for (const std::uint32_t i : nodes) sum += extension_count(NodeRef{d, i});
  // Tail nodes are not reached by the walk over the levels, so their stored paths are compared
  // with the pattern one by one.
  for (const TailNode& t : tail_nodes_[d - 1]) {
    bool match = true;
    for (std::size_t k = 0; k < d && match; ++k) match = !pattern[k] || *pattern[k] == t.path[k];
    if (match) sum += t.extensions;
  }
  return sum;
}

// Followers of c weighted by how many distinct tokens precede (c, key), not by how often it
// occurs; the class comes from that same number.
void LeftExtensions::extension_followers(std::span<const TokenId> c, Followers& out) const {
  out = Followers{};
  // The path (c, key) must be shorter than a full window, or nothing can stand to its left within
  // one.
  if (c.size() + 2 > depth_) return;
  const auto v = find(c);
  if (!v) return;
  const auto d = static_cast<std::uint32_t>(c.size() + 1);
  const auto add = [&](TokenId key, std::uint32_t a) {
    // Keys without a left neighbour are left out, so append() sees only counts above 0.
    if (a != 0) out.append(key, a, count_class(a));
  };
  if (!tail_node(*v)) {
    trie_->visit([&](const auto& t) {
      const auto [b, e] = t.children(v->depth, v->index);
      for (std::uint32_t j = b; j < e; ++j) add(t.level(d).key(j), extension_count(NodeRef{d, j}));
    });
  }
  // Tail children have keys of their own, none a node's: merged in key order.
  const std::size_t from_nodes = out.keys.size();
  const auto& tails = tail_nodes_[d - 1];
  for (std::uint32_t j = 0; j < tails.size(); ++j) {
    if (tails[j].parent == *v) add(tails[j].key, tails[j].extensions);
  }
  out.merge_tail(from_nodes);
}

// Vectors are counted by capacity, which is what they occupy, and the views over counts and
// classes by the bytes they cover.
LeftExtensions::Bytes LeftExtensions::bytes() const {
  Bytes b;
  for (const auto& l : links_) b.suffix_links += l.capacity() * sizeof(std::uint32_t);
  for (const LevelAggregate& a : levels_) {
    b.extension_counts += a.extensions.size_bytes() + a.large.capacity() * sizeof(a.large[0]);
    for (const PackedClasses& p : a.classes) b.classes += p.words.size_bytes();
    for (const ShiftedCounts& c : a.shifted) {
      b.extension_counts += c.capped.size_bytes() + c.large.capacity() * sizeof(c.large[0]);
    }
  }
  for (const auto& list : tail_nodes_) {
    for (const TailNode& t : list) {
      b.tail += sizeof(TailNode) + t.path.capacity() * sizeof(TokenId) + t.shifted.capacity() * sizeof(std::uint32_t);
    }
  }
  b.tail += (head_tokens_.capacity() + tail_tokens_.capacity()) * sizeof(TokenId) +
            tail_refs_.capacity() * sizeof(NodeRef);
  return b;
}

}  // namespace corvela
