// tplrender: prints a template as the appliance would serve it.
//
//   tplrender --root <romfs> --product <identity file> [--vars <file>]
//             [--lang <code>] [--stats] <template path>
//
// The parameter table is made as the start-up makes it (the identity file
// as proc/product_params of a temporary appliance root, default settings),
// the catalogues come from <romfs>/locale and the template from
// <romfs>/templates. The variables file holds name=value lines, set as page
// variables before the head variables. --stats prints the page buffer's
// size, its use and the expansion's time in microseconds to standard error. Exit status: 0 rendered, 1 no such
// template or no fixture, 2 usage.
#include "catalogue.h"
#include "http_request.h"
#include "param.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "service_ports.h"
#include "template_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: tplrender --root <romfs> --product <identity file> [--vars <file>] [--lang <code>] "
                 "[--stats] <template path>\n");
    return 2;
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return bool(out);
}

std::string absolute(const std::string& p)
{
    char real[4096];
    return ::realpath(p.c_str(), real) ? std::string(real) : p;
}

// The locale name of a language key ("de" gives "de_DE.UTF-8").
std::string localeOf(const char* key)
{
    auto* list = dynamic_cast<P3List*>(paramTable().find("language"));
    if (!list)
        return "";
    const int row = list->indexOf(key);
    if (row == P3List::kNoRow)
        return "";
    const char* v = list->rows()[row].value;
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string root, product, vars, lang, tpl;
    bool stats = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--root") {
            if (!next(&root))
                return usage();
        } else if (a == "--product") {
            if (!next(&product))
                return usage();
        } else if (a == "--vars") {
            if (!next(&vars))
                return usage();
        } else if (a == "--lang") {
            if (!next(&lang))
                return usage();
        } else if (a == "--stats") {
            stats = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (tpl.empty()) {
            tpl = a;
        } else {
            return usage();
        }
    }
    if (root.empty() || product.empty() || tpl.empty() || lang.size() > 2)
        return usage();
    root = absolute(root);

    // A temporary appliance root: the identity, the romfs, no settings.
    char dirTemplate[] = "/tmp/tplrender.XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (!dir) {
        std::perror("tplrender: mkdtemp");
        return 1;
    }
    const std::string tmp = dir;
    for (const char* sub : {"/proc", "/etc", "/var", "/tmp"})
        ::mkdir((tmp + sub).c_str(), 0700);
    const bool identity = copyFile(product, tmp + "/proc/product_params");
    ::symlink(root.c_str(), (tmp + "/romfs").c_str());
    ::setenv("APPLIANCE_ROOT", tmp.c_str(), 1);
    reloadApplianceRoot();
    int status = 0;
    if (!identity || !readProductParams()) {
        std::fprintf(stderr, "tplrender: cannot read the product fixture %s\n", product.c_str());
        status = 1;
    }
    FILE* f = nullptr;
    if (status == 0) {
        loadParameters();
        bindCatalogue((root + "/locale").c_str());
        if (!lang.empty()) {
            const std::string locale = localeOf(lang.c_str());
            if (!locale.empty())
                setThreadLanguage(locale.c_str());
        }
        const std::string file = root + "/templates" + (tpl[0] == '/' ? "" : "/") + tpl;
        f = std::fopen(file.c_str(), "r");
        if (!f) {
            std::fprintf(stderr, "tplrender: cannot open %s\n", file.c_str());
            status = 1;
        }
    }
    if (f) {
        HttpRequest req(static_cast<TcpConnection*>(nullptr), false, nullptr);
        std::snprintf(req.lang, sizeof req.lang, "%s", lang.c_str());
        std::snprintf(req.uri, sizeof req.uri, "%s", tpl.c_str());
        if (!vars.empty()) {
            std::ifstream in(vars);
            for (std::string line; std::getline(in, line);) {
                const size_t eq = line.find('=');
                if (line.empty() || line[0] == '#' || eq == std::string::npos)
                    continue;
                req.setVar(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
            }
        }
        // The head variables of the page.
        const std::string path = tpl[0] == '/' ? tpl : "/" + tpl;
        const size_t slash = path.rfind('/');
        req.setVar("SubDir", slash >= 3 ? path.substr(1, slash - 1).c_str() : "");
        req.setVar("FileName", path.substr(slash + 1).c_str());
        req.setVar("Host", "198.18.0.2");
        req.setVarf("HttpPort", "%d", _httpp);
        req.setVarf("HttpsPort", "%d", _httpsp);
        struct stat st{};
        const long size = templatePageSize(fstat(fileno(f), &st) == 0 ? long(st.st_size) : 0);
        char* page = static_cast<char*>(std::calloc(1, size_t(size)));
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        TemplateFile t(&req, f);
        const int n = page ? t.expand(page, int(size - kTemplateReserve), kNoElement, 0xFF) : 0;
        t.close();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (n > 0)
            std::fwrite(page, 1, size_t(n), stdout);
        if (stats)
            std::fprintf(stderr, "page-buffer %ld used %d us %ld\n", size, n,
                         long((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000));
        std::free(page);
    }
    const std::string cleanup = "rm -rf '" + tmp + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "tplrender: could not remove %s\n", tmp.c_str());
    return status;
}
