// The start page and the USB port pages: the page variables they set from
// the product identity, the simulated board, the SD card slot and device
// records filled by hand.
#include "connect.h"
#include "devtable.h"
#include "form_pages.h"
#include "hostile_strings.h"
#include "iofile.h"
#include "pages_fixture.h"
#include "product_features.h"
#include "ptable.h"
#include "sdslot.h"
#include "start_page.h"
#include "usb_pages.h"
#include "web_service.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

namespace {

using pages::var;

// The fields a test sets for one device; plug() copies them into the myDevs record of slot and
// into the per-slot parameters. owner starts as "Available" and connected as false, which leaves
// the record published rather than connected.
struct Device {
    int slot;
    int port;
    int vendor, product;
    std::string manufacturer, productName, serial;
    std::string owner = "Available";
    bool connected = false;
};

class UsbPagesFixture : public pages::PagesTest {
protected:
    // Each test starts from unrestricted ports: power on, no access control, VLAN 0, no tag and no
    // ID list. All key parameters are empty, and both security and automatic sync are off.
    void SetUp() override
    {
        PagesTest::SetUp();
        useModel("295");
        setUsbMaxDevs(16);
        // Twenty ports covers the highest port any test reads (UTAB_23_20). Models with fewer
        // ports just ignore the extra parameters.
        for (int port = 1; port <= 20; ++port) {
            // The one loop body sets two keys: "dsv_ppwr_" gets "on" and "dsv_accctrl_" gets
            // "---".
            for (const char* key : {"dsv_ppwr_", "dsv_accctrl_"})
                ASSERT_TRUE(paramSet(key, std::string(key) == "dsv_ppwr_" ? "on" : "---", port));
            ASSERT_TRUE(paramSet(pk::dsv_2vlan_, port, "0"));
            ASSERT_TRUE(paramSet(pk::dsv_tag_, port, ""));
            ASSERT_TRUE(paramSet(pk::dsv_vendprodIDs_, port, ""));
        }
        for (int key = 1; key <= 40; ++key)
            ASSERT_TRUE(paramSet(pk::dsv_pkkey_, key, ""));
        ASSERT_TRUE(paramSet(pk::dsv_sec, "off"));
        ASSERT_TRUE(paramSet(pk::autoSync, "off"));
    }
    void TearDown() override
    {
        // Owner pointers are cleared before the records are reset, so no record still points at
        // tlsOwner_ once its connection is deleted below.
        for (int slot = 0; slot < kMaxUsbDevs; ++slot) {
            myDevs[slot].owner = nullptr;
            myDevs[slot].resetPending = false;
            myDevs[slot].reset(0);
        }
        // The ssl field holds only a marker address into the fixture, so it is cleared before the
        // connection is deleted.
        if (tlsOwner_.conn)
            tlsOwner_.conn->ssl = nullptr;
        delete tlsOwner_.conn;
        tlsOwner_.conn = nullptr;
        // Tests switch models, and the product file is shared by every test, so the default model
        // is put back.
        useModel("295");
    }

    // Switches the product identity (the table keeps the 295 families).
    void useModel(const std::string& model)
    {
        // The fixture file of the model is copied over the product parameters under the test root
        // and parsed again. A failed parse stops the test.
        const std::string src = std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/" + model;
        pages::writeFile(pages::rootPath("/proc/product_params"), pages::readFile(src));
        ASSERT_TRUE(readProductParams());
        // The feature set is worked out from the model's hardware project and stored in
        // sw_features. Feature checks in the pages then follow the switched model and not the one
        // before.
        const std::string features = std::to_string(featuresOfProduct(product_params.hw_project));
        paramTable().ref(pk::sw_features)->set(features.c_str(), int(features.size()));
    }

    // A record as the hot-plug code leaves it, with its parameters.
    void plug(const Device& dev)
    {
        UsbDev& d = myDevs[dev.slot];
        // The record is reset first so that strings or state from an earlier case on the same slot
        // do not leak into this one.
        d.reset(0);
        // A device not marked connected is left published, the state a device has before any
        // client takes it.
        d.state = dev.connected ? USB_DEV_CONNECTED : USB_DEV_PUBLISHED;
        d.port = dev.port;
        d.vendor = dev.vendor;
        d.product = dev.product;
        std::snprintf(d.manufacturer, sizeof d.manufacturer, "%s", dev.manufacturer.c_str());
        std::snprintf(d.productName, sizeof d.productName, "%s", dev.productName.c_str());
        std::snprintf(d.serial, sizeof d.serial, "%s", dev.serial.c_str());
        // Four hex digits plus the terminator fit the buffer. For example, 0x0781 is written as
        // "0781".
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", dev.vendor);
        // The slot parameters count from 1, so slot 0 is stored at index 1.
        ASSERT_TRUE(paramSet(pk::usb_vendid_, dev.slot + 1, hex));
        std::snprintf(hex, sizeof hex, "%04x", dev.product);
        ASSERT_TRUE(paramSet(pk::usb_prodid_, dev.slot + 1, hex));
        ASSERT_TRUE(paramSet(pk::usb_owner_, dev.slot + 1, dev.owner.c_str()));
    }

