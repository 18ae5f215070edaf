#include "dav_script_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

DavStep DavScriptServer::status(int code, const std::string& headers, const std::string& body)
{
    DavStep s;
    s.reply = "HTTP/1.1 " + std::to_string(code) + " X\r\n" + headers +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return s;
}

bool DavScriptServer::start(const th::PeerNet& net, int port, std::vector<DavStep> script)
{
    stop();
    {
        std::lock_guard<std::mutex> l(m_);
        script_ = std::move(script);
        next_ = 0;
        requests_.clear();
    }
    connections_ = 0;
    return listener_.start(net, port, [this] { loop(); });
}

std::vector<std::string> DavScriptServer::requests()
{
    std::lock_guard<std::mutex> l(m_);
    return requests_;
}

std::vector<std::string> DavScriptServer::requestLines()
{
    std::vector<std::string> out;
    for (const std::string& r : requests())
        out.push_back(r.substr(0, r.find("\r\n")));
    return out;
}

void DavScriptServer::loop()
{
    while (!listener_.stopping()) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        ++connections_;
        // One client at a time: the connection is served until it closes,
        // the script closes it, or a new connection comes.
        while (!listener_.stopping() && serve(c)) {
        }
        close(c);
    }
}

// Reads one request and answers it; false when the connection is done.
bool DavScriptServer::serve(int c)
{
    std::string in;
    size_t need = std::string::npos;
    char buf[8192];
    while (!listener_.stopping()) {
        if (need == std::string::npos) {
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    len = size_t(std::strtoul(in.c_str() + at + 16, nullptr, 10));
                need = end + 4 + len;
            }
        }
        if (need != std::string::npos && in.size() >= need)
            break;
        pollfd p[2] = {{c, POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        if (poll(p, 2, 20) <= 0)
            continue;
        if (p[1].revents & POLLIN)
            return false;  // the client moved to a new connection
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
            return false;
        in.append(buf, size_t(n));
    }
    if (listener_.stopping())
        return false;
    DavStep step;
    {
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back(in.substr(0, need));
        step = next_ < script_.size() ? script_[next_++] : status(201);
    }
    if (step.silent) {
        while (!listener_.stopping()) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && read(c, buf, sizeof buf) <= 0)
                return false;
        }
        return false;
    }
    if (!step.reply.empty() && write(c, step.reply.data(), step.reply.size()) < 0)
        return false;
    if (!step.late.empty()) {
        for (int waited = 0; waited < step.lateMs && !listener_.stopping(); waited += 10)
            usleep(10000);
        if (write(c, step.late.data(), step.late.size()) < 0)
            return false;
    }
    return !step.close;
}
