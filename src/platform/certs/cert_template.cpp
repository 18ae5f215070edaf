// The certificate texts of the page templates: the store's page values.
#include "cert_template.h"
#include "cert.h"
#include "paths.h"

#include <unistd.h>

#include <cstring>

namespace {
// The file whose presence "state" reports for a kind: the key of the
// server and of the imported pair, else the kind's own file; -1 for a CA,
// which has no fixed file.
int stateFile(int kind)
{
    if (kind == 3)
        return 0;
    if (kind == 4)
        return 1;
    return kind >= 0 && kind < CertsNumber ? kind : -1;
}
}  // namespace

int certTemplateValue(int kind, const char* name, char* buf, size_t size)
{
    if (!name || !buf || size < 32)
        return -1;
    if (std::strcmp(name, "state") != 0)
        return Cert::instance()->templateValue(kind, name, buf, size);
    // "state" must not disturb the values a display page parsed before
    // its template runs (the store's load() releases them): it looks at
    // the file only. A CA is present when the values hold a CA parse.
    const int file = stateFile(kind);
    bool issued;
    if (file < 0)
        issued = Cert::object() && Cert::genMode.load() == kCertCaIndex && !Cert::object()->attribute(20).empty();
    else
        issued = access(sysPath(certFile[file]).c_str(), R_OK) == 0;
    const char* text = issued ? "ISSUED" : "MISSING";
    std::strcpy(buf, text);
    return int(std::strlen(text));
}
