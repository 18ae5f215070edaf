// The page variables of the CA certificates 802.1X may use.
#include "cert.h"
#include "custom.h"
#include "encode.h"
#include "http_request.h"
#include "paths.h"

#include <glob.h>
#include <unistd.h>

#include <string>

namespace {
void setEscaped(HttpRequest* req, const char* name, int n, const std::string& value)
{
    char out[1024];
    htmlAttrEscape(value.c_str(), out, sizeof out);
    req->setVarN(name, n, out);
}
}  // namespace

void Custom::setCaCertVars(HttpRequest* req)
{
    const std::string pattern = sysPath(std::string(certDir) + "/802.1x/????????.0");
    glob_t g{};
    int count = 0;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const char* path = g.gl_pathv[i];
            if (!Cert::parse(kCertCaIndex, path)) {
                unlink(path);
                continue;
            }
            if (Cert::oHash.load() != Cert::iHash.load())
                continue;
            Cert* c = Cert::object();
            if (!c)
                continue;
            ++count;
            char hash[16];
            std::snprintf(hash, sizeof hash, "%08lx", Cert::oHash.load());
            setEscaped(req, "CAcertCN_", count, c->attribute(0));
            req->setVarN("CAcertOHash_", count, hash);
            setEscaped(req, "CAcertExp_", count, c->attribute(14) + "/" + c->attribute(15) + "/" + c->attribute(16));
        }
    }
    globfree(&g);
    req->setVarf("CAcerts#", "%d", count);
}
