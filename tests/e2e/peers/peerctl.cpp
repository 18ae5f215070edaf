// Starts one test peer by hand, in the foreground: peerctl NAME NAMESPACE.
// Prints "ready DIR" once the server listens, stops it on SIGTERM or SIGINT.
// Used by tests/e2e/peers/peer.
#include "peers.h"

#include <signal.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: peerctl NAME NAMESPACE\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    peers::ServerPtr s = peers::startByName(argv[1], argv[2]);
    if (!s) {
        std::fprintf(stderr, "peerctl: %s did not start\n", argv[1]);
        return 1;
    }
    std::printf("ready %s\n", s->dir().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return s->stop() ? 0 : 1;
}
