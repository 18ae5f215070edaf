// A simulated appliance for the update tests: a temporary root with the
// model-295 identity (hardware 1.0), the parameter table and the simulated
// board; update files made by tools/mkupdate at test time.
#pragma once
#include "../platform/board_fixture.h"
#include "flasher.h"
#include "task.h"
#include "update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fwtest {

inline std::string maker()
{
    return std::string(APPLIANCE_SOURCE_DIR) + "/tools/mkupdate/mkupdate.py";
}

inline std::string quoteArgs(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += " '" + a + "'";
    return s;
}

// Runs the maker with args; true when it succeeded.
inline bool makeUpdate(const std::string& out, const std::vector<std::string>& args)
{
    std::string cmd = "/usr/bin/python3 " + maker() + " -o '" + out + "'" + quoteArgs(args);
    return std::system(cmd.c_str()) == 0;
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

inline std::string word(uint32_t w)
{
    return std::string{char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
}

// The boot-status word at the start of a file; 0 when it has none.
inline uint32_t wordOf(const std::string& path)
{
    std::string b = readAll(path);
    if (b.size() < 4)
        return 0;
    return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
           uint8_t(b[3]);
}

inline int openRead(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Waits until the update task has ended (the statics are final).
inline bool waitUpdateEnded(int ms = 20000)
{
    return boardtest::waitUntil(
        [] { return Flasher::state.load() != kUpdAlive && Flasher::state.load() < kUpdWorking &&
                    Task::tasksAlive.load() == 0; },
        ms);
}

// True when the simulated board was asked to show these two characters.
inline bool displayShowed(char first, char second)
{
    for (const SimGpioRequest& r : boardtest::sent(0x80140acc))
        if (!r.words.empty() && ((uint32_t(r.words[0]) >> 24) & 0xff) == uint8_t(first) &&
            ((uint32_t(r.words[0]) >> 8) & 0xff) == uint8_t(second))
            return true;
    return false;
}

inline int openFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The fixture of the in-process task tests: a fresh root per test; the
// image device "/dev/mtdblock1" starts as a 4 KiB file of 0x5A bytes.
class UpdateRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = boardtest::makeRoot("295");
        mkdir((root + "/tmp").c_str(), 0755);
        boardtest::startBoard();
        Flasher::state = kUpdPrenatal;
        device = root + "/dev/mtdblock1";
        ASSERT_TRUE(writeAll(device, std::string(4096, '\x5a')));
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitUpdateEnded());
        readProductParams();
        boardtest::removeRoot(root);
    }
    std::string file(const std::string& name) const { return root + "/" + name; }
    // Makes an update file for this product with extra maker arguments.
    std::string make(const std::string& name, const std::vector<std::string>& args)
    {
        std::string path = file(name);
        EXPECT_TRUE(makeUpdate(path, args)) << quoteArgs(args);
        return path;
    }
    // Runs one update of path to its end (no restart can follow: tests
    // that get that far make the device unwritable first).
    void runUpdate(const std::string& path, const char* name = nullptr)
    {
        int fd = openRead(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(startUpdate(fd, name), 0);
        ASSERT_TRUE(waitUpdateEnded());
    }
    // An image device that cannot be opened for writing: an accepted file
    // ends in 1/5 instead of the restart.
    void blockDevice()
    {
        unlink(device.c_str());
        mkdir(device.c_str(), 0755);
    }

    std::string root;
    std::string device;
};

}  // namespace fwtest
