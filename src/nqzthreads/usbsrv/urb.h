// Client transfers (opcode 8) split into usbfs URBs ("pieces"), submitted
// and reaped in the owner's client task, answered with intermediate and
// final completions; unlink (9) and abort endpoint (11).
//
// Memory rules: a piece and its buffer belong to the kernel from its submit
// until it is reaped or the handle is closed, so a transfer is freed only
// when none of its pieces is in flight. IN pieces are made one at a time
// (only one is ever in the kernel), so a transfer's memory does not grow
// with its length. OUT pieces that come back while the payload is still
// being read are reaped between the reads and give their buffers to the
// next pieces: a long OUT transfer holds what the device has not taken yet,
// not its whole length.
#pragma once
#include "load_history.h"
#include "usbproto.h"
#include <linux/usbdevice_fs.h>
#include <atomic>
#include <cstdint>
#include <vector>

struct ioFile;
class UsbDev;

// Largest IN and OUT piece; every connect sets them for the link.
extern std::atomic<int> MAX_URB_IN;
extern std::atomic<int> MAX_URB_OUT;

// Queued transfers one connection may hold; beyond, 3/12.
constexpr int kMaxQueuedUrbs = 1024;
// Packet descriptors of one isochronous transfer (the kernel's limit).
constexpr uint32_t kMaxIsoPackets = 128;

// The piece sizes for a link: fast (above 1 Gbit/s) 0x20000/0x18000, else
// 0x10000 both ways.
void urbPieceSizes(bool fastLink, int* in, int* out);
void setUrbPieceSizes(bool fastLink);

// State bits of a transfer.
enum : unsigned {
    URB_PREPARED = 0x1,
    URB_BUSY = 0x2,
    URB_DISCARDED = 0x8,
    URB_DONE = 0x10,
    URB_ERROR = 0x10000000,
    URB_ABORT = 0x20000000,
};

struct sUrb {
    sUrb(int slot, const UsbReqHeader& h, const UsbUrbHeader& u, const usbdevfs_iso_packet_desc* iso,
         bool video);
    ~sUrb();
    sUrb(const sUrb&) = delete;
    sUrb& operator=(const sUrb&) = delete;

    bool isIso() const { return type == usbXferIso; }
    bool isIn() const { return endpoint & 0x80; }
    // The kernel URB of piece i (IN transfers reuse one); null when it
    // could not be made.
    usbdevfs_urb* piece(int i);
    // Whether urb is a piece of this transfer.
    bool owns(const usbdevfs_urb* urb) const;
    // True when building failed (no pieces).
    bool broken() const { return pieceCount == 0; }

    int slot;
    unsigned state = 0;
    uint8_t endpoint;
    uint8_t type;
    uint8_t word0[4];
    uint8_t tag[4];
    int64_t length;      // the transfer length
    int64_t bytesLeft;
    int pieceSize;       // taken once when built
    int pieceCount = 0;
    int nextPiece = 0;
    int piecesDone = 0;
    int inFlight = 0;    // submitted and not yet reaped
    int owed = 0;        // discarded in flight: their reap is still to come
    uint32_t isoCount = 0;
    int32_t error = 0;   // the failure to report (negative errno)
    bool filling = false;  // OUT: its payload is still being read
    std::vector<usbdevfs_urb*> pieces;
    std::vector<int> bufSizes;  // what each piece's buffer was taken with
    UsbDev* dev = nullptr;

    static std::atomic<int> alive;

private:
    usbdevfs_urb* makePiece(int i);
    std::vector<usbdevfs_iso_packet_desc> iso_;
};

// Opcode 8 (control transfers go to the control handler).
int submitUrb(ioFile* rec, const UsbReqHeader& h);
// Submits the next piece: 0 or a negative errno.
int submitNextPiece(UsbDev* d, sUrb* s);
// The reaper: handler of a device's usbfs record in the owner's task.
int cb_usbSrv(ioFile* devRec, unsigned events);
// Writes the completion of s to owner: 0 final or nothing, 1 intermediate,
// -1 when it could not be written.
int sendUrbCompletion(ioFile* owner, sUrb* s);

// Discards what of s is in the kernel; true when s may be freed now.
bool discardUrb(UsbDev* d, sUrb* s);
// Discards and frees s when nothing of it is in the kernel.
void destroyUrb(sUrb* s);
// Drops every transfer of a device whose handle is about to close or has
// closed: aborted ones are completed 2/32 to the owner, all are freed.
void destroyUrbs(UsbDev* d);
// The take-away mark: every transfer aborted, piece status 19.
void markUrbsAborted(UsbDev* d);
// Frees transfers left in a record whose handle is closed (the hot-plug
// add path): 0 or the number freed.
int freeLeftoverUrbs(UsbDev* d);
// The same for a caller that holds the record lock.
int dropLeftoverUrbsLocked(UsbDev* d);

sUrb* findsUrb(UsbDev* d, const uint8_t tag[4]);
int cntUrbs(UsbDev* d, int endpoint, unsigned mask);
sUrb* getNextUrb(UsbDev* d, int endpoint, unsigned mask);
// Reads and drops n bytes of the request's payload (true for n <= 0).
bool drainPayload(ioFile* rec, int64_t n);

int opUnlinkUrb(ioFile* rec, const UsbReqHeader& h);
int opAbortEndpoint(ioFile* rec, const UsbReqHeader& h);

// Control transfers (type 2) of opcode 8: the handler gets the decoded URB
// header; its OUT data is still unread. Until one is set, a stand-in drains
// the data and refuses 5/12.
using UsbCtrlHandler = int (*)(ioFile* rec, const UsbReqHeader& h, const UsbUrbHeader& u);
void setControlTransferHandler(UsbCtrlHandler fn);

// Puts the device's usbfs handle into the owner's epoll set with the
// reaper (the connect does this); the record, or null.
ioFile* attachReaper(ioFile* owner, int slot);

// Registers opcodes 8, 9 and 11 and the transfer hooks of the client tasks.
void installUrbHandlers();
