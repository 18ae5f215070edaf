/*
 * Prepares each monitoring-log test and removes it again afterwards. Each test gets a fresh
 * temporary root named in APPLIANCE_ROOT, a wall clock fixed at kNow, and the product name
 * TestBox, so log and record paths are known in advance. It also switches monitoring on with its
 * flags and starts from a closed, disabled log. Upload starts are recorded into a list instead of
 * run; uploadStarts reads that list under its own mutex. Path, read and write helpers work under
 * the root. fillFile writes fixed-size lines until the log moves to another file. TearDown undoes
 * each step in reverse order and deletes the whole tree.
 */
#include "moni_fixture.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "wallclock.h"
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
// nftw callback. FTW_DEPTH visits a directory's entries before the directory, so remove finds each
// directory already empty.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// Closes the log and sets index to -1 under moniMutex, along with the byte and message counts. The
// next write therefore opens the first file, and fillFile relies on this.
void resetLog()
{
    monilog.close();
    pthread_mutex_lock(&moniMutex);
    monilog.index = -1;
    monilog.bytes = 0;
    monilog.messages = 0;
    pthread_mutex_unlock(&moniMutex);
    monilog.disable();
}
std::mutex g_startsMutex;
std::vector<int> g_starts;

void recordUploadStart(int index)
{
    std::lock_guard<std::mutex> l(g_startsMutex);
    g_starts.push_back(index);
}
}  // namespace

constexpr time_t MoniFixture::kNow;

std::vector<int> MoniFixture::uploadStarts()
{
    std::lock_guard<std::mutex> l(g_startsMutex);
    return g_starts;
}

void MoniFixture::SetUp()
{
    char tmpl[] = "/dev/shm/monilog.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    // Paths are read again after setenv, so they point into the new root.
    reloadApplianceRoot();
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "TestBox");
    wallClockFix(kNow);
    resetLog();
    paramSet(pk::monitoring, "on");
    paramSet(pk::moniflags, "31");
    // These parameters are set empty so nothing from an earlier test carries over.
    for (const char* key : {"syslogng", "wdav_monion", "monimail", "monimailto", "life"})
        paramSet(key, "");
    {
        std::lock_guard<std::mutex> l(g_startsMutex);
        g_starts.clear();
    }
    setWebDavMoniStarter(recordUploadStart);
}

void MoniFixture::TearDown()
{
    setWebDavMoniStarter(nullptr);
    resetLog();
    wallClockRelease();
    nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
}

std::string MoniFixture::logPath(int index) const
{
    char name[64];
    // The index is printed as two digits, for example 3 becomes "TestBox_03.log".
    std::snprintf(name, sizeof name, "/var/moni/monitor/TestBox_%02d.log", index);
    return root + name;
}

std::string MoniFixture::recordPath(int index) const
{
    return root + "/var/moni/sys/SysTestBox_" + std::to_string(index) + ".csv";
}

std::string MoniFixture::readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> MoniFixture::readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = readFile(path);
    size_t start = 0;
    // Each line keeps its newline. A last line without one is still returned.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl + 1 - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

void MoniFixture::writeFile(const std::string& path, const std::string& text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd;
    // Creates each parent directory in turn. A failure for a directory that already exists does no
    // harm.
    for (size_t p = 1; (p = dir.find('/', p)) != std::string::npos; ++p)
        mkdir(dir.substr(0, p).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream(path, std::ios::binary) << text;
}

bool MoniFixture::exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int MoniFixture::fillFile()
{
    // The text length is chosen so that, with the six-digit counter, each mprintf returns 500.
    const std::string text(500 - 25 - 2 - 6, 'f');
    int start = monilog.index;
    // Loops at most kMaxBytes/500 + 2 times, which is enough lines to exceed one file's size.
    for (int i = 0; i <= MoniLog::kMaxBytes / 500 + 1; ++i) {
        EXPECT_EQ(mprintf(MONI_ERR, __FILE__, __LINE__, "%06d%s", i, text.c_str()), 500);
        // When the log was reset, index is -1 until the first line opens a file, so start is taken
        // from after that write.
        if (start < 0)
            start = monilog.index;  // the first line opened the first file
        else if (monilog.index != start)
            return i + 1;
    }
    ADD_FAILURE() << "the file was not finished";
    return 0;
}
