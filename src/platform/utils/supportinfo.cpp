#include "supportinfo.h"
#include <cstring>
#include "fileutil.h"
#include "param_access.h"
#include "paths.h"
#include "process_state.h"
#include "product.h"
#include "sdslot.h"
#include "ticks.h"
#include "timetext.h"
#include "version.h"
#include "wallclock.h"
#include <atomic>
#include <cstdio>
#include <string>

namespace {

constexpr int kRulerLength = 96;
constexpr int64_t kSupportInfoInterval = 6000;  // ticks
constexpr long kSdCardFeature = 0x200000;
constexpr size_t kCertDirLength = 10;  // strlen("/etc/certs")

std::atomic<int64_t> g_lastWritten{INT64_MIN};

void ruler(ioBuffer& buf)
{
    char line[kRulerLength + 1];
    for (int i = 0; i < kRulerLength; ++i)
        line[i] = (i & 1) ? '-' : '+';
    line[kRulerLength] = 0;
    buf.printf("%s", line);
}

void upperMac(char* out, size_t size)
{
    const uint8_t* m = product_params.ethaddr0;
    std::snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

void writeInfoBanner(ioBuffer& buf, const char* title)
{
    const ProductParams& p = product_params;
    char up[32];
    uptimeText(getTicks(), up, false);
    ruler(buf);
    buf.printf("\r\n+-+\r\n+-+ %s %s %s alive:%s restarts:%d/%d", title, p.default_name,
               paramText(pk::ip_addr).c_str(), up, (int)paramInt(pk::life), KickOff);
    buf.printf("\r\n+-+ %s SN:%03d%04d%02d%05d dbg:%08x HW:%d.%d FW:%d SW:%d.%d.%d\r\n",
               p.product_name, (int)p.hw_project, (int)p.year, (int)p.month, (int)p.serial_no,
               (unsigned)paramInt(pk::debugflags), (int)p.hw_major, (int)p.hw_minor,
               (int)NqzpSystemParams::linux_version, NqzpSystemParams::version(),
               NqzpSystemParams::release(), NqzpSystemParams::subrelease());
    buf.printf("+-+ %s\r\n", NqzpSystemParams::sys_version_str);
    struct tm tm;
    if (wallLocalNow(&tm))
        buf.printf("+-+ %02d.%02d.%04d %02d:%02d:%02d %-30s\r\n", tm.tm_mday, tm.tm_mon + 1,
                   tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   paramText(pk::ntp_tzone).c_str());
    buf.printf("+-+\r\n");
    ruler(buf);
    buf.printf("\r\n\r\n");
}

int writeSupportInfo(const char* path, const char* finalText)
{
    FILE* f = std::fopen(path, "we");
    if (!f)
        return -1;
    const ProductParams& p = product_params;
    char serial[32];
    productSerialText(serial, sizeof serial);
    char mac[18];
    upperMac(mac, sizeof mac);
    char up[32];
    uptimeText(getTicks(), up, false);
    std::string host = paramText(pk::sys_name);

    int n = 0;
    auto add = [&](int r) { n += r > 0 ? r : 0; };
    add(std::fprintf(f, "\r\n"));
    add(std::fprintf(f, "  Device: %-50s\r\n", p.product_name));
    add(std::fprintf(f, "  Name  : %-50s\r\n", p.default_name));
    if (!host.empty())
        add(std::fprintf(f, "  Host  : %-50s\r\n", host.c_str()));
    add(std::fprintf(f, "  Serial: %s\r\n", serial));
    add(std::fprintf(f, "  IPv4  : %-50s\r\n", paramText(pk::ip_addr).c_str()));
    add(std::fprintf(f, "  MAC   : %-50s\r\n", mac));
    add(std::fprintf(f, "  Starts: %-3d total:%-3d alive since %-26s\r\n", KickOff,
                     (int)paramInt(pk::life), up));
    add(std::fprintf(f, "  Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d\r\n", (int)p.hw_major,
                     (int)p.hw_minor, (int)NqzpSystemParams::linux_version,
                     NqzpSystemParams::version(), NqzpSystemParams::release(),
                     NqzpSystemParams::subrelease()));
    add(std::fprintf(f, "  Time  : "));
    struct tm tm;
    if (wallLocalNow(&tm))
        add(std::fprintf(f, "%02d.%02d.%04d %02d:%02d:%02d  %-30s\r\n", tm.tm_mday, tm.tm_mon + 1,
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         paramText(pk::ntp_tzone).c_str()));
    else
        add(std::fprintf(f, " not available \r\n"));
    add(std::fprintf(f, "========================\r\n"));
    if (finalText)
        add(std::fprintf(f, "\r\n>> finally written:%s\r\n", finalText));
    std::fclose(f);
    return n;
}

bool writeSupportInfoThrottled(const char* dir, int64_t now)
{
    if (now < 0)
        now = getTicks();
    int64_t last = g_lastWritten.load();
    if (last != INT64_MIN && now - last < kSupportInfoInterval)
        return true;
    g_lastWritten.store(now);
    std::string path = std::string(dir) + "/" + product_params.default_name + ".log";
    return writeSupportInfo(path.c_str(), nullptr) >= 0;
}

void resetSupportInfoStamp()
{
    g_lastWritten.store(INT64_MIN);
}

bool isCardPrivateKey(const char* path)
{
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    const char* base = slash ? slash + 1 : path;
    return base && (std::strcmp(base, "cert_fpkey.pem") == 0 || std::strcmp(base, "cert_rpriv.pem") == 0);
}

bool sdCardBUp(const char* path, bool copyPrivateKeys)
{
    if (!(paramInt(pk::sw_features) & kSdCardFeature) || !paramOn(pk::autoSync))
        return false;
    if (!path || std::char_traits<char>::length(path) < kCertDirLength)
        return false;
    if (!copyPrivateKeys && isCardPrivateKey(path))
        return false;
    std::string dest = std::string("/var/slot1") + (path + kCertDirLength);
    bool ok = false;
    withWritableCard([&] {
        ok = copyFile(sysPath(path).c_str(), sysPath(dest).c_str(), false, nullptr);
        writeSupportInfoThrottled(sysPath("/var/slot1").c_str());
        return ok;
    });
    return ok;
}
