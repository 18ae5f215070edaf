#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include <mutex>

PTable* buildParamTable(ParamEffects* effects) { return new PTable(createParams(), effects); }

PTable& paramTable()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The visibility rules depend on the model, so the identity comes
        // first.
        readProductParams();
        ptable.install(createParams());
    });
    return ptable;
}
