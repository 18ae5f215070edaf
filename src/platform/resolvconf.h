// Library: platform.
// The resolver file "/etc/resolv.conf", generated from the DNS parameters.
#pragma once

// Rewrites the resolver file in place (it may be bind-mounted elsewhere).
// False when it cannot be written.
bool writeResolvConf();
