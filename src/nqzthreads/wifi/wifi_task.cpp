// The WiFi task: network set-up from the parameters and the event loop.
#include "applog.h"
#include "cert.h"
#include "certfiles.h"
#include "connection.h"
#include "gpio.h"
#include "hw_addr.h"
#include "iface.h"
#include "ip_addr.h"
#include "moni.h"
#include "param_choices.h"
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

bool WiFi::softAp() const { return paramChoice<WifiMode>(pk::wifi_mode) != WifiMode::infra; }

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

// The network settings below are sent one by one to the network nid on the
// client c; the first one the supplicant refuses (or that does not fit a
// command) ends the set-up.
#define SET(...)                                                                                   \
    do {                                                                                           \
        if (wpaSetNetwork(c, nid, __VA_ARGS__) != 0)                                               \
            return false;                                                                          \
    } while (0)

// Key management by the authentication and the encryption, then the
// network name, looked for also when hidden.
bool setWirelessAccess(Connection* c, const char* nid, const std::string& auth,
                       const std::string& enc)
{
    if (auth == "---") {
        SET(isWpaKey(enc) ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
    } else if (isWpaKey(enc)) {
        SET("key_mgmt WPA-EAP");
    } else {
        SET("key_mgmt IEEE8021X");
        SET(isWep(enc) ? "eapol_flags 3" : "eapol_flags 0");
    }
    SET("ssid \"%s\"", paramText(pk::wifi_name).c_str());
    SET("scan_ssid 1");
    return true;
}

// The soft AP: the appliance's own persistent group-owner network
// ("DIRECT-<last byte of the MAC><name>", WPA2-PSK with CCMP). The
// network's id, -1 when none could be added.
template <class Passphrase> int addSoftApNetwork(Connection* c, Passphrase passphrase)
{
    command(c, std::string("SET device_name ") + product_params.default_name);
    command(c, "SET device_type 1-0050F204-1");
    command(c, "SET p2p_no_group_iface 1");
    const std::string gid = addNetwork(c);
    if (gid.empty())
        return -1;
    (void)wpaSetNetwork(c, gid.c_str(), "mode 3");
    (void)wpaSetNetwork(c, gid.c_str(), "disabled 2");
    (void)wpaSetNetwork(c, gid.c_str(), "ssid \"%s\"", softApSsid().c_str());
    const std::string pass = passphrase();
    if (!pass.empty())
        (void)wpaSetNetwork(c, gid.c_str(), "psk \"%s\"", pass.c_str());
    (void)wpaSetNetwork(c, gid.c_str(), "key_mgmt WPA-PSK");
    (void)wpaSetNetwork(c, gid.c_str(), "proto RSN");
    (void)wpaSetNetwork(c, gid.c_str(), "pairwise CCMP");
    return std::atoi(gid.c_str());
}

// The four WEP keys that are set (10 or 26 characters: hex, else text)
// and the one to send with.
bool setWepKeys(Connection* c, const char* nid)
{
    for (int i = 0; i < 4; ++i) {
        const std::string key = paramText(pk::wifi_wkey, i + 1);
        if (key.empty())
            continue;
        if (key.size() == 10 || key.size() == 26)
            SET("wep_key%d %s", i, key.c_str());
        else
            SET("wep_key%d \"%s\"", i, key.c_str());
    }
    SET("wep_tx_keyidx %d", int(paramInt(pk::wifi_keyid, 1)) - 1);
    SET("priority 5");
    return true;
}

// What each `wifi_encrypt` choice sets: the ciphers, then the protocol.
struct EncryptionRow {
    const char* choice;
    const char* settings[3];
};
const EncryptionRow kEncryption[] = {
    {"WepShared", {"auth_alg SHARED"}},
    {"WepOpen", {"group WEP104 WEP40"}},
    {"Auto", {"group CCMP TKIP", "pairwise CCMP TKIP", "proto RSN WPA"}},
    {"AESTKIP", {"group CCMP TKIP", "pairwise CCMP TKIP", "proto WPA"}},
    {"AESTKIP2", {"group CCMP TKIP", "pairwise CCMP TKIP", "proto RSN"}},
    {"TKIP", {"group TKIP", "pairwise TKIP", "proto WPA"}},
    {"TKIP2", {"group TKIP", "pairwise TKIP", "proto RSN"}},
    {"AES", {"group CCMP", "pairwise CCMP", "proto WPA"}},
    {"AES2", {"group CCMP", "pairwise CCMP", "proto RSN"}},
};

// The `auth_opt` choices of the outer phase and the `auth_inner` ones of
// the inner phase.
struct PhaseRow {
    const char* choice;
    const char* setting;
};
const PhaseRow kPhase1[] = {
    {"PLABEL0", "phase1 \"peaplabel=0\""},
    {"PLABEL1", "phase1 \"peaplabel=1\""},
    {"PVER0", "phase1 \"peapver=0\""},
    {"PVER1", "phase1 \"peapver=1\""},
    {"FPROV1", "phase1 \"fast_provisioning=2\""},
};
const PhaseRow kPhase2[] = {
    {"PAP", "phase2 \"auth=PAP\""},
    {"CHAP", "phase2 \"autheap=MSCHAP\""},
    {"MSCHAP2", "phase2 \"autheap=MSCHAPV2\""},
    {"EMD5", "phase2 \"autheap=MD5\""},
    {"ETLS", "phase2 \"autheap=TLS\""},
};

// The setting of choice in table, when it has one.
template <size_t N>
bool setPhase(Connection* c, const char* nid, const PhaseRow (&table)[N], const std::string& choice)
{
    for (const PhaseRow& r : table)
        if (choice == r.choice) {
            SET("%s", r.setting);
            break;
        }
    return true;
}

// WEP keys, ciphers and protocol, and the pre-shared key of WPA (64
// characters: hex, else a passphrase).
bool setEncryption(Connection* c, const char* nid, const std::string& enc)
{
    if (isWep(enc) && !setWepKeys(c, nid))
        return false;
    for (const EncryptionRow& r : kEncryption) {
        if (enc != r.choice)
            continue;
        for (const char* setting : r.settings)
            if (setting)
                SET("%s", setting);
        break;
    }
    const std::string psk = paramText(pk::wifi_psk);
    if (isWpaKey(enc) && !psk.empty()) {
        if (psk.size() == 64)
            SET("psk %s", psk.c_str());
        else
            SET("psk \"%s\"", psk.c_str());
    }
    return true;
}

// The tunnelled methods: the identity (EAP-TLS: the client certificate's
// common name when both certificates parse), the certificates, those of an
// inner EAP-TLS, and the phases.
bool setTunnelledEap(Connection* c, const char* nid, const std::string& auth,
                     const std::string& inner)
{
    const std::string name = paramText(pk::auth_name);
    const std::string pwd = paramText(pk::auth_pwd);
    const std::string caPath = sysPath("/etc/certs/802.1x");
    const std::string cert = sysPath(certFile[4]);
    const std::string key = sysPath(certFile[1]);
    SET("eap %s", auth.c_str());
    if (auth == "FAST")
        SET("pac_file \"%s\"", sysPath("/var/cert_pac").c_str());
    std::string cn;
    if (auth == "TLS" && parsesWithName(3, nullptr) && parsesWithName(4, &cn))
        SET("identity \"%s\"", cn.c_str());
    else
        SET("identity \"%s\"", name.c_str());
    if (!pwd.empty())
        SET("password \"%s\"", pwd.c_str());
    if (auth != "FAST") {
        SET("ca_path \"%s\"", caPath.c_str());
        if (auth == "TLS") {
            if (notEmpty(certFile[4]))
                SET("client_cert \"%s\"", cert.c_str());
            if (notEmpty(certFile[1]))
                SET("private_key \"%s\"", key.c_str());
        }
    }
    if (inner == "ETLS") {
        SET("ca_path2 \"%s\"", caPath.c_str());
        if (notEmpty(certFile[4]))
            SET("client_cert2 \"%s\"", cert.c_str());
        if (notEmpty(certFile[1]))
            SET("private_key2 \"%s\"", key.c_str());
    }
    return setPhase(c, nid, kPhase1, paramText(pk::auth_opt)) && setPhase(c, nid, kPhase2, inner);
}

// The EAP method of `auth_typ` ("---": none); MD5 on a Wi-Fi product
// offers LEAP too.
bool setEap(Connection* c, const char* nid, const std::string& auth, const std::string& inner,
            bool wifi)
{
    if (auth == "MD5") {
        SET("eap MD5%s", wifi ? " LEAP" : "");
        SET("identity \"%s\"", paramText(pk::auth_name).c_str());
        SET("password \"%s\"", paramText(pk::auth_pwd).c_str());
        return true;
    }
    if (auth == "TLS" || auth == "TTLS" || auth == "PEAP" || auth == "FAST")
        return setTunnelledEap(c, nid, auth, inner);
    return true;
}

// The anonymous outer identity, the extra lines of `auth_wpa_addon` (a
// refused one ends the set-up, logged) and background scans for roaming.
bool setExtras(Connection* c, const char* nid)
{
    const std::string anon = paramText(pk::auth_ano_name);
    if (!anon.empty())
        SET("anonymous_identity \"%s\"", anon.c_str());
    const std::string addon = paramText(pk::auth_wpa_addon);
    if (!addon.empty()) {
        std::string why;
        if (!wpa::addonAllowed(addon.data(), addon.size(), &why)) {
            if (moniEnabled(MONI_ERR))
                LOGF_ERROR("wifi", kLogMoni | MONI_ERR, "auth_wpa_addon refused: %s.", why.c_str());
            return false;
        }
        SET("%s", addon.c_str());
    }
    if (paramOn(pk::wifi_roaming))
        SET("bgscan \"simple:30:-65:300\"");
    return true;
}

#undef SET

}  // namespace

