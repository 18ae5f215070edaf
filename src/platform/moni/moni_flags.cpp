#include "moni.h"
#include "param_access.h"

// Marks a message id for the catalogue without translating it.
#define N_(text) text

// Names stay message ids here: this table is built before the message
// catalogue is bound, so the pages translate them when they show them.
const MoniFlag AllMoniFlags[MoniFlagsCnt] = {
    {N_("Errors"), MONI_ERR, "ERR"},
    {N_("System Status"), MONI_STA, "STA"},
    {N_("Parameter changes"), MONI_PAR, "PAR"},
    {N_("USB ports"), MONI_UPO, "UPO"},
    {N_("Device access"), MONI_ACC, "ACC"},
};

bool moniEnabled(unsigned category)
{
    return paramOn(pk::monitoring) && (static_cast<unsigned long>(paramInt(pk::moniflags)) & category);
}
