#include "sim_ticks_env.h"
#include "gpio.h"
#include "paths.h"
#include "simboard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

void SimTicksEnvironment::SetUp()
{
    std::string name = "/tmp/" + prefix_ + ".XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    root_ = mkdtemp(tmpl.data());
    for (const char* d : {"/proc", "/etc", "/dev", "/sim", "/var"})
        mkdir((root_ + d).c_str(), 0755);
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    ASSERT_TRUE(gpio.open());
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
}

void SimTicksEnvironment::TearDown()
{
    std::system(("rm -rf '" + root_ + "'").c_str());
}
