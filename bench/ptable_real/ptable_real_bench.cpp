// The parameter table as the appliance builds it: memory, build time,
// lookups, the web forms' walk, and the parameter file. Each measurement
// has a baseline in the same run (reported as a ratio counter):
//   build   - allocating the same number of bare objects
//   find    - std::map lookup of the same keys
//   walk    - one pass over the item array
//   save    - writing the same bytes with one fwrite
//   load    - reading the same file line by line without parsing
#include "quiet_effects.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "product_features.h"
#include "ptable.h"
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

th::QuietEffects quiet;

// A 20-port full-featured model, so that most parameters are visible.
ProductParams model295()
{
    ProductParams p{};
    p.hw_project = 295;
    p.usb_ports_phy = 20;
    std::memset(p.device_types, 'U', 20);
    return p;
}

struct Table {
    PTable* t;
    Table() : t(buildParamTable(&quiet)) { applyProduct(*t, model295()); }
    ~Table()
    {
        t->clear();
        delete t;
    }
};

std::vector<std::string> allKeys(PTable& t)
{
    int n = 0;
    Param* const* items = t.items(&n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i)
        if (!items[i]->hidden())
            keys.push_back(items[i]->name);
    return keys;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct Bare {
    virtual ~Bare() = default;
    char bytes[64];
};

void BM_Build(benchmark::State& state)
{
    double base = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::chrono::steady_clock::now();
        std::vector<Bare*> bare;
        for (int i = 0; i < 1052; ++i)
            bare.push_back(new Bare);
        benchmark::DoNotOptimize(bare.data());
        for (Bare* b : bare)
            delete b;
        auto b = std::chrono::steady_clock::now();
        base += seconds(a, b);
        state.ResumeTiming();

        PTable* t = buildParamTable(&quiet);
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        t->clear();
        delete t;
        state.ResumeTiming();
    }
    state.counters["baseline_us"] = benchmark::Counter(base * 1e6 / state.iterations());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);

void BM_Find(benchmark::State& state)
{
    Table table;
    std::vector<std::string> keys = allKeys(*table.t);
    std::map<std::string, Param*> baseline;
    for (const std::string& k : keys)
        baseline[k] = table.t->find(k.c_str());
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys[i++ % keys.size()];
        benchmark::DoNotOptimize(table.t->find(k.c_str(), k.size()));
    }
    auto a = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < state.iterations(); ++n)
        benchmark::DoNotOptimize(baseline.find(keys[size_t(n) % keys.size()]));
    auto b = std::chrono::steady_clock::now();
    state.counters["map_ns"] = benchmark::Counter(seconds(a, b) * 1e9 / double(state.iterations()));
}
BENCHMARK(BM_Find);

// What a settings page does: count the listed parameters, then fetch each.
void BM_WalkMask3(benchmark::State& state)
{
    Table table;
    int count = 0;
    Param* const* items = table.t->items(&count);
    double base = 0;
    for (auto _ : state) {
        int n = table.t->countVisible(PF_RDONLY | PF_NOSNMP);
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(table.t->nthVisible(i, PF_RDONLY | PF_NOSNMP));
        state.PauseTiming();
        auto a = std::chrono::steady_clock::now();
        int seen = 0;
        for (int i = 0; i < count; ++i)
            seen += !(items[i]->getFlags() & (PF_RDONLY | PF_NOSNMP | PF_HIDDEN));
        benchmark::DoNotOptimize(seen);
        auto b = std::chrono::steady_clock::now();
        base += seconds(a, b);
        state.ResumeTiming();
    }
    state.counters["one_pass_us"] = benchmark::Counter(base * 1e6 / state.iterations());
}
BENCHMARK(BM_WalkMask3)->Unit(benchmark::kMicrosecond);

std::string readAll(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    if (f)
        std::fclose(f);
    return s;
}

void BM_Save(benchmark::State& state)
{
    Table table;
    table.t->save();
    std::string bytes = readAll(sysPath("/etc/params.dat"));
    std::string copy = sysPath("/etc/baseline.dat");
    double base = 0;
    for (auto _ : state) {
        table.t->save();
        state.PauseTiming();
        auto a = std::chrono::steady_clock::now();
        FILE* f = std::fopen(copy.c_str(), "w");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fflush(f);
        fsync(fileno(f));
        std::fclose(f);
        auto b = std::chrono::steady_clock::now();
        base += seconds(a, b);
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(bytes.size());
    state.counters["fwrite_fsync_us"] = benchmark::Counter(base * 1e6 / state.iterations());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state)
{
    Table table;
    table.t->save();
    std::string path = sysPath("/etc/params.dat");
    double base = 0;
    for (auto _ : state) {
        table.t->load();
        state.PauseTiming();
        auto a = std::chrono::steady_clock::now();
        FILE* f = std::fopen(path.c_str(), "r");
        char line[320];
        int lines = 0;
        while (std::fgets(line, sizeof line, f))
            ++lines;
        std::fclose(f);
        benchmark::DoNotOptimize(lines);
        auto b = std::chrono::steady_clock::now();
        base += seconds(a, b);
        state.ResumeTiming();
    }
    state.counters["fgets_only_us"] = benchmark::Counter(base * 1e6 / state.iterations());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

// Heap held by one built table (objects, values, mutexes), measured with
// mallinfo2 around a build; the keys of the family members are made once
// per process and reported separately.
void reportMemory()
{
    size_t before = mallinfo2().uordblks;
    PTable* first = buildParamTable(&quiet);
    size_t afterFirst = mallinfo2().uordblks;
    PTable* second = buildParamTable(&quiet);
    size_t afterSecond = mallinfo2().uordblks;
    int count = 0;
    second->items(&count);
    std::printf("table memory: %zu bytes per table (%d parameters, %.1f bytes each); "
                "first build incl. shared keys and lists: %zu bytes\n",
                afterSecond - afterFirst, count, double(afterSecond - afterFirst) / count,
                afterFirst - before);
    for (PTable* t : {first, second}) {
        t->clear();
        delete t;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/ptable-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    std::filesystem::create_directories(root + "/etc");

    reportMemory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
