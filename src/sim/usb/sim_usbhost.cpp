/*
 * Runs the simulated USB host. Plugged devices are kept by id under mu_, each attached to a
 * per-bus worker, with its sysfs directory and usbfs node written and add/remove uevents sent to
 * every watcher socket. command() splits a text line into a verb, key=value options and bare
 * words, and dispatches it through kCommands; it serves both control commands and the devices.conf
 * replay. Commands that change the device table run under mu_. Those aimed at one device also take
 * that device's mutex, always after mu_. open() hands out SimFile handles for a device found by
 * bus and devnum. charge and release account transfer memory against a limit that is read from the
 * usbcore module parameter unless memlimit overrides it.
 */
#include "applog.h"
#include "sim_usbhost.h"
#include "paths.h"
#include "sim_bus.h"
#include "sim_sysfs.h"
#include "simboard.h"
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t kDefaultMemLimitMb = 16;  // the kernel's usbfs_memory_mb default
// How long a limit read from the parameter file is reused before the file is read again.
constexpr long long kMemLimitRereadMs = 200;
// The default parent of device directories under /sys; the sysbase plug word replaces it.
constexpr const char* kSysfsBase = "/devices/simhcd";

// The watcher's end of a datagram socket pair; the host keeps the other end and writes events to
// it.
class SimUeventSource : public UeventSource {
public:
    explicit SimUeventSource(int fd) : fd_(fd) {}
    ~SimUeventSource() override { ::close(fd_); }
    int fd() const override { return fd_; }
    ssize_t receive(char* buf, size_t cap) override
    {
        if (!buf || cap == 0)
            return -EINVAL;
        // One byte is kept back for the terminator. The call does not block, so an empty queue
        // returns -EAGAIN, and a datagram longer than cap-1 is cut short.
        ssize_t n = ::recv(fd_, buf, cap - 1, MSG_DONTWAIT);
        if (n < 0)
            return -errno;
        buf[n] = '\0';
        return n;
    }

private:
    int fd_;
};

struct SpeedName {
    const char* word;
    const char* sysfs;
};
// The accepted speed= words, by name or by number, and the text written to the "speed" attribute.
const SpeedName kSpeeds[] = {
    {"low", "1.5"}, {"1.5", "1.5"}, {"full", "12"},    {"12", "12"},
    {"high", "480"}, {"480", "480"}, {"super", "5000"}, {"5000", "5000"},
};

// Accepts dot-separated port numbers of at most 32 characters. "2.1.4" passes, while "2..1", ".2"
// and "2." fail.
bool validDevpath(const std::string& p)
{
    if (p.empty() || p.size() > 32 || p.front() == '.' || p.back() == '.')
        return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (!(std::isdigit(static_cast<unsigned char>(p[i])) || (p[i] == '.' && p[i - 1] != '.')))
            return false;
    return true;
}

// Unlike simOptInt, a missing key is an error here, for words a command cannot do without.
bool needInt(const SimOptions& kv, const char* key, long lo, long hi, long* v)
{
    return kv.count(key) && simOptInt(kv, key, lo, hi, v);
}

// Named bus rates in bytes per second: USB 2.0 bulk payload per
// microframe (13 x 512 B) and per frame at full speed (19 x 64 B).
struct RateName {
    const char* word;
    long rate;
};
// "high" is 13 × 512 × 8000 = 53,248,000 B/s, "full" is 19 × 64 × 1000 = 1,216,000 B/s, and "off"
// means unthrottled.
const RateName kRates[] = {{"off", 0}, {"high", 13L * 512 * 8000}, {"full", 19L * 64 * 1000}};

}  // namespace

SimUsbHost::SimUsbHost() = default;

// Worker pointers are cleared under each device's lock before the buses are destroyed. A device
// still held by an open file then points at no freed bus. Last, the host's ends of the watcher
// sockets are closed.
SimUsbHost::~SimUsbHost()
{
    stopControl();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& e : devs_) {
        std::lock_guard<std::mutex> dl(e.second->mu);
        e.second->worker = nullptr;
    }
    buses_.clear();
    for (int fd : sources_)
        ::close(fd);
}

