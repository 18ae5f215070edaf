// An entry's bytes read through the kernel's structs, as one line:
// "[src/mask] [p=N] [P] match:<name>/<rev>/<size>[ data] -> <target>/<size>
// @<target_offset>/<next_offset>", where P marks the IPv6 protocol flag.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::string entryText(const std::vector<uint8_t>& entry, bool v6);
