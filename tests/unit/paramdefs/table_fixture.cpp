/*
 * Implements the helpers of table_fixture.h: a table built from the real definitions with recorded
 * effects, a temporary appliance root that exists only while its object lives, and productOf,
 * which reads a product identity from a fixture through such a root.
 */
#include "table_fixture.h"
#include "paramdefs.h"
#include "paths.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

void RecordingEffects::log(unsigned, int, const char* text) { lines.push_back(text); }

FreshTable::FreshTable() : table(buildParamTable(&effects)) {}

FreshTable::~FreshTable()
{
    table->clear();
    delete table;
}

Param* FreshTable::get(const char* key) { return table->ref(key); }

TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/paramdefs-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(fs::path(root_) / "etc");
    // reloadApplianceRoot makes path lookups use the new root; the destructor undoes both steps
    // before it removes the directory.
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    reloadApplianceRoot();
}

TempRoot::~TempRoot()
{
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TempRoot::write(const char* rel, const std::string& text)
{
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string TempRoot::read(const char* rel) const
{
    std::ifstream in(fs::path(root_) / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempRoot::installProduct(const char* model)
{
    fs::path src = fs::path(APPLIANCE_SOURCE_DIR) / "tests/fixtures/product" / model;
    std::ifstream in(src, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    write("proc/product_params", s.str());
}

ProductParams productOf(const char* model)
{
    TempRoot root;
    if (model)
        root.installProduct(model);
    // readProductParams fills the global product_params from proc/product_params below the root,
    // or finds no file when model is null; the result is copied out before the root is removed.
    readProductParams();
    return product_params;
}