bool SimUsbHost::prepare()
{
    std::error_code ec;
    std::filesystem::create_directories(sysPath("/sys/devices"), ec);
    std::filesystem::create_directories(sysPath("/dev/bus/usb"), ec);
    return !ec;
}

// The usbfs node is an empty file with mode 0600. open() only checks that it exists, and the last
// two arguments are not used. Errors come back as negative errno.
int SimUsbHost::makeNode(int bus, int dev, int, int)
{
    std::string node = usbNodePath(bus, dev);
    std::error_code ec;
    std::filesystem::create_directories(node.substr(0, node.rfind('/')), ec);
    if (ec)
        return -ec.value();
    int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    ::close(fd);
    return 0;
}

// Each watcher gets its own socket pair, and the host keeps the write end in sources_ for
// broadcast.
std::unique_ptr<UeventSource> SimUsbHost::openUevents()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) < 0)
        return nullptr;
    // Only the first watcher triggers the replay; later ones see only events sent after they
    // connect.
    bool replay;
    {
        std::lock_guard<std::mutex> lk(mu_);
        sources_.push_back(sv[1]);
        replay = !replayed_;
        replayed_ = true;
    }
    std::unique_ptr<UeventSource> src(new SimUeventSource(sv[0]));
    // The platform replays the devices present at boot once a watcher listens.
    if (replay) {
        // Runs after mu_ is released, because each plug command takes mu_ itself. A missing file
        // gives no lines and no replay.
        std::ifstream f(simPath("usb/devices.conf"));
        std::string line;
        while (std::getline(f, line)) {
            size_t p = line.find_first_not_of(" \t");
            if (p == std::string::npos || line[p] == '#')
                continue;
            line = line.substr(p);
            // Lines may omit the verb, so "id=a model=hid ..." is treated as a plug command. A
            // failed line is logged, and the remaining lines still run.
            if (line.compare(0, 5, "plug ") != 0)
                line = "plug " + line;
            std::string r = command(line);
            if (r.compare(0, 2, "ok") != 0)
                LOGF_ERROR("sim", kLogStderr, "usbsim: devices.conf: %s: %s", line.c_str(),
                           r.c_str());
        }
    }
    return src;
}

int SimUsbHost::open(int bus, int dev, int oflags, std::unique_ptr<UsbDeviceFile>* out)
{
    struct stat st;
    // The node file must exist. Deleting it makes opens fail with that errno even while the device
    // is plugged.
    if (::stat(usbNodePath(bus, dev).c_str(), &st) < 0)
        return -errno;
    std::shared_ptr<SimDevice> d;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& e : devs_)
            if (e.second->bus == bus && e.second->devnum == dev)
                d = e.second;
    }
    if (!d)
        return -ENODEV;
    {
        std::lock_guard<std::mutex> dl(d->mu);
        if (!d->present)
            return -ENODEV;
        // An injected failure for the open operation, set by the fail command, is returned here
        // before the open is counted.
        int r = d->takeFail(kOpOpen);
        if (r < 0)
            return r;
        d->stats.opens++;
    }
    // The handle is writable unless the access mode is O_RDONLY.
    out->reset(new SimFile(d, (oflags & O_ACCMODE) != O_RDONLY));
    return 0;
}

void SimUsbHost::setPortPlacer(PortPlacer placer)
{
    std::lock_guard<std::mutex> lk(mu_);
    placer_ = std::move(placer);
}

std::shared_ptr<SimDevice> SimUsbHost::device(const std::string& id)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = devs_.find(id);
    return it == devs_.end() ? nullptr : it->second;
}

