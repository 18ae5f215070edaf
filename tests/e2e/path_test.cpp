// Every appliance path goes through the root prefix: a run under strace
// touches nothing of the machine's own /etc, /var or GPIO device.
#include "appliance_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// What the dynamic loader reads before the program runs, and what the C
// library's name lookup (a time or mail server by name) reads itself: only
// read, never written, created, removed or renamed.
const char* const kLoaderFiles[] = {"/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/nsswitch.conf",
                                    "/etc/host.conf",   "/etc/resolv.conf",   "/etc/hosts",
                                    "/etc/gai.conf"};

// Whether a traced line ("PID call(args) = result") only reads or looks at
// its path.
bool readsOnly(const std::string& line)
{
    size_t open = line.find('(');
    if (open == std::string::npos)
        return false;
    size_t from = line.find_last_of(' ', open);
    std::string call = line.substr(from == std::string::npos ? 0 : from + 1, open - (from == std::string::npos ? 0 : from + 1));
    static const char* const kLooks[] = {"stat",   "lstat",     "newfstatat", "statx",    "access",
                                         "faccessat", "faccessat2", "readlink",  "readlinkat"};
    for (const char* c : kLooks)
        if (call == c)
            return true;
    if (call != "open" && call != "openat" && call != "openat2")
        return false;
    for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
        if (line.find(flag) != std::string::npos)
            return false;
    return true;
}

bool outsideRoot(const std::string& path, const std::string& line)
{
    for (const char* f : kLoaderFiles)
        if (path == f)
            return !readsOnly(line);
    for (const char* p : {"/etc", "/var", "/dev/gpio", "/dev/button", "/proc/product_params"}) {
        size_t n = std::strlen(p);
        if (path.compare(0, n, p) == 0 && (path.size() == n || path[n] == '/' || p[1] == 'd' || p[1] == 'p'))
            return true;
    }
    return false;
}

pid_t childOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    f >> child;
    return child;
}

TEST(PathLayer, SimulatedRunStaysInsideTheRoot)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    std::string trace = run.root() + "/strace.txt";
    ASSERT_TRUE(run.start({"KickOff=0"}, {"strace", "-f", "-qq", "-o", trace, "-e", "trace=%file"}));
    ASSERT_TRUE(run.waitForOutput("alive on eth0", 20000)) << run.output();
    pid_t app = childOf(run.pid());
    ASSERT_GT(app, 0);
    kill(app, SIGTERM);
    int status = run.stop(0, 20000);  // strace ends with its tracee
    ASSERT_NE(status, -1);

    std::ifstream f(trace);
    std::string line, bad;
    int seen = 0;
    while (std::getline(f, line)) {
        // Every quoted absolute path of the line.
        for (size_t at = line.find("\"/"); at != std::string::npos; at = line.find("\"/", at)) {
            size_t end = line.find('"', at + 1);
            if (end == std::string::npos)
                break;
            std::string path = line.substr(at + 1, end - at - 1);
            ++seen;
            if (outsideRoot(path, line))
                bad += line + "\n";
            at = end + 1;
        }
    }
    EXPECT_GT(seen, 0) << "no file access traced";
    EXPECT_TRUE(bad.empty()) << bad;
    // The root did get the state files.
    std::string all = ApplianceRun::readFile(trace);
    EXPECT_NE(all.find(run.root() + "/var/alive"), std::string::npos);
    EXPECT_NE(all.find(run.root() + "/proc/product_params"), std::string::npos);
}
}  // namespace
