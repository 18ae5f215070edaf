// The tick clock: the driver's 1/100-s counter, or CLOCK_MONOTONIC once the
// driver has failed. The switch keeps the clock running on from the last
// driver value, so intervals measured across it stay right. A jump (the
// simulated board's) moves the clock whichever of the two it reads.
#include "gpio.h"
#include "gpio_driver.h"
#include "tick_jump.h"
#include "ticks.h"

#include <pthread.h>
#include <ctime>

namespace {
pthread_mutex_t g_tickMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_haveBase = false;
int64_t g_base = 0;
bool g_driverFailed = false;
int64_t g_lastDriver = 0;
bool g_haveDriverValue = false;
int64_t g_fallbackOffset = 0;
int64_t g_jumped = 0;

int64_t monotonicTicks()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
}
}  // namespace

int64_t GPio::ticks()
{
    pthread_mutex_lock(&g_tickMutex);
    int64_t raw = 0;
    bool fromDriver = false;
    if (!g_driverFailed) {
        uint64_t v = 0;
        if (ioctl(GPIO_GET_TICKS, &v) == 0) {
            raw = int64_t(v);
            fromDriver = true;
            g_lastDriver = raw;
            g_haveDriverValue = true;
        } else {
            g_driverFailed = true;
            if (g_haveDriverValue)
                g_fallbackOffset = g_lastDriver - monotonicTicks();
        }
    }
    if (!fromDriver)
        raw = monotonicTicks() + g_fallbackOffset;
    raw += g_jumped;
    if (!g_haveBase) {
        g_base = raw;
        g_haveBase = true;
    }
    int64_t t = raw - g_base;
    pthread_mutex_unlock(&g_tickMutex);
    return t;
}

void GPio::resetTickClock()
{
    pthread_mutex_lock(&g_tickMutex);
    g_haveBase = g_driverFailed = g_haveDriverValue = false;
    g_base = g_lastDriver = g_fallbackOffset = 0;
    pthread_mutex_unlock(&g_tickMutex);
}

void jumpTicks(int64_t ticks)
{
    pthread_mutex_lock(&g_tickMutex);
    g_jumped += ticks;
    pthread_mutex_unlock(&g_tickMutex);
}

int64_t getTicks()
{
    return gpio.ticks();
}

int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
