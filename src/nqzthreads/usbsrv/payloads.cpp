#include "payloads.h"
#include <cstring>

bool decodeSlotPort(const uint8_t* p, size_t len, UsbSlotPort& out)
{
    if (!p || len < 2)
        return false;
    out.slot = p[0];
    out.port = p[1];
    return true;
}

bool decodeSlotPortArg(const uint8_t* p, size_t len, UsbSlotPortArg& out)
{
    if (!p || len < 3)
        return false;
    out.slot = p[0];
    out.port = p[1];
    out.arg = p[2];
    return true;
}

bool decodeConnect(const uint8_t* p, size_t len, bool withProof, UsbConnectReq& out)
{
    if (!p || len < (withProof ? kUsbConnectKeySize : kUsbConnectSize))
        return false;
    out.slot = p[0];
    out.port = p[1];
    memcpy(out.user, p + 2, kUsbUserField);
    out.user[kUsbUserField] = '\0';
    if (withProof)
        memcpy(out.digest, p + kUsbConnectSize, kUsbProofSha1Bytes);
    else
        memset(out.digest, 0, sizeof out.digest);
    return true;
}

bool decodeSetConfig(const uint8_t* p, size_t len, UsbSetConfigReq& out)
{
    if (!p || len < 4)
        return false;
    out.slot = p[0];
    out.port = p[1];
    out.value = p[2];
    out.pairs = p[3];
    return true;
}

size_t setConfigPairBytes(const UsbSetConfigReq& r)
{
    return r.value && r.pairs ? size_t(r.pairs) * 2 : 0;
}
