// Object pools through a counting reallocation function that can be told to
// fail.
#include "objpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Blocks the pool holds, and calls made; reset by each test's fixture.
struct ledger {
    // Being a set, it exposes a block given back twice or never obtained, because erase then
    // removes nothing.
    std::set<void *> live;
    int obtained = 0, returned = 0, calls = 0;
    bool fail = false;
    bool misuse = false; // a call other than obtain or give back
};
// This has to be global: the pool takes a plain function with the signature of std::realloc, which
// leaves no argument for passing a ledger.
ledger g;

// Two kinds of call are accepted: null with a size obtains a block, and a block with size 0 gives
// it back. Anything else is recorded as misuse, including resizing a live block, which could move
// objects the caller still points to.
void *counting_realloc(void *p, size_t n) {
    ++g.calls;
    if (p == nullptr && n > 0) {
        if (g.fail)
            return nullptr;
        void *b = std::malloc(n);
        g.live.insert(b);
        ++g.obtained;
        return b;
    }
    if (p != nullptr && n == 0) {
        if (g.live.erase(p) != 1)
            g.misuse = true;
        ++g.returned;
        std::free(p);
        return nullptr;
    }
    g.misuse = true;
    return nullptr;
}

class ObjPool : public ::testing::Test {
protected:
    void SetUp() override { g = ledger{}; }
    void TearDown() override {
        // Clearing comes before the checks, so tests may end with objects still allocated. Tests
        // that have already cleared the pool lose nothing, since clearing again makes no call.
        objpool_clear(&pool);
        EXPECT_TRUE(g.live.empty()) << g.live.size() << " blocks not given back";
        EXPECT_FALSE(g.misuse);
    }
    objpool pool{};
};

struct record {
    int64_t stamp; // an int64 field: objects must be 8-byte aligned
    int a, b;
    void *p;
};

void fill(void *obj, size_t size, uint8_t v) { std::memset(obj, v, size); }
bool holds(const void *obj, size_t size, uint8_t v) {
    const auto *b = static_cast<const uint8_t *>(obj);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != v)
            return false;
    return true;
}

TEST_F(ObjPool, ObjectsStayPutAndDoNotOverlap) {
    objpool_init(&pool, sizeof(record), 16, counting_realloc);
    EXPECT_EQ(g.calls, 0) << "init obtains nothing";
    std::vector<void *> objs;
    for (int i = 0; i < 1000; ++i) {
        void *o = objpool_alloc(&pool);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 8, 0u);
        // The pattern repeats after 256 objects, but neighbours within a block of 16 always
        // differ, so an overlap between them shows up in the second loop.
        fill(o, sizeof(record), static_cast<uint8_t>(i));
        objs.push_back(o);
    }
    // Growing never moved or overwrote an object handed out earlier.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(holds(objs[i], sizeof(record), static_cast<uint8_t>(i))) << "object " << i;
    // The division rounds up: 62 blocks hold 992 objects, and the last 8 need a 63rd.
    EXPECT_EQ(g.obtained, (1000 + 15) / 16);
}

TEST_F(ObjPool, ReleasedObjectsAreReusedBeforeGrowing) {
    objpool_init(&pool, sizeof(record), 8, counting_realloc);
    std::vector<void *> objs;
    // Twenty objects at eight per block take three blocks and leave four slots unused in the
    // third.
    for (int i = 0; i < 20; ++i)
        objs.push_back(objpool_alloc(&pool));
    std::set<void *> released;
    for (int i = 0; i < 20; i += 3) {
        objpool_release(&pool, objs[i]);
        released.insert(objs[i]);
    }
    const int blocks = g.obtained;
    std::set<void *> again;
    for (size_t i = 0; i < released.size(); ++i)
        again.insert(objpool_alloc(&pool));
    // Seven objects were released, at indices 0, 3, up to 18. Comparing sets demands that exactly
    // those come back without fixing their order.
    EXPECT_EQ(again, released);
    EXPECT_EQ(g.obtained, blocks);
    // The rest of the current block comes next, then a new block.
    for (int i = 20; i < 24; ++i)
        EXPECT_EQ(released.count(objpool_alloc(&pool)), 0u);
    EXPECT_EQ(g.obtained, blocks);
    // All 24 slots of the three blocks are in use at this point, so this object forces the fourth
    // block.
    objpool_alloc(&pool);
    EXPECT_EQ(g.obtained, blocks + 1);
}

