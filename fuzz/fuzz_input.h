// fuzz_input.h - reads typed values from a fuzzer's input bytes, and the
// check that ends the run when a documented property fails.
//
// A small reader of our own rather than libFuzzer's FuzzedDataProvider, so
// that the same targets also build with GCC and replay their corpora as
// ordinary tests. Once the bytes run out every read gives zeros, which keeps
// every input meaningful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Aborts with the failed condition, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                             \
    do {                                                                                                             \
        if (!(cond))                                                                                                 \
            ::fuzz::fail(__FILE__, __LINE__, #cond);                                                                 \
    } while (0)

class input {
public:
    input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    bool empty() const { return pos_ >= size_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return byte() & 1; }

    template <typename T>
    T raw() {
        T v{};
        uint8_t b[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T); ++i)
            b[i] = byte();
        std::memcpy(&v, b, sizeof(T));
        return v;
    }

    // Uniform-ish in [lo, hi], both inclusive; lo <= hi.
    int64_t range(int64_t lo, int64_t hi) {
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        uint64_t v = 0;
        // Only as many bytes as the span needs.
        for (uint64_t s = span; s; s >>= 8)
            v = (v << 8) | byte();
        if (span != UINT64_MAX)
            v %= span + 1;
        return static_cast<int64_t>(static_cast<uint64_t>(lo) + v);
    }

    // An int that is often an edge of the range: 0, ±1, small, INT_MAX, ...
    int edgy_int() {
        static constexpr int kEdges[] = {
            0, 1, -1, 2, 3, 8, 9, 64, 95, 96, 97, 1000, 1 << 16, INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1,
            -2};
        const uint8_t how = byte();
        if (how < 96)
            return kEdges[how % (sizeof kEdges / sizeof kEdges[0])];
        if (how < 192)
            return static_cast<int>(range(-20, 120));
        return raw<int>();
    }

    int64_t edgy_int64() {
        static constexpr int64_t kEdges[] = {0,
                                             1,
                                             -1,
                                             INT64_MAX,
                                             INT64_MIN,
                                             INT64_MAX - 1,
                                             INT64_MIN + 1,
                                             int64_t{1} << 31,
                                             int64_t{1} << 32,
                                             -(int64_t{1} << 32)};
        const uint8_t how = byte();
        if (how < 128)
            return kEdges[how % (sizeof kEdges / sizeof kEdges[0])];
        return raw<int64_t>();
    }

    // Any float bit pattern, NaNs and infinities included, or a plain value.
    float any_float() {
        static constexpr float kEdges[] = {0.1f,
                                           0.0f,
                                           -0.0f,
                                           1.0f,
                                           0.5f,
                                           -0.1f,
                                           32768.0f,
                                           -32768.0f,
                                           __builtin_inff(),
                                           -__builtin_inff(),
                                           __builtin_nanf(""),
                                           1e30f};
        const uint8_t how = byte();
        if (how < 128)
            return kEdges[how % (sizeof kEdges / sizeof kEdges[0])];
        return raw<float>();
    }

    // Up to max_len bytes as text, stopping at a NUL of the input.
    std::string text(size_t max_len) {
        std::string s;
        const size_t n = static_cast<size_t>(range(0, static_cast<int64_t>(max_len)));
        for (size_t i = 0; i < n && !empty(); ++i) {
            const char c = static_cast<char>(byte());
            if (c == '\0')
                break;
            s.push_back(c);
        }
        return s;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace fuzz