    // The owner record of a client on a TLS connection.
    void ownedOverTls(int slot)
    {
        // One connection is shared by every TLS owner of a test; TearDown frees it.
        if (!tlsOwner_.conn) {
            tlsOwner_.conn = new TcpConnection;
            // Only looked at for presence; never used as a session.
            tlsOwner_.conn->ssl = reinterpret_cast<SSL*>(&tlsOwner_);
        }
        // The slot's owner is the fixture's ioFile, whose connection now has a non-null ssl.
        myDevs[slot].owner = &tlsOwner_;
    }

    // The page variables of a GET of path with the rights of a session.
    std::unique_ptr<HttpRequest> get(const std::string& path, int rights = 4)
    {
        // A GET is a post with an empty form; post picks the method from whether the form is
        // empty.
        return post(path, "", rights);
    }
    std::unique_ptr<HttpRequest> post(const std::string& path, const std::string& form, int rights = 4)
    {
        // The form is kept in a member because the request only points into it. A later post
        // overwrites the form of any request still in use.
        form_ = form;
        std::unique_ptr<HttpRequest> r =
            pages::request(path, nullptr, form.empty() ? HttpRequest::GET : HttpRequest::POST);
        if (!form.empty()) {
            r->formStart = &form_[0];
            r->formEnd = r->formStart + form_.size();
        }
        // findPage also fills in the page number. For example, "/security/usbpsec3.html" gives 3.
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        // The case names in the tests read rights 4 as administrator, 3 as USB manager and 2 as a
        // plain user.
        r->userLevel = rights;
        return r;
    }
    std::unique_ptr<HttpRequest> startPage(int rights = 4, const std::string& form = "")
    {
        std::unique_ptr<HttpRequest> r = post("/start.html", form, rights);
        // A start page that does not return 1 fails the test but still hands back the request for
        // its variables.
        EXPECT_EQ(start_page(r.get(), nullptr), 1);
        return r;
    }

