#include "moni.h"
#include "moni_netns.h"
#include "notify.h"
#include "gpio.h"
#include "param_access.h"
#include "sim_gpio.h"
#include "recording_task.h"

namespace {

struct ShipCase {
    const char* name;
    bool linkUp;
    const char* monitoring;
    const char* webdav;
    const char* mail;
    const char* mailTo;
    bool uploaded;
    bool mailed;
};

void PrintTo(const ShipCase& c, std::ostream* os)
{
    *os << c.name;
}

class MoniLogShipping : public MoniNetnsFixture, public ::testing::WithParamInterface<ShipCase> {
protected:
    void TearDown() override
    {
        notifyTid = -1;
        EXPECT_TRUE(endAllTasks());
        MoniNetnsFixture::TearDown();
    }
};

TEST_P(MoniLogShipping, FinishedFileGoesToUploadAndMail)
{
    const ShipCase& c = GetParam();
    SeenMessages seen;
    int id = (new RecordingTask("Notify", &seen))->start(0);
    ASSERT_GT(id, 0);
    notifyTid = id;
    mprintf(MONI_STA, __FILE__, __LINE__, "first");  // file 0, link still down
    setLink(c.linkUp);
    paramSet(pk::monitoring, c.monitoring);
    paramSet(pk::wdav_monion, c.webdav);
    paramSet(pk::monimail, c.mail);
    paramSet(pk::monimailto, c.mailTo);
    fillFile();
    EXPECT_EQ(uploadStarts(), c.uploaded ? std::vector<int>{0} : std::vector<int>{});
    std::vector<PipeMsg> got = seen.waitFor(c.mailed ? 1 : 100, c.mailed ? 2000 : 50);
    if (c.mailed) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, unsigned(PM_NOTIFY));
        EXPECT_EQ(uint32_t(got[0].data1), uint32_t(evMoniLogMail));
        EXPECT_EQ(got[0].data2, 0);
    } else {
        EXPECT_TRUE(got.empty());
    }
}

const ShipCase kShipCases[] = {
    {"UploadAndMail", true, "on", "on", "on", "admin@example.com", true, true},
    {"UploadOnly", true, "on", "on", "off", "admin@example.com", true, false},
    {"MailWithoutRecipient", true, "on", "off", "on", "", false, false},
    {"InterfaceDown", false, "on", "on", "on", "admin@example.com", false, false},
    {"MonitoringOff", true, "off", "on", "on", "admin@example.com", false, false},
};

INSTANTIATE_TEST_SUITE_P(Ship, MoniLogShipping, ::testing::ValuesIn(kShipCases),
                         [](const auto& info) { return std::string(info.param.name); });

using MoniLogNetns = MoniNetnsFixture;

TEST_F(MoniLogNetns, ShippingAfterWrapNamesTheLastFile)
{
    mprintf(MONI_STA, __FILE__, __LINE__, "first");  // file 0 from the empty directory
    paramSet(pk::wdav_monion, "on");
    setLink(true);
    pthread_mutex_lock(&moniMutex);
    monilog.index = 10;  // as if ten files had been finished
    pthread_mutex_unlock(&moniMutex);
    ASSERT_TRUE(monilog.newFile());
    EXPECT_EQ(monilog.index, 0);
    EXPECT_EQ(uploadStarts(), std::vector<int>{10});
}

}  // namespace

// System records carry the active interface's link state.
TEST_F(MoniLogNetns, SysRecordShowsTheLink)
{
    ASSERT_TRUE(gpio.open());  // the simulated board's
    SimGpioBoard::get().setStatus(0x4);
    setLink(true);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    setLink(false);
    ASSERT_TRUE(MoniLog::sysRecord(1));
    std::vector<std::string> lines = readLines(recordPath(0));
    SimGpioBoard::get().setStatus(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 28), "InfoDown2;TestBox;0x04;0x10;");
    EXPECT_EQ(lines[1].substr(0, 28), "InfoDown2;TestBox;0x04;0x00;");
}
