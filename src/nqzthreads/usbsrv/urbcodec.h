// Transfer records of the USB client protocol: the URB header, the
// isochronous packet descriptors (little-endian, unlike the rest of the
// protocol) and the control setup packet (big-endian 16-bit fields).
#pragma once
#include "usbproto.h"
#include <linux/usbdevice_fs.h>
#include <cstddef>
#include <cstdint>

// Decodes the 12-byte URB header. False when it is short.
bool decodeUrbHeader(const uint8_t* p, size_t len, UsbUrbHeader& out);

// Bytes taken by n request descriptors; false when n descriptors could not
// fit in a 32-bit length.
bool isoDescBytes(uint32_t n, size_t& bytes);

// Decodes n request descriptors into the kernel's packet records (length
// and status; actual length 0). False when fewer than n × 16 bytes are given.
bool decodeIsoRequest(const uint8_t* p, size_t len, uint32_t n, usbdevfs_iso_packet_desc* out);

// Decodes a setup packet whose 16-bit fields the client sent big-endian.
bool decodeSetup(const uint8_t* p, size_t len, UsbSetup& out);

// Builds an isochronous IN completion from the kernel's packets: writes n
// descriptors (status, offset, actual length, marker) to desc and moves each
// packet's bytes in data, which the kernel placed at the full lengths of the
// packets before it, to follow the actual bytes of those packets. dataLen
// bounds what is read; a packet reaching past it is cut there. Returns the
// number of data bytes that follow the descriptors.
size_t buildIsoCompletion(const usbdevfs_iso_packet_desc* packets, uint32_t n, uint8_t* data,
                          size_t dataLen, uint8_t* desc);

// The marker in word 3 of every completion descriptor.
constexpr uint32_t kUsbIsoMarker = 0x12345678;
