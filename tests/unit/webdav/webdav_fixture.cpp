#include "webdav_fixture.h"
#include "param_access.h"
#include "shell.h"
#include "iface.h"
#include "task.h"
#include "webdav_backup.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

void WebDavFixture::SetUp()
{
    MoniFixture::SetUp();
    ASSERT_TRUE(net.up());
    // eth0 of this namespace is the appliance's interface in use.
    eth0.name = ethFace;
    if (eth0.fd >= 0)
        close(eth0.fd);  // a socket of an earlier test's namespace
    eth0.fd = -1;
    ASSERT_TRUE(eth0.openSocket());
    pif = &eth0;
    WebDav::resetForTest();
    WebDav::incas = 0;
    resetDailyWebDavBackup();
    for (const char* key : {"wdav_monidir", "wdav_bupdir", "wdav_url"})
        paramSet(key, "");
    for (const char* key : {"wdav_monimdir", "wdav_bupmdir"})
        paramSet(key, "on");
    for (const char* key : {"wdav_ssl", "wdav_bupauto", "wdav_bupday"})
        paramSet(key, "off");
    configure();
    ASSERT_EQ(th::sh("mkdir -p " + root + "/var " + root + "/etc/certs"), 0);
}

void WebDavFixture::TearDown()
{
    server.stop();
    EXPECT_TRUE(waitIdle());
    WebDav::incas = -1;
    paramSet(pk::wdav_url, "");
    paramSet(pk::wdav_ssl, "off");
    MoniFixture::TearDown();
}

void WebDavFixture::configure(const std::string& url, bool tls)
{
    paramSet(pk::wdav_url, url.c_str());
    paramSet(pk::wdav_usr, "tester");
    paramSet(pk::wdav_pwd, "Secret-42");
    paramSet(pk::wdav_ssl, tls ? "on" : "off");
}

std::unique_ptr<WebDav> WebDavFixture::client(const char* subFolder)
{
    std::unique_ptr<WebDav> d(new WebDav("WebDavTest"));
    d->conflictWaitTicks = 2;
    // The product's reply limit (10 s): a loaded machine can take more than
    // a second to answer. Tests of silence shorten it themselves.
    d->parseUrl(subFolder);
    d->setCredentials("tester", "Secret-42");
    return d;
}

void WebDavFixture::installCa()
{
    const std::string dir = root + "/etc/certs";
    ASSERT_EQ(th::sh("mkdir -p " + dir + " && cp " + th::CertRoot::file("ca.pem") + " " + dir +
                     "/" + th::CertRoot::caHash() + ".0 && cp " + th::CertRoot::file("device.key") +
                     " " + dir + "/cert_pkey.pem && cp " + th::CertRoot::file("device.pem") + " " +
                     dir + "/cert_srv.pem"),
              0);
}

void WebDavFixture::writeLogFile(int index, const std::string& text)
{
    ASSERT_EQ(th::sh("mkdir -p " + root + "/var/moni/monitor"), 0);
    writeFile(logPath(index), text);
}

bool WebDavFixture::eventually(bool (*pred)(), int ms)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred())
            return true;
        usleep(5000);
    }
    return pred();
}

bool WebDavFixture::waitIdle(int ms)
{
    return eventually([] { return WebDav::incas.load() <= 0 && Task::tasksAlive.load() == 0; }, ms);
}
