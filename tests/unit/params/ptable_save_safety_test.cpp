/*
 * Checks that saving the parameter table never exposes a partial params.dat. In one test, two
 * threads each change a different parameter and commit-and-save 1000 times while the main thread
 * keeps reading the file. In the other, a forked child saves in an endless loop and is killed
 * after a random delay of up to 20 ms. completeFile judges each read against the table's own item
 * list, so the check follows whatever keys the fixture defines.
 */
#include "fixture.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Whether the text is a complete parameter file of this table: every line
// " key = value", every visible savable key once, ending in a line feed.
bool completeFile(PTable& t, const std::string& text)
{
    // An empty read or a file cut off mid-line fails at once.
    if (text.empty() || text.back() != '\n')
        return false;
    std::set<std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        // A line needs a leading space and " = "; the key runs from the first non-space up to " =
        // ".
        if (line.empty() || line[0] != ' ' || eq == std::string::npos)
            return false;
        size_t k = line.find_first_not_of(' ');
        // A key seen twice means two writes were interleaved.
        if (!keys.insert(line.substr(k, eq - k)).second)
            return false;
    }
    int n = 0;
    Param* const* items = t.items(&n);
    size_t want = 0;
    // Hidden and volatile parameters are not counted, since the file is expected to leave them
    // out.
    for (int i = 0; i < n; ++i)
        if (!(items[i]->getFlags() & (PF_HIDDEN | PF_VOLATILE)))
            ++want;
    // Keys are compared by count only: with no duplicates, equal counts mean no expected line is
    // missing.
    return keys.size() == want;
}

TEST(ParamSaveSafety, TwoWritersNeverLeaveAPartialFile)
{
    TempRoot root;
    FixtureTable t;
    ASSERT_EQ(t.table.save(), 0);
    // The reader loop below stops once both writers have decremented this.
    std::atomic<int> running{2};
    auto writer = [&](const char* key, int base) {
        for (int i = 0; i < 1000; ++i) {
            // Values cycle through base to base+49, so the last iteration (i = 999, 999 % 50 = 49)
            // writes 9049 for dsv_port, which the final expectation checks.
            t[key]->setFromString(std::to_string(base + i % 50).c_str());
            t.table.commitAndSave();
        }
        --running;
    };
    std::thread a(writer, "dsv_port", 9000);
    std::thread b(writer, "ipvlan_id_2", 100);
    int seen = 0, bad = 0;
    // Reads race the saves while either writer runs; seen only feeds the failure message.
    while (running) {
        std::string text = root.read("/etc/params.dat");
        ++seen;
        if (!completeFile(t.table, text))
            ++bad;
    }
    a.join();
    b.join();
    EXPECT_EQ(bad, 0) << "of " << seen << " reads";
    EXPECT_TRUE(completeFile(t.table, root.read("/etc/params.dat")));
    EXPECT_NE(root.read("/etc/params.dat").find("dsv_port = 9049\n"), std::string::npos);
}

// A process killed at any moment of a save leaves the complete old or the
// complete new file.
TEST(ParamSaveSafety, KilledDuringSaveLeavesOldOrNew)
{
    TempRoot root;
    FixtureTable t;
    const std::string bigA(1000, 'a'), bigB(1000, 'b');
    t["fx_text"]->setFromString(bigA.c_str());
    ASSERT_EQ(t.table.save(), 0);
    const std::string fileA = root.read("/etc/params.dat");
    t["fx_text"]->setFromString(bigB.c_str());
    ASSERT_EQ(t.table.save(), 0);
    const std::string fileB = root.read("/etc/params.dat");

    // A fixed seed makes the kill moments repeat from run to run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay(0, 20000);
    for (int round = 0; round < 50; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child alternates the two contents forever and only ends by the SIGKILL below.
        if (pid == 0) {
            for (int i = 0;; ++i) {
                t["fx_text"]->setFromString(i % 2 ? bigB.c_str() : bigA.c_str());
                t.table.save();
            }
        }
        usleep(useconds_t(delay(rng)));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        // Only the two files saved before the loop are acceptable; anything else means the kill
        // landed in the middle of a write.
        std::string now = root.read("/etc/params.dat");
        ASSERT_TRUE(now == fileA || now == fileB) << "round " << round << ": " << now.size() << " bytes";
    }
}

}  // namespace
