// The TLS start-up step: a device key pair on its way when there is none,
// OpenSSL seeded, the crypto engine set up.
#include "tls.h"
#include "cert.h"
#include "certfiles.h"
#include "fileutil.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "product_settings.h"
#include "ticks.h"
#include "wallclock.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
constexpr int kFirstClockYear = 2019;  // a clock at or before this was never set
constexpr int kValidYears = 2;

void setNumber(Cert* c, const char* key, int v)
{
    char t[16];
    std::snprintf(t, sizeof t, "%d", v);
    c->setAttribute(key, t);
}

void requestDevicePair()
{
    Cert* c = Cert::instance();
    c->setAttribute("ctry", kMakerCountry);
    c->setAttribute("sn", kMakerState);
    c->setAttribute("ln", kMakerLocality);
    c->setAttribute("on", kMakerOrganisation);
    c->setAttribute("mail", kMakerMail);
    c->setAttribute("cn", product_params.default_name);

    setDeviceCertValidity(c);

    // Before an address is set the certificate would name 0.0.0.0.
    const std::string ip = paramText(pk::ip_addr);
    if (!ip.empty() && ip != "0.0.0.0") {
        char san[256];
        std::snprintf(san, sizeof san, "DNS:%s,IP:%s", ip.c_str(), ip.c_str());
        c->setAttribute("san", san);
    } else {
        c->setAttribute("san", "");
    }
    // The device's own size: whatever the store parsed before (a CA from
    // the SD card, a page) is no part of the device pair.
    c->accept(3, Cert::kDefaultBits);
    startCertGenerator();
}

}  // namespace

void setDeviceCertValidity(Cert* c)
{
    int year, month, day;
    // The certificate's times are UTC midnights: today's date in the local
    // zone would lie in the future for the hours a zone east of UTC is
    // already a day ahead, and clients would refuse the certificate.
    struct tm now{};
    if (wallUtcNow(&now) && now.tm_year + 1900 > kFirstClockYear) {
        year = now.tm_year + 1900;
        month = now.tm_mon + 1;
        day = now.tm_mday;
    } else {
        year = int(product_params.year);
        month = int(product_params.month);
        day = 1;
    }
    setNumber(c, "syear", year);
    setNumber(c, "smon", month);
    setNumber(c, "sday", day);
    setNumber(c, "eyear", year + kValidYears);
    setNumber(c, "emon", month);
    // 29 February has no twin two years later; the end date must be valid
    // or the generation is refused.
    setNumber(c, "eday", (month == 2 && day == 29) ? 28 : day);
}

namespace {

void bootInit()
{
    const std::string key = sysPath(certFile[0]);
    if (fileSize(key.c_str(), nullptr, 0, nullptr) < 0)
        requestDevicePair();
    else
        Cert::instance();

    SSL_load_error_strings();
    ERR_load_crypto_strings();
    RAND_poll();
    const int64_t seed = getTicks();
    RAND_add(&seed, sizeof seed, 0.0);

    InitHwEngineServerSSL();
    chmod(key.c_str(), 0600);
}

std::once_flag g_once;
}  // namespace

void tlsBootInit()
{
    std::call_once(g_once, bootInit);
}
