// The parameter file across restarts of the whole appliance: the first start
// writes it, and a value edited into it survives the next start and save.
#include "appliance_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace {
const char kStarted[] = "alive on eth0";

void runOnce(ApplianceRun& run)
{
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    int status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EntryParamsFile, WrittenAtFirstStartAndEditedValueKept)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.noParamsFile();
    runOnce(run);
    const std::string file = run.path("/etc/params.dat");
    ASSERT_TRUE(ApplianceRun::exists(file)) << run.output();

    // An operator's edit: a line the table will read back and save again.
    std::ofstream(file, std::ios::app) << " sys_contact = ops@example.test\n";
    runOnce(run);
    const std::string text = ApplianceRun::readFile(file);
    // The second start saved the file again (its counters moved), so the
    // value is there once, in the table's own order and layout.
    size_t at = text.find("ops@example.test");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("ops@example.test", at + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("\n sys_contact = ops@example.test\n"), std::string::npos) << text;
}
}  // namespace
