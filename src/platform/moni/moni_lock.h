// Scoped hold of moniMutex. Released by the destructor, so a thread that is
// ended while it writes (forced unwinding) does not leave the log locked.
#pragma once
#include "moni.h"
#include <pthread.h>

class MoniLock {
public:
    MoniLock() : rc_(pthread_mutex_lock(&moniMutex)) {}
    // take false: the caller holds the mutex already and keeps it.
    explicit MoniLock(bool take) : rc_(take ? pthread_mutex_lock(&moniMutex) : -1) {}
    ~MoniLock() { unlock(); }
    MoniLock(const MoniLock&) = delete;
    MoniLock& operator=(const MoniLock&) = delete;

    // 0 when held; EDEADLK when this thread held it already.
    int result() const { return rc_; }
    void unlock()
    {
        if (rc_ == 0)
            pthread_mutex_unlock(&moniMutex);
        rc_ = -1;
    }
    void relock() { rc_ = pthread_mutex_lock(&moniMutex); }

private:
    int rc_;
};
