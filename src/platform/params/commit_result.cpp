// Acting on a commit's result.
#include "commit_result.h"
#include "paramdefs.h"
#include "ptable.h"
#include "shutdown.h"
#include "task.h"

int commitParameters(CommitPolicy policy)
{
    // Every policy commits and saves first; the policy only chooses what follows from the returned
    // bits.
    const int bits = paramTable().commitAndSave();
    switch (policy) {
    case CommitPolicy::SaveOnly:
        break;
    case CommitPolicy::ReloadWhenSaved:
        if (bits & PT_SAVE)
            Task::postAll(&pmDoHUp);
        break;
    case CommitPolicy::ReloadOnNetRestart:
        // No reload is posted when the same commit also marks a reboot.
        if ((bits & PT_NETRESTART) && !(bits & PT_REBOOT))
            Task::postAll(&pmDoHUp);
        break;
    case CommitPolicy::RebootOnMark:
        if (bits & PT_REBOOT)
            requestShutdown(1);
        break;
    }
    return bits;
}
