// Building the access filter from the parameters, its test mode, and the
// flush at the orderly end.
#include "access_filter.h"
#include "applog.h"
#include "filter_entries.h"
#include "hw_addr.h"
#include "ip_addr.h"
#include "moni.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr const char* kChain = "INPUT";

FilterTable* g_v4 = nullptr;
FilterTable* g_v6 = nullptr;

FilterTable& v4() { return g_v4 ? *g_v4 : ip4FilterTable(); }
FilterTable& v6() { return g_v6 ? *g_v6 : ip6FilterTable(); }

// Sets a parameter without leaving a changed mark, so the save that follows
// causes no reload.
void storeQuietly(const ScalarKey& key, const char* value)
{
    Param* p = paramTable().ref(key);
    if (!p)
        return;
    p->set(value, -1);
    p->setChanged(false);
}

void saveParameters() { paramTable().save(); }

bool levelOf(const std::string& key, filter::Level* level)
{
    if (key == "protec_dsv")
        *level = filter::Level::Dsv;
    else if (key == "protec_tcp")
        *level = filter::Level::Tcp;
    else if (key == "protec_all")
        *level = filter::Level::All;
    else
        return false;
    return true;
}

// The libiptc steps of one run. A failed step reduces what is installed;
// each kind of failure of a family is logged once.
class Installer {
public:
    enum Step { Init, Append, Commit, kSteps };

    bool init(FilterTable& t) { return check(t, t.init(), Init); }
    bool append(FilterTable& t, const filter::Entry& e)
    {
        return check(t, t.append(kChain, e.data(), e.size()), Append);
    }
    bool commit(FilterTable& t) { return check(t, t.commit(), Commit); }

    // A handle for a run of appends, or null (logged).
    FilterTable* open(FilterTable& t) { return init(t) ? &t : nullptr; }

private:
    bool check(FilterTable& t, bool ok, Step step)
    {
        if (ok)
            return true;
        const int fam = &t == &v6() ? 1 : 0;
        if (!logged_[fam][step]) {
            logged_[fam][step] = true;
            static const char* const kNames[kSteps] = {"init", "append", "commit"};
            if (moniEnabled(MONI_ERR))
                LOGF_ERROR("net", kLogMoni | MONI_ERR, "Access filter: %s %s failed: %s",
                           t.family(), kNames[step], t.error());
        }
        return false;
    }
    bool logged_[2][kSteps] = {};
};

// Accept rules counted per family, and whether some of a family's accept
// rules failed to reach the kernel: its drop rule would then lock out
// addresses or MACs that are listed, so that family gets none.
struct Counts {
    int v4 = 0;
    int v6 = 0;
    bool v4Failed = false;
    bool v6Failed = false;
};

void logSkippedUnspecified(int index)
{
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("net", kLogMoni | MONI_ERR,
                   "Access filter: ip_filter_%d holds the unspecified address; row skipped.",
                   index);
}

// The accept rules of the `ip_filter_` rows.
void addressRules(Installer& in, bool ipv6, Counts& c)
{
    FilterTable* h4 = in.open(v4());
    FilterTable* h6 = ipv6 ? in.open(v6()) : nullptr;
    int n4 = 0, n6 = 0;
    bool unspecifiedLogged = false;
    const int last = paramTable().maxIndex(pk::ip_filter_);
    for (int n = 1; n <= last; ++n) {
        if (!paramExists(pk::ip_filter_on_, n) || !paramOn(pk::ip_filter_on_, n) || !paramExists(pk::ip_filter_, n))
            continue;
        const std::string text = paramText(pk::ip_filter_, n);
        IpAddr addr;
        int prefix = 0;
        if (!parseAddrPrefix(text.c_str(), &addr, &prefix))
            continue;
        if (!addr.isSet()) {
            // 0.0.0.0/32 or ::/128 matches no peer, yet it would arm the
            // drop rule for everybody.
            if (!unspecifiedLogged)
                logSkippedUnspecified(n);
            unspecifiedLogged = true;
            continue;
        }
        if (addr.isV6()) {
            if (!ipv6)
                continue;
            if (h6 && in.append(*h6, filter::ipAccept(true, addr.v6, prefix)))
                ++n6;
            else
                c.v6Failed = true;
        } else {
            const uint32_t w = addr.v4;
            if (h4 && in.append(*h4, filter::ipAccept(false, reinterpret_cast<const uint8_t*>(&w), prefix)))
                ++n4;
            else
                c.v4Failed = true;
        }
    }
    if (h4 && n4 > 0 && !in.commit(*h4)) {
        n4 = 0;
        c.v4Failed = true;
    }
    if (h6 && n6 > 0 && !in.commit(*h6)) {
        n6 = 0;
        c.v6Failed = true;
    }
    v4().free();
    if (ipv6)
        v6().free();
    c.v4 += n4;
    c.v6 += n6;
}

