// The row kernels compiled for AVX2, chosen at run time by motion.cpp on
// processors that have it. Only these functions use AVX2; the rest of the
// build stays on the baseline instruction set.
#include "motion_internal.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace motion_detail::avx2 {
using namespace motion_detail;
constexpr bool kPack64 = true;
// Byte loops: the compiler makes them AVX2's.
constexpr bool kSwar = false;
#include "motion_kernels.h"
} // namespace motion_detail::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace motion_detail {
const motion_kernels *kernels_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2::kKernels : nullptr;
}
} // namespace motion_detail

#else

namespace motion_detail {
const motion_kernels *kernels_avx2() { return nullptr; }
} // namespace motion_detail

#endif
