// A text control socket for tests and tools: a Unix stream socket on which
// every LF-ended line (a trailing CR dropped) is handed to a handler, and
// the handler's answer goes back followed by LF. One thread of its own
// serves every client, so the handler runs on that thread, one line at a time.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

class LineServer {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // maxLine > 0: an unfinished line longer than that is dropped and
    // answered "err line too long"; 0 lets it grow.
    explicit LineServer(size_t maxLine = 0) : maxLine_(maxLine) {}
    ~LineServer() { stop(); }
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Binds path (its folder made, an old socket file there replaced) and
    // starts serving.
    // True when already serving; false when the socket cannot be made.
    bool start(const std::string& path, Handler handler);
    // Stops the thread, closes every client and removes the socket file.
    void stop();

private:
    void loop();
    void serve(int fd, std::string& pending);

    size_t maxLine_;
    Handler handler_;
    std::string path_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};
