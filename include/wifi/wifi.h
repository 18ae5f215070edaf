// Library: wifi.
// Wi-Fi and wired 802.1X.
//
// The supplicant task ("WPA Supplicant") runs wpa_supplicant as its child
// process with the interface, the driver and the two control sockets
// ("/var/wifi/<ifname>" and "/var/wpactrl" under the appliance root), and
// supervises it: the child's end ends the task, the task's end (a return or
// PM_FIN) ends the child. Everything else reaches the supplicant through its
// control interface: requests answered "OK\n" succeed, any other answer
// fails. The WiFi task creates the one network from the parameters and
// follows the supplicant's events.
//
// Locking: none shared with the supplicant. `WifiStat::lastScan` and
// `wpsActive` are atomics written by page tasks and the WiFi task.
#pragma once
#include "task.h"
#include "wifi_status.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class Connection;
struct ioBuffer;

class WpaSupplicant : public Task {
public:
    WpaSupplicant(bool wifi, const char* ifname);
    ~WpaSupplicant() override;
    void run() override;

    // Runs the supplicant in place of the child (the simulated board's
    // Wi-Fi): returns the supplicant's exit value. Null: the real child.
    // Only products with Wi-Fi hardware use it; wired 802.1X always runs
    // the program.
    static int (*runInPlace)(Task* task, const char* ifname);
    // The program run as the child (default: the build-time setting).
    static const char* program;
    // The exit status of the last supplicant (the task's result): the
    // child's exit code, 128 + the signal that ended it, -1 when it could
    // not be started.
    static std::atomic<int> lastResult;

    const bool wifi;
    char ifname[32];
};

// The one supplicant task, or null.
extern std::atomic<WpaSupplicant*> wpaTask;
// Creates and starts the supplicant task; false when one exists.
bool startWpaSupplicant(bool wifi, const char* ifname);

// Control requests on a connected client. wpaRequest: bytes read, -1 when
// the command could not be written whole, -2 when no answer came within
// 400 ticks. wpaCommand: 0 when the answer is exactly "OK\n", else -1.
int wpaRequest(Connection* c, const char* command, int length, char* reply, int size);
int wpaCommand(Connection* c, const char* command, int length);
// "SET_NETWORK <id> " plus the formatted text; -1 without sending when the
// command does not fit kWpaCommandMax bytes.
constexpr int kWpaCommandMax = 512;
int wpaSetNetwork(Connection* c, const char* id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// One request on a client of its own to "/var/wifi/<wifFace>": the answer
// NUL-terminated in buf (4096 bytes reserved; length set for an answer),
// an empty buffer when no client could be opened. Returns buf.data.
char* wpaQuery(const char* command, int length, ioBuffer& buf);
char* wpaStatus(ioBuffer& buf);
char* wpaStatusVerbose(ioBuffer& buf);
// Asks for a scan unless one is pending; false when no client opens. A
// scan pending for kScanLostTicks without its results event is taken as
// lost (the event came before the WiFi task listened, or the scan failed)
// and asked for again, so that one lost event never stops every later scan.
constexpr int64_t kScanLostTicks = 1500;
bool wpaScan();

// The station list and the status readers (WifiStat) are in wifi_status.h.

// The soft access point's passphrase (a secret parameter of 8 to 63
// characters, shown to the administrator on the Wi-Fi page only).
// ensureSoftApPassphrase: when the setting is empty, draws a device-unique
// value of 8 characters from the strong random source, commits and saves
// it; true when it did. softApPassphraseSetting: the setting when it has 8
// to 63 characters, else "" (then no psk line is sent). softApSsid: the
// group's network name, "DIRECT-" with the last byte of wlan0's MAC address
// in hex and the default name, at most 32 bytes.
constexpr const char* kSoftApPassphraseKey = "wifi_sap_psk";
constexpr int kSoftApPassphraseLength = 8;
constexpr int kSoftApPassphraseMax = 63;
bool ensureSoftApPassphrase();
std::string softApPassphraseSetting();
std::string softApSsid();

// A WPS push-button run was accepted and has not ended.
extern std::atomic<uint8_t> wpsActive;
// A WlanWps task is sending its commands.
extern std::atomic<uint8_t> wpsRunning;
// The supplicant's configured log level (its "-ddd"), restored after a WPS
// run; during one it runs at "WARNING" so that the credential event (the
// network key in hex) never reaches its debug output.
constexpr const char* kWpaLogLevel = "EXCESSIVE";

// The WPS push-button task ("WpaWps"), started by the button in soft-AP
// mode: ends the soft AP's group and asks the supplicant for a WPS run as
// an enrollee that hands the credential to the appliance ("AP_SCAN 1",
// "P2P_GROUP_REMOVE wlan0", "SET wps_cred_processing 1", "LOG_LEVEL
// WARNING", "WPS_PBC"). An accepted run sets LED pattern 4 and `wpsActive`.
class WlanWps : public Task {
public:
    WlanWps();
    void run() override;

protected:
    virtual void setLed(int pattern);
};

// The WiFi task: attaches to the interface's control socket, creates the
// network and dispatches the events. The effects on the rest of the
// appliance are virtual so that tests can record them.
class WiFi : public Task {
public:
    explicit WiFi(bool wifi);
    void run() override;
    // Creates and enables the network on a second client of path; true
    // when it was enabled.
    bool setupNetwork(const char* path);
    // Dispatches one event text through the event table.
    void dispatch(const char* text, size_t length);

    using Handler = void (WiFi::*)(int row, size_t length, const char* text);
    void onBssRemoved(int row, size_t length, const char* text);
    void onBssAdded(int row, size_t length, const char* text);
    void onScanResults(int row, size_t length, const char* text);
    void onConnected(int row, size_t length, const char* text);
    void onWpsCredential(int row, size_t length, const char* text);
    void onWpsEnded(int row, size_t length, const char* text);
    void onDisconnected(int row, size_t length, const char* text);
    void onApStaConnected(int row, size_t length, const char* text);
    void onP2pGroupStarted(int row, size_t length, const char* text);
    static const Handler handlers[10];

    const bool wifi;         // the product has Wi-Fi hardware
    char networkId[16] = {};
    // The control socket path ("/var/wifi/<ifname>" under the root).
    std::string ctrlPath() const;

protected:
    // The effects; production: the status LED, PM_BOOTP to "Bootp", a
    // gratuitous ARP for `ip_addr` on `pif`.
    virtual void setLed(int pattern);
    virtual void restartDhcp();
    virtual void announceAddress();
    // A WPS credential was taken over: the appliance restarts after 1 s
    // (a ShutDown task).
    virtual void restartAppliance();
    // The soft AP's passphrase (softApPassphraseSetting); "" sends no psk
    // line.
    virtual std::string softApPassphrase() const;

private:
    bool softAp() const;
    std::string groupAddCommand() const;
    int groupNetwork_ = -1;  // the soft AP's persistent group-owner network
};
