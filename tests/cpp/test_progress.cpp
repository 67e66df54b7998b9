#include "util/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using corvela::ProgressBar;

const std::string kFull = "\xE2\x96\x88";  // █
// Edge glyph by eighths done, 0..7.
const char* const kEdge[8] = {
    " ",           "\xE2\x96\x8F", "\xE2\x96\x8E", "\xE2\x96\x8D", "\xE2\x96\x8C", "\xE2\x96\x8B", "\xE2\x96\x8A",
    "\xE2\x96\x89"};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Terminal columns taken by a line: UTF-8 code points outside ANSI escape sequences.
std::size_t visible_width(const std::string& line) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++cols;
  }
  return cols;
}

// The bar cells: between the '|' after the percentage and the '|' before the position.
std::string bar_of(const std::string& line) {
  const std::size_t open = line.find('|');
  const std::size_t close = line.find('|', open + 1);
  return line.substr(open + 1, close - open - 1);
}

TEST(ProgressRender, FullLines) {
  const struct {
    std::uint64_t pos, length;
    double elapsed;
    const char* name;
    std::string want;
  } cases[] = {
      {0, 100, 0.0, "start", "  0%|" + repeat(" ", 24) + "| 0/100 [00:00<00:00, 0.00it/s]"},
      // 5% of 24 cells = 1.2 cells: one full cell, one eighth.
      {5, 100, 10.0, "5%", "  5%|" + kFull + kEdge[1] + repeat(" ", 22) + "| 5/100 [00:10<03:10, 0.50it/s]"},
      // 42% of 23 cells = 9.66 cells: nine full cells, five eighths.
      {42, 100, 84.0, "42%",
       " 42%|" + repeat(kFull, 9) + kEdge[5] + repeat(" ", 13) + "| 42/100 [01:24<01:56, 0.50it/s]"},
      {100, 100, 20.0, "done", "100%|" + repeat(kFull, 22) + "| 100/100 [00:20<00:00, 5.00it/s]"},
      {150, 100, 30.0, "overshoot", "100%|" + repeat(kFull, 22) + "| 150/100 [00:30<00:00, 5.00it/s]"},
      {0, 0, 0.0, "empty", "100%|" + repeat(kFull, 26) + "| 0/0 [00:00<00:00, 0.00it/s]"},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressBar::render(c.pos, c.length, c.elapsed, 60, false);
    EXPECT_EQ(line, c.want) << c.name;
    EXPECT_EQ(visible_width(line), 60u) << c.name;
  }
}

TEST(ProgressRender, EdgeCellShowsEighths) {
  // With length = 8 x cells, each step is one eighth of a cell. Two-digit positions keep the
  // other fields, and so the cell count, fixed.
  const unsigned width = 46;
  const std::size_t cells = visible_width(bar_of(ProgressBar::render(16, 80, 0.0, width, false)));
  ASSERT_EQ(cells, 10u);
  for (const std::uint64_t full : {2u, 5u, 9u}) {
    for (std::uint64_t e = 0; e < 8; ++e) {
      const std::string bar = bar_of(ProgressBar::render(full * 8 + e, 80, 0.0, width, false));
      EXPECT_EQ(bar, repeat(kFull, full) + kEdge[e] + repeat(" ", cells - full - 1)) << full << "+" << e << "/8";
    }
  }
}

TEST(ProgressRender, TimeAndRateFields) {
  const struct {
    std::uint64_t pos, length;
    double elapsed;
    const char* want;
  } cases[] = {
      {50, 100, 125.7, "[02:05<02:05, 0.40it/s]"},  // whole seconds are truncated
      {0, 100, 30.0, "[00:30<00:00, 0.00it/s]"},    // rate 0: nothing to estimate from
      {1, 2, 6005.0, "[100:05<100:05, 0.00it/s]"},  // minutes grow past 99
      {3, 4, 0.5, "[00:00<00:00, 6.00it/s]"},      {1'000'000, 2'000'000, 4.0, "[00:04<00:04, 250000.00it/s]"},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressBar::render(c.pos, c.length, c.elapsed, 100, false);
    const std::string tail = line.substr(line.rfind(" [") + 1);
    EXPECT_EQ(tail, c.want);
  }
}