bool WiFi::setupNetwork(const char* path)
{
    // A client of its own for the set-up; without one the task ends.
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
    // The network, by the id the supplicant gives it.
    const std::string id = addNetwork(c);
    if (id.empty())
        return false;
    std::snprintf(networkId, sizeof networkId, "%s", id.c_str());
    if (wpaSetNetwork(c, networkId, "priority 10") != 0)
        return false;
    const std::string enc = paramText(pk::wifi_encrypt);
    const std::string auth = paramText(pk::auth_typ);
    const std::string inner = paramText(pk::auth_inner);
    if (paramOn(pk::wifi)) {
        // Wi-Fi on: the access, the mode (soft AP or station) and the
        // encryption.
        const bool sap = softAp();
        setLed(sap ? 5 : 2);
        if (!setWirelessAccess(c, networkId, auth, enc))
            return false;
        if (sap) {
            groupNetwork_ = addSoftApNetwork(c, [this] { return softApPassphrase(); });
            command(c, groupAddCommand());
            command(c, "SCAN");
        } else if (wpaSetNetwork(c, networkId, "mode 0") != 0) {
            return false;
        }
        if (!setEncryption(c, networkId, enc))
            return false;
    } else if (!wifi) {
        // Wired 802.1X.
        if (wpaSetNetwork(c, networkId, "key_mgmt IEEE8021X") != 0)
            return false;
    }
    if (!setEap(c, networkId, auth, inner, wifi) || !setExtras(c, networkId))
        return false;
    // Enabled; a Wi-Fi product's supplicant picks the access point, a wired
    // one does not scan.
    command(c, std::string("ENABLE_NETWORK ") + networkId);
    command(c, wifi ? "AP_SCAN 1" : "AP_SCAN 0");
    return true;
}

void WiFi::onScanResults(int, size_t, const char*) { WifiStat::lastScan.store(getTicks()); }

void WiFi::onConnected(int, size_t, const char*)
{
    restartDhcp();
    announceAddress();
    setLed(paramOn(pk::wifi) && softAp() && !wpsActive.load() ? 1 : 3);
    wpsActive.store(0);
}

void WiFi::onWpsEnded(int, size_t, const char*)
{
    const bool sap = paramOn(pk::wifi) && softAp();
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
    IpAddr addr = paramAddr(pk::ip_addr);
    if (addr.isSet() && !addr.isV6())
        sendGratuitousArp(pif, &addr);
}

std::string WiFi::softApPassphrase() const { return softApPassphraseSetting(); }
