// The hostile strings of tests/fixtures/web/hostile.txt, one per line: an
// attribute break-out with a script, the same without blanks (for inputs
// that split on blanks), a lone apostrophe, an entity, a template token, a
// format and a 300-character string. Every source of outside text that
// reaches a page is fed these.
#pragma once
#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> hostileStrings()
{
    std::vector<std::string> out;
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/web/hostile.txt");
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The text a hostile string must show as inside an element or a quoted
// attribute value: & < > " ' as character entities.
inline std::string htmlAttrEscaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
