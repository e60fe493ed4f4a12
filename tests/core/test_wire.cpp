// Byte order of the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "utils.h"

namespace {

TEST(HostEndian, MatchesHowThisHostStoresIntegers) {
    const uint32_t probe = 0x01020304;
    unsigned char first;
    memcpy(&first, &probe, 1);
    EXPECT_EQ(detect_host_endian(), first == 0x04 ? 'L' : 'B');
    // The system is built for little-endian hosts only.
    EXPECT_EQ(detect_host_endian(), 'L');
}

// Every flag other than 'B' leaves values as stored: 'L', an unknown letter,
// a zero byte, and the lower-case b that a sloppy peer might send.
class ConvertKeeps : public testing::TestWithParam<char> {};

TEST_P(ConvertKeeps, ValuesUnchanged) {
    const char flag = GetParam();
    EXPECT_EQ(convert_int16(flag, 0x1234), 0x1234);
    EXPECT_EQ(convert_int16(flag, -2), -2);
    EXPECT_EQ(convert_int32(flag, 0x12345678), 0x12345678);
    EXPECT_EQ(convert_int32(flag, -2), -2);
    EXPECT_EQ(convert_int64(flag, 0x0102030405060708LL), 0x0102030405060708LL);
    EXPECT_EQ(convert_int64(flag, INT64_MIN), INT64_MIN);
}

INSTANTIATE_TEST_SUITE_P(NonBigFlags, ConvertKeeps, testing::Values('L', '\0', 'X', 'b', '\xff'));

TEST(ConvertBig, ReversesBytesOfEachWidth) {
    EXPECT_EQ(convert_int16('B', 0x1234), 0x3412);
    EXPECT_EQ(convert_int16('B', 0x0012), 0x1200);
    // Sign bits move too: FE FF read most significant first is -257.
    EXPECT_EQ(convert_int16('B', -2), static_cast<int16_t>(0xFEFF));
    EXPECT_EQ(convert_int16('B', static_cast<int16_t>(0x0080)), static_cast<int16_t>(0x8000));

    EXPECT_EQ(convert_int32('B', 0x12345678), 0x78563412);
    EXPECT_EQ(convert_int32('B', 0x12000000), 0x12);  // the B-flag body length 00 00 00 12
    EXPECT_EQ(convert_int32('B', 0x00000080), INT32_MIN);

    EXPECT_EQ(convert_int64('B', 0x0102030405060708LL), 0x0807060504030201LL);
    EXPECT_EQ(convert_int64('B', 0x0100000000000000LL), 1);
    EXPECT_EQ(convert_int64('B', 0x80), INT64_MIN);
}

}  // namespace
