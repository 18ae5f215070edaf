#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include <mutex>
#include <vector>

PTable* buildParamTable(ParamEffects* effects) { return new PTable(createParams(), effects); }

// The objects of the process's table live as long as the process (threads
// may still read them while it exits); this never-freed list keeps them
// reachable after the table's own storage is gone.
std::vector<Param*>* processParams = nullptr;

namespace {
// The process's table, reached only through paramTable().
PTable g_table;
}  // namespace

PTable& paramTable()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A table someone filled before the first use (a test's own
        // parameters) is left as it is.
        if (g_table.size())
            return;
        // The identity (read by the start-up before the first use) only
        // matters to applyProduct, which the start-up runs on the table.
        std::vector<Param*> items = createParams();
        processParams = new std::vector<Param*>(items);
        g_table.install(std::move(items));
    });
    return g_table;
}
