// A list parameter's choice by its row key, on the process's parameter
// table.
#include "param_choices.h"
#include "paramdefs.h"
#include "ptable.h"
#include <cstring>

namespace {
// Gives the position in keys of the list's current row key. It answers -1 when the parameter is
// missing, is not a list, or holds a key absent from the first count entries. With keys {"a", "b"}
// and current key "b", the answer is 1. Matching is exact and case-sensitive.
int choiceRowIndex(Param* p, const char* const* keys, int count)
{
    P3List* list = dynamic_cast<P3List*>(p);
    if (!list)
        return -1;
    const std::string key = list->key();
    for (int i = 0; i < count; ++i)
        if (key == keys[i])
            return i;
    return -1;
}
}  // namespace

int paramChoiceIndex(const ScalarKey& key, const char* const* keys, int count)
{
    return choiceRowIndex(paramTable().ref(key), keys, count);
}

int paramChoiceIndex(const FamilyKey& key, int index, const char* const* keys, int count)
{
    return choiceRowIndex(paramTable().ref(key, index), keys, count);
}
