// Fuzzes the trie file readers: any input either fails with a FormatError or gives a trie that the
// writer turns back into exactly the bytes the reader consumed; the two-pass and the streaming
// reader agree on every input, error messages included.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trie/trie_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvela;
  std::string streamed;
  try {
    streamed = trie_file::serialize(*trie_file::parse_streaming({data, size}).trie);
  } catch (const trie_file::FormatError& e) {
    streamed = std::string("error: ") + e.what();
  }
  try {
    const auto parsed = trie_file::parse({data, size});
    if (trie_file::serialize(*parsed.trie) != streamed) std::abort();
    const std::string again = trie_file::serialize(*parsed.trie);
    if (again.size() != parsed.consumed || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    // Every node read is in the trie: 12 bytes per node, 2 more for each below the root, 4 for n.
    if (parsed.consumed != 4 + 12 * parsed.trie->node_count() + 2 * (parsed.trie->node_count() - 1)) std::abort();
  } catch (const trie_file::FormatError& e) {
    if (streamed != std::string("error: ") + e.what()) std::abort();
  }
  return 0;
}