// The accept rules of the `hw_filter_` rows, in both families.
void macRules(Installer& in, bool ipv6, Counts& c)
{
    const int last = paramTable().maxIndex(pk::hw_filter_on_);
    std::vector<HwAddr> macs;
    for (int n = 1; n <= last; ++n) {
        if (!paramExists(pk::hw_filter_on_, n) || !paramOn(pk::hw_filter_on_, n) || !paramExists(pk::hw_filter_, n))
            continue;
        // All zero: the row has no value.
        HwAddr mac;
        mac.parse(paramText(pk::hw_filter_, n).c_str());
        if (mac == HwAddr())
            continue;
        macs.push_back(mac);
    }
    if (macs.empty())
        return;
    FilterTable* h4 = in.open(v4());
    FilterTable* h6 = ipv6 ? in.open(v6()) : nullptr;
    int n4 = 0, n6 = 0;
    for (const HwAddr& mac : macs) {
        if (h4 && in.append(*h4, filter::macAccept(false, mac.b)))
            ++n4;
        else
            c.v4Failed = true;
        if (h6 && in.append(*h6, filter::macAccept(true, mac.b)))
            ++n6;
        else if (ipv6)
            c.v6Failed = true;
    }
    if (!h4 || (n4 > 0 && !in.commit(*h4))) {
        n4 = 0;
        c.v4Failed = true;
    }
    if (ipv6 && (!h6 || (n6 > 0 && !in.commit(*h6)))) {
        n6 = 0;
        c.v6Failed = true;
    }
    v4().free();
    if (ipv6)
        v6().free();
    c.v4 += n4;
    c.v6 += n6;
}

// Answers to the appliance's own connections, (IPv6 with everything
// dropped: neighbour discovery,) then the drop rule of the level.
void dropRules(Installer& in, FilterTable& t, bool v6, filter::Level level)
{
    if (!in.init(t))
        return;
    // Without the conntrack match the rest still goes in, as the level says.
    in.append(t, filter::establishedAccept(v6));
    if (v6 && level == filter::Level::All)
        for (uint8_t type = 133; type <= 136; ++type)
            in.append(t, filter::icmp6Accept(type));
    const uint16_t dsv = uint16_t(paramInt(pk::dsv_port, 9200));
    const uint16_t ssl = uint16_t(paramInt(pk::dsv_sslport, 9443));
    if (in.append(t, filter::dropRule(v6, level, dsv, ssl)))
        in.commit(t);
    t.free();
}
}  // namespace

void setFilterTables(FilterTable* tableV4, FilterTable* tableV6)
{
    g_v4 = tableV4;
    g_v6 = tableV6;
}

bool applyIpFilter()
{
    const std::string test = paramText(pk::protection_test);
    if (!paramOn(pk::protection)) {
        if (test == "test") {
            storeQuietly(pk::protection_test, "on");
            saveParameters();
        }
        return false;
    }
    if (test == "test") {
        // A test run that nobody confirmed before this start.
        storeQuietly(pk::protection, "off");
        storeQuietly(pk::protection_test, "on");
        saveParameters();
        return false;
    }
    const std::string levelKey = paramText(pk::protection_level);
    if (paramAddr(pk::ip_addr).isLinkLocal4() && levelKey == "protec_all") {
        storeQuietly(pk::protection, "off");
        saveParameters();
        return false;
    }
    if (test == "on") {
        storeQuietly(pk::protection_test, "test");
        saveParameters();
    }
    const bool ipv6 = paramOn(pk::ipv6);
    Installer in;
    Counts c;
    addressRules(in, ipv6, c);
    macRules(in, ipv6, c);
    if (c.v4 + c.v6 == 0)
        return false;  // an empty filter never blocks anybody
    filter::Level level;
    if (levelOf(levelKey, &level)) {
        if (!c.v4Failed)
            dropRules(in, v4(), false, level);
        if (ipv6 && !c.v6Failed)
            dropRules(in, v6(), true, level);
    }
    return true;
}

bool flushInputChains()
{
    bool ok = true;
    for (FilterTable* t : {&v4(), &v6()}) {
        ok = t->init() && t->flush(kChain) && t->commit() && ok;
        t->free();
    }
    return ok;
}
