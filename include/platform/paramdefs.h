// Library: platform.
// The definitions of every configuration parameter and the objects made
// from them.
#pragma once
#include "param.h"
#include <cstddef>
#include <cstdint>
#include <vector>

// One row table of a list parameter: the rows and their count. Shared by
// every parameter (and every table instance) using the list; never written.
struct ListRows {
    P3Row* rows;
    int count;
};

enum class ParamClass : uint8_t { PInt, PBool, PCharP, P3List, PHwAddr, PIp4Addr, PIpAddr, PIp6Addr };

// One definition row: a single parameter (first == 0) or a family whose
// member n (first..last) has the key followed by n.
struct ParamDef {
    ParamClass cls;
    const char* key;
    int first;
    int last;
    // Default: a number (PInt, PBool), a text (the others), or a function
    // of the member index giving one of them.
    int32_t number;
    const char* text;
    int32_t (*numberAt)(int index);
    const char* (*textAt)(int index);
    // Check: kind 2 = value (or text length) within range; lists give rows.
    int kind;
    PRange range;
    ListRows (*rows)();
    uint32_t flags;

    int members() const { return first ? last - first + 1 : 1; }
};

// The definition rows in the order of the data file.
const ParamDef* paramDefs(size_t* count);

// One object per parameter with its default value, in definition order
// (not sorted). The caller owns the objects.
std::vector<Param*> createParams();

class PTable;
class ParamEffects;
struct ProductParams;

// A new table holding every parameter with its default, sorted by key; for
// tests and tools. The caller deletes it after PTable::clear().
PTable* buildParamTable(ParamEffects* effects = nullptr);

// The process's table: on first use (any thread) reads the product
// identity and fills the global table from the definitions.
PTable& paramTable();

// The parameter part of start-up on a table: loads "/etc/params.dat",
// applies the product, runs adjust (the start-up's counter updates) when
// given, commits once and saves when the commit asks for it. Returns the
// commit bits.
int loadParameters(PTable& table, const ProductParams& product, void (*adjust)(PTable&) = nullptr);
// The same on the process's table and product identity.
int loadParameters(void (*adjust)(PTable&) = nullptr);
// The two halves of loadParameters, for a start-up that runs other steps
// (the SD card's restore) between the load and the first commit: the load
// with the product applied, then a commit of the values as read (no "was
// changed" lines: they are nobody's change), adjust, commit (the
// adjustments logged) and save.
void loadParameterFile(PTable& table, const ProductParams& product);
int commitLoadedParameters(PTable& table, void (*adjust)(PTable&) = nullptr);
