/*
 * Tests ioBuffer, which holds base, capacity, a data pointer into that memory, a length and an
 * owned flag. reserve allocates new memory or reuses owned memory that is big enough, and resets
 * data and length. printf appends after the current content without passing the end of the memory.
 * rewind moves data back to base. release clears the fields, and for wrapped memory it frees
 * nothing and returns the pointer.
 */
#include "iobuffer.h"
#include <gtest/gtest.h>
#include <cstring>

TEST(UtilsIoBuffer, PrintfIsCutAtTheEndAndReportsTheFullLength)
{
    ioBuffer b;
    ASSERT_TRUE(b.reserve(16));
    std::memcpy(b.data, "0123456789", 10);
    b.length = 10;
    // printf returns the full formatted length, 20, while only 6 of the 16 bytes are free after
    // the first 10, so length stops at 16.
    EXPECT_EQ(b.printf("%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_EQ(b.length, 16);
    EXPECT_EQ(std::string(b.data, 15), "0123456789abcde");
    // A full buffer takes nothing more.
    EXPECT_EQ(b.printf("x"), 1);
    EXPECT_EQ(b.length, 16);
    b.release();
}

TEST(UtilsIoBuffer, PrintfAfterConsumedContentStaysInsideTheMemory)
{
    ioBuffer b;
    ASSERT_TRUE(b.reserve(16));
    // data sits 8 bytes in, so only 4 bytes lie past the content, and output must stay below base
    // + capacity.
    b.data = b.base + 8;
    b.length = 4;
    b.printf("%s", "0123456789");
    EXPECT_LE(b.data + b.length, b.base + b.capacity);
    b.release();
}

TEST(UtilsIoBuffer, ReserveReusesOwnedMemoryThatIsBigEnough)
{
    ioBuffer b;
    ASSERT_TRUE(b.reserve(64));
    char* first = b.base;
    b.printf("hello");
    // A smaller request keeps the 64-byte block but empties it; a larger one reallocates to
    // exactly 128.
    ASSERT_TRUE(b.reserve(32));
    EXPECT_EQ(b.base, first);
    EXPECT_EQ(b.data, first);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.capacity, 64);
    ASSERT_TRUE(b.reserve(128));
    EXPECT_EQ(b.capacity, 128);
    EXPECT_EQ(b.owned, 1);
    b.release();
}

TEST(UtilsIoBuffer, ReleaseOfWrappedMemoryFreesNothing)
{
    // Under ASan a free of this stack memory would abort the test.
    char mem[32];
    ioBuffer b;
    // Starts the struct empty before pointing it at stack memory it does not own.
    b.clear();
    b.base = b.data = mem;
    b.capacity = sizeof mem;
    b.printf("wrapped %d", 1);
    EXPECT_STREQ(mem, "wrapped 1");
    EXPECT_EQ(b.release(), mem);
    EXPECT_EQ(b.base, nullptr);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.length, 0);
    // Reserving after wrapping allocates instead of reusing foreign memory.
    b.base = b.data = mem;
    b.capacity = sizeof mem;
    ASSERT_TRUE(b.reserve(8));
    EXPECT_NE(b.base, mem);
    b.release();
}

TEST(UtilsIoBuffer, RewindKeepsTheMemory)
{
    ioBuffer b;
    ASSERT_TRUE(b.reserve(16));
    b.printf("abc");
    b.data += 1;
    b.rewind();
    EXPECT_EQ(b.data, b.base);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.capacity, 16);
    b.release();
}
