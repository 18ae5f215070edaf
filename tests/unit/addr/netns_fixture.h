// Network namespaces of a test's own.
//
// NetnsTest gives every test a fresh namespace holding "lo" and "eth0", one
// end of a veth pair whose other end "peer0" sits in a second namespace.
// The test's thread enters the first namespace together with a private
// mount namespace whose /sys shows that namespace's interfaces; TearDown
// returns to the original namespaces and deletes both. Addresses come from
// 198.18.0.0/15 and 2001:db8::/32 only.
#pragma once
#include <gtest/gtest.h>
#include <string>

#include "net_ns.h"
#include "shell.h"

// Shell helpers of every test: th::sh runs a command (its exit status),
// th::out returns its standard output.
using th::out;
using th::sh;

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // "ip -n <namespace> " + args, in the test's or the peer's namespace.
    int ip(const std::string& args) const { return sh("ip -n " + ns_ + " " + args); }
    int peerIp(const std::string& args) const { return sh("ip -n " + peer_ + " " + args); }
    std::string ipOut(const std::string& args) const { return out("ip -n " + ns_ + " " + args); }
    // A socket created inside the peer namespace (it stays there).
    int peerSocket(int domain, int type, int protocol) const;

    std::string ns_, peer_;

private:
    th::VethPair pair() const;

    th::NamespaceVisit visit_;
    bool made_ = false;
};

// Private mount namespace (and an empty network namespace) in which the
// test's files replace /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf.
class ResolverFilesTest : public ::testing::Test {
protected:
    // Writes the three files and binds them over the system's ones.
    void useFiles(const std::string& hosts, const std::string& resolvConf);
    void TearDown() override;

private:
    std::string dir_;
    th::NamespaceVisit visit_;
};
