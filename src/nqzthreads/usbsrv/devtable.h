// The USB device table: one record per device plugged into a port of the
// appliance, with its identity, cached descriptors and strings, and the
// usbfs handle of the client task that owns it.
//
// Locking: the record mutex (muxIn/muxOut) guards filling, clearing, state
// and owner changes and the caches; readers copy out under it. It is never
// held across a device request or socket I/O and is not recursive. The pool
// mutex guards only the mapping pool and the spare heap buffers and may be
// taken under the record mutex.
//
// The usbfs handle `fs` belongs to the owner's task alone; every other task
// that must talk to the device (probe, string fetch) opens a local handle.
#pragma once
#include "usb_device_state.h"
#include "usbhost.h"
#include "usbproto.h"
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

struct ioFile;
struct sUrb;

constexpr int kMaxUsbDevs = 40;
constexpr int kMaxPoolMaps = 64;
// Heap transfer buffers kept for reuse per device: freeing and taking them
// again would hand their pages back to the system and fault them in anew on
// every piece.
constexpr int kMaxSpareBuffers = 16;

// One configuration: the interface numbers of its alternate setting 0 and
// the whole configuration descriptor as read.
struct UsbConfig {
    uint8_t ifaces[64] = {};
    int ifaceCount = 0;
    std::vector<uint8_t> desc;
};

// One cached string descriptor; empty data records a missing string.
struct UsbString {
    uint8_t index = 0;
    uint16_t lang = 0;
    std::vector<uint8_t> data;
};

// The data fields of a record: what a copy of a record carries.
struct UsbDevData {
    UsbDevState state = USB_DEV_EMPTY;
    int speed = 0;
    int bus = 0;
    int level = 0;
    int parent = -1;
    int pathCode = 0;
    int devnum = 0;
    int verMajor = 0, verMinor = 0;
    int cls = 0, subclass = 0;
    int vendor = 0, product = 0;
    int relHigh = 0, relLow = 0;
    int keyResult = 0;
    int warnedSecs = -1;
    char manufacturer[64] = {};
    char productName[64] = {};
    char serial[64] = {};
    int maxPower = 0;
    int nodeMajor = 0, nodeMinor = 0;
    uint32_t plugTick = 0;
    int port = 0;
    bool langRead = false;
    int langId = 0;
    uint8_t devDesc[kUsbDescriptorSize] = {};
    int curConfig = -1;
    std::vector<UsbConfig> configs;  // empty: not read
    std::list<UsbString> strings;    // newest first
    uint8_t epIn[4] = {1, 0, 0, 0};
    uint8_t epOut[4] = {1, 0, 0, 0};
    uint8_t configCount = 0, ifaceCount = 0;
    ioFile* epollRec = nullptr;
    ioFile* owner = nullptr;
    int uasIface = -1, uasAlt = -1;
    bool video = false;
    bool gone = false;
    bool connecting = false;  // the owner is opening it: nobody else may claim it
};

class UsbDev : public UsbDevData {
public:
    UsbDev();
    ~UsbDev();
    UsbDev(const UsbDev&) = delete;
    UsbDev& operator=(const UsbDev&) = delete;

    // Copies the data fields of o (never the locks, the handle, the
    // transfers or the pool).
    void copyFrom(const UsbDev& o);

    // Sets the record empty with the given state (a UsbDevState); transfers,
    // pool, handle and locks are left alone.
    void reset(int state);
    // Drops the caches, unmaps the pool, frees the spare buffers and
    // empties the record (under the
    // record mutex). Does not close the owner's handle.
    void clear();
    // Slot index in myDevs, or -1 for a record outside the table.
    int slot() const;

    // Opens the owner's handle: 1 opened, 0 already open, -errno on
    // failure. A device that has gone (ENOENT, ENODEV, ENXIO) is unplugged
    // and cleared; other errors leave it published.
    int openFs(int flags);
    // Unmaps the pool, frees the spare buffers and closes the owner's
    // handle: 1 when it was open.
    int closeFs();
    // Takes the owner's handle out of the owner's epoll set and frees its
    // record there; nothing without one. The owner's task alone.
    void destroyEpollRecord();
    // A short-lived handle of a task that does not own the device: 0 or -errno.
    int openLocal(int flags, std::unique_ptr<UsbDeviceFile>* out) const;

    // Reads the sysfs "descriptors" file at path (an appliance path).
    bool readDescriptors(const char* path);
    // Walks the configurations (string fetches through f); false refuses
    // the device.
    bool parseConfigs(UsbDeviceFile* f);
    // Fills the string cache through f.
    int readStrings(UsbDeviceFile* f);
    // Local open, parse, strings, close: the parse result.
    bool probe();
    // Drops the string cache, the configurations and the device descriptor.
    void clearDescriptors();

