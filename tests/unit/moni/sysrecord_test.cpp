#include "moni.h"
#include "moni_fixture.h"
#include "gpio.h"
#include "iface.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "supervisor.h"
#include "param_access.h"
#include "product.h"
#include "version.h"
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SysRecord : public MoniFixture {
protected:
    void SetUp() override
    {
        MoniFixture::SetUp();
        // The status bits come from the simulated board's GPIO device.
        setenv("APPLIANCE_SIM", "1", 1);
        reloadSimBoard();
        ASSERT_TRUE(gpio.open());
        SimGpioBoard::get().setStatus(0x5);
        gpio.fanFailures = 3;
        crashes = 2;
        KickOff = 0;
        savedPif_ = pif;
        pif = nullptr;  // no active interface: link state 0
        product_params.hw_major = 2;
        product_params.hw_minor = 1;
        paramSet(pk::life, "12");
    }

    // Sets the modification time of record file i to t seconds.
    void TearDown() override
    {
        pif = savedPif_;
        KickOff = -1;
        crashes = 0;
        gpio.fanFailures = 0;
        SimGpioBoard::get().setStatus(0);
        unsetenv("APPLIANCE_SIM");
        reloadSimBoard();
        MoniFixture::TearDown();
    }
    IFace* savedPif_ = nullptr;

    void touch(int i, time_t t, size_t size = 10)
    {
        writeFile(recordPath(i), std::string(size, 'r'));
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, recordPath(i).c_str(), times, 0), 0);
    }
};

const int kA[4] = {1, 2, 3, 4};
const int kB[4] = {235, 401, 0, -5};
const int kC[4] = {-1, 0, 100, 7};

struct KindCase {
    int kind;
    const char* expect;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << "kind " << c.kind;
}

class SysRecordKinds : public SysRecord, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SysRecordKinds, LineOfTheKind)
{
    EXPECT_TRUE(MoniLog::sysRecord(GetParam().kind, kA, kB, kC));
    EXPECT_EQ(readFile(recordPath(0)), GetParam().expect);
    struct stat st;
    ASSERT_EQ(stat(recordPath(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SysRecordKinds,
    ::testing::Values(
        KindCase{1, "InfoDown2;TestBox;0x05;0x00;03.03.26 14:05:09;3\r\n"},
        KindCase{2, "InfoSys_3;TestBox;0x05;0x00;03.03.26 14:05:09;1;2;3;4;23,5;40,1;0,0;0,-5;"
                    "-1;0;100;7;3\r\n"}));

TEST_F(SysRecord, StartRecordCarriesVersionsAndCounts)
{
    EXPECT_TRUE(MoniLog::sysRecord(0));
    char expect[256];
    std::snprintf(expect, sizeof expect,
                  "InfoUp__2;TestBox;0x05;0x00;03.03.26 14:05:09;0;12;HW:2.1;FW:%u;SW:%d.%d.%d [2]\r\n",
                  NqzpSystemParams::linux_version, NqzpSystemParams::version(),
                  NqzpSystemParams::release(), NqzpSystemParams::subrelease());
    EXPECT_EQ(readFile(recordPath(0)), expect);
}

TEST_F(SysRecord, NothingForUnknownKindOrMissingRecords)
{
    EXPECT_FALSE(MoniLog::sysRecord(2, kA, nullptr, kC));
    EXPECT_FALSE(MoniLog::sysRecord(2));
    EXPECT_FALSE(MoniLog::sysRecord(3, kA, kB, kC));
    EXPECT_FALSE(MoniLog::sysRecord(-1));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(exists(recordPath(i)));
}

TEST_F(SysRecord, AppendsToTheNewestFile)
{
    touch(0, 1000);
    touch(1, 3000);
    touch(2, 2000);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    EXPECT_EQ(readFile(recordPath(1)).substr(10), "InfoDown2;TestBox;0x05;0x00;03.03.26 14:05:09;3\r\n");
    EXPECT_EQ(readFile(recordPath(0)).size(), 10u);
    EXPECT_EQ(readFile(recordPath(2)).size(), 10u);
}

TEST_F(SysRecord, EqualTimesTakeTheLowestIndex)
{
    touch(3, 5000);
    touch(2, 5000);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    EXPECT_GT(readFile(recordPath(2)).size(), 10u);
    EXPECT_EQ(readFile(recordPath(3)).size(), 10u);
}

struct FullCase {
    int newest;
    int next;
};

void PrintTo(const FullCase& c, std::ostream* os)
{
    *os << "newest " << c.newest;
}

class SysRecordFull : public SysRecord, public ::testing::WithParamInterface<FullCase> {};

TEST_P(SysRecordFull, FullFileMovesToTheNextOne)
{
    for (int i = 0; i < 4; ++i)
        touch(i, 1000 + i, 10);
    touch(GetParam().newest, 9000, 0x100001);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    EXPECT_EQ(readFile(recordPath(GetParam().next)), "InfoDown2;TestBox;0x05;0x00;03.03.26 14:05:09;3\r\n")
        << "the next file is emptied first";
    EXPECT_EQ(readFile(recordPath(GetParam().newest)).size(), 0x100001u);
}

INSTANTIATE_TEST_SUITE_P(Files, SysRecordFull,
                         ::testing::Values(FullCase{1, 2}, FullCase{3, 0}));

TEST_F(SysRecord, ExactlyOneMegabyteIsNotFull)
{
    touch(0, 1000, 0x100000);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    EXPECT_GT(readFile(recordPath(0)).size(), size_t(0x100000));
    EXPECT_FALSE(exists(recordPath(1)));
}

}  // namespace
