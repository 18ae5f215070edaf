// Library: platform.
// The daily WebDAV backup of the parameters.
#pragma once

// Uploads the daily backup when it is due; does nothing otherwise.
void dailyWebDavBackup();