// A value of zero or more stored by memlimit is used as it stands. Otherwise the module parameter
// file is read, at most once per 200 ms, falling back to 16 MB when the file is missing or holds a
// negative number.
size_t SimUsbHost::memLimit()
{
    long mb = memLimitMb_.load();
    if (mb < 0) {
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        mb = fileMb_.load();
        if (mb < 0 || now - fileReadMs_.load() >= kMemLimitRereadMs) {
            mb = static_cast<long>(kDefaultMemLimitMb);
            std::ifstream f(sysPath("/sys/module/usbcore/parameters/usbfs_memory_mb"));
            long v;
            if (f >> v && v >= 0)
                mb = v;
            fileMb_.store(mb);
            fileReadMs_.store(now);
        }
    }
    // Megabytes to bytes: 16 gives 16,777,216.
    return static_cast<size_t>(mb) << 20;
}

// A charge is reserved first and undone if it crosses the limit, so concurrent charges see each
// other's reservations. A limit of 0 allows any amount.
bool SimUsbHost::charge(size_t n)
{
    if (n == 0)
        return true;
    size_t lim = memLimit();
    size_t now = memUsed_.fetch_add(n) + n;
    if (lim > 0 && now > lim) {
        memUsed_.fetch_sub(n);
        return false;
    }
    return true;
}

void SimUsbHost::release(size_t n) { memUsed_.fetch_sub(n); }

// Creates the bus on first use. The caller holds mu_.
SimBus* SimUsbHost::busLocked(int n)
{
    std::unique_ptr<SimBus>& b = buses_[n];
    if (!b)
        b.reset(new SimBus(n));
    return b.get();
}

// Hands out addresses 2..127 round-robin per bus, starting after the last one given, and skips
// those in use on that bus. After 127 tries it returns -1, for example when 126 devices are
// present.
int SimUsbHost::allocDevnum(int bus)
{
    int& next = nextDevnum_[bus];
    for (int tries = 0; tries < 127; ++tries) {
        if (next < 2 || next > 127)
            next = 2;  // 1 is the root hub
        int n = next++;
        bool used = false;
        for (auto& e : devs_)
            used = used || (e.second->bus == bus && e.second->devnum == n);
        if (!used)
            return n;
    }
    return -1;
}

