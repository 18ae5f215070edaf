// A private appliance root for one test: a fresh directory that
// $APPLIANCE_ROOT points to, removed again at the end.
#pragma once
#include "paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class TempRoot {
public:
    TempRoot()
    {
        char tmpl[] = "/tmp/utils-test.XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl; if it fails the test is marked failed and /tmp is
        // used as the root.
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        setenv("APPLIANCE_ROOT", dir_.c_str(), 1);
        // The variable is read again through reloadApplianceRoot so that appliance paths resolve
        // under the new directory; the destructor does the same after unsetting it.
        reloadApplianceRoot();
    }
    ~TempRoot()
    {
        // The directory is quoted for the shell; a failing rm is only reported and does not fail
        // the test.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::perror("rm");
        unsetenv("APPLIANCE_ROOT");
        reloadApplianceRoot();
    }
    const std::string& dir() const { return dir_; }
    // The file-system path of an appliance path.
    std::string path(const std::string& p) const { return dir_ + p; }
    void mkdirs(const std::string& p) const
    {
        std::string cmd = "mkdir -p '" + path(p) + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void write(const std::string& p, const std::string& text, mode_t mode = 0644) const
    {
        std::string full = path(p);
        // The parent directories are made first, so any appliance path can be written.
        std::string parent = full.substr(0, full.rfind('/'));
        std::string cmd = "mkdir -p '" + parent + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ofstream(full, std::ios::binary) << text;
        // The mode is set after the text is written, which lets tests make private files such as a
        // 0600 key.
        chmod(full.c_str(), mode);
    }
    std::string read(const std::string& p) const { return readFile(path(p)); }

    static std::string readFile(const std::string& full)
    {
        std::ifstream f(full, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string dir_;
};
