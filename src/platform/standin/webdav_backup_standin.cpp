// STAND-IN until the WebDAV backup exists: no backup is ever due.
// Replaced in place by the WebDAV log upload and backup.
#include "webdav_backup.h"

void dailyWebDavBackup() {}
