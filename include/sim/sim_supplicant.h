// Library: sim.
// The simulated supplicant: this machine has no Wi-Fi, so on the simulated
// board a Wi-Fi product's supplicant task runs this in place of the child,
// and tests use it in-process.
//
// It serves the per-interface control socket "/var/wifi/<ifname>" and the
// global one "/var/wpactrl" (datagram sockets under the appliance root),
// records every command and answers "OK\n" by default, "PONG\n" to PING, an
// increasing id to ADD_NETWORK, "FAIL\n" to the commands a test names. The
// STATUS, STATUS-VERBOSE and "BSS <bssid>" texts come from the site file
// simPath("wifi/site"): lines "STATUS <text>", "STATUS-VERBOSE <text>" and
// "BSS <bssid> <text>" (a text's lines joined by newlines). ATTACHed
// clients of the interface socket get the "<3>..." event lines written to
// the line socket simPath("wifi/ctl") (answered "ok"; the line "commands"
// is answered with the recorded commands, each followed by a tab) and, on
// SCAN, as the real program: a CTRL-EVENT-BSS-ADDED with a new id for each
// site BSS not announced before, a CTRL-EVENT-BSS-REMOVED for each
// announced one gone from the site, then CTRL-EVENT-SCAN-RESULTS.
// Private driver commands ("DRIVER <command>", any case) are recorded and
// taken: STOP and START send "<3>CTRL-EVENT-DRIVER-STATE STOPPED" and
// "... STARTED" (the interface is left alone: no radio), lib_version the
// event "<3>VYR.1", P2P_DISABLE is answered "P2P_DISABLE", MACADDR
// "Macaddr = xx:xx:xx:xx:xx:xx\n" with the interface's address (FAIL
// without one), every other one "OK\n"; the fifth failure in a row sends
// "<3>CTRL-EVENT-DRIVER-STATE HANGED". TERMINATE ends it.
//
// Locking: one thread of its own serves the sockets; the test side's calls
// take the object's mutex.
#pragma once
#include <memory>
#include <string>
#include <vector>

class Task;

class SimSupplicant {
public:
    explicit SimSupplicant(const std::string& ifname);
    ~SimSupplicant();
    SimSupplicant(const SimSupplicant&) = delete;
    SimSupplicant& operator=(const SimSupplicant&) = delete;

    // Binds the sockets and starts serving; false when they cannot be made.
    bool start();
    // Stops serving and removes the socket files.
    void stop();
    // Readable once TERMINATE came (or stop ran).
    int doneFd() const;
    bool terminated() const;

    std::vector<std::string> commands() const;
    void clearCommands();
    // Commands starting with prefix are answered "FAIL\n".
    void failOn(const std::string& prefix);
    // Commands starting with prefix get reply (exact bytes); with silent,
    // no answer at all.
    void answer(const std::string& prefix, const std::string& reply, bool silent = false);
    void clearAnswers();
    // The id the next ADD_NETWORK returns.
    void setNextNetworkId(int id);
    // Sends an event line to every ATTACHed client; their number.
    int pushEvent(const std::string& line);
    int monitors() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The supplicant task's in-place runner on the simulated board: serves
// until TERMINATE, or until the task ends (PM_FIN unwinds through it).
// Returns 0.
int runSimSupplicant(Task* task, const char* ifname);
