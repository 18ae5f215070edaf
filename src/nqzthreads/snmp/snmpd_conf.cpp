// The agent's configuration file, generated from the parameters.
//
// The library splits directive arguments into words at blanks; a quoted
// word may hold blanks, and a backslash inside quotes takes the next
// character as it is. Values that need it are quoted here, so a blank or a
// quote in a name, password or community cannot shift the words.
#include "applog.h"
#include "snmp_agent.h"
#include "build_settings.h"
#include "param.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "service_ports.h"
#include "version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_ports.h"

#include <cstdio>
#include <cstring>
#include <string>

const char* const TASK_SNMPD = "NET-SNMPD";
std::atomic<int> TrapsOut[2] = {{-1}, {-1}};

namespace {

template <class T>
bool isOn(PTable& t, const ParamKey<T>& key)
{
    Param* p = t.find(key);
    return p && p->isOn();
}

template <class T>
std::string text(PTable& t, const ParamKey<T>& key)
{
    Param* p = t.find(key);
    if (!p)
        return "";
    char buf[512];
    // Text classes give the value as it is stored; lists their display text.
    if (PCharP* c = dynamic_cast<PCharP*>(p))
        return c->get();
    p->toString(buf, sizeof buf, false);
    return buf;
}

bool hasValue(Param* p) { return p && p->hasValue(); }

bool listIs(PTable& t, const ParamKey<P3List>& key, const char* rowKey)
{
    P3List* l = t.find(key);
    return l && l->is(rowKey);
}

std::string listText(PTable& t, const ParamKey<P3List>& key)
{
    P3List* l = t.find(key);
    return l ? l->currentText() : "";
}

// Backslash before the quote character and before backslashes.
std::string escaped(const std::string& s, char quote)
{
    std::string out;
    for (char c : s) {
        if (c == quote || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// A value written bare: as it is, unless a blank, quote or backslash (or
// nothing at all) would break the word; then in double quotes.
std::string bare(const std::string& s)
{
    if (!s.empty() && s.find_first_of(" \t\"'\\") == std::string::npos)
        return s;
    return '"' + escaped(s, '"') + '"';
}

std::string single(const std::string& s) { return "'" + escaped(s, '\'') + "'"; }

// An SNMPv3 account's parameters.
struct Account {
    const char* prefix;  // "admin_" or "any_", for the log
    const ParamKey<P3List>& rights;
    const ParamKey<PCharP>& name;
    const ParamKey<PCharP>& pwd;
    const ParamKey<P3List>& hash;
    const ParamKey<P3List>& cipher;
    const ParamKey<PCharP>& passphrase;
};

const Account kAdminAccount{"admin_",       pk::admin_rights, pk::admin_name,      pk::admin_pwd,
                            pk::admin_hash, pk::admin_cipher, pk::admin_passphrase};
const Account kAnyAccount{"any_",       pk::any_rights, pk::any_name,      pk::any_pwd,
                          pk::any_hash, pk::any_cipher, pk::any_passphrase};

// The createUser and access lines of one account; true when the account
// was written with a password and a cipher (privacy).
bool writeAccount(std::string& out, PTable& t, const Account& a)
{
    const char* rights = nullptr;
    if (listIs(t, a.rights, "readwrite"))
        rights = "rwuser";
    else if (listIs(t, a.rights, "readonly"))
        rights = "rouser";
    Param* name = t.find(a.name);
    Param* pwd = t.find(a.pwd);
    // An account without a password would give anyone who knows its name
    // unauthenticated access: it is left out.
    if (!rights || !hasValue(name) || !hasValue(pwd))
        return false;
    std::string user = text(t, a.name);
    // The library re-reads the access line's user name inside lines of its
    // own, where a double quote or backslash cannot be carried.
    if (user.find_first_of("\"\\") != std::string::npos) {
        LOGF_WARNING("snmp", kLogStderr,
                     "snmpd.conf: %s name holds a quote or backslash: account left out", a.prefix);
        return false;
    }
    std::string password = text(t, a.pwd);
    out += "createUser " + bare(user) + " ";
    out += " " + listText(t, a.hash) + " " + single(password);
    bool priv = !listIs(t, a.cipher, "---");
    if (priv) {
        // The library refuses a pass phrase below 8 characters and drops the
        // account; without one it uses the password, as written here.
        std::string phrase = text(t, a.passphrase);
        if (phrase.empty())
            phrase = password;
        out += " " + listText(t, a.cipher) + " " + single(phrase) + " ";
    }
    out += "\n";
    out += std::string(rights) + " \"" + escaped(user, '"') + "\" " + (priv ? "priv" : "auth") + "\n";
    return priv;
}

std::string addressText(Param* p)
{
    char buf[64];
    p->toString(buf, sizeof buf, false);
    return buf;
}

std::string confText(PTable& t, uint8_t* flag, int traps[2])
{
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "agentaddress udp:%d", _snmpp);
    out += line;
    bool v6 = isOn(t, pk::ipv6);
    if (v6)
        std::snprintf(line, sizeof line, ",udp6:%d\n", _snmpp);
    else
        std::snprintf(line, sizeof line, "\n");
    out += line;

    bool priv = false;
    if (isOn(t, pk::snmpv3)) {
        const uint8_t* mac = product_params.ethaddr0;
        std::snprintf(line, sizeof line, "engineID VYR%02X%02X%02X\n", mac[3], mac[4], mac[5]);
        out += line;
        priv = writeAccount(out, t, kAdminAccount);
        writeAccount(out, t, kAnyAccount);
    }
    if (isOn(t, pk::snmpv1)) {
        char letter = isOn(t, pk::snmpv1_ronly) ? 'o' : 'w';
        std::string community = bare(text(t, pk::snmpv1_community));
        out += std::string("r") + letter + "community  " + community + "\n";
        if (v6)
            out += std::string("r") + letter + "community6 " + community + "\n";
    }
    for (int i = 1; i <= 2; ++i) {
        Param* commu = t.find(pk::trapcommu_, uint32_t(i));
        Param* to = t.find(pk::trapto_, uint32_t(i));
        if (!hasValue(commu) || !hasValue(to)) {
            traps[i - 1] = -1;
            continue;
        }
        P3List* version = t.find(pk::trapversion_, uint32_t(i));
        std::string host = addressText(to);
        bool configured = true;
        if (version && version->is("v1")) {
            std::string community = static_cast<PCharP*>(commu)->get();
            // trapsink takes its community as one blank-separated word,
            // quotes or not.
            if (community.find_first_of(" \t") != std::string::npos) {
                LOGF_WARNING(
                    "snmp", kLogStderr,
                    "snmpd.conf: community of trap target %d has a blank: no trapsink line", i);
                configured = false;
            } else {
                out += "trapsink " + host + " " + community + "\n";
            }
        } else if (version && version->is("v3")) {
            std::string admin = bare(text(t, pk::admin_name));
            if (!hasValue(t.find(pk::admin_pwd))) {
                out += "trapsess -v 3 -u " + admin + " -l noAuthNoPriv " + host + "\n";
            } else {
                std::string password = text(t, pk::admin_pwd);
                out += "trapsess -v 3 -u " + admin + " -l auth" + (priv ? "" : "No") + "Priv -a " +
                       listText(t, pk::admin_hash) + " -A " + single(password);
                if (priv) {
                    std::string phrase = text(t, pk::admin_passphrase);
                    if (phrase.empty())
                        phrase = password;
                    out += " -x " + listText(t, pk::admin_cipher) + " -X " + single(phrase);
                }
                out += " " + host + "\n";
            }
            out += "authtrapenable\t2\n";
        }
        if (configured) {
            *flag = 1;
            traps[i - 1] = 0;
        } else {
            traps[i - 1] = -1;
        }
    }

    std::snprintf(line, sizeof line, "sysObjectID .1.3.6.1.4.1.%d.1.1\n", APPLIANCE_SNMP_ENTERPRISE);
    out += line;
    std::string name = text(t, pk::sys_name);
    out += "sysName     " + (name.empty() ? std::string(product_params.default_name) : name) + "\n";
    const uint32_t sv = NqzpSystemParams::sys_version;
    std::snprintf(line, sizeof line, "sysDescr    VYR %s; SN %03d%04d%02d%05d, HW %d.%d, FW %d, SW %d.%d.%d\n",
                  product_params.product_name, int(product_params.hw_project), int(product_params.year),
                  int(product_params.month), int(product_params.serial_no), int(product_params.hw_major),
                  int(product_params.hw_minor), int(NqzpSystemParams::linux_version), int(sv >> 24),
                  int((sv >> 16) & 0xff), int(sv & 0xffff));
    out += line;
    std::string contact = text(t, pk::sys_contact);
    if (!contact.empty())
        out += "sysContact  " + contact + "\n";
    std::string location = text(t, pk::sys_descr);
    if (!location.empty())
        out += "sysLocation " + location + "\n";
    return out;
}

}  // namespace

int writeSnmpdConf(uint8_t* trapsConfigured, PTable& table, const char* path)
{
    // The file holds the community and the SNMPv3 passwords: it is private
    // from its first byte on.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return 0;
    }
    uint8_t flag = *trapsConfigured;
    int traps[2] = {TrapsOut[0].load(), TrapsOut[1].load()};
    std::string content = confText(table, &flag, traps);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        done += size_t(n);
    }
    if (close(fd) != 0)
        return 0;
    *trapsConfigured = flag;
    TrapsOut[0] = traps[0];
    TrapsOut[1] = traps[1];
    return 1;
}

int writeSnmpdConf(uint8_t* trapsConfigured)
{
    return writeSnmpdConf(trapsConfigured, paramTable(), sysPath("/var/snmpd.conf").c_str());
}
