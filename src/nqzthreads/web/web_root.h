// Library: web.
//
// Files under the template root: every path the web server serves is
// checked to stay inside it, whatever "..", symbolic link or proc magic
// link it meets on the way. The kernel checks this during the lookup
// itself (openat2 with RESOLVE_BENEATH from the root), so no component is
// read back per request; where the kernel lacks openat2, the real paths of
// root and file are compared instead. Shares no state; any thread.
#pragma once
#include <string>

// Opens path, which begins with root, with flags (O_CLOEXEC is added),
// refusing a lookup that leaves root: the descriptor, or -1 with errno set
// (EXDEV: it leads out of root). A symbolic link that stays inside root
// is followed when it is relative; an absolute one is refused. rootFd: the
// caller's descriptor of root from openRoot (kept open), or -1.
int openUnderRoot(const std::string& root, const std::string& path, int flags, int rootFd = -1);

// False when path, which begins with root, leads out of root; true when it
// stays inside or nothing is there (opening it then fails anyway).
bool staysUnderRoot(const std::string& root, const std::string& path, int rootFd = -1);

// A descriptor of the directory root for the lookups above (O_PATH; the
// caller closes it), or -1.
int openRoot(const std::string& root);
