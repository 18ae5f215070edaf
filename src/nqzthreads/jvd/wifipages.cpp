// The Wi-Fi settings page and its scan table.
#include "wifi_pages.h"
#include "catalogue.h"
#include "custom.h"
#include "encode.h"
#include "form_pages.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "iobuffer.h"
#include "net_pages.h"
#include "page_sink.h"
#include "param_access.h"
#include "wifi.h"
#include "wifi_status.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frees a control-client answer however the caller leaves.
struct Answer {
    ioBuffer buf;
    ~Answer() { buf.release(); }
    const char* text() const { return buf.data ? buf.data : ""; }
    size_t length() const { return buf.data ? size_t(buf.length) : 0; }
};

const char* band(int freq)
{
    return freq < 4700 ? "2.4GHz" : "5GHz";
}

// What a table row shows of a station, copied under the list's lock.
struct ScanRow {
    int level;
    int freq;
    int channel;
    std::string ssid;
    std::string flags;
};

std::vector<ScanRow> copyStations()
{
    std::vector<ScanRow> rows;
    stationListLock("wifi_scan_table");
    for (const WifiStat* s = stationList; s; s = s->next)
        rows.push_back(ScanRow{s->level, s->freq, s->channel, s->ssid, s->flags});
    stationListUnlock("wifi_scan_table");
    return rows;
}

void scanTableStream(HtmlStreamer* s)
{
    wifi_scan_table(s);
}

}  // namespace

int wlan_page(HttpRequest* req, PageEntry* page)
{
    const int result = param_form_page(req, page);
    if (result != 1)
        return result;
    req->setVar(paramOn(pk::wifi) ? "WifiLink" : "LeftLink", "act");

    Answer status;
    wpaStatusVerbose(status.buf);
    const char* text = status.text();
    const size_t length = status.length();
    char value[256];
    wpaStatusState(text, length, value, sizeof value);
    req->setVar("WifiState", htmlEscaped(value, sizeof value).c_str());
    int level = 0, noise = 0;
    if (wlan_get_level(text, length, level, noise)) {
        req->setVarf("WifiPng", "%d", wifiLevelClass(level));
        req->setVarf("WifiLevNo", "%d / %d", level, noise);
    } else {
        req->setVar("WifiPng", "0");
    }
    int freq = 0, channel = 0;
    if (wpaStatusFreq(text, length, freq, channel))
        req->setVarf("WifiBCF", "%s / %d / %d", band(freq), channel, freq);
    wpaStatusSsid(text, length, value, sizeof value);
    req->setVar("WifiName", htmlEscaped(value, sizeof value).c_str());
    wpaStatusP2pAddress(text, length, value, sizeof value);
    req->setVar("WifiP2P", htmlEscaped(value, sizeof value).c_str());
    wpaStatusUuid(text, length, value, sizeof value);
    req->setVar("WifiUUID", htmlEscaped(value, sizeof value).c_str());
    if (wifiDriverName(value, sizeof value))
        req->setVar("WifiMaPro", htmlEscaped(value, sizeof value).c_str());
    // The soft access point, so that the administrator can join it: its
    // network name and passphrase. The passphrase stays a secret everywhere
    // else (shown as "****"); this page is the administrator's only.
    if (req->userLevel >= LEVEL_ADMIN) {
        req->setVar("SoftApSsid", htmlEscaped(softApSsid()).c_str());
        req->setVar("SoftApPsk", htmlEscaped(paramText(kSoftApPassphraseKey)).c_str());
    }
    Custom::setCaCertVars(req);
    return 1;
}

int wifis_page(HttpRequest* req, PageEntry*)
{
    const char* scan = req->formValue("scan");
    if (scan && scan[0] == '1')
        wpaScan();
    HtmlStreamer* s = new HtmlStreamer("Wifis", 0);
    s->callback = scanTableStream;
    return s->launch();
}

void wifi_scan_table(StatusSink* out)
{
    if (WifiStat::lastScan.load() == -1) {
        out->write("SCANNING|", 9);
        return;
    }
    {
        Answer status;
        wpaStatus(status.buf);
        char state[64];
        wpaStatusState(status.text(), status.length(), state, sizeof state);
        const std::string shown = htmlEscaped(state, sizeof state) + "|";
        out->write(shown.data(), shown.size());
    }
    // The rows are written outside the lock: a slow reader never holds up
    // the WiFi task's updates.
    const std::vector<ScanRow> rows = copyStations();
    const char* unknown = getmuText("unknown");
    const char* transfer = getmuText("transfer");
    int n = 0;
    for (const ScanRow& r : rows) {
        ++n;
        const bool p2p = r.flags.find("[P2P]") != std::string::npos;
        const bool adHoc = r.flags.find("[IBSS]") != std::string::npos;
        out->printf("<tr><td><span class=\"wfl l%d tab\"></span></td>\n", wifiLevelClass(r.level));
        const std::string ssid = r.ssid.empty() ? std::string(unknown) : r.ssid;
        out->printf("<td id=\"WN%d\">%s</td>", n, htmlEscaped(ssid).c_str());
        out->printf("<td id=\"WE%d\">%s</td>", n, htmlEscaped(r.flags).c_str());
        out->printf("<td id=\"WB%d\"> %s </td>", n, band(r.freq));
        out->printf("<td id=\"WF%d\">[%3d / %4d]</td>", n, r.channel, r.freq);
        out->printf("<td id=\"WI%d\">%s</td>\n", n, p2p ? "SoftAP " : adHoc ? "AdHoc " : "Infrastructure");
        if (adHoc)
            out->printf("<td></td></tr>\n");
        else
            out->printf("<td><a class=\"btn tab\" href=\"javascript:trans(%d)\" onfocus=\"this.blur();\">"
                        " <span class=\"ic fwd\"></span>%s</a></td></tr>\n",
                        n, transfer);
    }
}
