// Library: platform.
// The GPIO task "GPio": the board's start-up sequence, the front-panel
// buttons and the requests to power the USB ports.
#pragma once
#include "service_record.h"
#include "task.h"

class GPio;

class GPioTask : public Task {
public:
    GPioTask();
    ~GPioTask() override;
    void run() override;
    // PM_PORTSON asks for portsOn; the flags go back unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Epoll callback of a button record: -1 for a void record, else 0.
    static int buttonEvent(EpollRecord* rec, unsigned events);
    // Reads and acts on what button descriptor fd delivered.
    void onButton(int fd);

    int buttonFds[4] = {-1, -1, -1, -1};
    EpollRecord buttonRecs[4] = {};
    int portsOnRequested = 0;
    GPio* gpio;

    // The WPS start (the record's; a test its own); null starts nothing.
    void (*startWps)() = nullptr;
};

// The GPIO task's record: its start creates and starts the task when the
// GPIO device opens. startWps: the Wi-Fi service's WPS start, which init
// puts in.
struct GpioTaskService : ServiceRecord {
    void (*startWps)() = nullptr;
};
GpioTaskService& gpioTaskService();
