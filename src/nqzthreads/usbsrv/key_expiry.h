// Expiry of the USB access keys.
#pragma once

// Withdraws the access keys whose validity has ended.
void expireKeys();
