#include "appliance_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
std::string g_pairDir;  // the pair of this process's runs, once made
pid_t g_pairMaker = 0;  // a forked child that exits leaves it alone

void removePairDir()
{
    if (!g_pairDir.empty() && getpid() == g_pairMaker)
        std::filesystem::remove_all(g_pairDir);
}

// The device key pair of a run: made once per process (a new RSA key
// costs as much CPU as a short test), copied into each run's root.
bool putKeyPair(const std::string& certs)
{
    if (g_pairDir.empty()) {
        char tmpl[] = "/tmp/appliance-pair.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        const std::string dir = tmpl;
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " + dir +
                                "/cert_pkey.pem -out " + dir + "/cert_srv.pem -subj /CN=appliance-run >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::filesystem::remove_all(dir);
            return false;
        }
        g_pairDir = dir;
        g_pairMaker = getpid();
        std::atexit(removePairDir);
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(certs, ec);
    for (const char* name : {"cert_srv.pem", "cert_pkey.pem"})
        if (!ec)
            fs::copy_file(g_pairDir + "/" + name, certs + "/" + name, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::permissions(certs + "/cert_pkey.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
    return !ec;
}
}  // namespace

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
    if (!firstStart && !putKeyPair(root_ + "/etc/certs"))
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
