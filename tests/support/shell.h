// Shell helpers of the tests: run a command, read its output.
#pragma once
#include <string>
#include <vector>

namespace th {

// Runs a shell command; its exit status (-1 when it did not exit).
int sh(const std::string& cmd);
// Runs a shell command; its standard output.
std::string out(const std::string& cmd);
// Runs a program (looked up in PATH) without a shell, `input` on its
// standard input, its output discarded; its exit status (-1 when it could
// not start or did not exit). One process where sh() makes two.
int run(const std::vector<std::string>& argv, const std::string& input = std::string());
// Quotes text for a shell command line.
std::string shQuote(const std::string& text);

}  // namespace th
