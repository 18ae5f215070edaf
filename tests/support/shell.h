// Shell helpers of the tests: run a command, read its output.
#pragma once
#include <string>

namespace th {

// Runs a shell command; its exit status (-1 when it did not exit).
int sh(const std::string& cmd);
// Runs a shell command; its standard output.
std::string out(const std::string& cmd);
// Quotes text for a shell command line.
std::string shQuote(const std::string& text);

}  // namespace th
