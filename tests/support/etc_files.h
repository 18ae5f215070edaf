// Files bound over the machine's own /etc in a private mount namespace, so
// a test can name hosts without touching /etc on the machine.
//
// HostsFixture writes a hosts file mapping "mail.test", "log.test",
// "dav.test" and "peer.test" to the peer (198.18.0.1) and an nsswitch.conf
// of "hosts: files". Whole-process runs hand binds() to startInNamespace
// (the child binds them after its private mount); shell commands run under
// wrap(); an in-process test binds them in the calling thread with
// bindHere() and undoes that with restore() (see NamespaceSwitch).
#pragma once
#include <string>
#include <vector>

namespace th {

struct EtcBind {
    std::string from;  // a file of the fixture
    std::string to;    // the path it covers, e.g. "/etc/hosts"
};

// Binds each file over its target in the calling process's (thread's)
// current mount namespace; false on the first failure.
bool applyBinds(const std::vector<EtcBind>& binds);

class HostsFixture {
public:
    // Writes the files; extraHosts lines are added to the hosts file.
    bool make(const std::string& extraHosts = "");
    ~HostsFixture();
    const std::string& dir() const { return dir_; }
    std::vector<EtcBind> binds() const;
    // A shell command that runs cmd with the files bound (for "ip netns
    // exec", which gives the command a mount namespace of its own).
    std::string wrap(const std::string& cmd) const;
    // Moves the calling thread into a mount namespace of its own with the
    // files bound; restore() returns it to the mount namespace it had.
    // The kernel lets a thread change its mount namespace only while no
    // other thread shares its filesystem context: threads it started after
    // bindHere() share it until they have wholly exited, which can be a
    // moment after they were joined. restore() waits for that (at most
    // 10 s) and says whether the thread is back; a thread left in the
    // private namespace would fail the next bindHere().
    bool bindHere();
    bool restore();

private:
    std::string dir_;
    int origMnt_ = -1;
};

}  // namespace th
