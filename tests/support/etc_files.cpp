#include "etc_files.h"
#include "net_addr.h"
#include "shell.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace th {

bool applyBinds(const std::vector<EtcBind>& binds)
{
    for (const EtcBind& b : binds)
        if (mount(b.from.c_str(), b.to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    return true;
}

bool HostsFixture::make(const std::string& extraHosts)
{
    char tmpl[] = "/tmp/hosts-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n"
                                   << kPeer4 << " mail.test log.test dav.test peer.test\n"
                                   << extraHosts;
    std::ofstream(dir_ + "/nsswitch.conf") << "hosts: files\n";
    return chmod(tmpl, 0755) == 0;
}

HostsFixture::~HostsFixture()
{
    restore();
    if (!dir_.empty())
        sh("rm -rf " + shQuote(dir_));
}

std::vector<EtcBind> HostsFixture::binds() const
{
    return {{dir_ + "/hosts", "/etc/hosts"}, {dir_ + "/nsswitch.conf", "/etc/nsswitch.conf"}};
}

std::string HostsFixture::wrap(const std::string& cmd) const
{
    std::string s;
    for (const EtcBind& b : binds())
        s += "mount --bind " + shQuote(b.from) + " " + shQuote(b.to) + " && ";
    return s + cmd;
}

bool HostsFixture::bindHere()
{
    if (origMnt_ < 0)
        origMnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    return origMnt_ >= 0 && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && applyBinds(binds());
}

bool HostsFixture::restore()
{
    if (origMnt_ < 0)
        return true;
    int rc = setns(origMnt_, CLONE_NEWNS);
    for (int waited = 0; rc != 0 && errno == EINVAL && waited < 10000; waited += 10) {
        usleep(10000);
        rc = setns(origMnt_, CLONE_NEWNS);
    }
    close(origMnt_);
    origMnt_ = -1;
    return rc == 0;
}

}  // namespace th
