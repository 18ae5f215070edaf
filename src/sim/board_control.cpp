#include "board_control.h"
#include "line_server.h"
#include "sim_gpio.h"
#include "simboard.h"

#include <cstdlib>

namespace {
LineServer g_boardControl(256);

std::string gpioLog(bool clear)
{
    std::string out = "ok";
    for (const SimGpioRequest& r : SimGpioBoard::get().requests()) {
        out += ' ' + std::to_string(r.request) + ':';
        for (size_t i = 0; i < r.words.size(); ++i)
            out += (i ? "," : "") + std::to_string(r.words[i]);
    }
    if (clear)
        SimGpioBoard::get().clearRequests();
    return out;
}
}  // namespace

std::string boardCommand(const std::string& line, bool* handled)
{
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    *handled = true;
    if (cmd == "gpio-log" && (rest.empty() || rest == "clear"))
        return gpioLog(!rest.empty());
    if (cmd == "ticks" && !rest.empty()) {
        SimGpioBoard::get().advanceTicks(std::strtoll(rest.c_str(), nullptr, 10));
        return "ok";
    }
    *handled = false;
    return "err unknown command";
}

bool startBoardControl()
{
    return g_boardControl.start(simPath("board.ctl"), [](const std::string& line) {
        bool handled = false;
        return boardCommand(line, &handled);
    });
}

void stopBoardControl() { g_boardControl.stop(); }