// Sends each event to every watcher. A full queue (EAGAIN or ENOBUFS) drops the event for that
// watcher only. Any other send error closes that socket and removes it from the list.
void SimUsbHost::broadcast(const std::vector<std::string>& events)
{
    for (const std::string& ev : events) {
        for (auto it = sources_.begin(); it != sources_.end();) {
            ssize_t r = ::send(*it, ev.data(), ev.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0 && errno != EAGAIN && errno != ENOBUFS) {
                ::close(*it);  // the watcher closed its end
                it = sources_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Validates every word before anything is created, so an error leaves no sysfs files, no table
// entry and no uevent. On success it returns the address given to the device.
std::string SimUsbHost::plugLocked(const SimOptions& kv)
{
    std::string id = simOpt(kv, "id");
    if (id.empty())
        return "err id missing";
    if (devs_.count(id))
        return "err id in use";
    long bus = 0, port = 0, maxpower = 100;
    std::string devpath = simOpt(kv, "devpath");
    if (!simOptInt(kv, "port", 1, 64, &port) || !simOptInt(kv, "maxpower", 0, 500, &maxpower))
        return "err bad number";
    // With port alone, the placer set by setPortPlacer maps the port to a bus and devpath.
    // Otherwise both bus and devpath must be given.
    if (!kv.count("bus") && !kv.count("devpath") && kv.count("port")) {
        int b = 0;
        if (!placer_)
            return "err no port mapping: give bus= and devpath=";
        if (!placer_(static_cast<int>(port), &b, &devpath))
            return "err no such port";
        bus = b;
    } else if (!kv.count("bus") || !kv.count("devpath")) {
        return "err bus and devpath missing";
    } else if (!needInt(kv, "bus", 1, 127, &bus)) {
        return "err bad number";
    }
    if (bus < 1 || bus > 127)
        return "err bad bus";
    if (!validDevpath(devpath))
        return "err bad devpath";
    const char* speed = nullptr;
    std::string sw = simOpt(kv, "speed", "high");
    for (const SpeedName& s : kSpeeds)
        if (sw == s.word)
            speed = s.sysfs;
    if (!speed)
        return "err bad speed";
    std::string pr = simOpt(kv, "platformreset", "reset");
    if (pr != "reset" && pr != "enotty")
        return "err bad platformreset";
    // A devpath may be used only once per bus.
    for (auto& e : devs_)
        if (e.second->bus == bus && e.second->devpath == devpath)
            return "err devpath in use";
    std::string err;
    std::unique_ptr<SimModel> model = makeSimModel(kv, &err);
    if (!model)
        return "err " + err;
    // The address is taken only after the model is built, so an unknown model uses up no address.
    int devnum = allocDevnum(static_cast<int>(bus));
    if (devnum < 0)
        return "err bus full";
    std::shared_ptr<SimDevice> d(new SimDevice(this, id, kv, std::move(model)));
    d->bus = static_cast<int>(bus);
    d->devnum = devnum;
    d->devpath = devpath;
    d->port = static_cast<int>(port);
    d->speedText = speed;
    d->maxPower = static_cast<int>(maxpower);
    d->platformResetEnotty = pr == "enotty";
    std::string base = simOpt(kv, "sysbase", kSysfsBase);
    // The base must be an absolute path and must not contain "kernel".
    if (base.empty() || base[0] != '/' || base.find("kernel") != std::string::npos)
        return "err bad sysbase";
    // bus=1, devpath=2.1 with the default base give "/sys/devices/simhcd/usb1/1-2.1".
    d->sysDir = "/sys" + base + "/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" +
                devpath;
    // The kernel configures a new device with its first configuration.
    if (!d->desc().configs.empty())
        d->applyConfig(d->desc().configs[0].value);
    // The configuration is set before this, so the attribute files and the add events include the
    // interfaces.
    if (!writeSysfs(*d)) {
        removeSysfs(*d);
        return "err cannot write sysfs";
    }
    // The device enters the table only after its sysfs directory is written, and it is then
    // attached to its bus and announced.
    devs_[id] = d;
    SimBus* b = busLocked(d->bus);
    d->worker = b;
    b->add(d);
    broadcast(deviceUevents(*d, "add", &seqnum_));
    return "ok devnum=" + std::to_string(devnum);
}

// Marks the device unplugged and detaches its worker under its own lock, then removes it from its
// bus. The remove events are built from the device as it was, after its directory is gone.
void SimUsbHost::unplugLocked(const std::shared_ptr<SimDevice>& d)
{
    devs_.erase(d->id);
    {
        std::lock_guard<std::mutex> dl(d->mu);
        d->unplug();
        d->worker = nullptr;
    }
    auto b = buses_.find(d->bus);
    if (b != buses_.end())
        b->second->remove(d.get());
    removeSysfs(*d);
    broadcast(deviceUevents(*d, "remove", &seqnum_));
}

// mu_ is held across fn, so fn may call the *Locked methods but must not take mu_ again.
std::string SimUsbHost::withDevice(const SimOptions& kv, const DeviceFn& fn)
{
    std::lock_guard<std::mutex> lk(mu_);
    std::string id = simOpt(kv, "id");
    if (id.empty())
        return "err id missing";
    auto it = devs_.find(id);
    if (it == devs_.end())
        return "err unknown id " + id;
    // A copy: fn may unplug the device, which drops the table's reference.
    std::shared_ptr<SimDevice> d = it->second;
    return fn(d);
}

// Lock order is mu_, then the device's mutex, matching unplugLocked. Taking them in the other
// order elsewhere could deadlock.
std::string SimUsbHost::onDevice(const SimOptions& kv, const std::function<std::string(SimDevice&)>& fn)
{
    return withDevice(kv, [&](const std::shared_ptr<SimDevice>& d) {
        std::lock_guard<std::mutex> dl(d->mu);
        return fn(*d);
    });
}

// Powering off saves each device's plug options under the port and unplugs it. Powering on plugs
// them again with the same options; failures are ignored, and those devices are not kept.
void SimUsbHost::portPower(int port, bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (on) {
        std::vector<SimOptions> back = std::move(unpowered_[port]);
        unpowered_.erase(port);
        for (const SimOptions& o : back)
            plugLocked(o);
        return;
    }
    // Devices are collected first because unplugLocked erases entries from devs_ while the loop
    // would still be walking it.
    std::vector<std::shared_ptr<SimDevice>> off;
    for (auto& e : devs_)
        if (e.second->port == port)
            off.push_back(e.second);
    for (auto& d : off) {
        unpowered_[port].push_back(d->opts);
        unplugLocked(d);
    }
}

// ---- control commands ----

const SimUsbHost::Cmd SimUsbHost::kCommands[] = {
    {"plug", &SimUsbHost::cmdPlug},
    {"unplug", &SimUsbHost::cmdUnplug},
    {"replug", &SimUsbHost::cmdReplug},
    {"power", &SimUsbHost::cmdPower},
    {"stall", &SimUsbHost::cmdStall},
    {"nak", &SimUsbHost::cmdNak},
    {"ctltimeout", &SimUsbHost::cmdCtlTimeout},
    {"fail", &SimUsbHost::cmdFail},
    {"shortin", &SimUsbHost::cmdShortIn},
    {"memlimit", &SimUsbHost::cmdMemLimit},
    {"stats", &SimUsbHost::cmdStats},
    {"list", &SimUsbHost::cmdList},
    {"sdcard", &SimUsbHost::cmdSdCard},
    {"throttle", &SimUsbHost::cmdThrottle},
    {"isostatus", &SimUsbHost::cmdIsoStatus},
};

// The first word is the verb. A word with '=' becomes an option, where a later duplicate key wins
// and "id=" gives an empty value. Any other word is bare. A word starting with '=' is rejected
// before the verb is looked up.
std::string SimUsbHost::command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb, w;
    in >> verb;
    SimOptions kv;
    Words bare;
    while (in >> w) {
        size_t eq = w.find('=');
        if (eq == std::string::npos)
            bare.push_back(w);
        else if (eq == 0)
            return "err malformed word " + w;
        else
            kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    if (verb.empty())
        return "err empty command";
    for (const Cmd& c : kCommands)
        if (verb == c.name)
            return (this->*c.run)(kv, bare);
    return "err unknown command " + verb;
}

std::string SimUsbHost::cmdPlug(const SimOptions& kv, const Words& bare)
{
    // Plug takes no bare words; "plug foo id=a" fails on foo.
    if (!bare.empty())
        return "err malformed word " + bare[0];
    std::lock_guard<std::mutex> lk(mu_);
    return plugLocked(kv);
}

std::string SimUsbHost::cmdUnplug(const SimOptions& kv, const Words&)
{
    return withDevice(kv, [&](const std::shared_ptr<SimDevice>& d) {
        unplugLocked(d);
        return "ok";
    });
}

// The same saved options are plugged again. The device gets the next free address after the last
// one given, and plug errors are returned.
std::string SimUsbHost::cmdReplug(const SimOptions& kv, const Words&)
{
    return withDevice(kv, [&](const std::shared_ptr<SimDevice>& d) {
        unplugLocked(d);
        return plugLocked(d->opts);
    });
}

std::string SimUsbHost::cmdPower(const SimOptions& kv, const Words& bare)
{
    long port = 0;
    if (!needInt(kv, "port", 1, 64, &port))
        return "err bad port";
    if (bare.size() != 1 || (bare[0] != "on" && bare[0] != "off"))
        return "err want on or off";
    portPower(static_cast<int>(port), bare[0] == "on");
    return "ok";
}

std::string SimUsbHost::cmdStall(const SimOptions& kv, const Words&)
{
    // count stays -1 when absent, and that value is stored as the halt count. ep covers the whole
    // address byte, direction bit included.
    long ep = 0, count = -1;
    if (!needInt(kv, "ep", 0, 255, &ep) || !simOptInt(kv, "count", 1, 1000000, &count))
        return "err bad number";
    return onDevice(kv, [&](SimDevice& d) {
        d.halted[static_cast<int>(ep)] = count;
        d.kick();
        return "ok";
    });
}

std::string SimUsbHost::cmdNak(const SimOptions& kv, const Words&)
{
    long ep = 0, ms = 0;
    if (!needInt(kv, "ep", 1, 255, &ep) || !needInt(kv, "ms", 0, 3600000, &ms))
        return "err bad number";
    return onDevice(kv, [&](SimDevice& d) {
        // The deadline is measured from now; ms=0 sets it to the present moment.
        d.nakUntil[static_cast<int>(ep)] = SimClock::now() + std::chrono::milliseconds(ms);
        d.kick();
        return "ok";
    });
}

std::string SimUsbHost::cmdCtlTimeout(const SimOptions& kv, const Words&)
{
    long req = 0;
    if (!needInt(kv, "req", 0, 0xffff, &req))
        return "err bad number";
    return onDevice(kv, [&](SimDevice& d) {
        d.ctlTimeout[static_cast<int>(req)] = true;
        return "ok";
    });
}

std::string SimUsbHost::cmdFail(const SimOptions& kv, const Words&)
{
    long e = 0, count = 1;
    // count defaults to 1, and -1 is also accepted. op must match one of the kOpCount operation
    // names.
    if (!needInt(kv, "errno", 1, 4095, &e) || !simOptInt(kv, "count", -1, 1000000, &count))
        return "err bad number";
    std::string op = simOpt(kv, "op");
    int which = -1;
    for (int i = 0; i < kOpCount; ++i)
        if (op == simOpName(i))
            which = i;
    if (which < 0)
        return "err unknown op " + op;
    return onDevice(kv, [&](SimDevice& d) {
        d.fails[which] = {static_cast<int>(e), count};
        return "ok";
    });
}

std::string SimUsbHost::cmdShortIn(const SimOptions& kv, const Words&)
{
    long ep = 0;
    // Only IN endpoint addresses (direction bit set) are accepted.
    if (!needInt(kv, "ep", 0x81, 0xff, &ep))
        return "err bad number";
    std::vector<int> lens;
    std::stringstream ss(simOpt(kv, "len"));
    std::string part;
    SimOptions one;
    // Each length is queued in order for the endpoint: "len=10,0" queues 10, then 0. An empty
    // piece fails as a bad number, and a missing len leaves the list empty.
    while (std::getline(ss, part, ',')) {
        one["len"] = part;
        long v = 0;
        if (!needInt(one, "len", 0, 1 << 30, &v))
            return "err bad number";
        lens.push_back(static_cast<int>(v));
    }
    if (lens.empty())
        return "err len missing";
    return onDevice(kv, [&](SimDevice& d) {
        for (int v : lens)
            d.shortIn[static_cast<int>(ep)].push_back(v);
        return "ok";
    });
}

std::string SimUsbHost::cmdMemLimit(const SimOptions& kv, const Words&)
{
    long mb = 0;
    // After this, memLimit uses the given value and no longer reads the file; 0 removes the limit.
    if (!needInt(kv, "mb", 0, 1 << 20, &mb))
        return "err bad number";
    memLimitMb_ = mb;
    return "ok";
}

std::string SimUsbHost::cmdStats(const SimOptions& kv, const Words&)
{
    // Each piece is formatted into a 128-byte buffer, so a longer piece is cut short.
    return onDevice(kv, [&](SimDevice& d) {
        const SimStats& s = d.stats;
        std::string r = "ok";
        char buf[128];
        for (auto& e : s.eps) {
            std::snprintf(buf, sizeof buf, " submitted_%02x=%lu reaped_%02x=%lu discarded_%02x=%lu",
                          e.first, e.second.submitted, e.first, e.second.reaped, e.first,
                          e.second.discarded);
            r += buf;
        }
        std::snprintf(buf, sizeof buf, " bytes_in=%llu bytes_out=%llu resets=%lu platform_resets=%lu",
                      s.bytesIn, s.bytesOut, s.resets, s.platformResets);
        r += buf;
        std::snprintf(buf, sizeof buf, " claims=%lu opens=%lu ctl_standard=%lu ctl_class=%lu ctl_vendor=%lu",
                      s.claims, s.opens, s.ctl[0], s.ctl[1], s.ctl[2]);
        r += buf;
        std::snprintf(buf, sizeof buf, " set_configs=%lu set_interfaces=%lu ep_resets=%lu clear_halts=%lu config=%d",
                      s.setConfigs, s.setInterfaces, s.epResets, s.clearHalts,
                      d.config() ? d.config()->value : 0);
        r += buf;
        for (auto& a : d.altOf) {
            std::snprintf(buf, sizeof buf, " alt_%d=%d", a.first, a.second);
            r += buf;
        }
        for (auto& c : d.claims) {
            std::snprintf(buf, sizeof buf, " claimed_%d=1", c.first);
            r += buf;
        }
        return r;
    });
}

std::string SimUsbHost::cmdList(const SimOptions&, const Words&)
{
    std::lock_guard<std::mutex> lk(mu_);
    std::string r = "ok";
    for (auto& e : devs_)
        r += " " + e.first + ":bus=" + std::to_string(e.second->bus) + ",devpath=" +
             e.second->devpath + ",devnum=" + std::to_string(e.second->devnum) + ",port=" +
             std::to_string(e.second->port) + ",model=" + simOpt(e.second->opts, "model");
    // Devices waiting on an unpowered port follow the plugged ones, shown as "id:off,port=N".
    for (auto& p : unpowered_)
        for (auto& o : p.second)
            r += " " + simOpt(o, "id") + ":off,port=" + std::to_string(p.first);
    return r;
}

std::string SimUsbHost::cmdSdCard(const SimOptions&, const Words& bare)
{
    if (bare.size() != 1 || (bare[0] != "add" && bare[0] != "remove"))
        return "err want add or remove";
    // mu_ guards the sequence counter and the watcher list.
    std::lock_guard<std::mutex> lk(mu_);
    broadcast({sdCardUevent(bare[0].c_str(), &seqnum_)});
    return "ok";
}

std::string SimUsbHost::cmdThrottle(const SimOptions& kv, const Words& bare)
{
    if (!bare.empty())
        return "err malformed word " + bare[0];
    long bus = 0, rate = -1, latency = 0;
    if (!needInt(kv, "bus", 1, 127, &bus) || !simOptInt(kv, "latency", 0, 10000000, &latency))
        return "err bad number";
    std::string rw = simOpt(kv, "rate");
    if (rw.empty())
        return "err rate missing";
    for (const RateName& r : kRates)
        if (rw == r.word)
            rate = r.rate;
    // A rate may be a named rate or a number from 1000 to 100,000,000,000 B/s. latency is in
    // microseconds, up to ten seconds.
    if (rate < 0 && !needInt(kv, "rate", 1000, 100000000000L, &rate))
        return "err bad rate";
    // Unlike plug, any word other than bus, rate and latency is refused.
    for (const auto& w : kv)
        if (w.first != "bus" && w.first != "rate" && w.first != "latency")
            return "err unknown option " + w.first;
    SimThrottle t;
    t.rate = static_cast<double>(rate);
    t.latencyUs = latency;
    std::lock_guard<std::mutex> lk(mu_);
    // The bus is created if it has none yet, so a throttle can be set before any device is plugged
    // there.
    busLocked(static_cast<int>(bus))->setThrottle(t);
    return "ok";
}

std::string SimUsbHost::cmdIsoStatus(const SimOptions& kv, const Words& bare)
{
    if (!bare.empty())
        return "err malformed word " + bare[0];
    return onDevice(kv, [&](SimDevice& d) {
        // Models that do not take this command answer with their "err" reply, which is passed on
        // unchanged.
        std::string r = d.model().command("isostatus", kv);
        d.kick();
        return r;
    });
}
