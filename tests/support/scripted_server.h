// A TCP server on one port of the peer namespace that answers a line
// protocol as a test scripts it: for the faults a real server cannot be
// made to produce. It takes one connection, says the greeting (an empty
// greeting: nothing, and no answers either), then hands every piece the
// client sends (a line, or what the script asked to read up to) to the
// script and sends its reply. Every piece is kept for heard().
//
// Threads: the server runs on a thread of its own between start() and
// stop(); heard() and clientClosed() may be called from any thread. The
// script runs on the server's thread only.
#pragma once
#include "sock_harness.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace th {

// One scripted answer: the beginning of a command and the reply to it.
struct ScriptRule {
    std::string command;
    std::string reply;
};

// The first rule whose command begins line (compared in upper case when
// upper), or nullptr.
const ScriptRule* findRule(const std::vector<ScriptRule>& rules, const std::string& line, bool upper = false);

class ScriptedLineServer {
public:
    // The answer to one piece the client sent (its end taken off).
    struct Answer {
        std::string heard;            // kept for heard()
        std::string reply;            // "close" ends the connection, "silent" ends all replies
        std::string nextEnd = "\r\n";  // what ends the next piece
    };
    using Script = std::function<Answer(const std::string& piece)>;

    bool start(const PeerNet& net, int port, const std::string& greeting, Script script);
    void stop() { listener_.stop(); }
    std::vector<std::string> heard();
    // The client closed the connection (rather than the server).
    bool clientClosed() const { return clientClosed_; }

private:
    bool readUntil(int c, const std::string& end, std::string* out);
    void loop();

    std::string greeting_;
    Script script_;
    std::atomic<bool> clientClosed_{false};
    std::mutex m_;
    std::vector<std::string> heard_;
    PeerListener listener_;  // last: its thread ends before the rest goes
};

}  // namespace th
