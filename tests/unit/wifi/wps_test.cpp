// WPS: the push-button task's commands against the simulated supplicant,
// and the credential hand-over decoded into the parameters.
#include "param_access.h"
#include "wifi_fixture.h"
#include "wps_credential.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

using namespace wt;

namespace {

// A WlanWps whose LED is recorded.
class RecordingWps : public WlanWps {
public:
    std::vector<int>* leds;
    explicit RecordingWps(std::vector<int>* l) : leds(l) {}

protected:
    void setLed(int pattern) override { leds->push_back(pattern); }
};

struct PressCase {
    const char* name;
    const char* mode;
    const char* failOn;       // the supplicant refuses this command
    bool running;             // another press is still sending
    std::vector<std::string> commands;
    std::vector<int> leds;
    bool active;              // wpsActive afterwards
};

const std::vector<std::string> kPbc = {"AP_SCAN 1", "P2P_GROUP_REMOVE wlan0", "SET wps_cred_processing 1",
                                       "LOG_LEVEL WARNING", "WPS_PBC"};

class WpsPress : public ::testing::TestWithParam<PressCase> {};

TEST_P(WpsPress, SendsTheRunAndMarksIt)
{
    const PressCase& c = GetParam();
    setParams({{"wifi", "on"}, {"wifi_mode", c.mode}});
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    if (c.failOn)
        sim.failOn(c.failOn);
    wpsActive.store(0);
    wpsRunning.store(c.running ? 1 : 0);
    std::vector<int> leds;
    RecordingWps* wps = new RecordingWps(&leds);
    inTask([&] {
        wps->run();
        return 0;
    });
    delete wps;
    EXPECT_EQ(sim.commands(), c.commands);
    EXPECT_EQ(leds, c.leds);
    EXPECT_EQ(wpsActive.load() != 0, c.active);
    EXPECT_EQ(wpsRunning.load() != 0, c.running);  // a finished press clears only its own mark
    wpsRunning.store(0);
    wpsActive.store(0);
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WpsPress,
    ::testing::Values(PressCase{"SoftAp", "sap", nullptr, false, kPbc, {4}, true},
                      PressCase{"Refused", "sap", "WPS_PBC", false, kPbc, {}, false},
                      PressCase{"WhileOneSends", "sap", nullptr, true, {}, {}, false},
                      PressCase{"Infrastructure", "infra", nullptr, false,
                                {"AP_SCAN 1", "SET wps_cred_processing 1", "LOG_LEVEL WARNING", "WPS_PBC"}, {4},
                                true}),
    [](const ::testing::TestParamInfo<PressCase>& i) { return std::string(i.param.name); });

// Attribute builder: type, then the value bytes, as hexadecimal text.
std::string attr(unsigned type, const std::string& value)
{
    char head[9];
    std::snprintf(head, sizeof head, "%04X%04X", type, unsigned(value.size()));
    std::string out = head;
    for (unsigned char b : value) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        out += h;
    }
    return out;
}
std::string u16(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }
std::string hexBytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
// The Credential attribute around the inner ones (hexadecimal).
std::string credential(const std::vector<std::string>& inner)
{
    std::string body;
    for (const std::string& a : inner)
        body += a;
    return attr(0x100E, hexBytes(body));
}

const std::string kMac = attr(0x1020, std::string("\x02\x00\x00\x00\x00\x05", 6));

struct CredCase {
    const char* name;
    std::string hex;
    bool taken;
    std::map<std::string, std::string> after;  // parameters once taken
};

