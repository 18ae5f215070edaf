// The template cache: a page is parsed once and expanded from memory; a
// template file that changes or is replaced is read again, also while
// other connection threads expand it (this binary also runs under
// ThreadSanitizer).
#include "pages_fixture.h"
#include "template_cache.h"
#include "template_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

using namespace pages;

namespace {

std::string templatesDir()
{
    return rootPath("/romfs/templates");
}

// The modification time of path set to seconds after the epoch.
void setTime(const std::string& path, long seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes text into a new file and puts it in place of path at once.
void replaceFile(const std::string& path, const std::string& text, long seconds)
{
    const std::string tmp = path + ".new";
    writeFile(tmp, text);
    setTime(tmp, seconds);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// Expands the template file at path (cached under that path).
std::string expandFile(const std::string& path, HttpRequest* req = nullptr)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return "(no file)";
    char page[4096];
    TemplateFile t(req, f, path.c_str());
    const int n = t.expand(page, int(sizeof page) - kTemplateReserve, kNoElement, 0xFF);
    t.close();
    return std::string(page, size_t(n > 0 ? n : 0));
}

long longAgo()
{
    return long(std::time(nullptr)) - 1000;
}

class WebTemplateCache : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        templateCacheClear();
        ASSERT_EQ(std::system(("mkdir -p " + templatesDir() + "/inc").c_str()), 0);
    }
};

TEST_F(WebTemplateCache, AChangedTemplateIsReadAgain)
{
    // Each change to the file after a first page; the second page shows the
    // text after the change.
    enum How { kKept, kInPlace, kReplaced, kGrownTimeKept, kUnsettled, kLinkedOut, kFolderReplaced };
    const struct {
        const char* what;
        How how;
        const char* expected;
    } cases[] = {
        {"identity kept: the parsed text of the first page is used", kKept, "[old!]"},
        {"same size written in place, later time", kInPlace, "[new!]"},
        {"replaced by a new file of the same size and time", kReplaced, "[new!]"},
        {"grown in place, time set back", kGrownTimeKept, "[new!!]"},
        {"changed twice within a second, identity kept", kUnsettled, "[new!]"},
        {"replaced by a link out of the template root", kLinkedOut, "[]"},
        {"its folder replaced by another with a file of the same size and time", kFolderReplaced, "[new!]"},
    };
    const std::string inc = templatesDir() + "/inc/c.inc";
    const std::string page = templatesDir() + "/c.html";
    const std::string secret = rootPath("/secret.txt");
    writeFile(secret, "SECRET");
    for (const auto& c : cases) {
        templateCacheClear();
        ::unlink(inc.c_str());
        writeFile(page, "[{./inc/c.inc}]");
        writeFile(inc, "old!");
        const long then = c.how == kUnsettled ? long(std::time(nullptr)) : longAgo();
        setTime(inc, then);
        setTime(page, longAgo());
        EXPECT_EQ(expandFile(page), "[old!]") << c.what;
        switch (c.how) {
        case kKept:
        case kUnsettled:
            writeFile(inc, "new!");
            setTime(inc, then);
            break;
        case kInPlace:
            writeFile(inc, "new!");
            setTime(inc, then + 1);
            break;
        case kReplaced:
            replaceFile(inc, "new!", then);
            break;
        case kGrownTimeKept:
            writeFile(inc, "new!!");
            setTime(inc, then);
            break;
        case kLinkedOut:
            ::unlink(inc.c_str());
            ASSERT_EQ(::symlink(secret.c_str(), inc.c_str()), 0);
            break;
        case kFolderReplaced: {
            const std::string dir = templatesDir() + "/inc";
            ASSERT_EQ(std::rename(dir.c_str(), (dir + ".old").c_str()), 0);
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            writeFile(inc, "new!");
            setTime(inc, then);
            break;
        }
        }
        // The next request after the second in which the include was
        // last checked.
        templateCacheExpireChecks();
        EXPECT_EQ(expandFile(page), c.expected) << c.what;
        // Only now: a file made after the old one is gone could get its
        // inode number.
        ASSERT_EQ(std::system(("rm -rf " + templatesDir() + "/inc.old").c_str()), 0);
    }
    ::unlink(inc.c_str());
}

