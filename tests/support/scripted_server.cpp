/*
 * Runs the scripted line server. start() stores the greeting and the script and hands loop() to
 * the listener, which runs it on its own thread. loop() accepts one connection and reads pieces
 * with readUntil. It passes each piece to the script and records it under the mutex for heard().
 */
#include "scripted_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace th {

// rfind at position 0 is a prefix test, and the first matching rule wins, so longer commands must
// come before their prefixes; an empty command matches every line. Only the line is upper-cased,
// and a rule's command is compared as written.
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
    return listener_.start(net, port, [this] { loop(); });
}

std::vector<std::string> ScriptedLineServer::heard()
{
    std::lock_guard<std::mutex> l(m_);
    // Returns a copy, so the caller reads it without holding the lock.
    return heard_;
}

// Reads up to and with end; false when the client closed or the server
// stops.
bool ScriptedLineServer::readUntil(int c, const std::string& end, std::string* out)
{
    std::string got;
    while (!listener_.stopping()) {
        // Polls for 20 ms at a time, so a stop is noticed between reads.
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char ch;
        // One byte at a time, so nothing past the end marker is taken, since the next piece may
        // end differently. A return of 0 (end of file) or an error counts as the client closing.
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
    // Accepts a single connection; a stop before any client arrives returns without one.
    while (!listener_.stopping() && c < 0) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0)
        return;
    auto say = [&](const std::string& s) { return write(c, s.data(), s.size()) == ssize_t(s.size()); };
    bool silent = greeting_.empty();
    if (!silent)
        say(greeting_);
    std::string end = "\r\n", piece;
    while (!listener_.stopping() && readUntil(c, end, &piece)) {
        Answer a;
        // Without a greeting, every piece is kept as sent and never passed to the script.
        if (silent)
            a.heard = piece;
        else
            a = script_(piece);
        {
            std::lock_guard<std::mutex> l(m_);
            heard_.push_back(a.heard);
        }
        // The script decides what ends the next piece.
        end = a.nextEnd;
        if (silent)
            continue;
        // "close" sends nothing and closes the connection.
        if (a.reply == "close")
            break;
        if (a.reply == "silent") {
            silent = true;
            // After "silent", pieces are read up to a line end again and no further replies are
            // sent.
            end = "\r\n";
            continue;
        }
        say(a.reply);
    }
    close(c);
}

}  // namespace th
