#include "scripted_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace th {

const ScriptRule* findRule(const std::vector<ScriptRule>& rules, const std::string& line, bool upper)
{
    std::string key = line;
    if (upper)
        for (char& c : key)
            c = char(toupper(static_cast<unsigned char>(c)));
    for (const ScriptRule& r : rules)
        if (key.rfind(r.command, 0) == 0)
            return &r;
    return nullptr;
}

bool ScriptedLineServer::start(const PeerNet& net, int port, const std::string& greeting, Script script)
{
    greeting_ = greeting;
    script_ = std::move(script);
    fd_ = net.socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
        return false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void ScriptedLineServer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::vector<std::string> ScriptedLineServer::heard()
{
    std::lock_guard<std::mutex> l(m_);
    return heard_;
}

// Reads up to and with end; false when the client closed or the server
// stops.
bool ScriptedLineServer::readUntil(int c, const std::string& end, std::string* out)
{
    std::string got;
    while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char ch;
        if (read(c, &ch, 1) != 1) {
            clientClosed_ = true;
            return false;
        }
        got += ch;
        if (got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0) {
            *out = got.substr(0, got.size() - end.size());
            return true;
        }
    }
    return false;
}

void ScriptedLineServer::loop()
{
    int c = -1;
    while (!stop_ && c < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0)
        return;
    auto say = [&](const std::string& s) { return write(c, s.data(), s.size()) == ssize_t(s.size()); };
    bool silent = greeting_.empty();
    if (!silent)
        say(greeting_);
    std::string end = "\r\n", piece;
    while (!stop_ && readUntil(c, end, &piece)) {
        Answer a;
        if (silent)
            a.heard = piece;
        else
            a = script_(piece);
        {
            std::lock_guard<std::mutex> l(m_);
            heard_.push_back(a.heard);
        }
        end = a.nextEnd;
        if (silent)
            continue;
        if (a.reply == "close")
            break;
        if (a.reply == "silent") {
            silent = true;
            end = "\r\n";
            continue;
        }
        say(a.reply);
    }
    close(c);
}

}  // namespace th
