// The firmware update pages: the upload target hands an accepted file to
// the update task (which owns the descriptor from then on) and refuses the
// rest; the state texts and the polled state follow the task's statics.
#include "flasher.h"
#include "pages_fixture.h"
#include "shell.h"
#include "update_pages.h"

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

namespace {

using pages::var;

int openFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool waitFor(bool (*done)(), int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool updateEnded()
{
    const int s = Flasher::state.load();
    return (s == kUpdPrenatal || s == kUpdFailed) && Task::tasksAlive.load() == 0;
}

class WebUpdate : public pages::PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        ASSERT_TRUE(waitFor(updateEnded));
        Flasher::state = kUpdPrenatal;
        Flasher::done = 0;
        Flasher::error = 0;
        // An image device that cannot be written: an accepted file ends in
        // state 1 (error 5), never in the restart.
        th::sh("rm -rf " + pages::rootPath("/dev/mtdblock1") + " && mkdir -p " + pages::rootPath("/dev/mtdblock1"));
        dir_ = pages::rootPath("/tmp/upd");
        th::sh("mkdir -p " + dir_);
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitFor(updateEnded));
        Flasher::state = kUpdPrenatal;
        Flasher::done = 0;
    }
    // An update file from the maker; its path.
    std::string make(const std::string& name, const std::string& args)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(th::sh("/usr/bin/python3 " + std::string(APPLIANCE_SOURCE_DIR) +
                         "/tools/mkupdate/mkupdate.py -o " + path + " " + args + " >/dev/null"),
                  0);
        return path;
    }
    std::unique_ptr<HttpRequest> upload(const std::string& file, const char* name)
    {
        std::unique_ptr<HttpRequest> r = pages::request("/maintenance/updatecheck.html", nullptr, HttpRequest::POST);
        r->boundary = strdup("--b");
        if (!file.empty())
            r->uploadFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (name)
            r->uploadName = strdup(name);
        return r;
    }
    std::string dir_;
};

