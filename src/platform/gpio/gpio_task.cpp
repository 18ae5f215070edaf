// The GPIO task: board start, front-panel buttons, port power requests.
#include "gpio_task.h"
#include "gpio.h"
#include "param.h"
#include "paramdefs.h"
#include "param_choices.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "shutdown.h"
#include "gpio_driver.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {
// On this model a reset button press shuts down without asking for a reboot.
constexpr uint32_t kNoRebootModel = 278;

// The simulated board's buttons are FIFOs: opened for writing too, a FIFO
// never reports end of file when the test's writer goes away.
int openButton(int i)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/button%d", i);
    int flags = buttonFifos() ? O_RDWR | O_NONBLOCK : O_RDONLY;
    return ::open(sysPath(path).c_str(), flags | O_CLOEXEC);
}

// Adds n to `button_cnt` when the sum stays inside its range (or inside
// the value's own width when it has none).
void countCharacters(long n)
{
    PInt* p = paramTable().ref(pk::button_cnt);
    // A missing parameter or nothing read does nothing; the sum is formed in long long so it
    // cannot wrap, e.g. 100 plus 3 stores 103.
    if (!p || n <= 0)
        return;
    long long sum = (long long)p->value() + n;
    if (sum > INT32_MAX)
        return;
    p->setChecked(int32_t(sum));
}
}  // namespace

GPioTask::GPioTask() : Task("GPio"), gpio(&::gpio) {}

GPioTask::~GPioTask()
{
    for (int& fd : buttonFds) {
        if (fd >= 0) {
            // Each descriptor leaves epoll before it is closed.
            epollDel(fd);
            ::close(fd);
        }
        fd = -1;
    }
}

unsigned GPioTask::msgHdlr(PipeMsg* msg)
{
    // Only a flag is set here; run powers the ports on the task itself after pollEvents returns.
    if (msg->flags & PM_PORTSON)
        portsOnRequested = 1;
    return msg->flags;
}

void GPioTask::run()
{
    // A failed init is recorded, but the task goes on to show the network LED.
    if (!gpio->init())
        gpio->initFailed = true;
    gpio->showWlanLed();
    if (gpio->buttonMask == 0)
        finish();
    // Only buttons 0-3 are watched; a mask of all ones, from a board without button configuration,
    // tries all four, and buttons that fail to open are skipped.
    for (int i = 0; i < 4; ++i) {
        if (!(gpio->buttonMask & (1u << i)))
            continue;
        buttonFds[i] = openButton(i);
        buttonRecs[i] = {this, &GPioTask::buttonEvent, buttonFds[i]};
        if (buttonFds[i] >= 0)
            epollAdd(&buttonRecs[i], EPOLLIN);
    }
    for (;;) {
        pollEvents(6000);
        if (portsOnRequested) {
            portsOn();
            portsOnRequested = 0;
        }
    }
}

int GPioTask::buttonEvent(EpollRecord* rec, unsigned)
{
    if (!rec || !rec->key)
        return -1;
    // key carries the task stored in run's records.
    static_cast<GPioTask*>(rec->key)->onButton(rec->fd);
    return 0;
}

void GPioTask::onButton(int fd)
{
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
        return;
    int button = -1;
    for (int i = 0; i < 4; ++i)
        if (buttonFds[i] == fd)
            button = i;
    bool wps = false, reset = false;
    // Each '0' counts in buttonCounts[button] and asks for WPS, and each '1' counts in
    // buttonCounts[4 + button] and asks for a reset; a NUL stops the scan. E.g. "01" from button 2
    // bumps counts 2 and 6, and the reset wins.
    for (ssize_t i = 0; i < n && buf[i]; ++i) {
        if (buf[i] == '0') {
            if (button >= 0)
                ++gpio->buttonCounts[button];
            wps = true;
        } else if (buf[i] == '1') {
            if (button >= 0)
                ++gpio->buttonCounts[4 + button];
            reset = true;
        }
    }
    // Every byte read is counted, whatever it is.
    countCharacters(long(n));

    if (reset) {
        // Reset: beep, every port LED blinks colour 2 at 6 Hz, the parameter table is reset and
        // shutdown is requested.
        gpio->beep(0);
        for (int port = 0; port < 32; ++port)
            gpio->setPortLed(port, 2, 6);
        paramTable().reset();
        if (product_params.hw_project != kNoRebootModel)
            Task::global_return = kExitReboot;
        requestShutdown(1);
        return;
    }
    // WPS needs the callback, Wi-Fi hardware switched on and SAP mode.
    if (wps && startWps && productHasWifi(product_params) && paramOn(pk::wifi) &&
        paramChoice<WifiMode>(pk::wifi_mode) == WifiMode::sap)
        startWps();
}

namespace {
bool startGpioTask()
{
    // Without the device no task is started, yet the service counts as started.
    if (!gpio.open())
        return true;
    GPioTask* buttons = new GPioTask;
    buttons->startWps = gpioTaskService().startWps;
    if (buttons->start(0x8000) >= 0)
        return true;
    delete buttons;
    return false;
}
}  // namespace

GpioTaskService& gpioTaskService()
{
    // Built on first use and shared by all callers.
    static GpioTaskService record = makeServiceRecord<GpioTaskService>("GPIO", startGpioTask);
    return record;
}
