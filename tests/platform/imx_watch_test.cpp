// The watch registry: replacement by address, newest entry by name, text
// formatting and assignment, and use from several threads.
#include "imx.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test leaves the registry as it found it.
class Watch : public ::testing::Test {
protected:
    // The starting count is sampled rather than taken as zero, so entries that other code in the
    // process has registered do not disturb the tests. Each count is then compared with baseline
    // plus what the test itself added.
    void SetUp() override { baseline = imx_watch_count(); }
    void TearDown() override {
        // The list may name an address twice, or one the test has already unregistered. Neither
        // needs filtering, because unregistering an unknown address does nothing. The test body
        // has returned by now and its locals are gone, so these pointers may be passed on but not
        // read through.
        for (void *a : registered)
            imx_watch_unregister(a);
        EXPECT_EQ(imx_watch_count(), baseline);
    }
    // The address is noted before the call, so TearDown removes it even if an ASSERT ends the test
    // straight afterwards. Tests that call imx_watch_register directly must push the address
    // themselves if the entry is to outlive the test body.
    int add(void *address, int type, int size, const char *name) {
        registered.push_back(address);
        return imx_watch_register(address, type, size, 0, 0, 1, 123, "src/file.cpp", name);
    }
    // Failure becomes the text "<-1>", so a test can expect it with the same EXPECT_EQ as a value.
    // Other negative results get a different text and therefore fail such a check. A good result
    // must be the length without the terminator.
    std::string format(const char *name) {
        char text[128];
        const int n = imx_watch_format(name, text, sizeof text);
        if (n < 0)
            return n == -1 ? "<-1>" : "<bad result>";
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(text));
        return text;
    }
    int baseline = 0;
    std::vector<void *> registered;
};

TEST_F(Watch, RegisterFindAndUnregister) {
    int v = 0;
    EXPECT_EQ(imx_watch_find("w.int"), nullptr);
    ASSERT_EQ(add(&v, IMX_WATCH_INT, 4, "w.int"), 0);
    EXPECT_EQ(imx_watch_count(), baseline + 1);
    EXPECT_EQ(imx_watch_find("w.int"), &v);
    // A prefix of a registered name must not match, so names have to be compared in full.
    EXPECT_EQ(imx_watch_find("w.in"), nullptr);
    int other = 0;
    imx_watch_unregister(&other); // unknown: nothing happens
    imx_watch_unregister(nullptr);
    EXPECT_EQ(imx_watch_count(), baseline + 1);
    imx_watch_unregister(&v);
    EXPECT_EQ(imx_watch_count(), baseline);
    EXPECT_EQ(imx_watch_find("w.int"), nullptr);
}

TEST_F(Watch, NullAddressOrNameIsRefused) {
    int v = 0;
    // These two calls bypass add because a refused registration leaves nothing for TearDown to
    // remove.
    EXPECT_EQ(imx_watch_register(nullptr, IMX_WATCH_INT, 4, 0, 0, 1, 1, "f", "w.null"), -1);
    EXPECT_EQ(imx_watch_register(&v, IMX_WATCH_INT, 4, 0, 0, 1, 1, "f", nullptr), -1);
    EXPECT_EQ(imx_watch_count(), baseline);
    // A missing file name is fine.
    registered.push_back(&v);
    EXPECT_EQ(imx_watch_register(&v, IMX_WATCH_INT, 4, 0, 0, 1, 1, nullptr, "w.nofile"), 0);
    EXPECT_EQ(imx_watch_find(nullptr), nullptr);
}

TEST_F(Watch, RegisteringAnAddressAgainReplacesIt) {
    int v = 5;
    ASSERT_EQ(add(&v, IMX_WATCH_INT, 4, "w.old"), 0);
    ASSERT_EQ(add(&v, IMX_WATCH_Q16_SECONDS, 4, "w.new"), 0);
    EXPECT_EQ(imx_watch_count(), baseline + 1);
    EXPECT_EQ(imx_watch_find("w.old"), nullptr);
    EXPECT_EQ(imx_watch_find("w.new"), &v);
    // The first registration was an int watch, which would accept "7" and return 0. Assignment
    // refuses Q16 seconds, so -1 shows that the second type is in force.
    EXPECT_EQ(imx_watch_assign("w.new", "7"), -1) << "the type was replaced too";
}

// After a, b and c are added, registering a again gives the order b, c, a from oldest to newest.
// Removing a therefore uncovers c, and removing c uncovers b. If a replacement kept its old place,
// the lookup after the second add of a would still give c.
TEST_F(Watch, FindGivesTheNewestEntryOfAName) {
    int a = 1, b = 2, c = 3;
    add(&a, IMX_WATCH_INT, 4, "w.same");
    add(&b, IMX_WATCH_INT, 4, "w.same");
    EXPECT_EQ(imx_watch_find("w.same"), &b);
    EXPECT_EQ(format("w.same"), "2");
    add(&c, IMX_WATCH_INT, 4, "w.same");
    EXPECT_EQ(imx_watch_find("w.same"), &c);
    // Registering a again makes it the newest.
    add(&a, IMX_WATCH_INT, 4, "w.same");
    EXPECT_EQ(imx_watch_find("w.same"), &a);
    imx_watch_unregister(&a);
    EXPECT_EQ(imx_watch_find("w.same"), &c);
    imx_watch_unregister(&c);
    EXPECT_EQ(imx_watch_find("w.same"), &b);
}

