// Broken pipes under load: each SIGPIPE is counted, the console gets one
// line for a run of them; every other logged signal keeps its line.
#include "../platform/board_fixture.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// The lines of a file that hold text.
int countLines(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    int n = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::string(line).find(text) != std::string::npos)
            ++n;
    std::fclose(f);
    return n;
}

// A write into a pipe whose reader has gone: the kernel's SIGPIPE, in the
// writing thread, as a connection's write to a client that went.
void brokenPipeWrite()
{
    int p[2];
    if (pipe(p) != 0)
        return;
    close(p[0]);
    const char b = 'x';
    ssize_t r = write(p[1], &b, 1);
    (void)r;
    close(p[1]);
}

TEST(SigPipeQuiet, ARunOfBrokenPipesInSeveralThreadsGivesOneConsoleLine)
{
    char dir[] = "/tmp/sigpipeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/console";
    EXPECT_CHILD_PASSES(boardtest::inChild([&] {
        boardtest::Checks check;
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            return 1;
        installSignalHandlers();
        installStopHandlers();
        constexpr int kThreads = 4, kEach = 250;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([] {
                for (int i = 0; i < kEach; ++i)
                    brokenPipeWrite();
            });
        for (std::thread& t : writers)
            t.join();
        // Another logged signal keeps its line.
        raise(SIGUSR1);
        std::fflush(stdout);
        check(sigPipeCount() == kThreads * kEach, "counted " + std::to_string(sigPipeCount()));
        const int pipeLines = countLines(out, "sigXXX(13)");
        check(pipeLines == 1, std::to_string(pipeLines) + " SIGPIPE lines");
        check(countLines(out, "sigXXX(" + std::to_string(SIGUSR1) + ")") == 1, "the SIGUSR1 line");
        return check.failed;
    }));
    unlink(out.c_str());
    rmdir(dir);
}

}  // namespace
