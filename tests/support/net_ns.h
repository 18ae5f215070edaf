// Network namespaces of the C++ tests, made in one place: a pair of
// namespaces (or the caller's and one more) joined by a veth, a socket made
// in or a visit of another namespace from the calling thread, and a fresh
// namespace for the whole process. The addresses are those of net_addr.h.
// Every function is for a test's main thread or a forked child; nothing here
// locks.
#pragma once
#include <string>

namespace th {

// A veth pair: "eth0" in `app`, `peerIf` in `peer`. An empty name stands for
// the calling thread's namespace; a given name is made by makePair. Loopback
// and the peer end are up, eth0 when appUp; the peer end has kPeer4/kPeer6
// when peerAddr, eth0 has kAppliance4/kAppliance6 when appAddr.
struct VethPair {
    std::string app;
    std::string peer;
    std::string peerIf = "peer0";
    bool appAddr = true;
    bool peerAddr = true;
    bool appUp = true;
};

// Makes the pair; false (with the failed command in *failed) after removing
// what it made. The named namespaces go also when the process ends without
// removePair: on exit(), on a terminating signal it does not handle itself
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGABRT, SIGSEGV, SIGBUS) and
// on a sanitizer's report. A forked child never removes its parent's.
bool makePair(const VethPair& pair, std::string* failed = nullptr);
// Removes the pair's named namespaces, and eth0 when it lives in the
// caller's namespace. Every link of the peer namespace is deleted first, at
// once, with its other end: veths a test added towards the peer are gone
// when this returns.
void removePair(const VethPair& pair);

// Removes the namespaces named `prefix`<pid>... whose process <pid> is gone
// and which hold no process: those of a test run killed outright (SIGKILL
// at a ctest timeout). Names of the form prefix + getpid() + ... are what
// the sweep knows about.
void sweepStale(const std::string& prefix);

// A socket (close-on-exec) made in the named namespace from the calling
// thread, which stays where it was; -1 on failure.
int socketIn(const std::string& ns, int domain, int type, int protocol);

// Moves the calling thread into the named namespace, or a fresh one when
// `ns` is empty, with a private mount namespace (so the host's mount table
// stays untouched) and, when ownSys, a /sys that shows that namespace's
// interfaces. leave() (or the destructor) takes the thread back.
class NamespaceVisit {
public:
    NamespaceVisit() = default;
    ~NamespaceVisit() { leave(); }
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;

    bool enter(const std::string& ns, bool ownSys = true);
    void leave();

private:
    int net_ = -1;
    int mnt_ = -1;
};

// For a forked child that never comes back: the namespace at nsPath with
// private mounts and its own /sys. The caller's and init's namespaces (their
// /proc/.../ns/net identities, taken before the fork) are refused. 0 when
// done; else the child's exit status (126 for a refused namespace, 125 for a
// failure) with the reason in *why.
int enterForGood(const std::string& nsPath, unsigned long callerDev, unsigned long callerIno,
                 unsigned long hostDev, unsigned long hostIno, const char** why);

// Moves the calling (single-threaded) process into a fresh network namespace
// with loopback up, or left down when !loopbackUp (a link that is not there
// yet).
bool ownNetworkNamespace(bool loopbackUp = true);

}  // namespace th
