// The text control socket of the simulated host: one command per line,
// one answer line per command. Bad lines get "err ..." and the socket
// carries on.
#include "paths.h"
#include "sim_usbhost.h"
#include "simboard.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <map>

namespace {
constexpr size_t kMaxLine = 4096;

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

bool SimUsbHost::startControl()
{
    if (ctlFd_ >= 0)
        return true;
    std::string path = simPath("usb/ctl");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(simPath("usb"), ec);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 8) < 0) {
        ::close(fd);
        return false;
    }
    ctlFd_ = fd;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    ctlThread_ = std::thread(&SimUsbHost::controlLoop, this);
    return true;
}

void SimUsbHost::stopControl()
{
    if (ctlFd_ < 0)
        return;
    uint64_t one = 1;
    ssize_t r = ::write(stopFd_, &one, sizeof one);
    (void)r;
    ctlThread_.join();
    ::close(ctlFd_);
    ::close(stopFd_);
    ::unlink(simPath("usb/ctl").c_str());
    ctlFd_ = stopFd_ = -1;
}

void SimUsbHost::controlLoop()
{
    std::map<int, std::string> clients;  // fd -> unfinished line
    for (;;) {
        std::vector<pollfd> pfds{{stopFd_, POLLIN, 0}, {ctlFd_, POLLIN, 0}};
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
            int c = ::accept4(ctlFd_, nullptr, nullptr, SOCK_CLOEXEC);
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
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                sendAll(fd, command(line) + "\n");
            }
            if (pending.size() > kMaxLine) {
                pending.clear();
                sendAll(fd, "err line too long\n");
            }
        }
    }
    for (auto& c : clients)
        ::close(c.first);
}
