// Must not compile: a source of the trie layer that includes a header of the smoothing layer above
// it. The test layers.upward_include_fails builds it and expects the compiler not to find the header.
#include "smoothing/kernel.hpp"