TEST_F(Watch, NamesAreCopied) {
    int v = 9;
    std::string name = "w.copied";
    add(&v, IMX_WATCH_INT, 4, name.c_str());
    // Overwriting with the same length changes the characters in the string's own buffer. An entry
    // that had kept the pointer would now be called "zzzzzzzz" and the lookup would fail.
    name.assign(name.size(), 'z');
    EXPECT_EQ(imx_watch_find("w.copied"), &v);
}

TEST_F(Watch, FormatsEveryType) {
    // Q16 values are in units of 1/65536, so 98304 stands for 1.5.
    int i = -42, q = 98304, wide = 1;
    float f = 0.1f;
    imx_image *none = nullptr;
    imx_image *img = imx_image_create(-3, 7, IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, 640, 480, 0);
    add(&i, IMX_WATCH_INT, 4, "w.i");
    add(&q, IMX_WATCH_Q16_SECONDS, 4, "w.q");
    add(&f, IMX_WATCH_FLOAT, 4, "w.f");
    // An image watch is given the address of the pointer variable, not of the image. That is why a
    // null pointer formats as "none" and why a later change to img shows up without registering
    // again.
    add(&none, IMX_WATCH_IMAGE, 4, "w.none");
    add(&img, IMX_WATCH_IMAGE, 4, "w.img");
    add(&wide, IMX_WATCH_INT, 8, "w.wide");
    EXPECT_EQ(format("w.i"), "-42");
    EXPECT_EQ(format("w.q"), "1.500000");
    // Nine significant digits are enough to recover a float exactly; the round-trip test below
    // depends on this.
    EXPECT_EQ(format("w.f"), "0.100000001");
    EXPECT_EQ(format("w.none"), "none");
    // Width and height come first, then both offsets with an explicit sign, so x = -3 and y = 7
    // read as "-3+7".
    EXPECT_EQ(format("w.img"), "640x480-3+7");
    EXPECT_EQ(format("w.wide"), "<-1>") << "an int watch must be 4 bytes";
    EXPECT_EQ(format("w.unknown"), "<-1>");
    // The value is read when formatting, not when registering.
    i = INT_MIN;
    q = -65536 / 4;
    EXPECT_EQ(format("w.i"), "-2147483648");
    EXPECT_EQ(format("w.q"), "-0.250000");
    imx_image_delete(img);
    // The watch still points at img, so the variable must be null before the next format call.
    // Otherwise formatting would follow a pointer to a deleted image.
    img = nullptr;
    EXPECT_EQ(format("w.img"), "none");
}

TEST_F(Watch, FormatNeedsRoomForTheTerminator) {
    int v = 12345;
    add(&v, IMX_WATCH_INT, 4, "w.cap");
    char text[8];
    std::memset(text, 'X', sizeof text);
    // "12345" needs six bytes with its terminator. A capacity of 5 is refused outright instead of
    // giving a shortened text, and a capacity of 6 succeeds and returns 5.
    EXPECT_EQ(imx_watch_format("w.cap", text, 5), -1);
    EXPECT_EQ(text[0], 'X') << "text unchanged on failure";
    EXPECT_EQ(imx_watch_format("w.cap", text, 6), 5);
    EXPECT_STREQ(text, "12345");
    EXPECT_EQ(imx_watch_format("w.cap", text, 0), -1);
    EXPECT_EQ(imx_watch_format("w.cap", text, -1), -1);
    EXPECT_EQ(imx_watch_format("w.cap", nullptr, 8), -1);
    EXPECT_EQ(imx_watch_format(nullptr, text, 8), -1);
}

