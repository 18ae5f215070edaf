// The GPIO device object: driver access, output lines and LEDs.
#include "applog.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "moni.h"
#include "param_choices.h"
#include "param_access.h"
#include "product.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

// The one device object; the display, relay and port-power code reach the driver through it.
GPio gpio;
// Last mode given to setFan: 'H', 'L' or any other character for off.
char fanOnLH = 0;

namespace {
constexpr uint32_t kDisplayFeature = 0x40000;
constexpr uint32_t kRelayFeature = 0x400000;

uint32_t model()
{
    return product_params.hw_project;
}

uint32_t swFeatures()
{
    return uint32_t(paramInt(pk::sw_features));
}

// The two colour bits of a port LED on boards with the five-word record.
void portColourBits(int port, uint32_t& c1, uint32_t& c2)
{
    // A port with no bits on this board leaves both at zero, which setPortLed rejects. For
    // example, model 267 port 3 gives bits 6 and 7 and port 1 gives bits 1 and 3; the default
    // layout gives port 2 bits 10 and 18 and nothing from port 8 on.
    c1 = c2 = 0;
    switch (model()) {
    case 267:
        c1 = port == 1 ? 1u << 1 : (port < 16 ? 1u << (2 * port) : 0);
        c2 = port < 16 ? 1u << (2 * port + 1) : 0;
        break;
    case 271:
    case 283:
        c1 = port == 0 ? 1u << 1 : 0;
        break;
    case 317:
        c1 = 1u << 2;
        c2 = 1u << 0;
        break;
    default:
        if (port < 8) {
            c1 = 1u << (8 + port);
            c2 = 1u << (16 + port);
        }
    }
}

// Status LED patterns 0-6: the words after the mask.
const int32_t kStatusPatterns[7][4] = {
    {0, 1, 0, 0},
    {0xcc, 0xff, 1, 0},
    {0x33333333, int32_t(0xffffffff), 1, 0},
    {1, 1, 0, 0},
    {0xaa, 0xff, 1, 0},
    {int32_t(0x80808080), int32_t(0xffffffff), 1, 0},
    {0x7f7f7f7f, int32_t(0xffffffff), 1, 0},
};
constexpr uint32_t kStatusLed = 8;

// Model 295 LED chase: the segments lit per step (mod 4).
const uint32_t kChase[4] = {0x1200, 0xc00, 0xc0, 0x2100};

bool holdsRoutableAddress(const std::string& text)
{
    unsigned char a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1)
        return !(a[0] == 169 && a[1] == 254) && (a[0] | a[1] | a[2] | a[3]);
    if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
        static const unsigned char zero[16] = {};
        return !(a[0] == 0xfe && (a[1] & 0xc0) == 0x80) && std::memcmp(a, zero, 16);
    }
    return false;
}
}  // namespace

// Opening twice keeps the first driver; the raw pointer is owned here and freed only by close.
bool GPio::open()
{
    pthread_mutex_lock(&mutex_);
    if (!driver_)
        driver_ = openGpioDriver("/dev/gpio").release();
    bool ok = driver_ != nullptr;
    pthread_mutex_unlock(&mutex_);
    return ok;
}

bool GPio::isOpen() const
{
    return driver_ != nullptr;
}

// Ports go off from the highest down, the LEDs get a last record half a second later, and only
// then is the driver freed under the mutex, so a concurrent ioctl sees null and fails with EBADF;
// startProbe_ -1 makes the next init probe again.
void GPio::close()
{
    if (!isOpen())
        return;
    for (int p = int(product_params.usb_ports_phy) - 1; p >= 0; --p)
        switchPort(p, false);
    usleep(500000);
    int32_t w[5] = {int32_t(portLedMask), 1, 3, 0, 300};
    sendLeds(w);
    pthread_mutex_lock(&mutex_);
    delete driver_.exchange(nullptr);
    pthread_mutex_unlock(&mutex_);
    startProbe_ = -1;
}

// Every driver request is serialised by mutex_; without a driver it returns -1 and sets errno to
// EBADF.
int GPio::ioctl(unsigned long request, void* arg)
{
    pthread_mutex_lock(&mutex_);
    int rc = -1;
    if (GpioDriver* d = driver_.load())
        rc = d->request(request, arg);
    else
        errno = EBADF;
    pthread_mutex_unlock(&mutex_);
    return rc;
}

