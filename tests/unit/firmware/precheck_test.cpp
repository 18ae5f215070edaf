// The acceptance test a command mail runs before it starts an update.
#include "fw_fixture.h"

#include <gtest/gtest.h>

using namespace fwtest;

namespace {

// One row of the table: the arguments for make() or, when they are empty, the raw bytes to write;
// an optional length to truncate to; and the code precheck must return.
struct PrecheckCase {
    const char* name;
    std::vector<std::string> maker;  // arguments; empty: the bytes below
    std::string bytes;
    int truncateTo;                  // -1: keep the file whole
    int result;
};

class FlasherPrecheck : public UpdateRoot, public ::testing::WithParamInterface<PrecheckCase> {};

// Each case builds its file, moves the read offset to 50 and dirties the statics. Every outcome,
// refusals included, must then leave state, error, done, info and name at their idle values.
TEST_P(FlasherPrecheck, ResultAndTheStaticsLeftBehind)
{
    const PrecheckCase& c = GetParam();
    std::string path = file("u.bin");
    // With no maker arguments the bytes are written as they stand, so the "Empty" case gives a
    // zero-length file.
    if (!c.maker.empty()) {
        path = make("u.bin", c.maker);
    } else {
        ASSERT_TRUE(writeAll(path, c.bytes));
    }
    // Truncation comes after the file is built. 127 cuts one byte off the 128-byte header; 1127
    // leaves the header and 999 of kGood's 1000 payload bytes.
    if (c.truncateTo >= 0) {
        ASSERT_EQ(truncate(path.c_str(), c.truncateTo), 0);
    }
    int fd = openRead(path);
    ASSERT_GE(fd, 0);
    // Starting at 50 rather than 0 shows that the offset of 128 checked below is absolute, not 128
    // past wherever the caller left it.
    lseek(fd, 50, SEEK_SET);
    Flasher::state = kUpdFailed;
    Flasher::error = 7;
    Flasher::done = 40;
    EXPECT_EQ(Flasher::precheck(fd), c.result);
    EXPECT_EQ(Flasher::state.load(), kUpdPrenatal);
    EXPECT_EQ(Flasher::error.load(), 0);
    EXPECT_EQ(Flasher::done.load(), 0);
    EXPECT_EQ(Flasher::info(), "");
    EXPECT_EQ(Flasher::fName(), "");
    // A file too short for a header leaves the offset unpinned; every other result ends just after
    // the 128-byte header.
    if (c.result != kUpdCheckShort) {
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 128);
    }
    close(fd);
}

const std::vector<std::string> kGood = {"--compat", "295:1.0", "--payload-size", "1000"};

// The rows show that precheck checks the magic and the length, but not the type or the checksum. A
// header with no payload passes.
INSTANTIATE_TEST_SUITE_P(
    Files, FlasherPrecheck,
    ::testing::Values(
        PrecheckCase{"Good", kGood, "", -1, 0},
        PrecheckCase{"HeaderOnlyWithoutPayload", {"--compat", "295:1.0"}, "", -1, 0},
        PrecheckCase{"ShortHeader", kGood, "", 127, kUpdCheckShort},
        PrecheckCase{"Empty", {}, "", -1, kUpdCheckShort},
        PrecheckCase{"PayloadCutShort", kGood, "", 1127, kUpdCheckLength},
        // 0xFFFFFFF0 + 128 wraps to 112 in 32 bits, below the 200 bytes.
        PrecheckCase{"LengthThatWouldWrap", {"--payload-size", "72", "--length", "0xFFFFFFF0"}, "", -1,
                     kUpdCheckLength},
        PrecheckCase{"WrongMagic", {"--magic", "NQDG", "--payload-size", "10"}, "", -1, kUpdCheckMagic},
        PrecheckCase{"TypeIsNotChecked", {"--type", "fw", "--payload-size", "10"}, "", -1, 0},
        PrecheckCase{"BadChecksumIsNotChecked", {"--payload-size", "10", "--checksum", "1"}, "", -1, 0}),
    [](const auto& i) { return std::string(i.param.name); });

using FlasherPrecheckOf = UpdateRoot;

// Descriptors 0 and -1 are both refused before any static is reset, unlike every outcome in the
// table above.
TEST_F(FlasherPrecheckOf, NoDescriptorRefusedWithoutTouchingTheStatics)
{
    Flasher::state = kUpdFailed;
    Flasher::error = 7;
    for (int fd : {0, -1}) {
        EXPECT_EQ(Flasher::precheck(fd), kUpdCheckNoFile);
        EXPECT_EQ(Flasher::state.load(), kUpdFailed);
        EXPECT_EQ(Flasher::error.load(), 7);
    }
}

TEST_F(FlasherPrecheckOf, RunningUpdateRefusedWithoutTouchingTheStatics)
{
    std::string path = make("u.bin", kGood);
    int fd = openRead(path);
    // Each state that means an update is under way is refused as busy, and both state and progress
    // stay as set.
    for (int running : {kUpdAlive, kUpdVerifying, kUpdWorking, kUpdWaitRestart, kUpdRestart}) {
        Flasher::state = running;
        Flasher::done = 33;
        EXPECT_EQ(Flasher::precheck(fd), kUpdCheckBusy);
        EXPECT_EQ(Flasher::state.load(), running);
        EXPECT_EQ(Flasher::done.load(), 33);
    }
    // The statics are shared, so the running state is cleared before the test ends.
    Flasher::state = kUpdPrenatal;
    close(fd);
}

}  // namespace
