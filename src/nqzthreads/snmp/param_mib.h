// The parameter MIB's rows (parammib.def) and the type each object has.
#pragma once
#include <cstddef>
#include <cstdint>

class Param;

struct ParamMibRow {
    uint8_t item;      // object group, 1..kParamMibItems
    bool readOnly;
    const char* key;   // the parameter, or null for a constant
    int value;         // the constant of an index or size row
    uint8_t length;    // sub-identifiers in name
    unsigned long name[7];
};

constexpr int kParamMibItems = 152;

// The rows in the order of the data file.
const ParamMibRow* paramMibRows(size_t* count);
// The ASN type of a parameter's object: INTEGER, OCTET STRING or IpAddress.
int paramMibType(Param* p);