TEST_F(WebTemplateCache, AnIncludeIsLookedAtOnceASecond)
{
    // Within the second after its last check an include is taken by its
    // path alone, even while it is gone; after that second the file
    // decides.
    const std::string inc = templatesDir() + "/inc/s.inc";
    const std::string page = templatesDir() + "/s.html";
    writeFile(page, "[{./inc/s.inc}]");
    setTime(page, longAgo());
    const struct {
        const char* what;
        bool removed;
        bool secondPassed;
        const char* expected;
    } cases[] = {
        {"unchanged, within the second", false, false, "[one]"},
        {"removed, within the second", true, false, "[one]"},
        {"unchanged, a second later", false, true, "[one]"},
        {"removed, a second later", true, true, "[]"},
    };
    for (const auto& c : cases) {
        templateCacheClear();
        writeFile(inc, "one");
        setTime(inc, longAgo());
        ASSERT_EQ(expandFile(page), "[one]") << c.what;
        if (c.removed)
            ::unlink(inc.c_str());
        if (c.secondPassed)
            templateCacheExpireChecks();
        EXPECT_EQ(expandFile(page), c.expected) << c.what;
    }
    ::unlink(inc.c_str());
}

TEST_F(WebTemplateCache, ThreadsTakeTheBranchesOfOneCachedPageInTurn)
{
    // Connection threads expand one cached page at once, each with its own
    // variables: the ends of the branches they pass over, remembered by
    // whichever thread found them first, give every page its own text.
    const std::string page = templatesDir() + "/b.html";
    writeFile(page, "<{a?A{b?B|b}|-{b?+|.}}|{b?x|y}>");
    setTime(page, longAgo());
    const struct {
        const char* a;
        const char* b;
        const char* expected;
    } turns[] = {
        {"", "", "<-.|y>"}, {"1", "", "<Ab|y>"}, {"", "1", "<-+|x>"}, {"1", "1", "<AB|x>"}};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const auto& turn = turns[(t + i) % 4];
                auto req = request("/b.html");
                if (*turn.a)
                    req->setVar("a", turn.a);
                if (*turn.b)
                    req->setVar("b", turn.b);
                if (expandFile(page, req.get()) != turn.expected)
                    ++bad;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(WebTemplateCache, APageChangedUnderItsPathIsReadAgain)
{
    const std::string page = templatesDir() + "/p.html";
    auto req = request("/p.html");
    req->setVar("Who", "you");
    writeFile(page, "<p>{Who} 1</p>");
    setTime(page, longAgo());
    EXPECT_EQ(expandFile(page, req.get()), "<p>you 1</p>");
    EXPECT_EQ(expandFile(page, req.get()), "<p>you 1</p>");
    replaceFile(page, "<p>{Who} 2</p>", longAgo());
    EXPECT_EQ(expandFile(page, req.get()), "<p>you 2</p>");
}

TEST_F(WebTemplateCache, PagesExpandWhileTheirIncludeIsReplaced)
{
    // Several connection threads expand a cached page with a loop over an
    // include while another thread replaces the include file: every
    // include in a page shows one whole version.
    const std::string inc = templatesDir() + "/inc/r.inc";
    const std::string page = templatesDir() + "/r.html";
    writeFile(page, "{./inc/r.inc}{[3]|{./inc/r.inc}}");
    setTime(page, longAgo());
    const long base = longAgo();
    replaceFile(inc, std::string(8, 'a'), base);
    constexpr int kThreads = 4;
    constexpr int kVersions = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> pages{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const std::string out = expandFile(page);
                bool whole = out.size() == 4 * 8 + 3;
                for (size_t at = 0; whole && at < out.size(); at += 9) {
                    const std::string part = out.substr(at, 8);
                    whole = part == std::string(8, part[0]) && part[0] >= 'a' && part[0] <= 'z' &&
                            (at + 8 == out.size() || out[at + 8] == '|');
                }
                if (!whole)
                    ++bad;
                ++pages;
            }
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        replaceFile(inc, std::string(8, char('a' + v % 26)), base + v);
        templateCacheExpireChecks();
        const int seen = pages.load();
        // Let some pages pass on this version.
        for (int i = 0; i < 2000 && pages.load() < seen + kThreads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(pages.load(), kVersions);
    // The last version is what a page shows once its second has passed
    // (a thread may have stored the version it read just before the last
    // replacement).
    templateCacheExpireChecks();
    const char last = char('a' + kVersions % 26);
    EXPECT_EQ(expandFile(page), std::string(8, last) + "|" + std::string(8, last) + "|" + std::string(8, last) + "|" +
                                    std::string(8, last));
}

}  // namespace
