// A small scripted HTTP/1.1 server for the WebDAV client's fault cases: it
// listens in the peer namespace of a th::PeerNet, reads each request whole
// (head and Content-Length body), records it, and answers with the next
// step of its script. After the script: "201 Created" with no body.
#pragma once
#include "sock_harness.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct DavStep {
    std::string reply;  // bytes sent at once
    std::string late;   // bytes sent after lateMs
    int lateMs = 0;
    bool close = false;   // close the connection after the reply
    bool silent = false;  // send nothing, keep the connection open
};

class DavScriptServer {
public:
    bool start(const th::PeerNet& net, int port, std::vector<DavStep> script);
    void stop() { listener_.stop(); }
    // Every request so far, head and body.
    std::vector<std::string> requests();
    // The request lines ("PUT /dav/x HTTP/1.1") so far.
    std::vector<std::string> requestLines();
    int connections() const { return connections_.load(); }

    // "HTTP/1.1 <status> X\r\nContent-Length: 0\r\n\r\n" and similar.
    static DavStep status(int code, const std::string& headers = "", const std::string& body = "");

private:
    void loop();
    bool serve(int c);

    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<DavStep> script_;
    size_t next_ = 0;
    std::vector<std::string> requests_;
    th::PeerListener listener_;  // last: its thread ends before the rest goes
};
