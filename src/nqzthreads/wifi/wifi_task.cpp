// The WiFi task: network set-up from the parameters and the event loop.
#include "cert.h"
#include "certfiles.h"
#include "connection.h"
#include "gpio.h"
#include "hw_addr.h"
#include "iface.h"
#include "ip_addr.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "ticks.h"
#include "wifi.h"
#include "wpa_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::atomic<uint8_t> wpsActive{0};

const WiFi::Handler WiFi::handlers[10] = {
    &WiFi::onBssRemoved,   &WiFi::onBssAdded,      &WiFi::onScanResults, &WiFi::onConnected,
    &WiFi::onWpsCredential, &WiFi::onWpsEnded,     &WiFi::onWpsEnded,    &WiFi::onDisconnected,
    &WiFi::onApStaConnected, &WiFi::onP2pGroupStarted,
};

WiFi::WiFi(bool w) : Task("WiFi"), wifi(w) {}

std::string WiFi::ctrlPath() const
{
    return sysPath((std::string("/var/wifi/") + (wifi ? "wlan0" : "eth0")).c_str());
}

bool WiFi::softAp() const { return paramText("wifi_mode") != "infra"; }

std::string WiFi::groupAddCommand() const
{
    return "P2P_GROUP_ADD persistent=" + std::to_string(groupNetwork_);
}

void WiFi::run()
{
    const std::string path = ctrlPath();
    Connection* monitor = Connection::newUnixClient(path.c_str());
    if (!monitor)
        return;
    // Closed however the task ends (PM_FIN unwinds through the loop).
    struct Closer {
        Connection* c;
        ~Closer() { Connection::deleteUnix(c); }
    } closer{monitor};
    char buf[1024];
    (void)wpaRequest(monitor, "ATTACH", 6, buf, sizeof buf);
    setupNetwork(path.c_str());
    for (;;) {
        int error = 0;
        if (!monitor->wait4read(200, &error, true)) {
            if (error == -19)
                break;
            continue;
        }
        const ssize_t n = ::read(monitor->fd, buf, sizeof buf);
        if (n > 0)
            dispatch(buf, size_t(n));
    }
}

void WiFi::dispatch(const char* text, size_t length)
{
    const int row = wpa::eventRow(text, length);
    if (row < 0)
        return;
    const size_t n = std::strlen(wpa::eventPrefixes[row]);
    (this->*handlers[row])(row, length - n, text + n);
}

namespace {

bool isWpaKey(const std::string& enc) { return enc != "---" && enc != "WepOpen" && enc != "WepShared"; }
bool isWep(const std::string& enc) { return enc == "WepOpen" || enc == "WepShared"; }

// A file of the store with content.
bool notEmpty(const char* file)
{
    struct stat st;
    return ::stat(sysPath(file).c_str(), &st) == 0 && st.st_size > 0;
}

// The certificate's common name when it parses, else "".
bool parsesWithName(int index, std::string* cn)
{
    if (!Cert::parse(index))
        return false;
    if (cn) {
        Cert* c = Cert::object();
        *cn = c ? c->attribute(Cert::attribIndex("cn")) : std::string();
    }
    return true;
}

// The id of the connection's next "ADD_NETWORK", "" on failure.
std::string addNetwork(Connection* c)
{
    char reply[16];
    char id[16];
    const int n = wpaRequest(c, "ADD_NETWORK", 11, reply, sizeof reply);
    if (n <= 0 || !wpa::networkId(reply, n, id))
        return std::string();
    return id;
}

void command(Connection* c, const std::string& text) { (void)wpaCommand(c, text.c_str(), int(text.size())); }

}  // namespace