    // The storage that formStart and formEnd of the latest request point into.
    std::string form_;
    // The owner record used by ownedOverTls; its conn is created on first use.
    ioFile tlsOwner_{};
};

using WebStartPage = UsbPagesFixture;
using WebUsbPages = UsbPagesFixture;

// ---- the start page ----

TEST_F(WebStartPage, IdentityOfTheModel)
{
    // Each model fixture has its own serial number and MAC address, while the system type and the
    // device limit of 16 set in SetUp are the same for both.
    const struct {
        const char* model;
        const char* serial;
        const char* mac;
    } cases[] = {
        {"287", "28720240312346", "00:C0:EB:12:34:87"},
        {"295", "29520240312345", "00:C0:EB:12:34:95"},
    };
    for (const auto& c : cases) {
        useModel(c.model);
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(var(*r, "SerialNo"), c.serial) << c.model;
        EXPECT_EQ(var(*r, "MacAddr"), c.mac) << c.model;
        EXPECT_EQ(var(*r, "SysType"), "d-sys-jvd") << c.model;
        EXPECT_EQ(var(*r, "MaxDevs"), "16") << c.model;
        // Only the length of the time text is checked, because its value moves with the clock.
        EXPECT_EQ(var(*r, "Now").size(), 19u) << c.model;
    }
}

// The IPv6 list variable is set only while ipv6 is "on"; with "off" it stays unset.
TEST_F(WebStartPage, Ipv6AddressesOnlyWithIpv6)
{
    // The addresses themselves are the kernel's (the end-to-end test reads
    // them in the appliance's namespace); here only whether they are asked.
    for (const char* on : {"on", "off"}) {
        ASSERT_TRUE(paramSet(pk::ipv6, on));
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(r->varText("A6lstA_#") != nullptr, std::string(on) == "on") << on;
    }
    // The loop ends with "off", so ipv6 is turned back on for the tests that follow.
    ASSERT_TRUE(paramSet(pk::ipv6, "on"));
}

// On model 287 a set status bit marks a failed supply: bit 0 clears the left mark and bit 1 the
// right. So status 2 gives left "act" and right "", and this model never sets LeftLink.
TEST_F(WebStartPage, RelayModelShowsThePowerInputsOfTheBoard)
{
    useModel("287");
    const struct {
        uint32_t status;  // a set bit: that supply failed
        const char* left;
        const char* right;
    } cases[] = {{0, "act", "act"}, {1, "", "act"}, {2, "act", ""}, {3, "", ""}};
    for (const auto& c : cases) {
        SimGpioBoard::get().setStatus(c.status);
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(var(*r, "LeftPow"), c.left) << c.status;
        EXPECT_EQ(var(*r, "RightPow"), c.right) << c.status;
        EXPECT_EQ(var(*r, "LeftLink"), "(unset)") << c.status;
    }
    // The simulated board is a single shared object, so both supplies are reported good again.
    SimGpioBoard::get().setStatus(0);
}

TEST_F(WebStartPage, DisplayModelShowsTheSuppliesTheDisplaySaw)
{
    // The default model 295 has a display, and the page shows the supplies as the display last
    // read them.
    ASSERT_NE(gpio.display, nullptr);
    const struct {
        uint32_t status;
        const char* left;
        const char* right;
    } cases[] = {{0, "act", "act"}, {1, "", "act"}, {2, "act", ""}, {3, "", ""}};
    for (const auto& c : cases) {
        SimGpioBoard::get().setStatus(c.status);
        // Without this refresh, the display would still hold the status of the previous case.
        gpio.display->refresh();
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(var(*r, "LeftPow"), c.left) << c.status;
        EXPECT_EQ(var(*r, "RightPow"), c.right) << c.status;
    }
    SimGpioBoard::get().setStatus(0);
    gpio.display->refresh();
}

TEST_F(WebStartPage, WifiModelMarksTheLinkInUse)
{
    useModel("306");
    const struct {
        const char* wifi;
        const char* leftLink;
        const char* wifiLink;
    } cases[] = {{"off", "act", "(unset)"}, {"on", nullptr, "act"}};
    for (const auto& c : cases) {
        Param* p = paramTable().ref(pk::wifi);
        ASSERT_TRUE(p);
        // A length of -1 lets set take the whole C string.
        p->set(c.wifi, -1);
        std::unique_ptr<HttpRequest> r = startPage();
        // With Wi-Fi on, the left mark is the cable's (whatever this host has).
        if (c.leftLink) {
            EXPECT_EQ(var(*r, "LeftLink"), c.leftLink) << c.wifi;
        }
        EXPECT_EQ(var(*r, "WifiLink"), c.wifiLink) << c.wifi;
    }
    // Wi-Fi is turned back off so later tests see the cable link.
    paramTable().ref(pk::wifi)->set("off", -1);
}

TEST_F(WebStartPage, SdCardLabelAndWarning)
{
    // The warning appears only when autoSync is on and the card is read-only or removed. The label
    // is HTML-escaped, so `<b>"x` shows as `&lt;b&gt;&quot;x`.
    const struct {
        int state;
        const char* autoSync;
        const char* label;
        const char* shown;
        const char* headInfo;
    } cases[] = {
        {SD_WRITABLE, "on", "DS20_SD", "DS20_SD", "(unset)"},
        {SD_READONLY, "on", "DS20_SD", "DS20_SD", "Writing to SD card not possible"},
        {SD_REMOVED, "on", "", "", "Writing to SD card not possible"},
        {SD_FAILED, "off", "", "", "(unset)"},
        {SD_WRITABLE, "off", "<b>\"x", "&lt;b&gt;&quot;x", "(unset)"},
    };
    for (const auto& c : cases) {
        {
            // The label is written under the slot mutex, the lock other code takes for it; the
            // state is set outside it.
            std::lock_guard<std::mutex> lock(sdSlotMutex());
            std::snprintf(SdCard::slots.label, sizeof SdCard::slots.label, "%s", c.label);
        }
        SdCard::slots.state = c.state;
        ASSERT_TRUE(paramSet(pk::autoSync, c.autoSync));
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(var(*r, "SDNam"), c.shown) << c.state << c.autoSync;
        EXPECT_EQ(var(*r, "HeadInfo"), c.headInfo) << c.state << c.autoSync;
    }
    // A model without the card slot.
    useModel("306");
    // Model 306 has no card slot, so SDNam is not set at all.
    EXPECT_EQ(var(*startPage(), "SDNam"), "(unset)");
    // The slot is left removed and unlabelled for later tests.
    SdCard::slots.state = SD_REMOVED;
    SdCard::slots.label[0] = 0;
}

// Rights 3 and 4 may free the port; rights 2 may only while logins are off. Ports outside 1 to 20,
// or text that is not a number, are refused with an error and no refresh. A valid port with no
// device sends nothing but still refreshes.
TEST_F(WebStartPage, DisconnectFreesThePortWhenTheRequestMay)
{
    const struct {
        const char* what;
        const char* logins;
        int rights;
        std::string form;
        bool freed;
        bool refresh;
        const char* errMsg;
    } cases[] = {
        {"USB manager", "on", 3, "disconnect=3", true, true, "(unset)"},
        {"administrator", "on", 4, "disconnect=3", true, true, "(unset)"},
        {"user", "on", 2, "disconnect=3", false, false, "Not saved (not permitted): disconnect"},
        {"logins off", "off", 2, "disconnect=3", true, true, "(unset)"},
        {"port 0", "off", 4, "disconnect=0", false, false, "Not saved: disconnect is not a valid value."},
        {"beyond the ports", "off", 4, "disconnect=21", false, false,
         "Not saved: disconnect is not a valid value."},
        {"not a number", "off", 4, "disconnect=3x", false, false, "Not saved: disconnect is not a valid value."},
        {"another port", "off", 4, "disconnect=4", false, true, "(unset)"},
    };
    for (const auto& c : cases) {
        // The device sits in slot 0 on port 3, connected, so "disconnect=3" hits it and
        // "disconnect=4" does not.
        Device dev{0, 3, 0x1234, 0x5678, "ACME", "Disk", "S1"};
        dev.connected = true;
        plug(dev);
        // The owner's mailbox, drained here as the owner's task would: the
        // port-wide release is a take-away with its notice.
        auto box = std::make_shared<ClientMailbox>();
        // The mailbox of slot 0 receives what the page sends to the slot's owner.
        setSlotOwnerBox(0, box);
        std::deque<MailItem> got;
        std::atomic<bool> stop{false};
        // The thread drains the box every millisecond until told to stop. It wakes any waiter an
        // item carries, so a sender waiting on the answer is not left blocked.
        std::thread owner([&] {
            while (!stop) {
                for (MailItem& it : box->take()) {
                    if (it.waiter)
                        it.waiter->wake(true);
                    got.push_back(std::move(it));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(paramSet(pk::sessKeys, c.logins));
        std::unique_ptr<HttpRequest> r = startPage(c.rights, c.form);
        // The thread is stopped and joined only after the page has returned. Every item sent
        // during the request is then in got, and got is read only after the join, so it needs no
        // lock.
        stop = true;
        owner.join();
        // The box is detached before the next case plugs the device again.
        setSlotOwnerBox(0, nullptr);
        ASSERT_EQ(got.size(), c.freed ? 1u : 0u) << c.what;
        if (c.freed) {
            EXPECT_EQ(got[0].kind, MailItem::TakeAway) << c.what;
            EXPECT_EQ(got[0].reason, TakeReason::PortReset) << c.what;
            EXPECT_EQ(got[0].notice.code, usbNoticeDisconnect) << c.what;
            EXPECT_EQ(got[0].notice.kind, usbDiscWeb) << c.what;
        }
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.what;
        // A permitted disconnect sends the browser back to the start page after 3.
        EXPECT_EQ(r->refreshPath != nullptr, c.refresh) << c.what;
        if (c.refresh) {
            EXPECT_STREQ(r->refreshPath, "/start.html") << c.what;
            EXPECT_EQ(r->refreshDelay, 3) << c.what;
        }
    }
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
}

// ---- the USB port list ----

TEST_F(WebUsbPages, PortPowerOtherThanOnShowsNoList)
{
    // Power "fail" shows the power-limit text and "off" shows a plain deactivated port.
    ASSERT_TRUE(paramSet(pk::dsv_ppwr_, 3, "fail"));
    ASSERT_TRUE(paramSet(pk::dsv_ppwr_, 4, "off"));
    plug({0, 3, 1, 2, "A", "B", "C"});
    plug({1, 4, 1, 2, "A", "B", "C"});
    std::unique_ptr<HttpRequest> r = startPage();
    EXPECT_EQ(var(*r, "UTAB_dlist_3"), "Port deactivated by power limit violation");
    EXPECT_EQ(var(*r, "UTAB_dlist_4"), "Port deactivated");
    // A deactivated port gets no device text, no USB generation and no VLAN.
    for (const char* name : {"UTAB_devs_3", "UTAB_23_3", "UTAB_VLan_4", "UTAB_devs_4"})
        EXPECT_EQ(var(*r, name), "(unset)") << name;
    // Devices on deactivated ports are not counted as plugged.
    EXPECT_EQ(var(*r, "USB_PLUGGED"), "0");
}

TEST_F(WebUsbPages, TwoDevicesOnAPort)
{
    // The port tag becomes the first plain list item.
    ASSERT_TRUE(paramSet(pk::dsv_tag_, 2, "Printer"));
    plug({4, 2, 0x04f9, 0x0042, "Brother", "HL", "E7"});
    plug({1, 2, 0x0781, 0x5567, "SanDisk", "", "", "bob (198.018.000.001)", true});
    plug({2, 7, 0x1111, 0x2222, "X", "Y", "Z"});
    std::unique_ptr<HttpRequest> r = startPage();
    // Table order: slot 1 first.
    EXPECT_EQ(var(*r, "UTAB_dlist_2"),
              "<ul><li>Printer</li>"
              "<li title=\"SanDisk (0781) ??? (5567) ???\"> SanDisk ??? </li>"
              "<li name=\"succ2\" style=\"display:none;\" title=\"Brother (04f9) HL (0042) E7\"> Brother HL </li>"
              "</ul>");
    EXPECT_EQ(var(*r, "UTAB_succs_2"), "1");
    EXPECT_EQ(var(*r, "UTAB_devs_2"), "Available");
    EXPECT_EQ(var(*r, "UTAB_succs_7"), "(unset)");
    EXPECT_EQ(var(*r, "UTAB_dlist_1"), "(unset)");
    // All three devices count as plugged, including the one on port 7.
    EXPECT_EQ(var(*r, "USB_PLUGGED"), "3");
}

TEST_F(WebUsbPages, DeviceTextHotMarkAndTls)
{
    struct Case {
        const char* what;
        const char* logins;
        int rights;
        Device dev;
        bool tls;
        const char* text;
        const char* hot;
        const char* ssl;
    };
    // The hot mark is withheld only from a plain user with logins on, and from an owner text with
    // no connected client. The ssl mark appears only when the owner's connection is TLS.
    const Case cases[] = {
        {"held, USB manager", "on", 3, {0, 5, 1, 2, "A", "B", "C", "alice (198.018.000.001)", true}, false,
         "Occupied by alice (198.018.000.001)", "1", "(unset)"},
        {"held, user", "on", 2, {0, 5, 1, 2, "A", "B", "C", "alice", true}, false, "Occupied by alice", "(unset)",
         "(unset)"},
        {"held, logins off", "off", 2, {0, 5, 1, 2, "A", "B", "C", "alice", true}, false, "Occupied by alice", "1",
         "(unset)"},
        {"held over TLS", "off", 4, {0, 5, 1, 2, "A", "B", "C", "alice", true}, true, "Occupied by alice", "1", "1"},
        {"owner text without a client", "off", 4, {0, 5, 1, 2, "A", "B", "C", "-"}, false, "-", "(unset)",
         "(unset)"},
        {"hostile owner", "off", 4, {0, 5, 1, 2, "A", "B", "C", "<b>x", true}, false, "Occupied by &lt;b&gt;x", "1",
         "(unset)"},
    };
    for (const Case& c : cases) {
        plug(c.dev);
        if (c.tls)
            ownedOverTls(0);
        ASSERT_TRUE(paramSet(pk::sessKeys, c.logins));
        std::unique_ptr<HttpRequest> r = post("/security/usb.html", "", c.rights);
        // The list is built directly with the session's rights while logins are on, and with
        // administrator rights otherwise.
        usbPortList(r.get(), std::string(c.logins) == "on" ? c.rights : 4);
        EXPECT_EQ(var(*r, "UTAB_devs_5"), c.text) << c.what;
        EXPECT_EQ(var(*r, "UTAB_hot_5"), c.hot) << c.what;
        EXPECT_EQ(var(*r, "UTAB_ssl_5"), c.ssl) << c.what;
        // The owner pointer is cleared so the TLS owner of one case does not carry into the next.
        myDevs[0].owner = nullptr;
    }
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
}

TEST_F(WebUsbPages, ProtectionMarksFollowTheIdList)
{
    // Port 6 carries the devices 0001:0002 and 0003:0004. "keyids" gives "status" when both are
    // listed and "statusred" with "No access" for the other when one is missing. "ids" gives
    // "chain" or "chainred" but leaves the device available. "key" alone gives "lock".
    const struct {
        const char* access;
        const char* ids;
        const char* protect;
        const char* secondText;
    } cases[] = {
        {"keyids", "0001:0002,0003:0004", "status", "Available"},
        {"keyids", "0001:0002", "statusred", "No access"},
        {"ids", "0003:0004,0001:0002", "chain", "Available"},
        {"ids", "0003:0004", "chainred", "Available"},
        {"key", "", "lock", "Available"},
        {"---", "", "(unset)", "Available"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(paramSet(pk::dsv_accctrl_, 6, c.access));
        ASSERT_TRUE(paramSet(pk::dsv_vendprodIDs_, 6, c.ids));
        plug({0, 6, 1, 2, "A", "B", "C"});
        plug({1, 6, 3, 4, "D", "E", "F"});
        std::unique_ptr<HttpRequest> r = startPage();
        EXPECT_EQ(var(*r, "UTAB_protect_6"), c.protect) << c.access << " " << c.ids;
        EXPECT_EQ(var(*r, "UTAB_devs_6"), c.secondText) << c.access << " " << c.ids;
    }
}

TEST_F(WebUsbPages, UsbGenerationAndVlanOfThePorts)
{
    // Port 2 uses VLAN 3, whose id 42 is shown as "3:42". VLAN 0 on port 1 shows "&lowast;", and
    // 21 on port 4 shows "&mdash;".
    ASSERT_TRUE(paramSet(pk::dsv_2vlan_, 2, "3"));
    ASSERT_TRUE(paramSet(pk::ipvlan_id_, 3, "42"));
    ASSERT_TRUE(paramSet(pk::dsv_2vlan_, 4, "21"));
    // With security on, the sec mark appears only on a port that has a device (port 1).
    ASSERT_TRUE(paramSet(pk::dsv_sec, "on"));
    plug({0, 1, 1, 2, "A", "B", "C"});
    std::unique_ptr<HttpRequest> r = startPage();
    const std::map<std::string, std::string> expected = {
        {"UTAB_23_4", "3.0"},        {"UTAB_23_5", "3.0"},     {"UTAB_23_6", "2.0"}, {"UTAB_23_20", "2.0"},
        {"UTAB_VLan_1", "&lowast;"}, {"UTAB_VLan_2", "3:42"}, {"UTAB_VLan_4", "&mdash;"},
        {"UTAB_sec_1", "1"},         {"UTAB_sec_2", "(unset)"},
    };
    for (const auto& kv : expected)
        EXPECT_EQ(var(*r, kv.first.c_str()), kv.second) << kv.first;
    // Five fast ports only on model 295.
    useModel("294");
    r = startPage();
    EXPECT_EQ(var(*r, "UTAB_23_4"), "3.0");
    EXPECT_EQ(var(*r, "UTAB_23_5"), "2.0");
    EXPECT_EQ(var(*r, "UTAB_23_9"), "(unset)");
}

TEST_F(WebUsbPages, LongListIsCutAtWholeEntriesAndClosed)
{
    // Eight devices behind a hub on port 8, every string 63 double quotes
    // (six bytes each once escaped).
    const std::string quotes(63, '"');
    for (int slot = 0; slot < 8; ++slot)
        plug({slot, 8, 0x1000 + slot, 0x2000, quotes, quotes, quotes});
    std::unique_ptr<HttpRequest> r = startPage();
    const std::string list = var(*r, "UTAB_dlist_8");
    // The list stays under kPortListSize, opens with "<ul>" and still ends with "</ul>".
    EXPECT_LT(list.size(), size_t(kPortListSize));
    EXPECT_EQ(list.compare(0, 4, "<ul>"), 0);
    EXPECT_EQ(list.compare(list.size() - 5, 5, "</ul>"), 0);
    size_t entries = 0, closes = 0;
    for (size_t p = 0; (p = list.find("<li ", p)) != std::string::npos; ++p)
        ++entries;
    for (size_t p = 0; (p = list.find("</li>", p)) != std::string::npos; ++p)
        ++closes;
    // Only whole entries are kept: two "<li " openings, each matched by a "</li>".
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(closes, entries);
    // No two raw double quotes appear side by side, so no descriptor text got in unescaped.
    EXPECT_EQ(list.find('"' + std::string("\"")), std::string::npos);
    // Cutting the list does not change the plugged count, nor the successor count of the entries
    // shown.
    EXPECT_EQ(var(*r, "USB_PLUGGED"), "8");
    EXPECT_EQ(var(*r, "UTAB_succs_8"), "1");
}

TEST_F(WebUsbPages, HostileDescriptorStringsAreEscaped)
{
    for (const std::string& s : hostileStrings()) {
        // Each hostile string is cut to 63 characters, the same length used in the long-list test.
        const std::string text = s.substr(0, 63);
        plug({0, 9, 1, 2, text, text, text});
        std::unique_ptr<HttpRequest> r = startPage();
        const std::string list = var(*r, "UTAB_dlist_9");
        // The expected entry is built with the same attribute escaping, with vendor and product
        // shown as "0001" and "0002".
        const std::string e = htmlAttrEscaped(text);
        EXPECT_NE(list.find("title=\"" + e + " (0001) " + e + " (0002) " + e + "\"> " + e + " " + e + " </li>"),
                  std::string::npos)
            << s;
    }
}

// ---- the port pages ----

TEST_F(WebUsbPages, PortPageOfAFourPortModel)
{
    useModel("287");
    ASSERT_TRUE(paramSet(pk::dsv_accctrl_, 3, "ids"));
    ASSERT_TRUE(paramSet(pk::dsv_pkkey_, 3, "secretkey"));
    ASSERT_TRUE(paramSet(pk::dsv_pkvalid_, 7, "week"));
    ASSERT_TRUE(paramSet(pk::dsv_tag_, 3, "<tag>"));
    plug({2, 3, 0x0781, 0x5567, "SanDisk", "100% Disk", "S&1"});
    plug({5, 3, 0x04f9, 0x0042, "Brother", "HL", "E7"});
    std::unique_ptr<HttpRequest> r = get("/security/usbpsec3.html");
    // The number in the page name picks the port, here 3.
    ASSERT_EQ(r->pageNumber, 3);
    ASSERT_EQ(usbport_page(r.get(), nullptr), 1);
    // UTAB_pvIDs joins the IDs of both devices on port 3 in slot order. The per-port fields come
    // from the first of them, slot 2, with "&" escaped. The port key shows only as "****", and the
    // "week" validity set for index 7 shows as Val2, next to Key2Idx "7".
    const std::map<std::string, std::string> expected = {
        {"Slot", "3"},
        {"UTAB_pvIDs", "0781:5567,04f9:0042"},
        {"UTAB_manu_3", "SanDisk"},
        {"UTAB_sern_3", "S&amp;1"},
        {"UTAB_prodID_3", "5567"},
        {"UTAB_vendID_3", "0781"},
        {"UTABprodN", "100% Disk"},
        {"UTAB_VLan", "every"},
        {"SelAccc_2", "1"},
        {"Meth", "ids"},
        {"VP", "None"},
        {"VPro", ""},
        {"Key2Idx", "7"},
        {"KeyVal1", "****"},
        {"KeyVal2", ""},
        {"DsvTag", "&lt;tag&gt;"},
        {"SelVali1_0", "1"},
        {"SelVali2_3", "1"},
        {"Val1", "off"},
        {"Val2", "week"},
        {"PKalive1", "sMtWTFS:00:23:19:12:31:23"},
        {"PortStatus", "USB port 3 status"},
        {"PortCfg", "USB port 3 security"},
        {"PortDscr", "USB port 3 description"},
    };
    for (const auto& kv : expected)
        EXPECT_EQ(var(*r, kv.first.c_str()), kv.second) << kv.first;
    // Only the suffixed variable is set; the bare prefix is not.
    EXPECT_EQ(r->varText("UTAB_manu_"), nullptr);
}

TEST_F(WebUsbPages, PortPageVlanAndIdsTexts)
{
    useModel("287");
    const struct {
        const char* vlan;
        const char* ids;
        const char* shownVlan;
        const char* vp;
    } cases[] = {
        {"0", "", "every", "None"},
        {"2", "0781:5567", "2", "0781:5567"},
        {"5", "<x>", "none", "&lt;x&gt;"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(paramSet(pk::dsv_2vlan_, 1, c.vlan));
        ASSERT_TRUE(paramSet(pk::dsv_vendprodIDs_, 1, c.ids));
        std::unique_ptr<HttpRequest> r = get("/security/usbport1.html");
        ASSERT_EQ(usbport_page(r.get(), nullptr), 1);
        EXPECT_EQ(var(*r, "UTAB_VLan"), c.shownVlan) << c.vlan;
        EXPECT_EQ(var(*r, "VP"), c.vp) << c.vlan;
    }
}

TEST_F(WebUsbPages, IdsOfTheDevicesStayWithinTheirLimit)
{
    for (int slot = 0; slot < 8; ++slot)
        plug({slot, 2, 0x1000 + slot, 0x00aa, "M", "P", "S"});
    std::unique_ptr<HttpRequest> r = get("/security/usbport2.html");
    ASSERT_EQ(usbport_page(r.get(), nullptr), 1);
    // Six pairs are 59 characters; a seventh would make 69.
    EXPECT_EQ(var(*r, "UTAB_pvIDs"), "1000:00aa,1001:00aa,1002:00aa,1003:00aa,1004:00aa,1005:00aa");
}

// A port the model does not have is no page: 404 like an unknown page.
class AbsentPageNotFoundUsbPort : public WebUsbPages {};

// Model 287 has four ports, so 5, 0, a non-number and a security page for port 9 are all absent
// pages and set no Slot. Port 4 is still served.
TEST_F(AbsentPageNotFoundUsbPort, NumbersOutsideThePorts)
{
    useModel("287");
    for (const char* path : {"/security/usbport5.html", "/security/usbport0.html", "/security/usbportN.html",
                             "/security/usbpsec9.html"}) {
        std::unique_ptr<HttpRequest> r = get(path);
        EXPECT_EQ(usbport_page(r.get(), nullptr), PAGE_ABSENT) << path;
        EXPECT_EQ(var(*r, "Slot"), "(unset)") << path;
    }
    std::unique_ptr<HttpRequest> r = get("/security/usbport4.html");
    EXPECT_EQ(usbport_page(r.get(), nullptr), 1);
}

TEST_F(WebUsbPages, KeyValidityOnlyOnItsModels)
{
    const struct {
        const char* model;
        bool validity;
    } cases[] = {{"287", true}, {"294", true}, {"295", true}, {"307", true}, {"306", false}, {"1000", false}};
    for (const auto& c : cases) {
        useModel(c.model);
        std::unique_ptr<HttpRequest> r = get("/security/usbpsec1.html");
        ASSERT_EQ(usbport_page(r.get(), nullptr), 1) << c.model;
        EXPECT_EQ(r->varText("Val1") != nullptr, c.validity) << c.model;
        EXPECT_EQ(r->varText("PKalive2") != nullptr, c.validity) << c.model;
    }
}

TEST_F(WebUsbPages, StarsKeepThePortKeyAndANewKeyReplacesIt)
{
    // The restart hook is replaced by a no-op so that saving a form restarts nothing in the test.
    webService().restart = [](int) {};
    useModel("287");
    ASSERT_TRUE(paramSet(pk::dsv_pkkey_, 3, "oldsecret"));
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    // The committed old key is the value that the "****" posts must keep.
    paramTable().commit();
    const struct {
        std::string form;
        const char* key;
    } cases[] = {
        {"action=set&dsv_pkkey_3=****&dsv_tag_3=t1", "oldsecret"},
        {"action=set&dsv_pkkey_3=newsecret", "newsecret"},
        {"action=set&dsv_pkkey_3=****", "newsecret"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HttpRequest> r = post("/security/usbpsec3.html", c.form, 3);
        EXPECT_EQ(usbport_page(r.get(), nullptr), 1) << c.form;
        EXPECT_EQ(paramText(pk::dsv_pkkey_, 3), c.key) << c.form;
        EXPECT_EQ(var(*r, "KeyVal1"), "****") << c.form;
        const std::string body = var(*r, "KeyVal1") + var(*r, "KeyVal2");
        // Neither key variable ever carries the key text.
        EXPECT_EQ(body.find("secret"), std::string::npos) << c.form;
    }
    EXPECT_EQ(paramText(pk::dsv_tag_, 3), "t1");
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
    webService().restart = nullptr;
}

TEST_F(WebUsbPages, SecurityOverviewRunsTheFormThenTheList)
{
    webService().restart = [](int) {};
    plug({0, 3, 1, 2, "A", "B", "C"});
    // The form is applied before the list is built, so the list already shows the new tag "front".
    std::unique_ptr<HttpRequest> r = post("/security/usb.html", "action=set&dsv_tag_3=front");
    EXPECT_EQ(usb_page(r.get(), nullptr), 1);
    EXPECT_EQ(paramText(pk::dsv_tag_, 3), "front");
    EXPECT_EQ(var(*r, "HeadInfo"), "Parameters have been changed.");
    EXPECT_EQ(var(*r, "USB_PLUGGED"), "1");
    EXPECT_NE(var(*r, "UTAB_dlist_3").find("<li>front</li>"), std::string::npos);
    webService().restart = nullptr;
}

}  // namespace
