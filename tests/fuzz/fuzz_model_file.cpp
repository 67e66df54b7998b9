// Fuzzes the model file's header, table and section checks: any input either fails with a
// FormatError or gives a model the writer turns back into bytes the reader accepts unchanged, and
// verify() of an accepted model either passes or fails with a FormatError. Each input is tried as
// it is and resealed (its checksums rewritten to match), so mutations of a current-version file
// reach the checks behind the checksums instead of stopping at them.
// Every accepted trie is also queried with all-wildcard patterns of every length, which visit every
// child range: each must stay inside the input, and count what the same model written in the other
// level encoding (plain or compact) counts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "smoothed_trie/model_file.hpp"
#include "trie/left_extension.hpp"

namespace {

std::shared_ptr<unsigned char[]> aligned_copy(const void* data, std::size_t size) {
  constexpr std::align_val_t kAlign{corvela::model_file::kAlignment};
  std::shared_ptr<unsigned char[]> p(new (kAlign) unsigned char[size + 1], [](unsigned char* q) {
    ::operator delete[](q, std::align_val_t{corvela::model_file::kAlignment});
  });
  if (size > 0) std::memcpy(p.get(), data, size);
  return p;
}

}  // namespace

namespace {

void try_bytes(std::shared_ptr<unsigned char[]> input, std::size_t size) {
  using namespace corvela;
  try {
    const auto c = model_file::parse({input.get(), size}, input);
    const auto encoding = c.trie->encoding() == "compact" ? model_file::Encoding::compact : model_file::Encoding::plain;
    const std::string once = model_file::serialize(*c.trie, *c.smoothing, c.rule_set, encoding);
    auto copy = aligned_copy(once.data(), once.size());
    const auto again = model_file::parse({copy.get(), once.size()}, copy);
    if (model_file::serialize(*again.trie, *again.smoothing, again.rule_set, encoding) != once) std::abort();
    // The other encoding of an accepted model is accepted too and holds the same counts.
    const auto other = encoding == model_file::Encoding::compact ? model_file::Encoding::plain
                                                                 : model_file::Encoding::compact;
    const std::string converted = model_file::serialize(*c.trie, *c.smoothing, c.rule_set, other);
    auto converted_copy = aligned_copy(converted.data(), converted.size());
    const auto twin = model_file::parse({converted_copy.get(), converted.size()}, converted_copy);
    try {
      model_file::verify(*c.source, *c.trie);
    } catch (const model_file::FormatError&) {
    }
    // Queries may refuse a file's keys (an id not below V is an IndexError), never read outside it.
    try {
      RuleContext pattern;
      for (std::uint32_t d = 0; d <= c.trie->depth(); ++d, pattern.emplace_back()) {
        if (c.trie->get_count(pattern) != twin.trie->get_count(pattern)) std::abort();
      }
      c.trie->reset_cache();
    } catch (const Error&) {
    }
    // A stored aggregate: every read it serves stays inside the input too.
    if (const auto le = c.trie->left_extensions(); le && le->mapped()) {
      RuleContext pattern;
      LeftExtensions::Followers f;
      const std::uint32_t shifts = std::min(c.trie->depth(), LeftExtensions::kMaxShift + 1);
      for (std::uint32_t d = 0; d < shifts; ++d, pattern.emplace_back()) {
        (void)le->extension_count(pattern);
        le->followers(d, {}, f);
        le->extension_followers(d, {}, f);
      }
      for (const auto& t : le->tail_nodes()) {
        for (std::uint32_t s = 1; s <= le->max_shift(t.depth); ++s) (void)le->extension_count(t, s);
      }
    }
  } catch (const model_file::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try_bytes(aligned_copy(data, size), size);
  auto resealed = aligned_copy(data, size);
  corvela::model_file::reseal({resealed.get(), size});
  try_bytes(resealed, size);
  return 0;
}