    // A string descriptor as ASCII text ("?" for non-ASCII): its length or
    // negative. Cached strings never reach the device; f may be null then.
    int stringText(UsbDeviceFile* f, int index, char* out, int size);
    // One GET_DESCRIPTOR for a string, cached as the rules say.
    int readString(UsbDeviceFile* f, int lang, int index, uint8_t* buf, int len);
    void cacheString(int lang, int index, const uint8_t* data, int len);
    // Copied length, 0 for a cached missing string, -1 when not cached.
    int cachedString(int lang, int index, uint8_t* buf, int len);
    void clearStrings();

    // True when a workaround row names this device and has a bit of mask.
    bool hasQuirk(uint32_t mask);

    // Ownership (connect.cpp). disconnect takes a connected device from its
    // owner: done at once in the owner's task, asked of the owner from any
    // other; false when not connected. notify queues notice 19 for the
    // owner (nothing without one); 1. ownerAddress writes the owner address
    // record: its length, or 0.
    static bool disconnect(UsbDev* d);
    static int notify(UsbDev* d, int kind, int seconds);
    static int ownerAddress(UsbDev* d, char* out, int size);

    // Transfer buffers of the owner's handle: mapped (pooled) from
    // MinMMap bytes on, else heap (up to kMaxSpareBuffers freed ones are
    // kept and taken again by exact size). Null for size <= 0 or a closed
    // handle.
    void* allocUrbBuffer(int size);
    void freeUrbBuffer(void* buffer, int size);
    // Idle pooled mappings.
    int poolSize();
    // Idle heap buffers kept for reuse.
    int spareCount();
    // Each idle pooled mapping, oldest first: address, use count, size.
    struct PoolMap {
        const void* addr;
        int uses;
        int size;
    };
    std::vector<PoolMap> poolMaps();

    // Tests and clears the reset-pending flag in one step.
    bool takeResetPending() { return resetPending.exchange(false); }

    std::unique_ptr<UsbDeviceFile> fs;    // the owner's handle; null = closed
    std::atomic<bool> resetPending{false};
    std::atomic<bool> removePending{false};  // unplugged while owned: the owner finishes
    // The release event of the current connection has been raised (by a
    // port-wide release, the owner's reset or its release); cleared by the
    // next connect. Every way a device is let go raises it once.
    std::atomic<bool> releaseRaised{false};
    std::list<sUrb*> transfers;
    pthread_mutex_t mutex;
    pthread_mutex_t poolMutex;

private:
    void unmapPool();
    int parseConfigsLocked(UsbDeviceFile* f, bool* refused);
    std::vector<uint8_t*> pool_;  // oldest first
    struct Spare {
        void* buffer;
        int size;
    };
    std::vector<Spare> spare_;  // under poolMutex
};

extern UsbDev myDevs[kMaxUsbDevs];
// Records in use; set by the server task for the model.
extern int usb_MAXDEVS;
// Smallest buffer taken from the mapping pool; 0 = never.
extern int MinMMap;
void setUsbMaxDevs(int n);
void setMinMMap(int n);

// What openFs does with a published or connected device whose node has
// gone, before it clears the record: the hot-plug watcher's unplug event
// (log line, notification, parameters, relay), installed by the server
// task. Without a hook the record is only cleared.
using DeviceGoneHook = void (*)(UsbDev* dev);
void setDeviceGoneHook(DeviceGoneHook hook);

// Record lock: 1 on success; a failure prints the "muxIn" line and gives 0.
int muxIn(UsbDev* d, const char* caller);
int muxOut(UsbDev* d);

bool usbIndexValid(int slot);
// The slot is valid, published or connected, and on that port.
bool isDevOnPort(int slot, int port);

// Speed code from the sysfs speed text; false for an unknown text.
bool speedCode(UsbDev* d, const char* text);
// The devpath folded into nibbles (1.4.2 gives 0x142).
int devpathCode(const char* devpath);

// One synchronous control request: clears buf, -1 for a null handle, else
// the request's result (-errno on failure).
int ctrlTransfer(UsbDeviceFile* f, int requestType, int request, int value, int index, void* buf,
                 int length, int timeoutMs);
// Makes the usbfs directory (and sysfs when missing). The process umask is
// left alone: modes are given explicitly.
bool prepareUsbFs();

// Replaces bytes below 0x20 and 0x7F by '?' in place.
void sanitizeText(char* s);
