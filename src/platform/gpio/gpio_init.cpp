// The board's start-up sequence, run by the GPIO task.
#include "applog.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "iface.h"
#include "param_choices.h"
#include "param_access.h"
#include "product.h"
#include "supervisor.h"
#include "task.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {
constexpr uint32_t kRelayFeature = 0x400000;

// Button timings written back to the button driver.
constexpr int32_t kButtonTiming1 = 5000;
constexpr int32_t kButtonTiming2 = 5050;
}  // namespace

bool GPio::init()
{
    Task* t = Task::current();
    if (!t) {
        LOGF_ERROR("gpio", kLogConsole, "%s ERROR no Task context?! STOP", "init");
        return false;
    }
    // The start-up has probed before the tasks ran, or this is the probe.
    if (!(startProbe_ >= 0 ? startProbe_ == 1 : probe()))
        return false;
    const uint32_t model = product_params.hw_project;
    if (model == 295 && KickOff == 0)
        beep(0);

    // LED test: chase, LEDs from the middle outwards, then off again.
    const int n = int(product_params.usb_ports_phy);
    const int h = n / 2;
    int step = 0;
    auto chase = [&] {
        if (display)
            chaseStep(step);
        ++step;
    };
    for (int i = 0; i < 10; ++i) {
        chase();
        t->wait(10);
    }
    for (int c = h; c >= 1; --c) {
        setPortLed(c - 1, 1, 0);
        setPortLed(2 * h - c, 1, 0);
        chase();
        t->wait(10);
    }
    // Some models light their extra LEDs and show every port in colour 2
    // as the middle of the LED test; the others run the chase on.
    if (modelHas(model, ModelFeature::LedTestLights)) {
        setLeds(7, 1);
        t->wait(100);
        for (int p = n - 1; p >= 0; --p)
            setPortLed(p, 2, 0);
    } else {
        step = h + 10;
        for (int i = 0; i < 15; ++i) {
            chase();
            t->wait(10);
        }
    }
    if (display)
        chaseStep(-1);
    t->wait(200);
    for (int c = h; c >= 1; --c) {
        setPortLed(c - 1, 0, 0);
        setPortLed(2 * h - c, 0, 0);
        t->wait(10);
    }
    if (model == 307)
        setLeds(7, 0);
    if (display) {
        std::string d = paramText(pk::disp_def);
        display->show(d.size() > 0 ? d[0] : ' ', d.size() > 1 ? d[1] : ' ', 0);
    }

    // Buttons: the driver says which exist and takes our timings. Without
    // a configuration device every button device is tried.
    std::unique_ptr<GpioDriver> buttons = openGpioDriver("/dev/button");
    if (!buttons)
        buttons = openGpioDriver("/dev/button0");
    if (buttons) {
        int32_t cfg[5] = {-1, 0, 0, 0, 0};
        buttonMask = 0;
        pthread_mutex_lock(&mutex_);
        if (buttons->request(BUTTON_GET_CONFIG, cfg) == 0)
            buttonMask = uint32_t(cfg[0]);
        cfg[2] = kButtonTiming1;
        cfg[3] = kButtonTiming2;
        buttons->request(BUTTON_SET_CONFIG, cfg);
        pthread_mutex_unlock(&mutex_);
    } else {
        buttonMask = 0xffffffffu;
    }

    if ((uint32_t(paramInt(pk::sw_features)) & kRelayFeature) &&
        paramChoice<RelayMode>(pk::relay_ctrl) == RelayMode::fix)
        setRelay(paramOn(pk::relay_on));
    resetUsbHubs();
    ready = true;
    fanControl(paramOn(pk::fan_on) ? 1 : 0);

    if (display && !eth0.isRunning()) {
        display->show('E', '5', LedDisplay::QUEUE | LedDisplay::BLINK1);
        while (!eth0.isRunning()) {
            t->wait(100);
            display->refresh();
        }
        display->show('E', '5', LedDisplay::REMOVE);
    }
    return true;
}