bool GPio::probeBeforeTasks()
{
    // startProbe_ is 1 when probed fine, 0 when that failed and -1 when not yet probed; init
    // reuses the first two.
    startProbe_ = open() && probe() ? 1 : 0;
    return startProbe_ == 1;
}

bool GPio::probe()
{
    if (!isOpen())
        return false;
    if ((swFeatures() & kDisplayFeature) && !display)
        display = new LedDisplay;
    // Boards with LED banks skip the masks; elsewhere a failed read returns false and keeps the
    // earlier masks.
    if (!productHas(ModelFeature::LedBanks)) {
        int32_t w[5] = {-1, 0, 0, 0, 0};
        if (ioctl(GPIO_GET_LED_MASK, w) != 0)
            return false;
        portLedMask = uint32_t(w[0]);
        uint32_t lines = 0;
        if (ioctl(GPIO_GET_LINE_MASK, &lines) != 0)
            return false;
        lineMask = lines;
    }
    return true;
}

bool GPio::line(int line, bool on)
{
    if (line < 0 || line > 31 || !isOpen())
        return false;
    uint32_t bit = 1u << line;
    return ioctl(on ? GPIO_LINE_ON : GPIO_LINE_OFF, &bit) == 0;
}

bool GPio::switchPort(int port, bool on)
{
    if (!line(port, on))
        return false;
    if (moniEnabled(MONI_STA))
        LOGF_INFO("gpio", kLogMoni | MONI_STA, "USB port:%d is switched %s", port,
                  on ? "on" : "off");
    return true;
}

bool GPio::sendLeds(const int32_t (&words)[5])
{
    int32_t w[5];
    std::memcpy(w, words, sizeof w);
    return ioctl(GPIO_SET_LEDS, w) == 0;
}

bool GPio::setPortLed(int port, int colours, int blinkHz)
{
    // colours: bit 0 is the first colour, bit 1 the second, 0 is off; blinkHz 0 means steady.
    if (port < 0 || colours < 0 || colours > 3 || !isOpen())
        return false;
    if (blinkHz < 0)
        blinkHz = 0;
    if (productHas(ModelFeature::LedBanks)) {
        // Bank 0 holds ports 0 to 4 (bits port+8 and port+16) and bank 1 the rest (bits port-5 and
        // port+11), so port 6 gets bits 1 and 17; from port 21 on the second bit no longer fits
        // and the call fails.
        int bank = port < 5 ? 0 : 1;
        uint32_t c1 = bank == 0 ? 1u << (port + 8) : (port - 5 < 32 ? 1u << (port - 5) : 0);
        uint32_t c2 = bank == 0 ? 1u << (port + 16) : (port + 11 < 32 ? 1u << (port + 11) : 0);
        if (!c1 || !c2)
            return false;
        uint32_t chosen = ((colours & 1) ? c1 : 0) | ((colours & 2) ? c2 : 0);
        int32_t w[9] = {};
        if (blinkHz && chosen) {
            w[bank] = int32_t(chosen);
            w[3] = 1;
            w[6] = 3;
            w[7] = 1;
            // Period in milliseconds, e.g. 250 for 4 Hz.
            w[8] = 1000 / blinkHz;
        } else {
            // Steady: the mask covers both colours, so an unchosen colour is cleared.
            w[bank] = int32_t(c1 | c2);
            w[3 + bank] = int32_t(chosen);
        }
        return ioctl(GPIO_SET_LEDS_295, w) == 0;
    }
    uint32_t c1, c2;
    portColourBits(port, c1, c2);
    uint32_t both = c1 | c2;
    uint32_t chosen = ((colours & 1) ? c1 : 0) | ((colours & 2) ? c2 : 0);
    // A port without LED bits on this board, or asking for a colour the
    // board does not have, sends nothing.
    if (!both || (both & ~portLedMask) || (colours && !chosen))
        return false;
    if (blinkHz && chosen) {
        int32_t w[5] = {int32_t(chosen), 1, 3, 1, 1000 / blinkHz};
        return sendLeds(w);
    }
    int32_t w[5] = {int32_t(both), int32_t(chosen), 0, 0, 0};
    return sendLeds(w);
}

