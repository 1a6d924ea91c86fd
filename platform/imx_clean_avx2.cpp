// The one-pass clean-up compiled for AVX2, chosen at run time by
// imx_clean.cpp on processors that have it. Only these functions use AVX2;
// the rest of the build stays on the baseline instruction set.
#if defined(__x86_64__)

#include "imx_internal.h"
#include "imx_label.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace imx_detail::clean_avx2 {
// Spans in whole vectors of four words: fewer loop tails of varying length.
constexpr int kBlockWords = 4;
#include "imx_clean_impl.h"
} // namespace imx_detail::clean_avx2

namespace imx_detail {
bool clean_passes_avx2(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode, int npass,
                       size_t ring_bytes, void *ring, void *spans, void *rows, void *work, labeler &lab) {
    return clean_avx2::run_passes<uint64_t>(src, dst, radius, erode, npass, ring_bytes, ring, spans, rows, work, lab);
}
} // namespace imx_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
