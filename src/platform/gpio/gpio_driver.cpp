// The kernel's GPIO and button devices, reached through the path layer.
#include "gpio_driver.h"
#include "paths.h"
#include "simboard.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
class KernelGpio : public GpioDriver {
public:
    explicit KernelGpio(int fd) : fd_(fd) {}
    ~KernelGpio() override { ::close(fd_); }
    int request(unsigned long req, void* arg) override { return ::ioctl(fd_, req, arg); }

private:
    int fd_;
};
}  // namespace

std::unique_ptr<GpioDriver> openGpioDriver(const char* path)
{
    if (simBoard())
        return openSimGpioDriver(path);
    int fd = ::open(sysPath(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<GpioDriver>(new KernelGpio(fd));
}
