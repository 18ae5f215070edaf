#include "line_server.h"
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace {
// A client that stops reading would otherwise get only part of an answer.
void sendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}
}  // namespace

bool LineServer::start(const std::string& path, Handler handler)
{
    if (listenFd_ >= 0)
        return true;
    // The socket is bound under a temporary name and renamed into place
    // once it listens: a client that sees the path can connect.
    const std::string bound = path + ".new";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (bound.size() >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, bound.c_str(), bound.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::unlink(path.c_str());
    ::unlink(bound.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 8) < 0 ||
        ::rename(bound.c_str(), path.c_str()) < 0) {
        ::close(fd);
        ::unlink(bound.c_str());
        return false;
    }
    int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    listenFd_ = fd;
    stopFd_ = stopFd;
    path_ = path;
    handler_ = std::move(handler);
    thread_ = std::thread(&LineServer::loop, this);
    return true;
}

void LineServer::stop()
{
    if (listenFd_ < 0)
        return;
    uint64_t one = 1;
    ssize_t r = ::write(stopFd_, &one, sizeof one);
    (void)r;
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    ::unlink(path_.c_str());
    listenFd_ = stopFd_ = -1;
    handler_ = nullptr;
}

void LineServer::loop()
{
    std::map<int, std::string> clients;  // fd -> unfinished line
    for (;;) {
        std::vector<pollfd> pfds{{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (auto& c : clients)
            pfds.push_back({c.first, POLLIN, 0});
        if (::poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pfds[0].revents)
            break;
        if (pfds[1].revents & POLLIN) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                clients[c];
        }
        for (size_t i = 2; i < pfds.size(); ++i) {
            if (!pfds[i].revents)
                continue;
            int fd = pfds[i].fd;
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            std::string& pending = clients[fd];
            pending.append(buf, static_cast<size_t>(n));
            serve(fd, pending);
        }
    }
    for (auto& c : clients)
        ::close(c.first);
}

// Answers every finished line in pending and keeps the unfinished rest.
void LineServer::serve(int fd, std::string& pending)
{
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        sendAll(fd, handler_(line) + "\n");
    }
    if (maxLine_ && pending.size() > maxLine_) {
        pending.clear();
        sendAll(fd, "err line too long\n");
    }
}
