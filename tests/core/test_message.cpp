/*
 * Checks how message records take in their content and who frees it. Three ways of creating a
 * record are covered: from a text, which is copied with its final zero; from a buffer, which the
 * record takes over when the size is above zero; and from a buffer copied into the record. The
 * tests read the record's fields directly, then destroy it through the address of the handle,
 * which is set to null. ASan is relied on for leaks and double frees.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct TextCase {
    const char* name;
    const char* text;
};

class MessageTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MessageTextTest, CreateCopiesTheTextWithItsTerminatingZero) {
    const char* text = GetParam().text;
    // strlen counts bytes, not characters: the UTF-8 sample has 11 characters but 13 bytes, so its
    // size must be 14. The empty text still has size 1 and a content of its own.
    size_t length = strlen(text);
    kelvo_message_t* message = kelvo_message_create(text);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->address, 0u);
    EXPECT_EQ(message->size, static_cast<int32_t>(length + 1));
    ASSERT_NE(message->content, nullptr);
    EXPECT_NE(message->content, static_cast<const void*>(text)) << "content must be a copy";
    EXPECT_EQ(memcmp(message->content, text, length + 1), 0);
    kelvo_message_destroy(&message);
    EXPECT_EQ(message, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Texts, MessageTextTest,
                         ::testing::Values(TextCase{"Abc", "abc"}, TextCase{"Empty", ""},
                                           TextCase{"Utf8", "h\xc3\xa9llo w\xc3\xb6rld"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AdoptCase {
    const char* name;
    uint64_t address;
    size_t size;
};

class MessageAdoptTest : public ::testing::TestWithParam<AdoptCase> {};

TEST_P(MessageAdoptTest, CreateExAdoptsTheBufferAndKeepsTheAddress) {
    const AdoptCase& c = GetParam();
    // The buffer has to come from malloc, because after creation the record owns it and frees it.
    auto* buffer = static_cast<unsigned char*>(malloc(c.size));
    ASSERT_NE(buffer, nullptr);
    for (size_t i = 0; i < c.size; i++) {
        buffer[i] = static_cast<unsigned char>(i * 7);
    }
    kelvo_message_t* message = kelvo_message_create_ex(c.address, buffer, c.size);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->address, c.address);
    EXPECT_EQ(message->size, static_cast<int32_t>(c.size));
    // Adopted, not copied: the record frees this very buffer (ASan reports a
    // leak if it does not).
    EXPECT_EQ(message->content, buffer);
    kelvo_message_destroy(&message);
    EXPECT_EQ(message, nullptr);
}

// 70000 does not fit in 16 bits and UINT64_MAX uses all 64, so a narrowed size or address would
// show.
INSTANTIATE_TEST_SUITE_P(Buffers, MessageAdoptTest,
                         ::testing::Values(AdoptCase{"OneByte", 0, 1},
                                           AdoptCase{"Binary", 0x0102030405060708ull, 300},
                                           AdoptCase{"HighAddress", UINT64_MAX, 70000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTest, ZeroSizeRecordNeverFreesItsContent) {
    // Empty messages carry no buffer of their own.
    kelvo_message_t* empty = kelvo_message_create_ex(5, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0);
    EXPECT_EQ(empty->content, nullptr);
    kelvo_message_destroy(&empty);
    EXPECT_EQ(empty, nullptr);

    // A pointer handed with size 0 stays the caller's: freeing this stack
    // buffer would crash under ASan.
    char not_owned[4] = "xyz";
    // The size of 0 decides ownership here: the pointer is stored as given, yet destroy leaves it
    // alone.
    kelvo_message_t* borrowed = kelvo_message_create_ex(0, not_owned, 0);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->content, not_owned);
    kelvo_message_destroy(&borrowed);
    EXPECT_STREQ(not_owned, "xyz");
}

TEST(MessageTest, LargestSizeIsStoredWithoutWrapping) {
    // Only the count is checked here, so no buffer of that size is needed.
    kelvo_message_t* message = kelvo_message_create_ex(0, nullptr, INT32_MAX);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->size, INT32_MAX);
    kelvo_message_destroy(&message);
}

TEST(MessageTest, CreationDateIsNow) {
    // Taking the time on both sides gives a range that holds even if the clock ticks to the next
    // second during creation.
    time_t before = time(nullptr);
    kelvo_message_t* text = kelvo_message_create("x");
    kelvo_message_t* adopted = kelvo_message_create_ex(1, nullptr, 0);
    time_t after = time(nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(adopted, nullptr);
    for (kelvo_message_t* message : {text, adopted}) {
        EXPECT_GE(message->creation_date, before);
        EXPECT_LE(message->creation_date, after);
    }
    kelvo_message_destroy(&text);
    kelvo_message_destroy(&adopted);
}

TEST(MessageTest, DestroyIsNullSafeAndClearsTheHandle) {
    kelvo_message_t* message = kelvo_message_create("abc");
    ASSERT_NE(message, nullptr);
    kelvo_message_destroy(&message);
    EXPECT_EQ(message, nullptr);
    kelvo_message_destroy(&message);  // second call through the same handle
    kelvo_message_destroy(nullptr);
}

TEST(MessageCopy, HoldsItsOwnCopyInOneBlockAndFreesWithTheRecord) {
    char source[] = "payload\0with zero";
    // sizeof takes in the inner zero and the final one: 7 + 1 + 9 + 1 = 18 bytes. A copy that
    // stopped at the first zero would keep just the 7 of "payload".
    kelvo_message_t* message = kelvo_message_create_copy(7, source, sizeof source);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->address, 7u);
    EXPECT_EQ(message->size, static_cast<int32_t>(sizeof source));
    ASSERT_NE(message->content, nullptr);
    EXPECT_NE(message->content, static_cast<void*>(source));
    EXPECT_EQ(memcmp(message->content, source, sizeof source), 0);
    source[0] = 'X';  // the record's copy is its own
    EXPECT_EQ(static_cast<char*>(message->content)[0], 'p');
    kelvo_message_destroy(&message);  // one free: a leak or a double free shows under ASan
    EXPECT_EQ(message, nullptr);

    // Size 0 with a null source is valid and leaves content null, as create_ex does.
    kelvo_message_t* empty = kelvo_message_create_copy(0, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->content, nullptr);
    kelvo_message_destroy(&empty);
}

}  // namespace
