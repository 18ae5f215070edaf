// What a POP3 server sends while a command mail is read: the input is the
// server's whole byte stream on a socket pair, closed behind it. The first
// byte picks the reader: the "LIST" answer, the "TOP" header block alone,
// or the header block followed by "RETR" read as "set parameters" or as an
// update attachment. No parameter is ever set (no key is allowed) and the
// TAN is put back before the next input.
// fuzz-libs: notify
#include "fuzz_support.h"
#include "mail.h"
#include "paths.h"
#include "strutil.h"
#include "tcp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

class FuzzMail : public Mail {
public:
    bool attach(const uint8_t* data, size_t size)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        // Small enough for the socket's buffer: written at once. The
        // server end stays open to take the commands; its sending side
        // ends behind the input.
        const ssize_t n = write(sv[1], data, size);
        server_ = sv[1];
        ::shutdown(sv[1], SHUT_WR);
        if (n != ssize_t(size)) {
            close(sv[0]);
            return false;
        }
        pop3Link.conn = new TcpConnection(nullptr, nullptr, -1);
        pop3Link.conn->fd = sv[0];
        pop3Link.conn->state = Connection::Connected;
        return true;
    }
    ~FuzzMail() override
    {
        if (pop3Link.conn) {
            pop3Link.conn->close();
            delete pop3Link.conn;
            pop3Link.conn = nullptr;
        }
        if (server_ >= 0)
            close(server_);
    }

private:
    int server_ = -1;
};

const char* const kNoKeys[] = {"fuzz-never-a-key-", nullptr};
const char kTan[] = "FuzzTanFuzzTan01";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        setenv("APPLIANCE_ROOT", fuzz::tempRoot().c_str(), 1);
        reloadApplianceRoot();
        signal(SIGPIPE, SIG_IGN);
        Mail::lineTicks = 1;
        MailLink::prefixTicks = 1;
        return true;
    }();
    (void)once;
    if (size < 1 || size > 32768)
        return 0;
    std::memcpy(Tan, kTan, sizeof kTan);
    FuzzMail m;
    if (!m.attach(data + 1, size - 1))
        return 0;
    const int path = data[0] % 4;
    PopMsg msg;
    msg.number = 1;
    msg.size = int(size);
    if (path == 0) {
        m.list();
        for (const PopMsg& e : m.popQueue)
            if (e.size < 0 || e.size > Mail::kMaxAnnounced)
                std::abort();
        return 0;
    }
    if (!m.readHeaders(msg))
        return 0;
    if (std::strlen(m.from) > 127 || std::strlen(m.subject) > 127 || m.level < -1 || m.level > 2)
        std::abort();
    if (path == 1 || !m.retrieve(msg))
        return 0;
    if (path == 2) {
        m.setParameters(kNoKeys, Tan);
    } else {
        const int fd = m.fetchBody(Tan);
        if (fd >= 0)
            close(fd);
    }
    return 0;
}