std::vector<CredCase> credCases()
{
    const std::string ssid = attr(0x1045, "home-ap");
    return {
        {"Wpa2PskAes",
         credential({attr(0x1026, "\x01"), ssid, attr(0x1003, u16(0x0020)), attr(0x100F, u16(0x0008)),
                     attr(0x1027, "wpa2-passphrase"), kMac}),
         true,
         {{"wifi_mode", "infra"}, {"wifi_name", "home-ap"}, {"wifi_encrypt", "AESTKIP2"},
          {"wifi_psk", "wpa2-passphrase"}}},
        {"WepIndexZero",
         credential({ssid, attr(0x1003, u16(0x0001)), attr(0x100F, u16(0x0002)), attr(0x1028, std::string(1, '\0')),
                     attr(0x1027, "abcde"), kMac}),
         true,
         {{"wifi_encrypt", "WepOpen"}, {"wifi_wkey1", "abcde"}, {"wifi_keyid", "1"}, {"wifi_psk", "old-passphrase"}}},
        {"WepSharedIndexTwo",
         credential({ssid, attr(0x1003, u16(0x0004)), attr(0x100F, u16(0x0002)), attr(0x1028, "\x02"),
                     attr(0x1027, "0123456789"), kMac}),
         true,
         {{"wifi_encrypt", "WepShared"}, {"wifi_wkey3", "0123456789"}, {"wifi_keyid", "3"}}},
        {"WpaAndWpa2Bits",
         credential({ssid, attr(0x1003, u16(0x0002 | 0x0020)), attr(0x100F, u16(0x0004 | 0x0008)),
                     attr(0x1027, "mixed-mode-key"), kMac}),
         true,
         {{"wifi_encrypt", "AESTKIP2"}, {"wifi_psk", "mixed-mode-key"}}},
        {"OpenNone",
         credential({ssid, attr(0x1003, u16(0x0001)), attr(0x100F, u16(0x0001)), attr(0x1027, ""), kMac}),
         true,
         {{"wifi_encrypt", "---"}, {"wifi_name", "home-ap"}}},
        {"MissingMac",
         credential({ssid, attr(0x1003, u16(0x0020)), attr(0x100F, u16(0x0008)), attr(0x1027, "k")}), false, {}},
        {"MissingKey", credential({ssid, attr(0x1003, u16(0x0020)), attr(0x100F, u16(0x0008)), kMac}), false, {}},
        {"KeyOf1024Bytes",
         credential({ssid, attr(0x1003, u16(0x0020)), attr(0x100F, u16(0x0008)), attr(0x1027, std::string(1024, 'k')),
                     kMac}),
         false,
         {}},
        {"SsidOver32", credential({attr(0x1045, std::string(33, 's')), attr(0x1003, u16(0x0020)),
                                   attr(0x100F, u16(0x0008)), attr(0x1027, "k"), kMac}),
         false,
         {}},
        {"ShortAuthType",
         credential({ssid, attr(0x1003, "\x20"), attr(0x100F, u16(0x0008)), attr(0x1027, "k"), kMac}), false, {}},
        {"InnerRunsPastTheEnd", credential({ssid}).substr(0, 8) + attr(0x1045, "home-ap").substr(0, 12), false, {}},
        {"NotACredential", attr(0x1045, "home-ap"), false, {}},
        {"OddHex", credential({ssid, kMac}) + "A", false, {}},
    };
}

class WpsCredentialTakeOver : public ::testing::TestWithParam<CredCase> {};

