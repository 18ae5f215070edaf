// The factory-reset button of a running appliance.
#include "appliance_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

TEST(ButtonReset, ResetsTheParametersAndRestarts)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    // The root's builder made the button FIFOs.
    for (int i = 0; i < 4; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(run.path(("/dev/button" + std::to_string(i)).c_str()).c_str(), &st), 0);
        ASSERT_TRUE(S_ISFIFO(st.st_mode));
    }
    {
        std::ofstream pf(run.path("/etc/params.dat"));
        pf << "disp_def = AB\nfan_on = off\n";
    }
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("alive on eth0")) << run.output();

    // The button is read once the board has started.
    int fd = -1;
    for (int waited = 0; waited < 20000 && fd < 0; waited += 50) {
        fd = open(run.path("/dev/button0").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            usleep(50000);
    }
    ASSERT_GE(fd, 0) << run.output();
    ASSERT_EQ(write(fd, "1", 1), 1);
    close(fd);
    auto t0 = std::chrono::steady_clock::now();

    int status = run.stop(0, 10000);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 2) << run.output();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(ApplianceRun::exists(run.path("/etc/params.dat")));
    // Every port LED blinks in colour 2 (model 295: ports 0-4 in bank 0,
    // the others in bank 1), and the display holds "RS" blinking.
    std::string state = ApplianceRun::readFile(run.path("/sim/gpio.state"));
    EXPECT_NE(state.find("banks blink:     0x001f0000 0xffff0000"), std::string::npos) << state;
    // (dots: the simulated power inputs)
    EXPECT_NE(state.find("display:         \"R.S.\" blink 11 15 1 200"), std::string::npos) << state;
}
