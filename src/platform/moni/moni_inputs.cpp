#include "moni_inputs.h"
#include "iface.h"
#include "process_state.h"
#include "version.h"

unsigned moniLinkFlags()
{
    unsigned flags = 0;
    if (IFace* face = pif)
        face->linkState(&flags);
    return flags;
}

bool moniInterfaceUp()
{
    IFace* face = pif;
    return face && face->isUp();
}

int moniStartKind()
{
    return KickOff;
}

unsigned moniFirmwareVersion()
{
    return NqzpSystemParams::linux_version;
}

unsigned moniProgramVersion()
{
    return NqzpSystemParams::sys_version;
}
