// What the card receives: the full copy and the single-file copy under the
// private-key setting, and the cold-start restore from a card.
#include "fat_image.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sd_fixture.h"
#include "supportinfo.h"
#include <sys/stat.h>

namespace {

class SdCardCopyTask : public SdFixture {};

int fileMode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class CardCopy : public SdFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SdFixture::SetUp();
        root.write("/etc/params.dat", "sys_name = X\n");
        root.write("/etc/certs/cert_fpkey.pem", "FKEY", 0600);
        root.write("/etc/certs/cert_rpriv.pem", "RKEY", 0600);
        root.write("/etc/certs/cert_fsrv.pem", "FCERT");
        root.write("/etc/certs/802.1x/0a1b2c3d.0", "CA");
        root.mkdirs("/var/slot1/802.1x");
        SND::slots.state = SD_WRITABLE;
    }
    void TearDown() override
    {
        SND::slots.state = SD_REMOVED;
        SdFixture::TearDown();
    }
    void expectKeys(bool keys)
    {
        for (const char* k : {"/var/slot1/cert_fpkey.pem", "/var/slot1/cert_rpriv.pem"}) {
            EXPECT_EQ(fileMode(root.path(k)), keys ? 0600 : -1) << k;
        }
    }
};

TEST_P(CardCopy, FullCopyFollowsTheKeySetting)
{
    ASSERT_TRUE(sdCardFullCopy(false, GetParam()));
    expectKeys(GetParam());
    EXPECT_EQ(root.read("/var/slot1/params.dat"), "sys_name = X\n");
    EXPECT_EQ(root.read("/var/slot1/cert_fsrv.pem"), "FCERT");
    EXPECT_EQ(root.read("/var/slot1/802.1x/0a1b2c3d.0"), "CA");
}

TEST_P(CardCopy, SingleFileCopyFollowsTheKeySetting)
{
    EXPECT_EQ(sdCardBUp("/etc/certs/cert_fpkey.pem", GetParam()), GetParam());
    EXPECT_EQ(sdCardBUp("/etc/certs/cert_rpriv.pem", GetParam()), GetParam());
    EXPECT_TRUE(sdCardBUp("/etc/certs/cert_fsrv.pem", GetParam()));
    expectKeys(GetParam());
    EXPECT_EQ(root.read("/var/slot1/cert_fsrv.pem"), "FCERT");
}

INSTANTIATE_TEST_SUITE_P(Setting, CardCopy, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "keys" : "no_keys"; });

TEST_F(CardCopy, NothingLandsOnACardThatIsNotWritable)
{
    for (int state : {SD_REMOVED, SD_FAILED, SD_READONLY}) {
        SND::slots.state = state;
        EXPECT_FALSE(sdCardFullCopy(false, true)) << state;
        EXPECT_FALSE(sdCardBUp("/etc/certs/cert_fsrv.pem", true)) << state;
        EXPECT_FALSE(fatimg::sh("ls '" + root.path("/var/slot1") + "' | grep -q pem") == 0) << state;
        EXPECT_FALSE(TempRoot::readFile(root.path("/var/slot1/params.dat")).size()) << state;
    }
}

TEST_F(CardCopy, SkippedParameterFileStaysAsTheCardHasIt)
{
    root.write("/var/slot1/params.dat", "sys_name = FromCard\n");
    ASSERT_TRUE(sdCardFullCopy(true, true));
    EXPECT_EQ(root.read("/var/slot1/params.dat"), "sys_name = FromCard\n");
    EXPECT_EQ(root.read("/var/slot1/cert_fsrv.pem"), "FCERT");
}

// A card from another unit at a cold start.
class SdCardColdStart : public SdFixture {
protected:
    void SetUp() override
    {
        SdFixture::SetUp();
        savedSysName = paramText(pk::sys_name);
        // The card's configuration, as the other unit saved it.
        paramSet(pk::sys_name, "FromCard");
        ASSERT_EQ(paramTable().save(), 0);
        ASSERT_EQ(fatimg::sh("mv '" + root.path("/etc/params.dat") + "' '" + root.path("/var/slot1/params.dat") + "'"),
                  0);
        paramSet(pk::sys_name, "Old");
        ASSERT_EQ(paramTable().save(), 0);
        std::string work = root.path("/work");
        root.mkdirs("/work");
        ASSERT_EQ(fatimg::sh("cd '" + work +
                             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                             "-subj /CN=CardCA -addext basicConstraints=critical,CA:TRUE -days 9 -keyout ca.key "
                             "-out ca.pem 2>/dev/null"),
                  0);
        caName = fatimg::out("openssl x509 -noout -hash -in '" + work + "/ca.pem'");
        caName = caName.substr(0, caName.find('\n')) + ".0";
        ca = root.read("/work/ca.pem");
        root.write("/var/slot1/" + caName, ca);
        insert();
    }
    void TearDown() override
    {
        SdFixture::TearDown();
        paramSet(pk::sys_name, savedSysName.c_str());
    }
    std::string savedSysName, caName, ca;
};

TEST_F(SdCardColdStart, CardConfigurationIsTakenOverAndKept)
{
    KickOff = 0;
    startTask();
    EXPECT_EQ(paramText(pk::sys_name), "FromCard");
    EXPECT_EQ(root.read("/etc/certs/" + caName), ca);
    EXPECT_NE(root.read("/var/slot1/params.dat").find("FromCard"), std::string::npos);
    // The start-up's save that follows writes the restored values to both.
    paramTable().commitAndSave();
    ASSERT_EQ(paramTable().save(), 0);
    EXPECT_NE(root.read("/etc/params.dat").find("FromCard"), std::string::npos);
    EXPECT_NE(root.read("/var/slot1/params.dat").find("FromCard"), std::string::npos);
}

TEST_F(SdCardColdStart, WarmStartRestoresNothing)
{
    KickOff = 1;
    startTask();
    EXPECT_EQ(paramText(pk::sys_name), "Old");
    EXPECT_FALSE(fatimg::sh("test -e '" + root.path("/etc/certs/" + caName) + "'") == 0);
    // Without a restore the card gets the unit's own file.
    EXPECT_NE(root.read("/var/slot1/params.dat").find("Old"), std::string::npos);
}

TEST_F(SdCardColdStart, FirstScanWaitCoversASlowMount)
{
    KickOff = 0;
    mounter.delayMs = 2000;
    ASSERT_TRUE(startSdCard());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitSdFirstScan(50));
    EXPECT_TRUE(waitSdFirstScan(500));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(paramText(pk::sys_name), "FromCard");
}

// The start-up went on after its wait: its save came first, so the restore
// saves itself, or the next start would copy the old file over the card's.
TEST_F(SdCardColdStart, RestoreAfterTheStartupsSaveIsSaved)
{
    KickOff = 0;
    mounter.delayMs = 500;
    ASSERT_TRUE(startSdCard());
    EXPECT_FALSE(waitSdFirstScan(10));
    paramTable().commitAndSave();  // the start-up's first save
    EXPECT_TRUE(waitSdFirstScan(500));
    EXPECT_NE(root.read("/etc/params.dat").find("FromCard"), std::string::npos);
    EXPECT_NE(root.read("/var/slot1/params.dat").find("FromCard"), std::string::npos);
}

TEST_F(SdCardCopyTask, FirstScanWaitWithoutCardReturnsAtOnce)
{
    ASSERT_TRUE(startSdCard());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitSdFirstScan(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
