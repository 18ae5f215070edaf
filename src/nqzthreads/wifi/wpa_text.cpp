#include "wpa_text.h"

#include <cstring>

namespace wpa {

const char* const eventPrefixes[kEventRows] = {
    "<3>CTRL-EVENT-BSS-REMOVED", "<3>CTRL-EVENT-BSS-ADDED", "<3>CTRL-EVENT-SCAN-RESULTS",
    "<3>CTRL-EVENT-CONNECTED",   "<3>WPS-CRED-RECEIVED",    "<3>WPS-TIMEOUT",
    "<3>WPS-FAIL",               "<3>CTRL-EVENT-DISCONNECTED", "<3>AP-STA-CONNECTED",
    "<3>P2P-GROUP-STARTED",
};

int eventRow(const char* text, size_t length)
{
    for (int i = 0; i < kEventRows; ++i) {
        const size_t n = std::strlen(eventPrefixes[i]);
        if (length >= n && std::memcmp(text, eventPrefixes[i], n) == 0)
            return i;
    }
    return -1;
}

bool isOk(const char* reply, int length) { return length == 3 && std::memcmp(reply, "OK\n", 3) == 0; }

bool networkId(const char* reply, int length, char out[16])
{
    out[0] = 0;
    int n = 0;
    while (n < length && reply[n] != '\n') {
        if (reply[n] < '0' || reply[n] > '9' || n >= 15)
            return false;
        ++n;
    }
    if (n == length || n == 0)
        return false;
    std::memcpy(out, reply, size_t(n));
    out[n] = 0;
    return true;
}

namespace {
// Fields whose value is a file the supplicant (root) reads or writes.
const char* const kPathFields[] = {
    "ca_cert",  "ca_path",  "client_cert",  "private_key",  "dh_file",
    "ca_cert2", "ca_path2", "client_cert2", "private_key2", "dh_file2", "pac_file",
};
}  // namespace

bool addonAllowed(const char* text, size_t length, std::string* why)
{
    size_t n = 0;
    while (n < length && ((text[n] >= 'a' && text[n] <= 'z') || (text[n] >= '0' && text[n] <= '9') ||
                          text[n] == '_'))
        ++n;
    if (n == 0 || n >= length || text[n] != ' ' || n + 1 == length) {
        if (why)
            *why = "not \"<field> <value>\"";
        return false;
    }
    if (std::memchr(text, '\n', length) || std::memchr(text, '\r', length) || std::memchr(text, 0, length)) {
        if (why)
            *why = "a line break in the value";
        return false;
    }
    const std::string field(text, n);
    for (const char* f : kPathFields) {
        if (field == f) {
            if (why)
                *why = "the field " + field + " names a file";
            return false;
        }
    }
    return true;
}

}  // namespace wpa
