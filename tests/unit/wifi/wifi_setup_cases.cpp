#include "wifi_setup_cases.h"

#include "peer_process.h"
#include "wifi_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace wt {

std::string expand(const std::string& s, int id, int groupId)
{
    std::string out = s;
    if (out.compare(0, 2, "S ") == 0)
        out = "SET_NETWORK @ " + out.substr(2);
    for (size_t p; (p = out.find('@')) != std::string::npos;)
        out.replace(p, 1, std::to_string(id));
    for (size_t p; (p = out.find('#')) != std::string::npos;)
        out.replace(p, 1, std::to_string(groupId));
    for (size_t p; (p = out.find("$R")) != std::string::npos;)
        out.replace(p, 2, root());
    return out;
}

const std::string kPsk64(64, 'a');

std::vector<SetupCase> setupCases()
{
    return {
        {"Aes2Infrastructure", true,
         {{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "Site"}, {"wifi_encrypt", "AES2"},
          {"wifi_psk", "secret12"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt WPA-PSK", "S ssid \"Site\"", "S scan_ssid 1", "S mode 0",
          "S group CCMP", "S pairwise CCMP", "S proto RSN", "S psk \"secret12\"", "ENABLE_NETWORK @", "AP_SCAN 1"}},
        {"Psk64IsHex", true,
         {{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "S"}, {"wifi_encrypt", "Auto"}, {"wifi_psk", kPsk64}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt WPA-PSK", "S ssid \"S\"", "S scan_ssid 1", "S mode 0",
          "S group CCMP TKIP", "S pairwise CCMP TKIP", "S proto RSN WPA", "S psk " + kPsk64, "ENABLE_NETWORK @",
          "AP_SCAN 1"}},
        {"WepKeysByLength", true,
         {{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "W"}, {"wifi_encrypt", "WepOpen"},
          {"wifi_wkey1", "abcdefghijklm"}, {"wifi_wkey2", "0123456789abcdef0123456789"},
          {"wifi_wkey4", "0123456789"}, {"wifi_keyid", "2"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt NONE", "S ssid \"W\"", "S scan_ssid 1", "S mode 0",
          "S wep_key0 \"abcdefghijklm\"", "S wep_key1 0123456789abcdef0123456789", "S wep_key3 0123456789",
          "S wep_tx_keyidx 1", "S priority 5", "S group WEP104 WEP40", "ENABLE_NETWORK @", "AP_SCAN 1"}},
        {"SoftApBeforeCiphers", true,
         {{"wifi", "on"}, {"wifi_mode", "sap"}, {"wifi_name", "Ap"}, {"wifi_encrypt", "TKIP"},
          {"wifi_psk", "apsecret"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt WPA-PSK", "S ssid \"Ap\"", "S scan_ssid 1",
          "SET device_name WifiBox", "SET device_type 1-0050F204-1", "SET p2p_no_group_iface 1", "ADD_NETWORK",
          "SET_NETWORK # mode 3", "SET_NETWORK # disabled 2", "SET_NETWORK # ssid \"DIRECT-00WifiBox\"",
          "SET_NETWORK # psk \"sapPass8\"", "SET_NETWORK # key_mgmt WPA-PSK", "SET_NETWORK # proto RSN",
          "SET_NETWORK # pairwise CCMP", "P2P_GROUP_ADD persistent=#", "SCAN", "S group TKIP", "S pairwise TKIP",
          "S proto WPA", "S psk \"apsecret\"", "ENABLE_NETWORK @", "AP_SCAN 1"}},
        {"WiredPeapMschap2Pver0", false,
         {{"auth_typ", "PEAP"}, {"auth_inner", "MSCHAP2"}, {"auth_opt", "PVER0"}, {"auth_name", "peapuser"},
          {"auth_pwd", "peappass"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap PEAP", "S identity \"peapuser\"",
          "S password \"peappass\"", "S ca_path \"$R/etc/certs/802.1x\"", "S phase1 \"peapver=0\"",
          "S phase2 \"autheap=MSCHAPV2\"", "ENABLE_NETWORK @", "AP_SCAN 0"}},
        {"Md5WiredHasNoLeap", false,
         {{"auth_typ", "MD5"}, {"auth_name", "md5user"}, {"auth_pwd", "md5pass"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap MD5", "S identity \"md5user\"",
          "S password \"md5pass\"", "ENABLE_NETWORK @", "AP_SCAN 0"}},
        {"Md5OnWifiProductAddsLeap", true,
         {{"auth_typ", "MD5"}, {"auth_name", "u"}, {"auth_pwd", "p"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S eap MD5 LEAP", "S identity \"u\"", "S password \"p\"",
          "ENABLE_NETWORK @", "AP_SCAN 1"}},
        {"TlsIdentityFromImportedCertificate", false,
         {{"auth_typ", "TLS"}, {"auth_name", "fallback"}},
         true,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap TLS", "S identity \"imported.test\"",
          "S ca_path \"$R/etc/certs/802.1x\"", "S client_cert \"$R/etc/certs/cert_fsrv.pem\"",
          "S private_key \"$R/etc/certs/cert_fpkey.pem\"", "ENABLE_NETWORK @", "AP_SCAN 0"}},
        {"TlsIdentityFromNameWhenFilesDoNotParse", false,
         {{"auth_typ", "TLS"}, {"auth_name", "fallback"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap TLS", "S identity \"fallback\"",
          "S ca_path \"$R/etc/certs/802.1x\"", "ENABLE_NETWORK @", "AP_SCAN 0"}},
        {"FastWithPacFileAndNoCertificates", false,
         {{"auth_typ", "FAST"}, {"auth_opt", "FPROV1"}, {"auth_name", "f"}, {"auth_pwd", "fp"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap FAST", "S pac_file \"$R/var/cert_pac\"",
          "S identity \"f\"", "S password \"fp\"", "S phase1 \"fast_provisioning=2\"", "ENABLE_NETWORK @",
          "AP_SCAN 0"}},
        {"InnerTlsGetsTheSecondLines", false,
         {{"auth_typ", "TTLS"}, {"auth_inner", "ETLS"}, {"auth_name", "t"}},
         true,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap TTLS", "S identity \"t\"",
          "S ca_path \"$R/etc/certs/802.1x\"", "S ca_path2 \"$R/etc/certs/802.1x\"",
          "S client_cert2 \"$R/etc/certs/cert_fsrv.pem\"", "S private_key2 \"$R/etc/certs/cert_fpkey.pem\"",
          "S phase2 \"autheap=TLS\"", "ENABLE_NETWORK @", "AP_SCAN 0"}},
        {"AnonymousAddonAndRoaming", true,
         {{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "R"}, {"wifi_encrypt", "AES"},
          {"wifi_roaming", "on"}, {"auth_typ", "TTLS"}, {"auth_inner", "PAP"}, {"auth_name", "n"},
          {"auth_ano_name", "anon"}, {"auth_wpa_addon", "fragment_size 1300"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt WPA-EAP", "S ssid \"R\"", "S scan_ssid 1", "S mode 0",
          "S group CCMP", "S pairwise CCMP", "S proto WPA", "S eap TTLS", "S identity \"n\"",
          "S ca_path \"$R/etc/certs/802.1x\"", "S phase2 \"auth=PAP\"", "S anonymous_identity \"anon\"",
          "S fragment_size 1300", "S bgscan \"simple:30:-65:300\"", "ENABLE_NETWORK @", "AP_SCAN 1"}},
        {"AddonNamingAFileIsRefused", false,
         {{"auth_typ", "MD5"}, {"auth_name", "u"}, {"auth_pwd", "p"}, {"auth_wpa_addon", "pac_file \"/etc/x\""}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt IEEE8021X", "S eap MD5", "S identity \"u\"",
          "S password \"p\""},
         false},
        {"FirstFailEndsTheSetUp", true,
         {{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "F"}, {"wifi_encrypt", "AES2"},
          {"wifi_psk", "secret12"}},
         false,
         {"ADD_NETWORK", "S priority 10", "S key_mgmt WPA-PSK", "S ssid \"F\""},
         false, "SET_NETWORK 7 ssid"},
    };
}

void installCerts(bool on)
{
    const std::string certs = root() + "/etc/certs/";
    for (const char* f : {"cert_srv.pem", "cert_pkey.pem", "cert_fsrv.pem", "cert_fpkey.pem"})
        std::remove((certs + f).c_str());
    if (!on)
        return;
    std::system(("cp " + th::CertRoot::file("device.pem") + " " + certs + "cert_srv.pem && cp " +
                 th::CertRoot::file("device.key") + " " + certs + "cert_pkey.pem && cp " +
                 th::CertRoot::file("imported.pem") + " " + certs + "cert_fsrv.pem && cp " +
                 th::CertRoot::file("imported.key") + " " + certs + "cert_fpkey.pem")
                    .c_str());
}

}  // namespace wt
