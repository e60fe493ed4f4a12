/*
 * Checks the array list through its public calls and, alongside them, through a mirror of its
 * record that exposes the spare-slot count. Elements are small integers dressed as pointers, so an
 * expected list is just a row of numbers and nothing is dereferenced. The fixture installs a
 * release function that logs what it is given, in order, which lets each test tell elements handed
 * back to the caller from elements the list disposed of. The log is shared by the whole program
 * and is emptied before each fixture test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "array_list.h"

namespace {

/* The list's record, field for field. Its layout is fixed (the handle is the
 * first field), which lets these tests see the spare-slot count that the
 * public calls do not report. */
struct list_layout {
    kelvo_array_list_t parent;
    size_t size;
    // Counts spare slots only, not the total: after 3 appends into 8 slots it reads 5.
    size_t capacity;
    void** items;
    release_func_t release;
};

const list_layout& layout(kelvo_array_list_t* list) {
    return *reinterpret_cast<const list_layout*>(list);
}

// Size plus spare gives the total storage, which a pop must leave alone: 4 + 4 before it, 3 + 5
// after.
size_t slots(kelvo_array_list_t* list) { return layout(list).size + layout(list).capacity; }

// Tag 0 would be a null pointer, which the list treats specially on remove and clear, so the tests
// number their elements from 1.
void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Emptied in SetUp rather than TearDown, because the destroy in TearDown may itself release
// elements into it.
std::vector<uintptr_t> released;

void record_release(void* p) { released.push_back(reinterpret_cast<uintptr_t>(p)); }

class ArrayListTest : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        list_ = kelvo_array_list_create(record_release);
        ASSERT_NE(list_, nullptr);
    }
    // Also runs after a test that destroyed the list itself; the handle is null by then and
    // destroy accepts that.
    void TearDown() override { kelvo_array_list_destroy(&list_); }

    /* Appends tags 1..n. */
    void fill(uintptr_t n) {
        for (uintptr_t i = 1; i <= n; i++) kelvo_array_list_append(list_, tag(i));
    }
    // Reads back through the public get, so a wrong shift after a pop or remove shows up as a
    // wrong number or order.
    std::vector<uintptr_t> contents() {
        std::vector<uintptr_t> out;
        for (size_t i = 0; i < kelvo_array_list_size(list_); i++) {
            out.push_back(reinterpret_cast<uintptr_t>(kelvo_array_list_get(list_, i)));
        }
        return out;
    }

    kelvo_array_list_t* list_ = nullptr;
};

TEST_F(ArrayListTest, NewListHasNoStorage) {
    EXPECT_EQ(kelvo_array_list_size(list_), 0u);
    EXPECT_EQ(layout(list_).capacity, 0u);
    EXPECT_EQ(layout(list_).items, nullptr);
    EXPECT_EQ(layout(list_).release, &record_release);
}

/* Storage after n appends: 8 slots at first, doubled whenever full. */
struct Growth {
    int appends;
    size_t slots;
};

class ArrayListGrowth : public ArrayListTest, public ::testing::WithParamInterface<Growth> {};

// Append returns the new element count, so the i-th call must return i. Reading every element back
// afterwards shows that the moves to larger storage kept values and order. For Growth{9, 16}, 9
// appends leave 16 - 9 = 7 spare slots.
TEST_P(ArrayListGrowth, SlotsAfterAppends) {
    const Growth& g = GetParam();
    for (int i = 1; i <= g.appends; i++) {
        ASSERT_EQ(kelvo_array_list_append(list_, tag(static_cast<uintptr_t>(i))), i);
    }
    EXPECT_EQ(slots(list_), g.slots);
    EXPECT_EQ(layout(list_).capacity, g.slots - static_cast<size_t>(g.appends));
    for (int i = 0; i < g.appends; i++) {
        EXPECT_EQ(kelvo_array_list_get(list_, static_cast<size_t>(i)),
                  tag(static_cast<uintptr_t>(i) + 1));
    }
}

// The pairs sit on both sides of a doubling: 8 appends still fit in 8 slots and the 9th brings 16,
// 16 still fit and the 17th brings 32.
INSTANTIATE_TEST_SUITE_P(GrowthPoints, ArrayListGrowth,
                         ::testing::Values(Growth{1, 8}, Growth{8, 8}, Growth{9, 16},
                                           Growth{16, 16}, Growth{17, 32}, Growth{33, 64}));

TEST_F(ArrayListTest, PopFromMiddleMovesTailDown) {
    fill(4);
    EXPECT_EQ(kelvo_array_list_pop(list_, 1), tag(2));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 3, 4}));
    // The freed slot becomes spare; storage does not shrink.
    EXPECT_EQ(layout(list_).capacity, 5u);
    EXPECT_EQ(slots(list_), 8u);
    EXPECT_TRUE(released.empty()) << "pop hands the element to the caller";
}

TEST_F(ArrayListTest, PopOfLastAndFirst) {
    fill(3);
    EXPECT_EQ(kelvo_array_list_pop(list_, 2), tag(3));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(kelvo_array_list_pop(list_, 0), tag(1));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2}));
    EXPECT_EQ(kelvo_array_list_pop(list_, 0), tag(2));
    EXPECT_EQ(kelvo_array_list_size(list_), 0u);
    EXPECT_EQ(slots(list_), 8u);
}

