// Library: jvd.
//
// The Wi-Fi settings page and the scan table it polls. The supplicant is
// asked through the control client (in the calling task); the station list
// is copied under its lock and written outside it, so a slow browser never
// holds up the WiFi task. SSIDs, flags and every status text are
// HTML-escaped.
#pragma once

class HttpRequest;
class StatusSink;
struct PageEntry;

// "/network/wlan.html": the generic form, then "LeftLink" or "WifiLink",
// the supplicant's verbose status as "WifiState", "WifiPng", "WifiLevNo",
// "WifiBCF", "WifiName", "WifiP2P", "WifiUUID", "WifiMaPro", and the
// 802.1X CA certificates (Custom::setCaCertVars).
int wlan_page(HttpRequest* req, PageEntry* page);

// "/network/wifis.html" (raw): "scan=1..." asks for a scan; the body is
// the scan table, streamed.
int wifis_page(HttpRequest* req, PageEntry* page);

// The scan table: "SCANNING|" while a scan is pending; else the
// supplicant's state, "|" and one table row per station, numbered from 1.
void wifi_scan_table(StatusSink* out);
