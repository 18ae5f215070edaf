// Shared helpers of the parameter definition tests: a fresh table per test
// with recorded side effects, a temporary appliance root, product fixtures.
#pragma once
#include "product.h"
#include "ptable.h"
#include "quiet_effects.h"
#include <memory>
#include <string>
#include <vector>

// Side effects that touch nothing outside the test; log lines are kept.
class RecordingEffects : public th::QuietEffects {
public:
    void log(unsigned categories, int line, const char* text) override;
    int usbPortsPhy() override { return 0; }

    std::vector<std::string> lines;
};

// A table built from the definitions, deleted with its objects.
struct FreshTable {
    FreshTable();
    ~FreshTable();
    PTable& operator*() { return *table; }
    PTable* operator->() { return table; }
    Param* get(const char* key);  // by key, hidden ones included

    RecordingEffects effects;
    PTable* table;
};

// A temporary $APPLIANCE_ROOT with an empty etc/, removed with everything
// in it.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return root_; }
    // Writes a file below the root (directories made as needed).
    void write(const char* rel, const std::string& text);
    std::string read(const char* rel) const;
    // Copies tests/fixtures/product/<model> to proc/product_params.
    void installProduct(const char* model);

private:
    std::string root_;
};

// The product identity read from a fixture model through a temporary
// root; model null = no identity file.
ProductParams productOf(const char* model);