TEST_F(WebUpdate, UploadCheck)
{
    const std::string good = make("good.bin", "--compat 295:1.0 --version 20.1.17 --payload-size 3000");
    const std::string magic = make("magic.bin", "--magic NQDX --compat 295:1.0 --payload-size 3000");
    const std::string shortFile = dir_ + "/short.bin";
    th::sh("head -c 100 " + good + " > " + shortFile);
    const std::string cut = dir_ + "/cut.bin";
    th::sh("head -c 2000 " + good + " > " + cut);
    const char* const verified = "Update file is verified. Please wait...";
    const char* const refused = "Unrecognizable update file: the file is wrong or corrupted.";
    const struct {
        const char* what;
        std::string file;  // "" no upload
        int running;       // Flasher::state before
        const char* message;
        const char* target;
    } cases[] = {
        {"good file", good, kUpdPrenatal, verified, "/maintenance/updater.html"},
        {"good file after a failed update", good, kUpdFailed, verified, "/maintenance/updater.html"},
        {"wrong magic", magic, kUpdPrenatal, refused, "/maintenance/update.html"},
        {"short header", shortFile, kUpdPrenatal, refused, "/maintenance/update.html"},
        {"shorter than its payload", cut, kUpdPrenatal, refused, "/maintenance/update.html"},
        {"no upload", "", kUpdPrenatal, refused, "/maintenance/update.html"},
        {"while the task starts", good, kUpdAlive, refused, "/maintenance/update.html"},
        {"while reading", good, kUpdVerifying, refused, "/maintenance/update.html"},
        {"while writing", good, kUpdWorking, refused, "/maintenance/update.html"},
        {"while restarting", good, kUpdRestart, refused, "/maintenance/update.html"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(waitFor(updateEnded)) << c.what;
        Flasher::state = c.running;
        const int fds = openFds();
        {
            std::unique_ptr<HttpRequest> r = upload(c.file, "good.bin");
            const int result = updatecheck_page(r.get(), nullptr);
            EXPECT_GT(result, 255) << c.what;
            if (result > 255)
                close(result >> 8);  // the wait page's pipe
            EXPECT_EQ(var(*r, "DisplayMsg"), c.message) << c.what;
            EXPECT_STREQ(r->refreshPath, c.target) << c.what;
            EXPECT_EQ(r->refreshDelay, 2) << c.what;
            if (c.message == verified) {
                EXPECT_EQ(r->uploadFd, -1) << c.what << ": the task owns the descriptor";
            } else if (!c.file.empty()) {
                EXPECT_GE(r->uploadFd, 0) << c.what << ": the request still closes it";
            }
        }
        if (c.message == verified) {
            ASSERT_TRUE(waitFor(updateEnded)) << c.what;
            EXPECT_EQ(Flasher::error.load(), kUpdErrWrite) << c.what << ": it got as far as the device";
        } else {
            EXPECT_EQ(Flasher::state.load(), c.running) << c.what << ": a running update is left alone";
            Flasher::state = kUpdPrenatal;
        }
        // Every descriptor closed once: no leak, and no double close
        // (ASan and the count would both see it).
        EXPECT_EQ(openFds(), fds) << c.what;
    }
}

TEST_F(WebUpdate, MarkedUpFileNameShowsEscapedOnce)
{
    const std::string good = make("good.bin", "--compat 295:1.0 --version 20.1.17 --payload-size 3000");
    {
        std::unique_ptr<HttpRequest> r = upload(good, "<b>x&y.bin");
        const int result = updatecheck_page(r.get(), nullptr);
        ASSERT_GT(result, 255);
        close(result >> 8);
    }
    ASSERT_TRUE(waitFor(updateEnded));
    ASSERT_EQ(Flasher::state.load(), kUpdFailed);
    std::unique_ptr<HttpRequest> r = pages::request("/maintenance/update.html");
    update_page(r.get(), nullptr);
    const std::string info = var(*r, "FlasherInfo");
    EXPECT_NE(info.find("&lt;b&gt;x&amp;y.bin"), std::string::npos) << info;
    EXPECT_EQ(info.find("&amp;lt;"), std::string::npos) << info;
    EXPECT_EQ(info.find("<b>"), std::string::npos) << info;
    EXPECT_EQ(var(*r, "DisplayMsg")
                  .rfind("Update " + Flasher::info() +
                             ": The flash memory could not be written. Error:5 Done:",
                         0),
              0u)
        << var(*r, "DisplayMsg");
}

// A file the update task refuses: the update page and the polled state say
// why in words, also when the task left no version line.
TEST_F(WebUpdate, RefusedFileSaysWhyInWords)
{
    const struct {
        const char* what;
        const char* args;
        const char* head;
        const char* words;
        int error;
    } cases[] = {
        {"damaged", "--compat 295:1.0 --payload-size 3000 --flip-bit 7",
         "Update failed: ", "The file is damaged: its length or checksum is wrong.", kUpdErrFile},
        {"other product", "--compat 287:1.0 --payload-size 3000", "Update incompatible software: ",
         "The file is not made for this device.", kUpdErrIncompatible},
        {"flash not writable", "--compat 295:1.0 --payload-size 3000", nullptr,
         "The flash memory could not be written.", kUpdErrWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::unique_ptr<HttpRequest> r = upload(make("refused.bin", c.args), "refused.bin");
            const int result = updatecheck_page(r.get(), nullptr);
            ASSERT_GT(result, 255);
            close(result >> 8);
        }
        ASSERT_TRUE(waitFor(updateEnded));
        ASSERT_EQ(Flasher::state.load(), kUpdFailed);
        ASSERT_EQ(Flasher::error.load(), c.error);
        const std::string head = c.head ? c.head : "Update " + Flasher::info() + ": ";
        const std::string text = head + c.words + " Error:" + std::to_string(c.error) + " Done:0";
        std::unique_ptr<HttpRequest> r = pages::request("/maintenance/update.html");
        update_page(r.get(), nullptr);
        EXPECT_EQ(var(*r, "DisplayMsg"), text);
        std::unique_ptr<pages::Wired> w = pages::wired("/maintenance/updatestate.html");
        EXPECT_EQ(updatestate_page(w->req.get(), nullptr), HttpRequest::DONE);
        const std::string out(w->req->output, size_t(w->req->outLength));
        EXPECT_EQ(pages::body(out), text + "|1|0|\r\n\r\n");
    }
}

TEST_F(WebUpdate, StateTextsAndThePolledState)
{
    const struct {
        int state, done;
        const char* text;
        int shownDone, idle;
    } cases[] = {
        {kUpdPrenatal, 0, "Idle (ready for update)", 0, 1},
        {kUpdAlive, 0, "Update is starting. Please wait...", 0, 1},
        {kUpdVerifying, 42, "Update in progress: 42&#37; done. Please wait...", 42, 1},
        {kUpdWorking, 42, "Update in progress: 42&#37; done. Please wait...", 42, 1},
        {kUpdWorking, 100, "Update in progress: 98&#37; done. Please wait...", 98, 1},
        {kUpdWaitRestart, 100, "Update in progress: 99&#37; done. Please wait...", 99, 1},
        {kUpdRestart, 100, "The device is restarting.", 100, 18},
        {kUpdRestart, 3, "The device is restarting.", 100, 18},
    };
    for (const auto& c : cases) {
        Flasher::state = c.state;
        Flasher::done = c.done;
        std::unique_ptr<pages::Wired> w = pages::wired("/maintenance/updatestate.html");
        EXPECT_EQ(updatestate_page(w->req.get(), nullptr), HttpRequest::DONE);
        const std::string polled = std::string(c.text) + "|" + std::to_string(c.idle) + "|" +
                                   std::to_string(c.shownDone) + "|";
        const std::string out(w->req->output, size_t(w->req->outLength));
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << c.text;
        // Never from a browser's cache: the state changes from poll to poll.
        EXPECT_EQ(pages::header(out, "Cache-Control"), "no-cache");
        EXPECT_EQ(pages::header(out, "Last-Modified"), "");
        EXPECT_EQ(pages::body(out), polled + "\r\n\r\n") << c.state << "/" << c.done;

        std::unique_ptr<HttpRequest> r = pages::request("/maintenance/update.html");
        const int result = update_page(r.get(), nullptr);
        EXPECT_EQ(var(*r, "DisplayMsg"), c.text);
        EXPECT_EQ(var(*r, "Done"), std::to_string(c.shownDone));
        EXPECT_EQ(var(*r, "Idle"), std::to_string(c.idle));
        // Progress switches to the updater template.
        if (c.shownDone != 0) {
            EXPECT_GT(result, 255) << c.text;
            close(result >> 8);
        } else {
            EXPECT_EQ(result, 1) << c.text;
        }
    }
    Flasher::state = kUpdPrenatal;
    Flasher::done = 0;
}

}  // namespace
