// Library: platform.
//
// The IPv6 address list of the kernel ("/proc/net/if_inet6") for readers
// that ask often, such as the web pages: the text is kept and read again
// only after the kernel announced a change of an IPv6 address (a route
// netlink socket in the IPv6 address group), or when announcements were
// lost or cannot be received (then every call reads the file). The list is
// that of the network namespace the first call was made in.
//
// Locking: one mutex per object, held for a call (the socket's check and,
// after a change, the read of the file). Any thread.
#pragma once
#include <mutex>
#include <string>

class Inet6List {
public:
    Inet6List() = default;
    ~Inet6List();
    Inet6List(const Inet6List&) = delete;
    Inet6List& operator=(const Inet6List&) = delete;

    // The current text of the list into out; false when it cannot be read.
    bool text(std::string& out);

private:
    std::mutex mutex_;
    int watch_ = -2;  // the netlink socket; -2 not yet made, -1 none
    bool kept_ = false;
    std::string text_;
};
