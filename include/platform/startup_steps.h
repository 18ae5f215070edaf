// Library: platform.
//
// The steps of the start-up sequence that stand on their own: file and
// directory work under the appliance root, the pure rules the sequence
// applies, and the two waits (Ethernet link, DHCP interface). The order of
// the steps and the starting of the service tasks belong to the process's
// start-up (src/init); everything here is callable from a unit test.
//
// Threads: the start-up runs in the main thread before the tasks that read
// these results exist; nothing here locks beyond what the parameter table
// and the file system do.
#pragma once
#include <cstdint>

class IpAddr;
class PTable;

// The prefix length the start-up keeps: with a mask set and the length at
// its default 24, the number of leading one bits of the IPv4 mask (0 for
// an IPv6 mask); otherwise pfxlen as it is.
int startPrefixLength(const IpAddr& mask, bool maskSet, int pfxlen);

// The usbfs memory limit in MiB for the free RAM in bytes: "16" up to and
// including 128 MiB, else "512".
const char* usbfsLimitText(uint64_t freeBytes);

// "100" into both kernel write-back intervals; a file that cannot be
// written is reported and skipped.
void writeKernelWriteback();
// The usbfs limit after sysinfo's free RAM; false when nothing was written.
bool writeUsbfsLimit();

// The old root-certificate link "/etc/certs/cert_root.pem" becomes a link
// in "/etc/certs/802.1x" (created first) with the relative target
// "../<name>"; the old link is removed only once the new one exists. A link
// whose target is gone, or is 512 bytes or less, is only removed.
void moveRootCertLink();
// "/etc/certs" and "/etc/certs/802.1x" exist with mode 0755; a failure is
// logged (category 1) and skipped.
void makeCertDirs();
// An imported key (at least 2 bytes) without its certificate.
bool importedKeyOrphaned();

// The adjust step of the parameter load: `crashes` (when this start follows
// a crash, i.e. not `shutdownOk`), the prefix length rule and `life`.
void countRestart(PTable& table);

// The link wait's view of the world; the defaults act on the process
// (eth0's flags, the tick clock, relayEvent, the `wifi` parameter, the GPIO
// device, `shutDowns`). Tests replace members.
class StartWaits {
public:
    virtual ~StartWaits() = default;
    virtual bool linkRunning();              // eth0 up and running
    virtual bool ifaceRunning(const char* name);  // the DHCP wait's interface
    virtual int64_t ticks();
    virtual void pause(int ms);
    virtual uint32_t relay(uint32_t code);
    virtual void chooseWifi();
    virtual void powerOff();
    virtual bool stopRequested();
};

enum class WaitEnd { Ready, WifiChosen, Stopped };

// Waits for the Ethernet link, testing every 0.5 s: relay code "netoff"
// per pass; with Wi-Fi hardware the Wi-Fi choice after 1000 ticks; on
// model 294 the power-off after 78000 ticks (and on waiting). Relay code
// "neton" once the wait has ended for link or Wi-Fi. A stop request ends
// the wait at once (Stopped, no "neton").
WaitEnd waitForLink(StartWaits& env, bool wifiHardware, bool powerOffModel);
// Waits, testing every second, until the interface runs; Stopped on a
// stop request.
WaitEnd waitForIfaceRunning(StartWaits& env, const char* name);
