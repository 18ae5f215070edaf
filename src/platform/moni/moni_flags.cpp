#include "moni.h"
#include "param_access.h"

// Names stay message ids here: this table is built before the message
// catalogue is bound, so the pages translate them when they show them.
const MoniFlag AllMoniFlags[MoniFlagsCnt] = {
    {"Errors", MONI_ERR, "ERR"},
    {"System Status", MONI_STA, "STA"},
    {"Parameter changes", MONI_PAR, "PAR"},
    {"USB ports", MONI_UPO, "UPO"},
    {"Device access", MONI_ACC, "ACC"},
};

bool moniEnabled(unsigned category)
{
    return paramOn("monitoring") && (static_cast<unsigned long>(paramInt("moniflags")) & category);
}
