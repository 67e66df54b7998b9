// The field-by-field comparison of two left-extension follower lists, for the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "trie/left_extension.hpp"

namespace corvela::testing {

inline void expect_same(const LeftExtensions::Followers& got, const LeftExtensions::Followers& want,
                        const std::string& where) {
  EXPECT_EQ(got.keys, want.keys) << where;
  EXPECT_EQ(got.counts, want.counts) << where;
  EXPECT_EQ(got.classes, want.classes) << where;
  EXPECT_EQ(got.total, want.total) << where;
  EXPECT_EQ(got.n_once, want.n_once) << where;
  EXPECT_EQ(got.n_twice, want.n_twice) << where;
  EXPECT_EQ(got.n_three_plus, want.n_three_plus) << where;
}

}  // namespace corvela::testing
