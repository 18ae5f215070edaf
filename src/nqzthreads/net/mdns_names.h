// Library: net.
// The mDNS service instance name from `bonjour_name`, the product name and
// the default name, with the " (n)" suffix that a renaming after a conflict
// counts up. Pure functions.
#pragma once
#include <string>

constexpr size_t kMdnsMaxName = 128;

// The number n of a trailing " (n)" (one or two digits, in a text of at
// least 5 characters); 0 when there is none.
int mdnsNameSuffix(const std::string& name);

// The instance name. An empty configured name gives "<product>@<default
// name>"; a name containing the default name is used as it is. Any other
// name loses its own suffix and gets " (conflictCount)", conflictCount
// forced into 2..99 first (the suffix replaces the text from position 123
// of a long name). Returns true when the name can be renamed (the last
// case).
bool mdnsInstanceName(const std::string& configured, const std::string& product,
                      const std::string& defaultName, int& conflictCount, std::string& out);
