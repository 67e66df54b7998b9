// Trie file benchmark: fits a uint16 token file, saves and loads the trie, and prints one JSON line.
//
//   bench_file [TOKENS.u16] [n=5] [root_capacity=65536]
//
// Without a token file it takes bench/data/corpus_big.u16, else data/corpus.u16 (from the working
// directory). Save, load and a plain read of the file's bytes through an 8192-byte buffer are each
// timed best of three, with the file in the page cache; the loaded trie is checked against the
// fitted one before anything is reported. Figures: bytes, seconds, MB/s (2^20 bytes), each time
// as a ratio to the fit time, and load speed as a fraction of plain read speed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "trie/corvela.hpp"

using namespace corvela;

namespace {

template <class F>
double best_of_3(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, bench::seconds(f));
  return best;
}

// Reads the whole file through an 8192-byte buffer; returns a byte sum so the reads stay.
std::uint64_t plain_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  unsigned char buf[8192];
  std::uint64_t sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    sum += buf[0] + buf[n - 1];
  }
  ::close(fd);
  return sum;
}

bool same(const Corvela& a, const Corvela& b) {
  if (a.n_gram_max_length() != b.n_gram_max_length() || a.root_count() != b.root_count() || a.depth() != b.depth()) {
    return false;
  }
  for (std::uint32_t d = 1; d <= a.depth(); ++d) {
    const PlainLevel& x = a.plain_level(d);
    const PlainLevel& y = b.plain_level(d);
    if (x.key_span() != y.key_span() || x.count_span() != y.count_span() ||
        x.first_child_span() != y.first_child_span()) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "";
  if (path.empty())
    path = std::filesystem::exists("bench/data/corpus_big.u16") ? "bench/data/corpus_big.u16" : "data/corpus.u16";
  const std::uint32_t n = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 5;
  const std::uint64_t cap = argc > 3 ? std::stoull(argv[3]) : 65536;
  const auto tokens = bench::read_tokens(path);
  if (tokens.empty()) {
    std::cerr << "bench_file: no tokens in " << path << "\n";
    return 2;
  }

  std::shared_ptr<const Corvela> trie;
  const double fit = bench::seconds([&] { trie = Corvela::fit(tokens, n, cap, std::nullopt); });

  const auto dir = std::filesystem::temp_directory_path() / ("corvela_bench_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "model").string();
  const std::string file = base + ".trie";

  const double save = best_of_3([&] { trie->save(base); });
  const auto bytes = std::filesystem::file_size(file);
  if (bytes != 16 + 14 * (trie->node_count() - 1)) {
    std::cerr << "bench_file: unexpected file size " << bytes << "\n";
    return 1;
  }
  // The previous result is released outside the clock: only reading and building are timed.
  std::shared_ptr<const Corvela> loaded;
  double load = 1e300;
  for (int i = 0; i < 3; ++i) {
    loaded.reset();
    load = std::min(load, bench::seconds([&] { loaded = Corvela::load(base); }));
  }
  if (!same(*trie, *loaded)) {
    std::cerr << "bench_file: loaded trie differs\n";
    return 1;
  }
  std::uint64_t sum = 0;
  const double read = best_of_3([&] { sum += plain_read(file); });
  std::filesystem::remove_all(dir);

  const double mb = static_cast<double>(bytes) / 1048576.0;
  std::printf(
      "{\"tokens\":%zu,\"n\":%u,\"nodes\":%llu,\"bytes\":%llu,\"fit_s\":%.4f,\"save_s\":%.4f,\"load_s\":%.4f,"
      "\"read_s\":%.4f,\"save_mb_s\":%.1f,\"load_mb_s\":%.1f,\"read_mb_s\":%.1f,\"save_to_fit\":%.3f,"
      "\"load_to_fit\":%.3f,\"load_speed_to_read_speed\":%.3f,\"checksum\":%llu}\n",
      tokens.size(), n, static_cast<unsigned long long>(trie->node_count()), static_cast<unsigned long long>(bytes),
      fit, save, load, read, mb / save, mb / load, mb / read, save / fit, load / fit, read / load,
      static_cast<unsigned long long>(sum % 1000));
  return 0;
}
