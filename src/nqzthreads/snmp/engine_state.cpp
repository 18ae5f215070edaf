/*
 * Cuts the library's persistent files down to the engine's boot counter and engine id, so that
 * nothing else in them reaches the agent. engineStateOfDir reads the numbered backups until the
 * first missing or empty one, then the main file, and passes each text through engineStateLines.
 * engineStateLines keeps only well-formed two-word lines, clamps the counter and writes each line
 * out again in plain form. rememberEngineState passes each kept line to netsnmp_config_remember,
 * so that the library reads them with its configuration in init_snmp.
 */
#include "engine_state.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// The library's own limits: the counter's top value and the longest
// engine id (32 bytes).
constexpr unsigned long kBootsLatched = 2147483647UL;
constexpr size_t kMaxEngineIdBytes = 32;
// The library keeps at most this many backups of a persistent file.
constexpr int kBackups = 10;

// The words of one line, split at blanks and tabs.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool engineIdText(const std::string& s)
{
    // The text needs "0x" and at least one hex pair. "0x" alone is refused, "0x1" is refused for
    // its odd digit count, and more than 64 hex digits is refused.
    if (s.size() < 4 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return false;
    size_t digits = s.size() - 2;
    if (digits % 2 != 0 || digits / 2 > kMaxEngineIdBytes)
        return false;
    for (size_t i = 2; i < s.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

std::string readFile(const std::string& path)
{
    // A missing or unreadable file gives an empty text, which engineStateOfDir takes as the end of
    // the backups.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

std::vector<std::string> engineStateLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        // Lines with more or fewer than two words, such as "engineBoots 5 x" or a blank line, are
        // dropped.
        if (w.size() != 2)
            continue;
        if (w[0] == "engineBoots" && allDigits(w[1])) {
            // More digits than the counter can have: at its top.
            unsigned long boots =
                w[1].size() > 10 ? kBootsLatched : std::strtoul(w[1].c_str(), nullptr, 10);
            // Example: "engineBoots 3000000000" parses above the limit and is written as
            // 2147483646, and "engineBoots 12" stays 12. An eleven-digit value never reaches
            // strtoul.
            if (boots >= kBootsLatched - 1)
                boots = kBootsLatched - 1;
            out.push_back("engineBoots " + std::to_string(boots));
        } else if (w[0] == "oldEngineID" && engineIdText(w[1])) {
            out.push_back("oldEngineID " + w[1]);
        }
    }
    return out;
}

std::vector<std::string> engineStateOfDir(const std::string& dir)
{
    std::vector<std::string> lines;
    for (int i = 0; i < kBackups; ++i) {
        std::string backup = readFile(dir + "/snmpd." + std::to_string(i) + ".conf");
        // The loop stops at the first gap. With snmpd.0.conf and snmpd.2.conf present,
        // snmpd.2.conf is never read.
        if (backup.empty())
            break;
        for (std::string& l : engineStateLines(backup))
            lines.push_back(std::move(l));
    }
    for (std::string& l : engineStateLines(readFile(dir + "/snmpd.conf")))
        lines.push_back(std::move(l));
    return lines;
}

void rememberEngineState(const std::string& dir)
{
    for (std::string& l : engineStateOfDir(dir))
        netsnmp_config_remember(&l[0]);
}
