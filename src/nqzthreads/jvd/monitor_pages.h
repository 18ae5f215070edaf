// Library: jvd.
//
// The monitoring page and the backup page. Both run in the connection's
// thread and read the status values of other tasks through their owners'
// copies: the log's message count under its lock, the SD card slot through
// sdSlotView(), the WebDAV and syslog states and the mail counters from
// atomics. Every outside text is HTML-escaped before it becomes a page
// variable.
#pragma once
#include <cstdint>

class HttpRequest;
struct PageEntry;

// "/device/monitor.html". With "action=set": the fields, and the check
// boxes "MoniFlag_<n>" as bit n of `moniflags`; on any change commit and
// save and "HeadInfo". With "action=bupnow": a new log file (the finished
// one is uploaded) when no upload is at work and `wdav_monion` is on, else
// the log mail (PM_NOTIFY evMoniLogMail to the notification task) when
// `monimail` and `monimailto` are set; both answer with the waiting page.
// Otherwise the log, mail, WebDAV and syslog variables; result 1.
int monitor_page(HttpRequest* req, PageEntry* page);

// "/maintenance/backup.html": the generic form, then with
// "action=exportnow" the WebDAV backup (the parameter table's effects)
// and the waiting page; otherwise the SD card and WebDAV variables.
int backup_page(HttpRequest* req, PageEntry* page);

// Megabytes of a kilobyte figure as the backup page shows them:
// (kB + 521) / 1024, without fraction.
int64_t sdMegabytes(int64_t kilobytes);
