// Logging defaults, the short file name, and the fixed-to-float table.
#include "fx.h"
#include "logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

TEST(Logger, StripKeepsThePartAfterTheLastSlash) {
    const struct {
        const char *path, *expected;
    } cases[] = {
        {"src/analyze.cpp", "analyze.cpp"},
        {"/a/b/c.cpp", "c.cpp"},
        {"plain.cpp", "plain.cpp"},
        {"dir/", ""},
        {"/", ""},
        {"", ""},
        {"a//b", "b"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(logger_strip(c.path), c.expected) << c.path;
    // A null path must give an empty string, since EXPECT_STREQ tells a null pointer from "".
    EXPECT_STREQ(logger_strip(nullptr), "");
}

TEST(Logger, DefaultReporterWritesOneLineToStderr) {
    EXPECT_EQ(logger_level, 0);
    // Fatal on purpose: the test calls through this pointer below.
    ASSERT_NE(logger_reporter, nullptr);
    ::testing::internal::CaptureStderr();
    logger_reporter(-2, "analyze.cpp", "pelmora_analyze", 77, "Invalid motion mask");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // Together with the count of one, a newline at the very end means that nothing splits the
    // message.
    EXPECT_EQ(out.back(), '\n');
    // Looks only for each part's presence, so order and separators may change freely.
    for (const char *part : {"analyze.cpp", "pelmora_analyze", "77", "-2", "Invalid motion mask"})
        EXPECT_NE(out.find(part), std::string::npos) << part << " missing from: " << out;
}

TEST(Fx, EntriesArePowersOfTwo) {
    // Powers of two from 1 down to 2^-31 are exact in a float, so plain equality holds without a
    // tolerance.
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(fx_xtof_tab[n], std::ldexp(1.0f, -n)) << n;
    // The tracker turns a Q16 mean into a float with entry 16.
    EXPECT_EQ(49152 * fx_xtof_tab[16], 0.75f);
}

} // namespace
