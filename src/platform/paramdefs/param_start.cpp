#include "paramdefs.h"
#include "product.h"
#include "product_features.h"
#include "ptable.h"

void loadParameterFile(PTable& table, const ProductParams& product)
{
    table.load();
    // The file is read first: a parameter the model hides keeps its stored
    // value for the code that owns it, but is not written back.
    applyProduct(table, product);
}

int commitLoadedParameters(PTable& table, void (*adjust)(PTable&))
{
    // The values as read are committed without a line each (their side
    // effects run all the same); what the start-up itself changes is logged.
    int bits = table.commitQuietly();
    if (adjust)
        adjust(table);
    bits |= table.commit();
    if (bits & PT_SAVE)
        table.save();
    return bits;
}

int loadParameters(PTable& table, const ProductParams& product, void (*adjust)(PTable&))
{
    loadParameterFile(table, product);
    return commitLoadedParameters(table, adjust);
}

int loadParameters(void (*adjust)(PTable&)) { return loadParameters(paramTable(), product_params, adjust); }