bool GPio::setLeds(uint32_t mask, uint32_t value)
{
    int32_t w[5] = {int32_t(mask), int32_t(value), 1, 0, 0};
    return sendLeds(w);
}

bool GPio::setStatusLed(int pattern)
{
    if (pattern < 0 || pattern > 6)
        return false;
    const int32_t* p = kStatusPatterns[pattern];
    int32_t w[5] = {int32_t(kStatusLed), p[0], p[1], p[2], p[3]};
    return sendLeds(w);
}

void GPio::activityBlink()
{
    uint32_t v = model() == 307 ? 7 : 1;
    ioctl(GPIO_ACTIVITY, &v);
}

int GPio::wlanLedMode()
{
    // Mode is 2 without Wi-Fi or with it off, 4 in infrastructure mode and 1 otherwise; models
    // 305-307 and 315 also clear LED bits 0-2 and switch to 5 on the listed parameter combination.
    int mode;
    if (!productHasWifi(product_params) || !paramOn(pk::wifi))
        mode = 2;
    else
        mode = paramChoice<WifiMode>(pk::wifi_mode) == WifiMode::infra ? 4 : 1;
    switch (model()) {
    case 305:
    case 306:
    case 307:
    case 315:
        setLeds(7, 0);
        if (!paramOn(pk::snmpv1) && paramOn(pk::dsv_sec) && !paramOn(pk::http_allowed) && paramOn(pk::sessKeys))
            mode = 5;
        break;
    default:
        break;
    }
    return mode;
}

void GPio::showWlanLed()
{
    int mode = wlanLedMode();
    // The second word is 5 with a routable ip_addr, else 21.
    int32_t w[5] = {mode, holdsRoutableAddress(paramText(pk::ip_addr)) ? 5 : 21, 0x3ff, 1, 250};
    sendLeds(w);
}

bool GPio::beep(int kind)
{
    int lineNo;
    bool activeLow;
    if (model() == 278) {
        lineNo = 31;
        activeLow = false;
    } else if (model() == 295) {
        lineNo = 29;
        activeLow = true;
    } else {
        return true;
    }
    // kind 1 gives one 400 ms pulse, kind 2 gives two 100 ms pulses 250 ms apart, and any other
    // kind gives one 100 ms pulse; the detached thread keeps the caller from waiting.
    int period = kind == 1 ? 400 : 100;
    int count = kind == 2 ? 2 : 1;
    std::thread([this, lineNo, activeLow, period, count] {
        beepPeriod = period;
        beepCount = count;
        while (beepCount > 0) {
            line(lineNo, !activeLow);
            usleep(useconds_t(beepPeriod) * 1000);
            line(lineNo, activeLow);
            if (--beepCount > 0)
                usleep(250000);
        }
    }).detach();
    return true;
}

void GPio::setFan(char mode)
{
    if (mode == 'H') {
        line(30, false);
        line(31, true);
    } else if (mode == 'L') {
        line(30, true);
        line(31, false);
    } else {
        line(30, false);
        line(31, false);
    }
    fanOnLH = mode;
}

void GPio::setRelay(bool on)
{
    if (swFeatures() & kRelayFeature)
        line(29, !on);
}

void GPio::powerOff()
{
    LOGF_INFO("gpio", kLogConsole | kLogUnlimited, "\n+++ GlobalReturnPOff +++");
    std::fflush(stdout);
    line(31, true);
    line(31, false);
}

void GPio::resetUsbHubs()
{
    LOGF_INFO("gpio", kLogConsole, "no A3700_BOARDS Reset USB HUBs");
}

// Step -1 sets every bit of the mask 0x7fff7fff; a step k of 0 or more clears the segments of
// kChase[k % 4] in both halves, so step 5 writes 0xf3fff3ff.
bool GPio::chaseStep(int step)
{
    if (!productHas(ModelFeature::LedBanks))
        return false;
    int32_t w[9] = {};
    w[2] = 0x7fff7fff;
    if (step < 0) {
        w[5] = 0x7fff7fff;
    } else {
        uint32_t t = kChase[step % 4];
        w[5] = int32_t(~(t | t << 16));
    }
    return ioctl(GPIO_SET_LEDS_295, w) == 0;
}
