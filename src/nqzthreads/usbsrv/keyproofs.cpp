/*
 * Decodes and builds the key proof lists that device list requests carry. A 3-byte magic picks the
 * DES or SHA-1 form and its entry size, the fourth byte counts the entries, and the entries follow
 * packed. decodeProofList fills a UsbKeyProofList whose form and entrySize then steer
 * proofEntryPort and proofEntryProof, and makeSha1ProofList builds the same structure directly.
 */
#include "keyproofs.h"
#include "byteorder.h"
#include <cstring>

namespace {
struct FormRow {
    char magic[3];
    UsbProofForm form;
    size_t entrySize;
};
const FormRow kForms[] = {
    {{'V', 'Y', 'R'}, usbProofDes, kUsbProofDesEntry},
    {{'V', 'Y', 'r'}, usbProofSha1, kUsbProofSha1Entry},
};
} // namespace

bool proofPayloadIsRead(uint32_t length)
{
    return length != 0 && length <= kUsbMaxProofPayload;
}

ProofListResult decodeProofList(const uint8_t* p, size_t len, UsbKeyProofList& out)
{
    if (!p || len < 4)
        return ProofListResult::Short;
    const FormRow* row = nullptr;
    for (const FormRow& f : kForms)
        if (memcmp(p, f.magic, 3) == 0)
            row = &f;
    if (!row)
        return ProofListResult::BadMagic;
    // The length must be exactly 4 + count × entrySize, so any trailing or missing bytes are
    // rejected, and the body must also fit in out.entries.
    size_t body = size_t(p[3]) * row->entrySize;
    if (len != 4 + body || body > sizeof out.entries)
        return ProofListResult::BadLength;
    out.form = row->form;
    out.count = p[3];
    out.entrySize = row->entrySize;
    memcpy(out.entries, p + 4, body);
    return ProofListResult::Ok;
}

unsigned proofEntryPort(const UsbKeyProofList& l, unsigned i)
{
    const uint8_t* e = l.entries + size_t(i) * l.entrySize;
    // The DES port is one byte and the SHA-1 port is two big-endian bytes, which is why
    // proofEntryProof starts at offset 1 or 2.
    return l.form == usbProofDes ? e[0] : getBe16(e);
}

const uint8_t* proofEntryProof(const UsbKeyProofList& l, unsigned i)
{
    const uint8_t* e = l.entries + size_t(i) * l.entrySize;
    return l.form == usbProofDes ? e + 1 : e + 2;
}

void makeSha1ProofList(unsigned port, const uint8_t digest[kUsbProofSha1Bytes], UsbKeyProofList& out)
{
    out.form = usbProofSha1;
    out.count = 1;
    out.entrySize = kUsbProofSha1Entry;
    putBe16(out.entries, uint16_t(port));
    memcpy(out.entries + 2, digest, kUsbProofSha1Bytes);
}
