// The forwarder under test: the test process is the appliance side of a
// th::PeerNet pair (eth0, 198.18.0.2), the servers live in the peer
// namespace (198.18.0.1). LineServer is the small scripted server: it
// accepts, splits what arrives into CR LF records, and can stall (accept
// and never read).
#pragma once
#include "moni_fixture.h"
#include "sock_harness.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class LineServer {
public:
    // Listens on port in the peer namespace; stalled: never reads.
    bool start(const th::PeerNet& net, int port, bool stalled = false);
    void stop() { listener_.stop(); }
    // Waits up to ms for at least n records; what arrived.
    std::vector<std::string> waitRecords(size_t n, int ms = 5000);
    std::vector<std::string> records();
    int connections() const { return connections_.load(); }
    bool waitConnections(int n, int ms = 5000);

private:
    void loop();

    bool stalled_ = false;
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> records_;
    th::PeerListener listener_;  // last: its thread ends before the rest goes
};

class SyslogFixture : public MoniFixture {
protected:
    static constexpr int kPort = 1514;

    void SetUp() override;
    void TearDown() override;
    // The forwarder's settings: on, the peer at the port, the header form.
    void configure(int port = kPort, bool tls = false, const char* server = "198.18.0.1");
    // Installs the test CA and the device pair into the appliance root's
    // certificate store.
    void installCa();
    // Starts a forwarder (force) and waits for its state ("working": until
    // it is announced).
    bool startAndWaitState(int state, int ms = 5000);
    static bool waitState(int state, int ms = 5000);
    // Ends every task (the forwarder included) and waits for it.
    static bool endForwarder();

    th::PeerNet net;
};

// Fields of an RFC 5424 record: PRI, version, time, host, application,
// process id, message id, structured data, then the rest (the body).
std::vector<std::string> fields5424(const std::string& record);
