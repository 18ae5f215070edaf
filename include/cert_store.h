// Library: platform.
// What the TLS start-up needs from the certificate store: fill the
// attributes of a self-signed device certificate and start its generation.
#pragma once

// Creates the store object when there is none.
void certInstance();
// Sets one attribute of the pending generation (key as in the store's
// attribute list: "cn", "ctry", "syear", "san", ...).
void certSetAttribute(const char* key, const char* value);
// Validates the attributes and arms a generation of the given mode.
bool certAccept(int mode);
// Starts the generator task when a generation is armed.
void certStartGenerator();

// STAND-IN until the certificate store exists: the calls it saw, for the
// tests of the start-up step. Goes away with the stand-in.
#include <map>
#include <string>
struct CertStoreCalls {
    int instances = 0;
    int accepts = 0;
    int acceptMode = -1;
    int generatorStarts = 0;
    std::map<std::string, std::string> attributes;
};
CertStoreCalls certStoreCalls();
void certStoreCallsReset();