TEST_F(ObjPool, ClearGivesEverythingBackAndPoolIsReusable) {
    objpool_init(&pool, sizeof(record), 4, counting_realloc);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            void *o = objpool_alloc(&pool);
            ASSERT_NE(o, nullptr);
            fill(o, sizeof(record), 0xab);
            // Indices 1, 5 and 9 are released, and the last of them is still free when the pool is
            // cleared. If clear kept that free object, the next round would be handed memory
            // already given back.
            if (i % 4 == 1)
                objpool_release(&pool, o);
        }
        EXPECT_FALSE(g.live.empty());
        objpool_clear(&pool);
        EXPECT_TRUE(g.live.empty()) << "round " << round;
        // Both counters run on across the rounds, and init is not repeated between them.
        EXPECT_EQ(g.returned, g.obtained);
    }
    // Clearing an empty pool makes no call: the tracker does it every frame.
    const int calls = g.calls;
    objpool_clear(&pool);
    objpool_clear(&pool);
    EXPECT_EQ(g.calls, calls);
}

TEST_F(ObjPool, FailedGrowthGivesNullAndPoolStaysUsable) {
    objpool_init(&pool, sizeof(record), 4, counting_realloc);
    std::vector<void *> objs;
    for (int i = 0; i < 4; ++i)
        objs.push_back(objpool_alloc(&pool));
    // The four objects fill the only block, so the next allocation has to grow the pool. Trying
    // twice shows that one failure does not disturb the next attempt.
    g.fail = true;
    EXPECT_EQ(objpool_alloc(&pool), nullptr);
    EXPECT_EQ(objpool_alloc(&pool), nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(objs[i], nullptr);
    // A released object is still handed out without growing.
    objpool_release(&pool, objs[2]);
    // Failure is still switched on, so success here proves that reuse does not depend on obtaining
    // memory.
    EXPECT_EQ(objpool_alloc(&pool), objs[2]);
    g.fail = false;
    void *o = objpool_alloc(&pool);
    ASSERT_NE(o, nullptr);
    fill(o, sizeof(record), 1);
    // Refused requests do not count as obtained, which leaves the first block and the one after
    // recovery.
    EXPECT_EQ(g.obtained, 2);
}

TEST_F(ObjPool, FailureOnFirstBlock) {
    objpool_init(&pool, sizeof(record), 128, counting_realloc);
    g.fail = true;
    EXPECT_EQ(objpool_alloc(&pool), nullptr);
    g.fail = false;
    EXPECT_NE(objpool_alloc(&pool), nullptr);
}

TEST_F(ObjPool, TinyObjectsAndCountBelowOne) {
    // Size 1 and 0 still hold the free-list link; count 0 acts as 1.
    for (size_t size : {size_t{0}, size_t{1}}) {
        objpool_init(&pool, size, 0, counting_realloc);
        // The ledger is not reset between the two sizes, so the block count is taken relative to
        // this point.
        const int blocks = g.obtained;
        void *a = objpool_alloc(&pool), *b = objpool_alloc(&pool);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(g.obtained, blocks + 2);
        // Writing a whole pointer's width is allowed even for size 0 or 1, because every object
        // must have room for the link. The pattern then shows that releasing and reusing b leaves
        // a alone.
        std::memset(a, 0x5a, sizeof(void *));
        objpool_release(&pool, b);
        EXPECT_EQ(objpool_alloc(&pool), b);
        EXPECT_TRUE(holds(a, sizeof(void *), 0x5a));
        objpool_clear(&pool);
    }
}

TEST_F(ObjPool, OversizedObjectsFailWithoutOverflow) {
    // Four objects of this size exceed SIZE_MAX, so the product would wrap. The second case has
    // one object of SIZE_MAX bytes, where adding anything at all would wrap.
    objpool_init(&pool, SIZE_MAX / 2, 4, counting_realloc);
    EXPECT_EQ(objpool_alloc(&pool), nullptr);
    objpool_init(&pool, SIZE_MAX, 1, counting_realloc);
    EXPECT_EQ(objpool_alloc(&pool), nullptr);
    // The ledger counts any request for a new block, even if malloc then fails. Zero therefore
    // means the pool refused these sizes before asking for memory.
    EXPECT_EQ(g.obtained, 0);
}

TEST(ObjPoolRealloc, WorksWithTheSystemAllocator) {
    // Unlike the fixture's pool this one is not zeroed, so init must set everything that alloc
    // reads. There is no TearDown either, hence the explicit clear at the end.
    objpool pool;
    objpool_init(&pool, 40, 128, std::realloc);
    std::vector<void *> objs;
    for (int i = 0; i < 300; ++i) {
        objs.push_back(objpool_alloc(&pool));
        fill(objs.back(), 40, static_cast<uint8_t>(i));
    }
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(holds(objs[i], 40, static_cast<uint8_t>(i)));
    objpool_clear(&pool); // LeakSanitizer checks that nothing stays behind
}

} // namespace
