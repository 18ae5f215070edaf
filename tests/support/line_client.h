// A test client of a line-protocol Unix stream socket (one answer line per
// command line).
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <string>

class LineClient {
public:
    explicit LineClient(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~LineClient() { close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool ok() const { return ok_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), (ssize_t)s.size()); }
    // The next line without its LF; what came before the server stayed
    // silent for two seconds or closed.
    std::string line()
    {
        std::string r;
        char c;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 2000) == 1 && ::recv(fd_, &c, 1, 0) == 1 && c != '\n')
            r += c;
        return r;
    }
    std::string ask(const std::string& cmd)
    {
        send(cmd + "\n");
        return line();
    }
    // For a server that may end at any time: sends one line and returns
    // the answer line without its LF; "" when the server is gone or stays
    // silent for timeoutMs. Not mixed with line() on one connection.
    std::string command(const std::string& cmd, int timeoutMs = 3000)
    {
        const std::string out = cmd + "\n";
        if (!ok_ || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
            return "";
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return answer;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            const ssize_t n = ::poll(&p, 1, timeoutMs) == 1 ? ::read(fd_, buf, sizeof buf) : -1;
            if (n <= 0)
                return "";
            pending_.append(buf, size_t(n));
        }
    }
    // True when the server has closed its end.
    bool closedByServer()
    {
        char c;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 2000) == 1 && ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string pending_;
};
