#include "agent.h"
#include <cstdio>
void init_vyrAutoMib()
{
    std::printf("Register VYR AUTO MIB.\n");
}