TEST_P(WpsCredentialTakeOver, ParametersSavedAndRestart)
{
    const CredCase& c = GetParam();
    setParams({{"wifi", "on"}, {"wifi_mode", "sap"}, {"wifi_name", "before"}, {"wifi_encrypt", "AES2"},
               {"wifi_psk", "old-passphrase"}});
    RecordingWiFi wifi(true);
    const std::string event = "<3>WPS-CRED-RECEIVED " + c.hex;
    wifi.dispatch(event.c_str(), event.size());
    EXPECT_EQ(wifi.restarts.load(), c.taken ? 1 : 0);
    if (!c.taken) {
        EXPECT_EQ(paramText(pk::wifi_mode), "sap");
        EXPECT_EQ(paramText(pk::wifi_name), "before");
        EXPECT_EQ(paramText(pk::wifi_encrypt), "AES2");
        EXPECT_EQ(paramText(pk::wifi_psk), "old-passphrase");
        return;
    }
    EXPECT_EQ(paramText(pk::wifi_mode), "infra");
    for (const auto& kv : c.after)
        EXPECT_EQ(paramText(kv.first.c_str()), kv.second) << kv.first;
    // Committed and saved before the restart.
    std::ifstream f(root() + "/etc/params.dat");
    std::stringstream saved;
    saved << f.rdbuf();
    EXPECT_NE(saved.str().find("home-ap"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, WpsCredentialTakeOver, ::testing::ValuesIn(credCases()),
                         [](const ::testing::TestParamInfo<CredCase>& i) { return std::string(i.param.name); });

// ---- WEP: the slot the key goes to is the one the supplicant sends with ----

struct WepSlotCase {
    const char* name;
    int index;         // the credential's Network Key Index
    const char* slot;  // the parameter that takes the key, null: none
    const char* keyid;
    std::string txLine;  // the transmit key the set-up then sends
};

class WpsWepKeySlot : public ::testing::TestWithParam<WepSlotCase> {};

TEST_P(WpsWepKeySlot, KeyAndTransmitIndexAgree)
{
    const WepSlotCase& c = GetParam();
    setParams({{"wifi", "on"}, {"wifi_mode", "sap"}, {"wifi_name", "before"}});
    const std::string key = "0123456789abcdef0123456789";  // 104-bit, hex
    const std::string hex =
        credential({attr(0x1045, "shop-ap"), attr(0x1003, u16(0x0001)), attr(0x100F, u16(0x0002)),
                    attr(0x1028, std::string(1, char(c.index))), attr(0x1027, key), kMac});
    RecordingWiFi wifi(true);
    const std::string event = "<3>WPS-CRED-RECEIVED " + hex;
    wifi.dispatch(event.c_str(), event.size());
    ASSERT_EQ(wifi.restarts.load(), 1);
    for (int slot = 1; slot <= 4; ++slot) {
        const std::string name = "wifi_wkey" + std::to_string(slot);
        EXPECT_EQ(paramText(name.c_str()), c.slot && name == c.slot ? key : "") << name;
    }
    EXPECT_EQ(paramText(pk::wifi_keyid), c.keyid);

    // After the restart: the network the supplicant gets sends with that key.
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    RecordingWiFi* next = new RecordingWiFi(true);
    bool ok = false;
    inTask([&] {
        ok = next->setupNetwork(next->ctrlPath().c_str());
        return 0;
    });
    delete next;
    EXPECT_TRUE(ok);
    const std::vector<std::string> sent = sim.commands();
    sim.stop();
    const std::string keyLine = c.slot ? "wep_key" + std::to_string(c.slot[9] - '1') + " " + key : "";
    bool keySent = false, txSent = false;
    for (const std::string& line : sent) {
        keySent = keySent || (!keyLine.empty() && line.find(keyLine) != std::string::npos);
        txSent = txSent || line.find(c.txLine) != std::string::npos;
    }
    EXPECT_EQ(keySent, c.slot != nullptr) << keyLine;
    EXPECT_TRUE(txSent) << c.txLine;
}

INSTANTIATE_TEST_SUITE_P(Cases, WpsWepKeySlot,
                         ::testing::Values(WepSlotCase{"Index0", 0, "wifi_wkey1", "1", "wep_tx_keyidx 0"},
                                           WepSlotCase{"Index1", 1, "wifi_wkey2", "2", "wep_tx_keyidx 1"},
                                           WepSlotCase{"Index2", 2, "wifi_wkey3", "3", "wep_tx_keyidx 2"},
                                           WepSlotCase{"Index3", 3, "wifi_wkey4", "4", "wep_tx_keyidx 3"},
                                           // Beyond the four slots: no key, the default slot.
                                           WepSlotCase{"Index4", 4, nullptr, "1", "wep_tx_keyidx 0"}),
                         [](const ::testing::TestParamInfo<WepSlotCase>& i) { return std::string(i.param.name); });

}  // namespace
