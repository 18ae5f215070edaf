// A POP3 server on port 110 of the peer namespace with the greeting and the
// answers a test chooses: for the faults dovecot cannot produce.
#pragma once
#include "sock_harness.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pop3test {

// One rule of the scripted POP3 server: a command's beginning and the
// answer; "silent" answers nothing from then on.
struct Rule {
    std::string command;
    std::string reply;
};

// A POP3 server on port 110 of the peer with the greeting and answers the
// test chooses; "+OK\r\n" for commands without a rule.
class ScriptedPop3 {
public:
    ~ScriptedPop3() { stop(); }
    bool start(const th::PeerNet& net, const std::string& greeting, std::vector<Rule> rules)
    {
        greeting_ = greeting;
        rules_ = std::move(rules);
        fd_ = net.socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(110);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> l(m_);
        return heard_;
    }

private:
    void loop()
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
        say(greeting_);
        bool silent = false;
        std::string got;
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char ch;
            if (read(c, &ch, 1) != 1)
                break;
            got += ch;
            if (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0)
                continue;
            const std::string cmd = got.substr(0, got.size() - 2);
            got.clear();
            {
                std::lock_guard<std::mutex> l(m_);
                heard_.push_back(cmd);
            }
            if (silent)
                continue;
            std::string reply = "+OK\r\n";
            for (const Rule& r : rules_)
                if (cmd.rfind(r.command, 0) == 0) {
                    reply = r.reply;
                    break;
                }
            if (reply == "silent") {
                silent = true;
                continue;
            }
            say(reply);
        }
        close(c);
    }

    int fd_ = -1;
    std::string greeting_;
    std::vector<Rule> rules_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> heard_;
};

}  // namespace pop3test
