#include "paramdefs.h"
#include "product.h"
#include "product_features.h"
#include "ptable.h"

int loadParameters(PTable& table, const ProductParams& product, void (*adjust)(PTable&))
{
    table.load();
    // The file is read first: a parameter the model hides keeps its stored
    // value for the code that owns it, but is not written back.
    applyProduct(table, product);
    if (adjust)
        adjust(table);
    int bits = table.commit();
    if (bits & PT_SAVE)
        table.save();
    return bits;
}

int loadParameters(void (*adjust)(PTable&)) { return loadParameters(paramTable(), product_params, adjust); }