TEST(ProgressRender, ColourWrapsOnlyTheBar) {
  const std::string plain = ProgressBar::render(42, 100, 84.0, 60, false);
  const std::string coloured = ProgressBar::render(42, 100, 84.0, 60, true);
  EXPECT_EQ(coloured, " 42%|\x1b[37m" + bar_of(plain) + "\x1b[0m| 42/100 [01:24<01:56, 0.50it/s]");
  EXPECT_EQ(visible_width(coloured), 60u);
}

TEST(ProgressRender, WidthAndExtremes) {
  // The bar always fills the width exactly, whatever the digits of the other fields.
  for (unsigned width = 60; width <= 200; width += 28) {
    for (std::uint64_t pos = 0; pos <= 12345; pos += 823) {
      EXPECT_EQ(visible_width(ProgressBar::render(pos, 12345, 1.5, width, true)), width) << pos << " @" << width;
    }
  }
  // Too narrow: the bar keeps one cell and the line overflows.
  EXPECT_EQ(bar_of(ProgressBar::render(1, 2, 1.0, 10, false)), kEdge[4]);
  // Positions near the top of the range must not overflow the percentage or the cell count.
  const std::string huge = ProgressBar::render(UINT64_MAX - 1, UINT64_MAX, 1.0, 200, false);
  EXPECT_EQ(huge.substr(0, 4), " 99%");
  const std::string huge_bar = bar_of(huge);
  EXPECT_EQ(huge_bar, repeat(kFull, visible_width(huge_bar) - 1) + kEdge[7]);
}

// Draws into a temporary file (not a terminal) with a fixed COLUMNS.
class ProgressOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* c = std::getenv("COLUMNS")) saved_columns_ = c;
    setenv("COLUMNS", "50", 1);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_) std::fclose(file_);
    if (saved_columns_) {
      setenv("COLUMNS", saved_columns_->c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
  std::string contents() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  static std::size_t count(const std::string& s, char c) {
    std::size_t n = 0;
    for (const char ch : s) n += ch == c;
    return n;
  }

  std::FILE* file_ = nullptr;
  std::optional<std::string> saved_columns_;
};

TEST_F(ProgressOutput, FinishDrawsFullBarOnceWithoutColour) {
  {
    ProgressBar bar(1000, file_);
    for (int i = 0; i < 1000; ++i) bar.inc();
    bar.finish();
    bar.finish();
  }
  const std::string out = contents();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '\r');
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(count(out, '\n'), 1u);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const std::string last = out.substr(out.rfind('\r') + 1, out.size() - out.rfind('\r') - 2);
  EXPECT_EQ(last.substr(0, 5), "100%|");
  EXPECT_NE(last.find("| 1000/1000 ["), std::string::npos) << last;
  EXPECT_EQ(visible_width(last), 50u) << last;
}

TEST_F(ProgressOutput, DestructorFinishesUnfinishedBar) {
  {
    ProgressBar bar(10, file_);
    bar.set_position(3);
  }
  const std::string out = contents();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.substr(out.rfind('\r') + 1, 5), "100%|");
}

// An interrupted step (its stop is an exception) ends the line where it stopped, never at 100%,
// even when the work reached the bar's length before the stop came.
TEST_F(ProgressOutput, UnwindingEndsTheBarWithoutFinishingIt) {
  for (const std::uint64_t reached : {std::uint64_t{3}, std::uint64_t{10}}) {
    try {
      ProgressBar bar(10, file_);
      bar.set_position(reached);
      throw std::runtime_error("stopped");
    } catch (const std::runtime_error&) {
    }
    const std::string out = contents();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("100%"), std::string::npos) << out;
    EXPECT_NE(out.find(reached == 3 ? "| 3/10 [" : "| 9/10 ["), std::string::npos) << out;
    std::fclose(file_);
    file_ = std::tmpfile();
  }
}

TEST_F(ProgressOutput, RedrawsAtMostOncePerSecondWhenNotATerminal) {
  // Spin on set_position for a little over the redraw interval: the line must be redrawn while
  // running, but never more often than once per second (plus the first and the final draw).
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t draws_while_running = 0;
  {
    ProgressBar bar(UINT64_MAX, file_);
    std::uint64_t pos = 0;
    while (Clock::now() - start < std::chrono::milliseconds(1300)) {
      for (int i = 0; i < 100'000; ++i) bar.set_position(++pos);
    }
    draws_while_running = count(contents(), '\r');
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(draws_while_running, 2u);
  EXPECT_LE(static_cast<double>(draws_while_running), 1.0 + seconds);
  EXPECT_EQ(count(contents(), '\r'), draws_while_running + 1);
}

}  // namespace
