// Fuzz target: bytes a web client sends, looked at by the listener while
// the connection waits for a slot (requestHeadArrived, plain and TLS), then
// read by one connection's head parser (request_head.cpp: request line,
// head lines, multipart part heads) and state machine (request.cpp: form
// body, upload) up to its answer. No page logic: requests that get that far
// are answered 404.
// fuzz-libs: web
#include "http_request.h"
#include "httpd.h"
#include "tcp.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool setUp()
{
    signal(SIGPIPE, SIG_IGN);
    // Uploads go to $APPLIANCE_ROOT/tmp.
    char tmpl[] = "/tmp/httpfuzz-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    setenv("APPLIANCE_ROOT", tmpl, 1);
    return system(("mkdir -p " + std::string(tmpl) + "/tmp").c_str()) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    if (!ready || size > 65536)
        return 0;
    const bool headThere = requestHeadArrived(data, size, false);
    const bool helloThere = requestHeadArrived(data, size, true);
    (void)headThere;
    (void)helloThere;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (write(sv[1], data, size) != ssize_t(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    TcpConnection* c = new TcpConnection;
    c->fd = sv[0];
    c->family = AF_UNIX;
    c->type = SOCK_STREAM;
    c->state = Connection::Connected;
    c->setNonBlocking();
    HttpRequest* r = new HttpRequest(c, false, nullptr);
    // Stepped in this thread; the end of the input ends the connection.
    for (int i = 0; i < 100000 && r->step(); ++i) {
    }
    delete r;
    close(sv[1]);
    return 0;
}
