// The kernel's GPIO and button devices, reached through the path layer.
#include "gpio_driver.h"
#include "paths.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {
// Owns the descriptor, closing it on destruction, and forwards each request to ioctl, returning
// its result.
class KernelGpio : public GpioDriver {
public:
    explicit KernelGpio(int fd) : fd_(fd) {}
    ~KernelGpio() override { ::close(fd_); }
    int request(unsigned long req, void* arg) override { return ::ioctl(fd_, req, arg); }

private:
    int fd_;
};

std::unique_ptr<GpioDriver> openKernelGpio(const char* path)
{
    // The path goes through sysPath; a failed open yields null.
    int fd = ::open(sysPath(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<GpioDriver>(new KernelGpio(fd));
}

// A set opener replaces the kernel one for every later open; storing null restores the kernel one.
std::atomic<GpioOpener> g_gpioOpener{nullptr};
// Read by the button task so that it opens its devices as FIFOs.
std::atomic<bool> g_buttonFifos{false};
}  // namespace

std::unique_ptr<GpioDriver> openGpioDriver(const char* path)
{
    GpioOpener open = g_gpioOpener.load();
    return (open ? open : openKernelGpio)(path);
}

void setGpioOpener(GpioOpener opener)
{
    g_gpioOpener.store(opener);
}

void setButtonFifos(bool fifos)
{
    g_buttonFifos.store(fifos);
}

bool buttonFifos()
{
    return g_buttonFifos.load();
}
