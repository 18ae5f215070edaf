// The driver's private commands through the control client.
#include "wpa_driver.h"

#include "wifi.h"
#include "wpa_text.h"

#include <cstdio>
#include <cstring>
#include <string>

// The length check counts the prefix, so a command longer than kDriverCommandMax minus the prefix
// length is refused without being sent. The reply is read into 1024 bytes of its own.
int drv_priv_cmd(Connection* c, const char* command, size_t length, char* reply, int size)
{
    const size_t prefix = std::strlen(kDriverCommandPrefix);
    if (!command || prefix + length > kDriverCommandMax)
        return -1;
    std::string request(kDriverCommandPrefix);
    request.append(command, length);
    char answer[1024];
    const int n = wpaRequest(c, request.data(), int(request.size()), answer, int(sizeof answer));
    // No reply, or a reply of exactly "FAIL\n", is a failure. A reply that wpa::isOk accepts gives
    // 0, and any other reply is returned by its length.
    if (n <= 0 || (n == 5 && std::memcmp(answer, "FAIL\n", 5) == 0))
        return -1;
    if (wpa::isOk(answer, n))
        return 0;
    if (reply && size > 0) {
        // When the answer does not fit, size - 1 bytes are copied so the NUL fits, but the full
        // length is still returned. For n = 10 and size = 8, 7 bytes are copied and 10 is
        // returned.
        const int copied = n < size ? n : size - 1;
        std::memcpy(reply, answer, size_t(copied));
        reply[copied] = 0;
    }
    return n;
}

namespace {
int textCommand(Connection* c, const char* text)
{
    // Both 0 and an answer length become 0, so callers see only success or -1.
    return drv_priv_cmd(c, text, std::strlen(text), nullptr, 0) < 0 ? -1 : 0;
}
}  // namespace

int drv_set_noa_cmd(Connection* c, int count, int start, int duration)
{
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "P2P_SET_NOA %d %d %d", count, start, duration);
    return textCommand(c, cmd);
}

int drv_set_p2p_ps_cmd(Connection* c, int legacyPs, int oppPs, int ctWindow)
{
    // When both values are -1, nothing is sent.
    if (oppPs == -1 && ctWindow == -1)
        return -1;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "P2P_SET_PS %d %d %d", legacyPs, oppPs, ctWindow);
    return textCommand(c, cmd);
}

int drv_set_ap_ie_cmd(Connection* c, const std::vector<uint8_t>* beacon,
                      const std::vector<uint8_t>* probeResponse,
                      const std::vector<uint8_t>* assocResponse)
{
    const struct {
        int type;
        const std::vector<uint8_t>* ie;
    } parts[] = {{1, beacon}, {2, probeResponse}, {4, assocResponse}};
    for (const auto& p : parts) {
        if (!p.ie)
            continue;
        char head[32];
        // The command is built with explicit lengths, so the NUL after the head and any zero bytes
        // in the element survive. For type 2 and 3 bytes, the head "SET_AP_WPS_P2P_IE 2" has 19
        // characters, making a 23-byte command, or 30 bytes with the prefix.
        const int n = std::snprintf(head, sizeof head, "%s %d", "SET_AP_WPS_P2P_IE", p.type);
        std::string cmd(head, size_t(n));
        cmd.push_back('\0');
        cmd.append(reinterpret_cast<const char*>(p.ie->data()), p.ie->size());
        // Elements sent before a failure stay set.
        if (drv_priv_cmd(c, cmd.data(), cmd.size(), nullptr, 0) < 0)
            return -1;
    }
    return 0;
}
