#include "applog.h"
#include "startup_steps.h"
#include "certfiles.h"
#include "fileutil.h"
#include "ip_addr.h"
#include "moni.h"
#include "param.h"
#include "paths.h"
#include "ptable.h"
#include "supervisor.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr uint64_t kSmallRam = 0x8000000;  // 128 MiB
constexpr long kRootCertMinSize = 512;
const char* const kRootCertLink = "/etc/certs/cert_root.pem";
const char* const kDot1xDir = "/etc/certs/802.1x";

void logError(const char* format, const char* path)
{
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("supervisor", kLogMoni | MONI_ERR, format, path);
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory unless it is one, and gives it 0755 whatever the
// process mask made of the creation.
bool makeDir(const char* appliancePath)
{
    std::string path = sysPath(appliancePath);
    if (!isDirectory(path) && mkdir(path.c_str(), 0755) != 0)
        return false;
    return chmod(path.c_str(), 0755) == 0;
}

void writeSysctl(const char* appliancePath, const char* value)
{
    // A file that cannot be written is reported by the file routine.
    writeTextFile(sysPath(appliancePath).c_str(), value);
}

// The file an old link named: an absolute target is an appliance path, a
// relative one is relative to the link's directory.
std::string linkTargetPath(const std::string& linkDir, const std::string& target)
{
    if (!target.empty() && target[0] == '/')
        return sysPath(target);
    return linkDir + "/" + target;
}
}  // namespace

int startPrefixLength(const IpAddr& mask, bool maskSet, int pfxlen)
{
    if (!maskSet || pfxlen != 24)
        return pfxlen;
    if (mask.isV6())
        return 0;
    uint32_t word = ntohl(mask.ipv4());
    int n = 0;
    while (n < 32 && (word & (0x80000000u >> n)))
        ++n;
    return n;
}

const char* usbfsLimitText(uint64_t freeBytes)
{
    return freeBytes <= kSmallRam ? "16" : "512";
}

void writeKernelWriteback()
{
    writeSysctl("/proc/sys/vm/dirty_expire_centisecs", "100");
    writeSysctl("/proc/sys/vm/dirty_writeback_centisecs", "100");
}

bool writeUsbfsLimit()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return false;
    const char* text = usbfsLimitText(uint64_t(si.freeram) * si.mem_unit);
    std::string path = sysPath("/sys/module/usbcore/parameters/usbfs_memory_mb");
    return writeTextFile(path.c_str(), text);
}

void moveRootCertLink()
{
    const std::string link = sysPath(kRootCertLink);
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return;
    target[n] = '\0';
    const std::string certs = sysPath(certDir);
    const std::string resolved = linkTargetPath(certs, target);
    struct stat st;
    if (stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRootCertMinSize) {
        const char* slash = std::strrchr(target, '/');
        const std::string name = slash ? slash + 1 : target;
        if (name.empty() || name == "." || name == "..")
            return;
        if (!makeDir(certDir) || !makeDir(kDot1xDir)) {
            logError("Error: 802.1 certificates not found (at %s).", kDot1xDir);
            return;
        }
        const std::string newLink = sysPath(kDot1xDir) + "/" + name;
        unlink(newLink.c_str());
        if (symlink(("../" + name).c_str(), newLink.c_str()) != 0) {
            LOGF_ERROR("supervisor", kLogConsole, "%s: cannot link %s", kDot1xDir, name.c_str());
            return;
        }
    }
    unlink(link.c_str());
}

void makeCertDirs()
{
    if (!makeDir(certDir))
        logError("Error: certificate not found (at %s).", certDir);
    if (!makeDir(kDot1xDir))
        logError("Error: 802.1 certificates not found (at %s).", kDot1xDir);
}

bool importedKeyOrphaned()
{
    struct stat key, cert;
    if (stat(sysPath(certFile[1]).c_str(), &key) != 0 || key.st_size < 2)
        return false;
    return stat(sysPath(certFile[4]).c_str(), &cert) != 0 || cert.st_size == 0;
}

void countRestart(PTable& table)
{
    auto bump = [&table](const ScalarKey& key) {
        Param* p = table.ref(key);
        if (!p)
            return;
        long v = std::strtol(p->stored().c_str(), nullptr, 10);
        p->setFromString(std::to_string(v + 1).c_str());
    };
    // One more crash when this start follows one: the banner's count.
    if (!shutdownOk)
        bump(pk::crashes);
    Param* mask = table.ref(pk::ip_mask);
    Param* pfx = table.ref(pk::ip_pfxlen);
    if (mask && pfx) {
        int len = int(std::strtol(pfx->stored().c_str(), nullptr, 10));
        IpAddr value(mask->stored().c_str());
        int adjusted = startPrefixLength(value, mask->hasValue(), len);
        if (adjusted != len)
            pfx->setFromString(std::to_string(adjusted).c_str());
    }
    bump(pk::life);
}