// Eight appends leave no spare slot and the pop frees one. The next append must take that slot: it
// returns 8 and the items pointer stays the same, where a reallocation could have moved it.
TEST_F(ArrayListTest, SpareSlotsAreReusedBeforeGrowing) {
    fill(8);
    kelvo_array_list_pop(list_, 0);
    void** storage = layout(list_).items;
    EXPECT_EQ(kelvo_array_list_append(list_, tag(9)), 8);
    EXPECT_EQ(layout(list_).items, storage);
    EXPECT_EQ(slots(list_), 8u);
}

// With two elements, index 2 is the first invalid one, and SIZE_MAX catches a bounds check that
// overflows. The spare count must stay at 8 - 2 = 6, so a refused call may not adjust the
// bookkeeping either.
TEST_F(ArrayListTest, OutOfRangeChangesNothing) {
    fill(2);
    EXPECT_EQ(kelvo_array_list_get(list_, 2), nullptr);
    EXPECT_EQ(kelvo_array_list_pop(list_, 2), nullptr);
    EXPECT_EQ(kelvo_array_list_set(list_, 2, tag(7)), -1);
    EXPECT_EQ(kelvo_array_list_remove(list_, 2), -1);
    EXPECT_EQ(kelvo_array_list_get(list_, SIZE_MAX), nullptr);
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(layout(list_).capacity, 6u);
    EXPECT_TRUE(released.empty());
}

TEST_F(ArrayListTest, OutOfRangeOnEmptyList) {
    EXPECT_EQ(kelvo_array_list_get(list_, 0), nullptr);
    EXPECT_EQ(kelvo_array_list_pop(list_, 0), nullptr);
    EXPECT_EQ(kelvo_array_list_set(list_, 0, tag(1)), -1);
    EXPECT_EQ(kelvo_array_list_remove(list_, 0), -1);
    // Clearing a list that never held anything must not allocate: the items pointer is still null
    // afterwards.
    kelvo_array_list_clear(list_);
    EXPECT_EQ(layout(list_).items, nullptr);
}

// The replaced element is not passed to the release function, so a caller that owns it must fetch
// it before calling set.
TEST_F(ArrayListTest, SetOverwritesWithoutRelease) {
    fill(2);
    EXPECT_EQ(kelvo_array_list_set(list_, 1, tag(20)), 0);
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 20}));
    EXPECT_TRUE(released.empty());
}

TEST_F(ArrayListTest, RemoveReleasesAndCloses) {
    fill(3);
    EXPECT_EQ(kelvo_array_list_remove(list_, 0), 0);
    EXPECT_EQ(released, (std::vector<uintptr_t>{1}));
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{2, 3}));
}

// A result of -1 here does not mean the list is unchanged, as it does for an index out of range:
// the null slot is gone and the tail has moved down. Only the size tells the two apart.
TEST_F(ArrayListTest, RemoveOfNullSlotTakesItOutButFails) {
    kelvo_array_list_append(list_, tag(1));
    kelvo_array_list_append(list_, nullptr);
    kelvo_array_list_append(list_, tag(3));
    EXPECT_EQ(kelvo_array_list_remove(list_, 1), -1);
    EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 3}));
    EXPECT_TRUE(released.empty());
}

TEST_F(ArrayListTest, ClearReleasesLastFirstAndKeepsStorage) {
    fill(3);
    kelvo_array_list_clear(list_);
    EXPECT_EQ(released, (std::vector<uintptr_t>{3, 2, 1}));
    EXPECT_EQ(kelvo_array_list_size(list_), 0u);
    EXPECT_EQ(slots(list_), 8u);
    // The return value 1 shows that counting restarts from an empty list.
    EXPECT_EQ(kelvo_array_list_append(list_, tag(4)), 1);
}

TEST_F(ArrayListTest, ClearSkipsNullSlots) {
    kelvo_array_list_append(list_, tag(1));
    kelvo_array_list_append(list_, nullptr);
    kelvo_array_list_append(list_, tag(3));
    kelvo_array_list_clear(list_);
    EXPECT_EQ(released, (std::vector<uintptr_t>{3, 1}));
    EXPECT_EQ(kelvo_array_list_size(list_), 0u);
}

TEST_F(ArrayListTest, DestroyReleasesEverythingAndNullsHandle) {
    // Ten elements take the list past its first 8 slots, so the release order is checked on
    // storage that has grown.
    fill(10);
    kelvo_array_list_destroy(&list_);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(released, (std::vector<uintptr_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    kelvo_array_list_destroy(&list_); // a null handle is a no-op
    EXPECT_EQ(list_, nullptr);
}

// Stands outside the fixture because that one always installs a release function. The elements are
// addresses of local variables, which must not be freed; remove still reports success when there
// is no function to call.
TEST(ArrayListNoRelease, ElementsStayTheCallers) {
    int a = 1, b = 2;
    kelvo_array_list_t* list = kelvo_array_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    kelvo_array_list_append(list, &a);
    kelvo_array_list_append(list, &b);
    EXPECT_EQ(kelvo_array_list_remove(list, 0), 0);
    EXPECT_EQ(kelvo_array_list_get(list, 0), &b);
    kelvo_array_list_destroy(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(a + b, 3);
}

} // namespace
