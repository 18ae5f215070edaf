// Places in the start-up sequence whose service is not built yet. Each
// says so in one line on the simulated board ("pending: <service>") and
// does nothing else; the work that builds a service replaces its function
// here with the real call and deletes it from this list.
#pragma once

void pendingNotify(bool traps);  // step 28: the notification task
