// The USB port list (start page and USB security overview) and the pages
// of one port.
#include "usb_pages.h"
#include "catalogue.h"
#include "custom.h"
#include "encode.h"
#include "form_pages.h"
#include "http_request.h"
#include "param.h"
#include "param_choices.h"
#include "param_refusal.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "usbsrv_status.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest text of "UTAB_pvIDs".
constexpr size_t kPvIdsMax = 68;

// text escaped for markup; "???" for a missing text.
std::string shown(const char* text)
{
    if (!text || !*text)
        return "???";
    return htmlEscaped(text);
}

// value in lower-case hex with at least four digits (printf's "%04x").
void appendHex4(std::string& out, unsigned value)
{
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < 4; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

// The port power states as the port page offers them, with their texts
// (translated). A user switches a port on or off; "fail" is the power
// limit's mark (the port stays off until a user switches it on), offered
// only while the port holds it, so that a page saved unchanged keeps it.
struct PowerChoice {
    PortPower choice;
    const char* text;
};
#define N_(text) text
constexpr PowerChoice kPowerChoices[] = {
    {PortPower::on, N_("On")},
    {PortPower::off, N_("Off")},
    {PortPower::fail, N_("Port deactivated by power limit violation")},
};
#undef N_

bool powerOffered(PortPower choice, PortPower current)
{
    return choice != PortPower::fail || current == PortPower::fail;
}

const char* powerKey(PortPower choice)
{
    return ChoiceRows<PortPower>::keys[int(choice)];
}

// A posted power state the page does not offer is refused (the form's
// refusal) and left out; the form's other fields are saved.
void refuseUnofferedPower(HttpRequest* req, int port)
{
    const char* action = req->formValue("action");
    if (!action || std::strcmp(action, "set") != 0)
        return;
    char key[32];
    std::snprintf(key, sizeof key, "%s%d", pk::dsv_ppwr_.key, port);
    const PortPower current = paramChoice<PortPower>(pk::dsv_ppwr_, port);
    auto& fields = req->formFields;
    for (auto it = fields.begin(); it != fields.end();) {
        const char* name = it->name.c_str();
        if (name[0] == '_' && name[1] == '_')
            name += 2;
        std::string value = it->value;
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        bool offered = true;
        for (const PowerChoice& c : kPowerChoices)
            if (value == powerKey(c.choice))
                offered = powerOffered(c.choice, current);
        if (std::strcmp(name, key) != 0 || offered) {
            ++it;
            continue;
        }
        req->invalidFields.push_back({key, ParamRefusal{Refusal::Value, 0, 0}});
        it = fields.erase(it);
    }
}

// "PPwrOpt_n", "PPwrTxt_n" (translated) and "PPwrSel_n" for the port
// power states the port page offers; "PPwrOpt#" counts them.
void powerChoices(HttpRequest* req, int port)
{
    const PortPower current = paramChoice<PortPower>(pk::dsv_ppwr_, port);
    int n = 0;
    for (const PowerChoice& c : kPowerChoices) {
        if (!powerOffered(c.choice, current))
            continue;
        req->setVarN("PPwrOpt_", n, powerKey(c.choice));
        req->setVarN("PPwrTxt_", n, getmuText(c.text));
        if (c.choice == current)
            req->setVarN("PPwrSel_", n, "1");
        ++n;
    }
    req->setVarf("PPwrOpt#", "%d", n);
}

// The state text of a device: its owner while it has one, else whether
// the port's rules let it through. Escaped.
std::string deviceText(const UsbDeviceView& v)
{
    const std::string owner = paramText(pk::usb_owner_, v.slot + 1);
    if (owner == "Available")
        return v.accessAllowed ? getmuText("Available") : getmuText("No access");
    if (v.state != USB_DEV_CONNECTED)
        return htmlEscaped(owner);
    char text[512];
    std::snprintf(text, sizeof text, getmuText("Occupied by %s"), htmlEscaped(owner).c_str());
    return text;
}

// The device list of one port, cut at whole entries so that the closing
// "</ul>" always fits into kPortListSize bytes.
class PortList {
public:
    void add(const std::string& entry)
    {
        if (text_.size() + entry.size() + kClose.size() < size_t(kPortListSize))
            text_ += entry;
    }
    std::string closed() const { return text_ + kClose; }

private:
    const std::string kClose = "</ul>";
    std::string text_ = "<ul>";
};

int currentRow(const ParamFamily<P3List>& key, int index)
{
    P3List* p = paramTable().find(key, index);
    const int row = p ? p->current() : P3List::kNoRow;
    return row == P3List::kNoRow ? 0 : row;
}

std::string currentKey(const ParamFamily<P3List>& key, int index)
{
    P3List* p = paramTable().find(key, index);
    return p ? p->key() : "";
}

bool hasKeyValidity()
{
    return productHas(ModelFeature::FullFeatured);
}

void portOfList(HttpRequest* req, int port, int ports, int rights, const std::vector<UsbDeviceView>& onPort,
                int* plugged)
{
    const std::string power = paramText(pk::dsv_ppwr_, port);
    if (power != "on") {
        req->setVarN("UTAB_dlist_", port,
                     power == "fail" ? getmuText("Port deactivated by power limit violation")
                                     : getmuText("Port deactivated"));
        return;
    }
    PortList list;
    const std::string tag = paramText(pk::dsv_tag_, port);
    if (!tag.empty())
        list.add("<li>" + htmlEscaped(tag) + "</li>");
    const std::string access = paramText(pk::dsv_accctrl_, port);
    const bool idCheck = access == "ids" || access == "keyids";
    bool allMatch = true;
    bool hot = false, secure = false, tls = false;
    int devices = 0;
    for (const UsbDeviceView& v : onPort) {
        const std::string manu = shown(v.manufacturer.c_str()), prod = shown(v.productName.c_str());
        // <li [name="succN" style="display:none;" ]title="m (vvvv) p (pppp) serial"> m p </li>
        std::string entry = "<li ";
        if (devices > 0)
            entry.append("name=\"succ")
                .append(std::to_string(port))
                .append("\" style=\"display:none;\" ");
        entry.append("title=\"").append(manu).append(" (");
        appendHex4(entry, unsigned(v.vendor));
        entry.append(") ").append(prod).append(" (");
        appendHex4(entry, unsigned(v.product));
        entry.append(") ").append(shown(v.serial.c_str())).append("\"> ");
        entry.append(manu).append(" ").append(prod).append(" </li>");
        list.add(entry);
        secure = secure || paramOn(pk::dsv_sec);
        hot = hot || (v.state == USB_DEV_CONNECTED && rights >= 3);
        tls = tls || v.tls;
        if (idCheck && allMatch)
            allMatch = v.idsMatch;
        ++devices;
    }
    *plugged += devices;
    // The first entry of a name is the one a page shows: each is set once,
    // the device text from the last device.
    if (devices > 0)
        req->setVarN("UTAB_devs_", port, deviceText(onPort.back()).c_str());
    if (secure)
        req->setVarN("UTAB_sec_", port, "1");
    if (tls)
        req->setVarN("UTAB_ssl_", port, "1");
    if (devices > 0) {
        req->setVarN("UTAB_dlist_", port, list.closed().c_str());
        if (devices > 1)
            req->setVarN("UTAB_succs_", port, "1");
    }
    const int fastPorts = product_params.hw_project == 295 ? 5 : 4;
    req->setVarN("UTAB_23_", port, port <= fastPorts ? "3.0" : "2.0");
    if (hot)
        req->setVarN("UTAB_hot_", port, "1");
    if (access == "keyids")
        req->setVarN("UTAB_protect_", port, allMatch ? "status" : "statusred");
    else if (access == "ids")
        req->setVarN("UTAB_protect_", port, allMatch ? "chain" : "chainred");
    else if (access == "key")
        req->setVarN("UTAB_protect_", port, "lock");
    const long v = paramInt(pk::dsv_2vlan_, port);
    if (v < 1)
        req->setVarN("UTAB_VLan_", port, "&lowast;");
    else if (v > ports)
        req->setVarN("UTAB_VLan_", port, "&mdash;");
    else
        req->setVarNf("UTAB_VLan_", port, "%ld:%ld", v,
                      paramExists(pk::ipvlan_id_, int(v)) ? paramInt(pk::ipvlan_id_, int(v)) : -1L);
}

}  // namespace

