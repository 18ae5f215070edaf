// The Bootp task in a namespace of the test's own: "eth0" here, "peer0"
// (198.18.0.1/24) in the peer namespace, where the test starts dnsmasq, the
// scripted server or tcpdump. eth0 starts as the start-up leaves an
// interface without a stored address: with a link-local one.
#pragma once
#include "bootp.h"
#include "iface.h"
#include "netns_fixture.h"
#include "peer_process.h"
#include "peers.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DhcpClientTest : public NetnsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the task, waiting replyTicks for a reply in the states that
    // wait for one; false when it did not start.
    bool startClient(int64_t replyTicks = Bootp::kReplyTicks);
    // Ends the task (PM_FIN) and waits for its end; false when it runs on.
    bool stopClient();
    // True while the task's thread runs.
    bool clientRunning() const { return *running_; }
    // Posts a message to the task.
    void post(uint32_t flags);

    // Polls cond every 50 ms for up to ms.
    static bool waitUntil(const std::function<bool()>& cond, int ms);
    // The IPv4 address/prefix of eth0 ("" when none), and its default route.
    std::string ethAddr() const;
    std::string defaultRoute() const;
    // True when the peer end gets an answer to a ping of addr (one try,
    // 1 s); for a link-local addr the peer has 169.254.10.1/16 meanwhile.
    bool peerReaches(const std::string& addr) const;

    // Starts tcpdump on peer0 writing udp port 67/68 to capture.pcap; the
    // frames as check_capture.py reads them, after stopping it.
    bool startCapture();
    std::vector<std::string> captureLines();

    // A scripted server's request lines of a type ("REQUEST", "DISCOVER").
    static std::vector<std::string> linesOf(const peers::Server& s, const std::string& type);
    // The time (seconds) at the start of a log line.
    static double timeOf(const std::string& line);
    // The value of "key=" in a line.
    static std::string field(const std::string& line, const std::string& key);

    IFace ifc;
    std::string dir_;

private:
    Bootp* task_ = nullptr;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<th::Peer> tcpdump_;
};

// Log lines joined, one a line (for a failure's message).
inline std::string all(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}
