// The key proof list a client sends with a device list request, and the
// single-entry list the server builds from a connect with key proof.
#pragma once
#include "usbproto.h"
#include <cstddef>
#include <cstdint>

enum class ProofListResult : uint8_t {
    Ok,
    Short,       // fewer than 4 bytes
    BadMagic,    // neither "VYR" nor "VYr"
    BadLength,   // length is not 4 + count × entry size
};

// True when a device list request with this payload length carries proofs
// whose payload is read; lengths 0 and above 444 mean "no proofs" and the
// payload is left unread.
bool proofPayloadIsRead(uint32_t length);

// Decodes a proof list payload of exactly len bytes.
ProofListResult decodeProofList(const uint8_t* p, size_t len, UsbKeyProofList& out);

// Port of entry i: a byte in the DES form, big-endian 16 bits in the SHA-1
// form. i must be below the count.
unsigned proofEntryPort(const UsbKeyProofList& l, unsigned i);

// The proof bytes of entry i: 11 characters (DES) or a 20-byte digest.
const uint8_t* proofEntryProof(const UsbKeyProofList& l, unsigned i);

// A SHA-1 list with the one entry {port, digest}.
void makeSha1ProofList(unsigned port, const uint8_t digest[kUsbProofSha1Bytes], UsbKeyProofList& out);