void usbPortList(HttpRequest* req, int rights)
{
    const int ports = usbPortCount();
    const std::vector<std::vector<UsbDeviceView>> devices = usbDevicesOnPorts(ports);
    int plugged = 0;
    for (int port = 1; port <= ports; ++port)
        if (paramExists(pk::dsv_ppwr_, port))
            portOfList(req, port, ports, rights, devices[size_t(port - 1)], &plugged);
    req->setVarf("USB_PLUGGED", "%d", plugged);
}

int usb_page(HttpRequest* req, PageEntry* page)
{
    const int result = param_form_page(req, page);
    if (result == 1)
        usbPortList(req, paramOn(pk::sessKeys) ? req->userLevel : 4);
    return result;
}

int usbport_page(HttpRequest* req, PageEntry* page)
{
    const int ports = usbPortCount();
    const int b = req->pageNumber;
    const bool validity = hasKeyValidity();
    if (b < 1 || b > ports)
        return PAGE_ABSENT;
    const FamilyKey* const perPort[] = {&pk::dsv_ppwr_,        &pk::dsv_2vlan_, &pk::dsv_accctrl_,
                                        &pk::dsv_vendprodIDs_, &pk::dsv_tag_,   &pk::dsv_dscr_};
    for (const FamilyKey* key : perPort)
        if (!paramExists(*key, b))
            return PAGE_ABSENT;
    const FamilyKey* const perKey[] = {&pk::dsv_pkkey_, &pk::dsv_pkvalid_, &pk::dsv_pkalive_};
    for (const FamilyKey* key : perKey) {
        if (!validity && key != &pk::dsv_pkkey_)
            continue;
        if (!paramExists(*key, b) || !paramExists(*key, b + ports))
            return PAGE_ABSENT;
    }
    refuseUnofferedPower(req, b);
    const int result = param_form_page(req, page);
    if (result != 1)
        return result;

    req->setVarf("Slot", "%d", b);
    if (paramExists(pk::dsv_ppwr_, b))
        powerChoices(req, b);
    if (paramChoice<PortPower>(pk::dsv_ppwr_, b) == PortPower::on) {
        std::string ids;
        bool first = true;
        for (const UsbDeviceView& v : usbDevicesOnPort(b)) {
            char pair[16];
            std::snprintf(pair, sizeof pair, "%04x:%04x", unsigned(v.vendor), unsigned(v.product));
            const std::string longer = ids.empty() ? pair : ids + "," + pair;
            if (longer.size() <= kPvIdsMax)
                ids = longer;
            if (!first)
                continue;
            first = false;
            req->setVarN("UTAB_manu_", b, shown(v.manufacturer.c_str()).c_str());
            req->setVarN("UTAB_sern_", b, shown(v.serial.c_str()).c_str());
            req->setVarNf("UTAB_prodID_", b, "%04x", unsigned(v.product));
            req->setVarNf("UTAB_vendID_", b, "%04x", unsigned(v.vendor));
            req->setVar("UTABprodN", shown(v.productName.c_str()).c_str());
        }
        if (!ids.empty())
            req->setVar("UTAB_pvIDs", ids.c_str());
    }
    const long vlan = paramInt(pk::dsv_2vlan_, b);
    if (vlan <= 0)
        req->setVar("UTAB_VLan", getmuText("every"));
    else if (vlan > ports)
        req->setVar("UTAB_VLan", getmuText("none"));
    else
        req->setVarf("UTAB_VLan", "%ld", vlan);
    req->setVarN("SelAccc_", currentRow(pk::dsv_accctrl_, b), "1");
    req->setVar("Meth", currentKey(pk::dsv_accctrl_, b).c_str());
    const std::string ids = paramText(pk::dsv_vendprodIDs_, b);
    req->setVar("VP", ids.empty() ? getmuText("None") : htmlEscaped(ids).c_str());
    req->setVar("VPro", htmlEscaped(ids).c_str());
    req->setVarf("Key2Idx", "%d", b + ports);
    // A key is never shown: "****" stands for a key that is set, and a
    // form sending it back keeps the key.
    req->setVar("KeyVal1", paramText(pk::dsv_pkkey_, b).empty() ? "" : "****");
    req->setVar("KeyVal2", paramText(pk::dsv_pkkey_, b + ports).empty() ? "" : "****");
    req->setVar("DsvTag", htmlEscaped(paramText(pk::dsv_tag_, b)).c_str());
    req->setVar("DsvDscr", htmlEscaped(paramText(pk::dsv_dscr_, b)).c_str());
    if (validity) {
        req->setVarN("SelVali1_", currentRow(pk::dsv_pkvalid_, b), "1");
        req->setVarN("SelVali2_", currentRow(pk::dsv_pkvalid_, b + ports), "1");
        req->setVar("PKalive1", htmlEscaped(paramText(pk::dsv_pkalive_, b)).c_str());
        req->setVar("PKalive2", htmlEscaped(paramText(pk::dsv_pkalive_, b + ports)).c_str());
        req->setVar("Val1", currentKey(pk::dsv_pkvalid_, b).c_str());
        req->setVar("Val2", currentKey(pk::dsv_pkvalid_, b + ports).c_str());
    }
    req->setVarf("PortStatus", getmuText("USB port %d status"), b);
    req->setVarf("PortCfg", getmuText("USB port %d security"), b);
    req->setVarf("PortDscr", getmuText("USB port %d description"), b);
    return 1;
}