TEST_F(Watch, AssignParsesWholeTextOrChangesNothing) {
    int i = 3, q = 65536, wide = 4;
    float f = 1.0f;
    imx_image *img = nullptr;
    add(&i, IMX_WATCH_INT, 4, "w.i");
    add(&f, IMX_WATCH_FLOAT, 4, "w.f");
    add(&q, IMX_WATCH_Q16_SECONDS, 4, "w.q");
    add(&img, IMX_WATCH_IMAGE, 4, "w.img");
    add(&wide, IMX_WATCH_INT, 2, "w.wide");
    // The rows run in order on the same two variables, so each one states what both hold
    // afterwards. A refused row repeats the values left by the row before: "12x" comes after
    // INT_MAX was stored and must leave it there. Inserting or moving a row can change the
    // expectations of those below it.
    struct {
        const char *name, *text;
        int result;
        int int_after;
        float float_after;
    } cases[] = {
        {"w.i", "123", 0, 123, 1.0f},
        {"w.i", "-2147483648", 0, INT_MIN, 1.0f},
        {"w.i", "2147483647", 0, INT_MAX, 1.0f},
        {"w.i", "2147483648", -1, INT_MAX, 1.0f},
        {"w.i", "-2147483649", -1, INT_MAX, 1.0f},
        {"w.i", "99999999999999999999", -1, INT_MAX, 1.0f},
        {"w.i", "12x", -1, INT_MAX, 1.0f},
        {"w.i", "1.5", -1, INT_MAX, 1.0f},
        {"w.i", "", -1, INT_MAX, 1.0f},
        {"w.i", "7", 0, 7, 1.0f},
        {"w.f", "2.5", 0, 7, 2.5f},
        {"w.f", "-0.125e1", 0, 7, -1.25f},
        {"w.f", "1e50", -1, 7, -1.25f},
        {"w.f", "0.5 ", -1, 7, -1.25f},
        {"w.f", "abc", -1, 7, -1.25f},
        {"w.f", "", -1, 7, -1.25f},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imx_watch_assign(c.name, c.text), c.result) << c.name << " = '" << c.text << "'";
        EXPECT_EQ(i, c.int_after) << c.text;
        // Exact comparison is fine here, since 1.0, 2.5 and -1.25 have exact float
        // representations.
        EXPECT_EQ(f, c.float_after) << c.text;
    }
    // Q16 seconds and images can be formatted but not assigned. The int watch registered with size
    // 2 is refused for its size, although its text is a valid number.
    EXPECT_EQ(imx_watch_assign("w.q", "2"), -1);
    EXPECT_EQ(q, 65536);
    EXPECT_EQ(imx_watch_assign("w.img", "0"), -1);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(imx_watch_assign("w.wide", "1"), -1);
    EXPECT_EQ(wide, 4);
    EXPECT_EQ(imx_watch_assign("w.unknown", "1"), -1);
    EXPECT_EQ(imx_watch_assign("w.i", nullptr), -1);
    EXPECT_EQ(imx_watch_assign(nullptr, "1"), -1);
}

TEST_F(Watch, FormatAssignRoundTrip) {
    std::mt19937 rng(43);
    int i = 0, j = 0;
    float f = 0, g = 0;
    add(&i, IMX_WATCH_INT, 4, "w.i");
    add(&f, IMX_WATCH_FLOAT, 4, "w.f");
    for (int k = 0; k < 500; ++k) {
        i = static_cast<int>(rng());
        // Random bit patterns reach subnormals, negative zero and the extremes of the exponent,
        // which random decimal values would hardly ever hit.
        uint32_t bits = static_cast<uint32_t>(rng());
        std::memcpy(&f, &bits, sizeof f);
        // One pattern in 256 is an infinity or a NaN, so about two of the 500 rounds are skipped.
        if (!std::isfinite(f))
            continue;
        const std::string ti = format("w.i"), tf = format("w.f");
        // The swaps keep the expected values in j and g and put older ones into i and f. Both
        // texts must be taken before this, and an assign that reported success without writing
        // would be caught below.
        std::swap(i, j);
        std::swap(f, g);
        ASSERT_EQ(imx_watch_assign("w.i", ti.c_str()), 0) << ti;
        ASSERT_EQ(imx_watch_assign("w.f", tf.c_str()), 0) << tf;
        EXPECT_EQ(i, j);
        // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
        EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0) << tf << " did not round-trip";
    }
}

TEST_F(Watch, ConcurrentRegistrationKeepsCountConsistent) {
    constexpr int threads = 8, per = 300;
    // Distinct addresses per thread; names shared across threads.
    std::vector<std::vector<int>> vars(threads, std::vector<int>(per));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            char text[32];
            for (int k = 0; k < per; ++k) {
                // Seventeen names shared by all threads make the lookups meet entries that other
                // threads are adding and removing.
                const std::string name = "w.t" + std::to_string(k % 17);
                if (imx_watch_register(&vars[t][k], IMX_WATCH_INT, 4, 0, 0, 1, k, "thread.cpp", name.c_str()))
                    ADD_FAILURE() << "register failed";
                // Which entry is newest depends on scheduling, so the results of these two calls
                // are not checked. The watched ints are not written while the threads run, so
                // formatting another thread's entry reads a stable value.
                imx_watch_format(name.c_str(), text, sizeof text);
                imx_watch_find(name.c_str());
                // Every odd entry goes away again; re-registering one is a replace.
                if (k % 2)
                    imx_watch_unregister(&vars[t][k]);
                else if (k % 4 == 0)
                    imx_watch_register(&vars[t][k], IMX_WATCH_INT, 4, 0, 0, 1, k, "thread.cpp", "w.again");
            }
        });
    for (auto &th : pool)
        th.join();
    // Each thread keeps its 150 even entries, giving 8 * 150 = 1200. The 75 re-registrations per
    // thread must not add to that; counted as new entries they would make it 1800.
    EXPECT_EQ(imx_watch_count(), baseline + threads * per / 2);
    // This waits until after the joins because registered has no lock. It includes the odd
    // addresses, already gone, which TearDown passes over harmlessly.
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < per; ++k)
            registered.push_back(&vars[t][k]);
}

TEST(WatchDebug, StartsAtZero) { EXPECT_EQ(imx_watch_debug, 0); }

} // namespace