bool WiFi::setupNetwork(const char* path)
{
    // 1.
    Connection* c = Connection::newUnixClient(path);
    if (!c) {
        finish();
        return false;
    }
    struct Closer {
        Connection* c;
        ~Closer() { Connection::deleteUnix(c); }
    } closer{c};
    setLed(0);
    // 2.
    const std::string id = addNetwork(c);
    if (id.empty())
        return false;
    std::snprintf(networkId, sizeof networkId, "%s", id.c_str());
    const char* nid = networkId;
#define SET(...)                                   \
    do {                                           \
        if (wpaSetNetwork(c, nid, __VA_ARGS__) != 0) \
            return false;                          \
    } while (0)
    // 3.
    SET("priority 10");
    const std::string enc = paramText("wifi_encrypt");
    const std::string auth = paramText("auth_typ");
    const std::string inner = paramText("auth_inner");
    const bool on = paramOn("wifi");
    // 4.
    if (on) {
        const bool sap = softAp();
        setLed(sap ? 5 : 2);
        if (auth == "---") {
            SET(isWpaKey(enc) ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
        } else if (isWpaKey(enc)) {
            SET("key_mgmt WPA-EAP");
        } else {
            SET("key_mgmt IEEE8021X");
            SET(isWep(enc) ? "eapol_flags 3" : "eapol_flags 0");
        }
        SET("ssid \"%s\"", paramText("wifi_name").c_str());
        SET("scan_ssid 1");
        if (sap) {
            command(c, std::string("SET device_name ") + product_params.default_name);
            command(c, "SET device_type 1-0050F204-1");
            command(c, "SET p2p_no_group_iface 1");
            // The persistent group-owner network the soft AP runs as.
            const std::string gid = addNetwork(c);
            groupNetwork_ = gid.empty() ? -1 : std::atoi(gid.c_str());
            if (!gid.empty()) {
                const HwAddr mac = HwAddr::ofInterface(wifFace);
                uint8_t six[6];
                mac.copyTo(six);
                char ssid[33];
                std::snprintf(ssid, sizeof ssid, "DIRECT-%02X%s", six[5], product_params.default_name);
                (void)wpaSetNetwork(c, gid.c_str(), "mode 3");
                (void)wpaSetNetwork(c, gid.c_str(), "disabled 2");
                (void)wpaSetNetwork(c, gid.c_str(), "ssid \"%s\"", ssid);
                const std::string pass = softApPassphrase();
                if (!pass.empty())
                    (void)wpaSetNetwork(c, gid.c_str(), "psk \"%s\"", pass.c_str());
                (void)wpaSetNetwork(c, gid.c_str(), "key_mgmt WPA-PSK");
                (void)wpaSetNetwork(c, gid.c_str(), "proto RSN");
                (void)wpaSetNetwork(c, gid.c_str(), "pairwise CCMP");
            }
            command(c, groupAddCommand());
            command(c, "SCAN");
        } else {
            SET("mode 0");
        }
        // 5. WEP keys.
        if (isWep(enc)) {
            for (int i = 0; i < 4; ++i) {
                const std::string key = paramText(("wifi_wkey" + std::to_string(i + 1)).c_str());
                if (key.empty())
                    continue;
                if (key.size() == 10 || key.size() == 26)
                    SET("wep_key%d %s", i, key.c_str());
                else
                    SET("wep_key%d \"%s\"", i, key.c_str());
            }
            SET("wep_tx_keyidx %d", int(paramInt("wifi_keyid", 0, 1)) - 1);
            SET("priority 5");
        }
        // 6. Ciphers.
        if (enc == "WepShared") {
            SET("auth_alg SHARED");
        } else if (enc == "Auto" || enc == "AESTKIP" || enc == "AESTKIP2") {
            SET("group CCMP TKIP");
            SET("pairwise CCMP TKIP");
        } else if (enc == "TKIP" || enc == "TKIP2") {
            SET("group TKIP");
            SET("pairwise TKIP");
        } else if (enc == "AES" || enc == "AES2") {
            SET("group CCMP");
            SET("pairwise CCMP");
        } else if (enc == "WepOpen") {
            SET("group WEP104 WEP40");
        }
        // 7. Protocol.
        if (enc == "Auto")
            SET("proto RSN WPA");
        else if (enc == "TKIP" || enc == "AES" || enc == "AESTKIP")
            SET("proto WPA");
        else if (enc == "TKIP2" || enc == "AES2" || enc == "AESTKIP2")
            SET("proto RSN");
        // 8. Pre-shared key.
        const std::string psk = paramText("wifi_psk");
        if (isWpaKey(enc) && !psk.empty()) {
            if (psk.size() == 64)
                SET("psk %s", psk.c_str());
            else
                SET("psk \"%s\"", psk.c_str());
        }
    } else if (!wifi) {
        // 5.
        SET("key_mgmt IEEE8021X");
    }
    // 6. The EAP method.
    const std::string name = paramText("auth_name");
    const std::string pwd = paramText("auth_pwd");
    const std::string caPath = sysPath("/etc/certs/802.1x");
    const std::string cert = sysPath(certFile[4]);
    const std::string key = sysPath(certFile[1]);
    if (auth == "MD5") {
        SET("eap MD5%s", wifi ? " LEAP" : "");
        SET("identity \"%s\"", name.c_str());
        SET("password \"%s\"", pwd.c_str());
    } else if (auth == "TLS" || auth == "TTLS" || auth == "PEAP" || auth == "FAST") {
        SET("eap %s", auth.c_str());
        if (auth == "FAST")
            SET("pac_file \"%s\"", sysPath("/var/cert_pac").c_str());
        // 7. Identity.
        std::string cn;
        if (auth == "TLS" && parsesWithName(3, nullptr) && parsesWithName(4, &cn))
            SET("identity \"%s\"", cn.c_str());
        else
            SET("identity \"%s\"", name.c_str());
        if (!pwd.empty())
            SET("password \"%s\"", pwd.c_str());
        // 8. Certificates.
        if (auth != "FAST") {
            SET("ca_path \"%s\"", caPath.c_str());
            if (auth == "TLS") {
                if (notEmpty(certFile[4]))
                    SET("client_cert \"%s\"", cert.c_str());
                if (notEmpty(certFile[1]))
                    SET("private_key \"%s\"", key.c_str());
            }
        }
        // 9. Inner EAP-TLS.
        if (inner == "ETLS") {
            SET("ca_path2 \"%s\"", caPath.c_str());
            if (notEmpty(certFile[4]))
                SET("client_cert2 \"%s\"", cert.c_str());
            if (notEmpty(certFile[1]))
                SET("private_key2 \"%s\"", key.c_str());
        }
        // 10. Phases.
        const std::string opt = paramText("auth_opt");
        if (opt == "PLABEL0")
            SET("phase1 \"peaplabel=0\"");
        else if (opt == "PLABEL1")
            SET("phase1 \"peaplabel=1\"");
        else if (opt == "PVER0")
            SET("phase1 \"peapver=0\"");
        else if (opt == "PVER1")
            SET("phase1 \"peapver=1\"");
        else if (opt == "FPROV1")
            SET("phase1 \"fast_provisioning=2\"");
        if (inner == "PAP")
            SET("phase2 \"auth=PAP\"");
        else if (inner == "CHAP")
            SET("phase2 \"autheap=MSCHAP\"");
        else if (inner == "MSCHAP2")
            SET("phase2 \"autheap=MSCHAPV2\"");
        else if (inner == "EMD5")
            SET("phase2 \"autheap=MD5\"");
        else if (inner == "ETLS")
            SET("phase2 \"autheap=TLS\"");
    }
    // 11.
    const std::string anon = paramText("auth_ano_name");
    if (!anon.empty())
        SET("anonymous_identity \"%s\"", anon.c_str());
    const std::string addon = paramText("auth_wpa_addon");
    if (!addon.empty()) {
        std::string why;
        if (!wpa::addonAllowed(addon.data(), addon.size(), &why)) {
            if (moniEnabled(MONI_ERR))
                mprintf(MONI_ERR, __FILE__, __LINE__, "auth_wpa_addon refused: %s.", why.c_str());
            return false;
        }
        SET("%s", addon.c_str());
    }
    if (paramOn("wifi_roaming"))
        SET("bgscan \"simple:30:-65:300\"");
#undef SET
    // 12.
    command(c, std::string("ENABLE_NETWORK ") + networkId);
    command(c, wifi ? "AP_SCAN 1" : "AP_SCAN 0");
    return true;
}


void WiFi::onScanResults(int, size_t, const char*) { WifiStat::lastScan.store(getTicks()); }

void WiFi::onConnected(int, size_t, const char*)
{
    restartDhcp();
    announceAddress();
    setLed(paramOn("wifi") && softAp() && !wpsActive.load() ? 1 : 3);
    wpsActive.store(0);
}

void WiFi::onWpsEnded(int, size_t, const char*)
{
    const bool sap = paramOn("wifi") && softAp();
    setLed(sap ? 5 : 0);
    wpsActive.store(0);
    Connection* c = Connection::newUnixClient(ctrlPath().c_str());
    if (!c)
        return;
    command(c, std::string("LOG_LEVEL ") + kWpaLogLevel);
    if (sap && groupNetwork_ >= 0)
        command(c, groupAddCommand());
    Connection::deleteUnix(c);
}

void WiFi::onDisconnected(int, size_t, const char*)
{
    if (!wpsActive.load())
        setLed(0);
}

void WiFi::onApStaConnected(int, size_t, const char*) { setLed(6); }
void WiFi::onP2pGroupStarted(int, size_t, const char*) { setLed(5); }

void WiFi::setLed(int pattern) { gpio.setStatusLed(pattern); }

void WiFi::restartDhcp()
{
    PipeMsg m{0, PM_BOOTP, 0, 0};
    Task::postByName("Bootp", &m);
}

void WiFi::announceAddress()
{
    IpAddr addr(paramText("ip_addr").c_str());
    if (addr.isSet() && !addr.isV6())
        sendGratuitousArp(pif, &addr);
}

std::string WiFi::softApPassphrase() const { return softApPassphraseSetting(); }
