// A private appliance root with an empty certificate directory, the
// openssl command-line program as the oracle, and the store reset.
#pragma once
#include "cert.h"
#include "param_access.h"
#include "param_effects.h"
#include "paths.h"
#include "sdslot.h"
#include "sock_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

// Counts the WebDAV backups the store asks for.
class BackupCount : public ParamEffects {
public:
    std::atomic<int> backups{0};
    bool startWebDavBackup() override
    {
        ++backups;
        return true;
    }
};

class CertFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        umask(077);  // as the process sets it
        char tmpl[] = "/tmp/certs-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("APPLIANCE_ROOT", root.c_str(), 1);
        reloadApplianceRoot();
        ASSERT_EQ(th::sh("mkdir -p " + certs() + "/802.1x " + root + "/var/slot1 " + work()), 0);
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
        Cert::effects = &effects;
        SdCard::slots.state = SD_REMOVED;
        paramSet(pk::wdav_bupauto, "off");
        paramSet(pk::smtp_encrypt, "off");
        paramSet(pk::smtp_attpkey, "on");
        paramSet(pk::autoSync, "on");
        paramSet(pk::sw_features, "0");
    }
    void TearDown() override
    {
        Cert::effects = nullptr;
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
        th::sh("rm -rf " + root);
    }

    std::string certs() const { return root + "/etc/certs"; }
    std::string card() const { return root + "/var/slot1"; }
    // A file in the certificate directory.
    std::string at(const std::string& name) const { return certs() + "/" + name; }
    // Runs a command in a work directory of the test; its output.
    std::string ossl(const std::string& cmd) const
    {
        return th::out("cd " + work() + " && ( " + cmd + " ) 2>&1");
    }
    int run(const std::string& cmd) const
    {
        return th::sh("cd " + work() + " && ( " + cmd + " ) >/dev/null 2>&1");
    }
    std::string work() const { return root + "/work"; }
    std::string w(const std::string& name) const { return work() + "/" + name; }

    // A 1024-bit self-signed certificate x.pem with key x.key, made by
    // "openssl req" with extra arguments.
    bool selfSigned(const std::string& x, const std::string& subj, const std::string& extra = "",
                    int bits = 1024) const
    {
        return run("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + x +
                   ".key -out " + x + ".pem -days 30 -utf8 -subj '" + subj + "' " + extra) == 0;
    }
    // A certificate x.pem signed by ca (ca.pem/ca.key).
    bool signedBy(const std::string& x, const std::string& subj, const std::string& ca,
                  const std::string& ext = "basicConstraints=CA:FALSE") const
    {
        return run("openssl req -new -newkey rsa:1024 -nodes -keyout " + x + ".key -out " + x +
                   ".csr -utf8 -subj '" + subj + "' && printf '" + ext + "\\n' > " + x +
                   ".ext && openssl x509 -req -in " + x + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -days 30 -extfile " + x + ".ext -out " + x + ".pem") == 0;
    }

    static std::string slurp(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void spit(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    static int mode(const std::string& path)
    {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    // Files of the certificate directory, one name a line, sorted.
    std::string listing() const { return th::out("ls -A " + certs() + " | sort"); }
    static int openRead(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    // The store's value of an attribute key.
    static std::string attr(const char* key)
    {
        Cert* c = Cert::object();
        return c ? c->attribute(Cert::attribIndex(key)) : std::string("<absent>");
    }
    // The SD card in use and writable.
    static void cardWritable(int state = SD_WRITABLE)
    {
        paramSet(pk::sw_features, "2097152");  // the SD card bit 0x200000
        paramSet(pk::autoSync, "on");
        SdCard::slots.state = state;
    }

    std::string root;
    BackupCount effects;
};

// Trims trailing white space.
inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}
