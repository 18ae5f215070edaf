// Library: notify.
// The WebDAV uploads: a finished monitoring log file, and the backup of
// the parameter file, the certificates and the support information.
//
// Each upload is a short-lived task (webdav_upload.h); only one works at a
// time (`WebDav::incas`, taken by compare-and-swap), a second one ends at
// once. Init installs these functions into core's seams: the monitoring
// log's upload start, the parameter table's backup hook and the reload
// watcher's daily check.
#pragma once

// Starts the upload of the finished monitoring log file index (0..10).
void startWebDavMoni(int index);

// Starts a backup task (first pass after 10 s) when `wdav_bupdir` has a
// value, no upload is at work and the active interface is up. True when
// one was started.
bool startWebDavBackup();

// The daily backup: when the local year is after 2017, `wdav_bupday` is
// on, the hour is `wdav_buph` and no backup was due yet this day of the
// month, it records the day and starts a backup.
void dailyWebDavBackup();
// Tests only: no day recorded.
void resetDailyWebDavBackup();
