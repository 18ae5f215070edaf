/*
 * Decides once, from APPLIANCE_SIM being exactly "1", whether the board is simulated. Maps sim
 * file names under sysPath("/sim/"). reloadSimBoard rereads the variable and reselects the board.
 */
#include "simboard.h"
#include "paths.h"
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
bool g_sim;
std::once_flag g_once;

void readSim()
{
    const char* s = std::getenv("APPLIANCE_SIM");
    g_sim = s && std::strcmp(s, "1") == 0;
}
}  // namespace

bool simBoard()
{
    std::call_once(g_once, readSim);
    return g_sim;
}

std::string simPath(const char* name)
{
    std::string p = "/sim/";
    p += name;
    return sysPath(p);
}

void reloadSimBoard()
{
    simBoard();
    readSim();
    selectBoard();
}
