#include "mail_fixture.h"
#include "mail.h"
#include "notify_services.h"
#include "notify_task.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "strutil.h"
#include "wallclock.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

constexpr time_t MailFixture::kNow;
std::vector<MailUsbDevice> g_mailDevices;

namespace {

int fixtureDevices(MailUsbDevice* out, int max)
{
    int n = 0;
    for (const MailUsbDevice& d : g_mailDevices)
        if (n < max)
            out[n++] = d;
    return n;
}

// Mail settings the tests change, put back to their defaults.
struct Key {
    const char* name;
    int index;
};
const Key kMailKeys[] = {
    {"mailto_", 1}, {"mailto_", 2}, {"mailsub", 0}, {"monimailsub", 0}, {"monimailto", 0}, {"smtp_srv", 0},
    {"pop3_srv", 0}, {"smtp_sender", 0}, {"smtp_usr", 0}, {"smtp_pwd", 0}, {"pop3_usr", 0}, {"pop3_pwd", 0},
    {"smtp_auth", 0}, {"smtp_port", 0}, {"smtp_secure", 0}, {"smtp_sign", 0}, {"smtp_encrypt", 0},
    {"smtp_attpkey", 0}, {"sys_name", 0}, {"sys_descr", 0}, {"sys_contact", 0}, {"dns_domain", 0},
    {"ip_addr", 0}, {"notisys_", 1}, {"notisys_", 2}, {"notiusb_", 1}, {"notiusb_", 2}, {"notistat_", 1},
    {"notistat_", 2}, {"notisdcard_", 1}, {"notisdcard_", 2}, {"notibup_", 1}, {"notibup_", 2},
    {"dsv_sec", 0}, {"ntp_tzone", 0}, {"dsv_tag_", 1}, {"dsv_tag_", 2}, {"dsv_accctrl_", 1},
    {"dsv_accctrl_", 2},
};
// Their values before the first test changed anything.
std::vector<std::string>& defaults()
{
    static std::vector<std::string> d = [] {
        std::vector<std::string> v;
        for (const Key& k : kMailKeys)
            v.push_back(paramText(k.name, k.index));
        return v;
    }();
    return d;
}

}  // namespace

void MailFixture::SetUp()
{
    RingFixture::SetUp();
    char tmpl[] = "/tmp/mailtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    setenv("TZ", "UTC", 1);
    tzset();
    wallClockFix(kNow);
    const std::vector<std::string>& d = defaults();
    for (size_t i = 0; i < d.size(); ++i)
        paramSet(kMailKeys[i].name, d[i].c_str(), kMailKeys[i].index);
    std::snprintf(Tan, sizeof Tan, "%s", "NoTAN");
    useProduct("287");
    g_mailDevices.clear();
    notifyService().usbDevices = fixtureDevices;
}

void MailFixture::TearDown()
{
    notifyService().usbDevices = nullptr;
    wallClockRelease();
    std::system(("rm -rf '" + root + "'").c_str());
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
    RingFixture::TearDown();
}

void MailFixture::useProduct(const std::string& model, unsigned features)
{
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/" + model);
    ASSERT_TRUE(in.good()) << model;
    rootFile("/proc/product_params", std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(readProductParams());
    Param* f = paramTable().ref(pk::sw_features);
    ASSERT_NE(f, nullptr);
    const std::string text = std::to_string(features);
    f->set(text.c_str(), int(text.size()));
    ASSERT_EQ(uint32_t(paramInt(pk::sw_features)), features);
}

void MailFixture::rootFile(const std::string& rel, const std::string& text)
{
    const std::string full = root + rel;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream(full, std::ios::binary) << text;
}

std::string MailFixture::readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string maskUptime(const std::string& text)
{
    // "Uptime: <digits> days <digits and colons> hours" becomes "Uptime: X".
    static const std::string head = "Uptime: ";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(head, from)) != std::string::npos;) {
        size_t i = at + head.size();
        const size_t days = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        bool ok = i > days && text.compare(i, 6, " days ") == 0;
        if (ok) {
            i += 6;
            const size_t clock = i;
            while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ':'))
                ++i;
            ok = i > clock && text.compare(i, 6, " hours") == 0;
        }
        if (!ok) {
            out.append(text, from, at + head.size() - from);
            from = at + head.size();
            continue;
        }
        out.append(text, from, at - from);
        out += "Uptime: X";
        from = i + 6;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string commandOutput(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}
