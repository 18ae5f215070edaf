// The first start of the appliance without a key generates its own pair.
#include "appliance_run.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

using th::out;

TEST(CertBootAppliance, FirstStartGeneratesTheDevicePair)
{
    ApplianceRun app("295", true, true);
    ASSERT_TRUE(app.ready());
    const std::string key = app.path("/etc/certs/cert_pkey.pem");
    const std::string srv = app.path("/etc/certs/cert_srv.pem");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.start());
    // The key is renamed into place last: once it is there, so is the certificate.
    bool made = false;
    for (int i = 0; i < 3000 && !made; ++i) {
        made = ApplianceRun::exists(key);
        if (!made)
            usleep(50000);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(made) << app.output();
    std::printf("first start: device pair after %.1f s\n", secs);
    // The product fixture: model 295, made 2024-03, serial number 12345;
    // the serial is random, not made of those digits.
    const std::string x = out("openssl x509 -noout -subject -serial -dates -in " + srv);
    EXPECT_NE(x.find("CN = DS20"), std::string::npos) << x;
    EXPECT_NE(x.find("serial="), std::string::npos) << x;
    EXPECT_EQ(x.find("serial=02952024032345"), std::string::npos) << x;
    EXPECT_NE(out("openssl x509 -noout -text -in " + srv).find("(4096 bit)"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int status = app.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
