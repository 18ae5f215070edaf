#include "appliance_run.h"
#include "peer_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string applianceBinary()
{
    return std::string(APPLIANCE_BINARY_DIR) + "/src/init/appliance";
}

ApplianceRun::ApplianceRun(const std::string& model, bool harnessAddresses, bool firstStart)
{
    char tmpl[] = "/tmp/appliance-run.XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    root_ = tmpl;
    // The builder keeps what exists: no device plugged at the start (the
    // cases plug their own) and, unless firstStart, a ready key pair.
    write("/sim/usb/devices.conf", "");
    if (!firstStart && !th::CertRoot::putDevicePair(root_ + "/etc/certs"))
        return;
    const std::string mkroot = std::string(APPLIANCE_SOURCE_DIR) + "/scripts/mkroot --model '" + model +
                               "' --no-card --romfs " + APPLIANCE_BINARY_DIR + "/romfs " + root_ + " >/dev/null";
    if (std::system(mkroot.c_str()) != 0)
        return;
    // start() writes the parameter file the cases expect, or none.
    unlink((root_ + "/etc/params.dat").c_str());
    ready_ = ns_.up(harnessAddresses);
}

void ApplianceRun::write(const char* appliancePath, const std::string& text) const
{
    std::string full = root_ + appliancePath;
    std::string parent = full.substr(0, full.rfind('/'));
    std::system(("mkdir -p '" + parent + "'").c_str());
    std::ofstream(full, std::ios::binary) << text;
}

ApplianceRun::~ApplianceRun()
{
    if (pid_ > 0)
        stopProcess(pid_, SIGKILL, 2000);
    ns_.down();
    if (!root_.empty() && std::getenv("KEEP_APPLIANCE_ROOT") == nullptr)
        std::system(("rm -rf " + root_).c_str());
}

bool ApplianceRun::start(const std::vector<std::string>& env, const std::vector<std::string>& wrapper)
{
    std::vector<std::string> argv = wrapper;
    argv.push_back(applianceBinary());
    std::vector<std::string> e = {"APPLIANCE_ROOT=" + root_, "APPLIANCE_SIM=1", "TZ=UTC"};
    e.insert(e.end(), env.begin(), env.end());
    unlink((root_ + "/out.txt").c_str());
    const std::string params = root_ + "/etc/params.dat";
    if (defaultParams_ && !exists(params))
        std::ofstream(params) << "ip_addr = 198.18.0.2\nip_pfxlen = 24\n";
    pid_ = ns_.start(argv, e, root_ + "/out.txt");
    return pid_ > 0;
}

std::string ApplianceRun::output() const
{
    return readFile(root_ + "/out.txt");
}

bool ApplianceRun::waitForOutput(const std::string& text, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (output().find(text) != std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

int ApplianceRun::signal(int sig)
{
    return pid_ > 0 ? kill(pid_, sig) : -1;
}

int ApplianceRun::wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    int status = waitForExit(pid_, timeoutMs);
    if (status != -1)
        pid_ = -1;
    return status;
}

int ApplianceRun::stop(int sig, int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    int status = stopProcess(pid_, sig, timeoutMs);
    pid_ = -1;
    return status;
}

std::string ApplianceRun::readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ApplianceRun::exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}
