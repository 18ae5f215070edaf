// Form fields of a request, and the state-change rule.
#include "http_request.h"
#include "web_guard.h"
#include "web_url.h"
#include "custom.h"
#include "form_keys.h"
#include "login_guard.h"
#include "param_access.h"
#include "param_refusal.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const kStateChangePaths[] = {
    "/maintenance/restart.cgi",
    "/maintenance/reset.cgi",
    "/maintenance/setparams.cgi",
    "/security/certgen.cgi",
    "/security/certreq.cgi",
    "/security/certcastore.cgi",
    "/security/certmstore.cgi",
    "/security/certdstore.cgi",
    "/security/certpstore.cgi",
    "/maintenance/updatecheck.html",
    "/info/cleancerts",
    nullptr,
};

const char* const kStateChangeActions[] = {"set", "bupnow", "exportnow", "cleanup", nullptr};

const char* const kStateChangeFields[] = {
    "disconnect", "clear", "now", "checknow", "cold", "delCer", "delFor", "delMim", "delete_ca", "delReq",
    "FanOnLH",    nullptr,
};

const char* const kStateChangePrefixes[] = {"0EAP_", "1EAP_", nullptr};

namespace {

bool inList(const char* const* list, const char* text)
{
    for (; *list; ++list)
        if (std::strcmp(*list, text) == 0)
            return true;
    return false;
}

void parseForm(HttpRequest* req)
{
    req->formParsed = true;
    if (!req->formStart || !req->formEnd || req->formEnd < req->formStart)
        return;
    if (req->method == HttpRequest::POST && req->boundary)
        return;
    const std::string form(req->formStart, size_t(req->formEnd - req->formStart));
    size_t start = 0;
    while (start <= form.size()) {
        size_t amp = form.find('&', start);
        if (amp == std::string::npos)
            amp = form.size();
        const std::string piece = form.substr(start, amp - start);
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && eq > 0) {
            std::string value = piece.substr(eq + 1);
            // A NUL ends the value, as it ends the text a handler reads.
            value.resize(std::strlen(value.c_str()));
            std::vector<char> buf(value.begin(), value.end());
            buf.push_back(0);
            const int n = formDecode(buf.data(), int(value.size()));
            req->formFields.push_back({piece.substr(0, eq), std::string(buf.data(), size_t(n))});
        }
        start = amp + 1;
    }
}

// Host and port of an authority "host[:port]" or "[v6][:port]"; port 0
// when none is given. False when it does not parse.
bool splitAuthority(const std::string& authority, std::string* host, long* port)
{
    *port = 0;
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        *host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        *host = authority.substr(0, colon);
        rest = colon == std::string::npos ? "" : authority.substr(colon);
    }
    if (host->empty())
        return false;
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
            return false;
        for (size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9')
                return false;
        *port = std::atol(rest.c_str() + 1);
    }
    return true;
}

// Host and port of an absolute URL "scheme://authority[/...]".
bool urlHostPort(const char* url, std::string* host, long* port)
{
    const char* sep = std::strstr(url, "://");
    if (!sep)
        return false;
    const std::string scheme(url, size_t(sep - url));
    const char* a = sep + 3;
    const size_t n = std::strcspn(a, "/?#");
    std::string authority(a, n);
    if (authority.find('@') != std::string::npos)
        return false;
    if (!splitAuthority(authority, host, port))
        return false;
    if (*port == 0) {
        if (strcasecmp(scheme.c_str(), "http") == 0)
            *port = 80;
        else if (strcasecmp(scheme.c_str(), "https") == 0)
            *port = 443;
        else
            return false;
    }
    return true;
}

bool sameHostAs(const HttpRequest* req, const char* url)
{
    if (!req->hostHeader)
        return false;
    std::string host, own;
    long port = 0, ownPort = 0;
    if (!urlHostPort(url, &host, &port) || !splitAuthority(req->hostHeader, &own, &ownPort))
        return false;
    if (ownPort == 0)
        ownPort = req->isTls() ? 443 : 80;
    return port == ownPort && strcasecmp(host.c_str(), own.c_str()) == 0;
}

}  // namespace

const char* HttpRequest::formValue(const char* name)
{
    if (!name || !*name)
        return nullptr;
    if (!formParsed)
        parseForm(this);
    for (const FormField& f : formFields)
        if (f.name == name)
            return f.value.c_str();
    return nullptr;
}

bool changesState(const char* tablePath, HttpRequest* req)
{
    if (tablePath && inList(kStateChangePaths, tablePath))
        return true;
    if (!req)
        return false;
    if (const char* action = req->formValue("action"))
        if (inList(kStateChangeActions, action))
            return true;
    for (const HttpRequest::FormField& f : req->formFields) {
        if (inList(kStateChangeFields, f.name.c_str()))
            return true;
        for (const char* const* p = kStateChangePrefixes; *p; ++p)
            if (f.name.compare(0, std::strlen(*p), *p) == 0)
                return true;
    }
    return false;
}

bool sameOrigin(const HttpRequest* req)
{
    if (req->secFetchSite && strcasecmp(req->secFetchSite, "cross-site") == 0)
        return false;
    if (req->origin)
        return std::strcmp(req->origin, "null") != 0 && sameHostAs(req, req->origin);
    if (req->referer)
        return sameHostAs(req, req->referer);
    return true;
}

// ---- Writing form fields into parameters ----

namespace {
// A USB port's own settings, by their definitions (paramdefs.def): the
// per-port families that take effect at once. The network's per-port rows
// (IP-VLANs, address filters) are the administrator's.
constexpr uint32_t kPortSetting = PF_PERPORT | PF_LIVE;

// A per-port family has one member per port (20); a family of a port's two
// keys has twice as many, the second key of port b being member b + ports.
constexpr int kPortFamilyMembers = 20;

// The member count of the family whose member key is, from the
// definitions; 0 when key is no family member.
int familyMembers(const char* key)
{
    for (uint16_t line = 0; line < pk::detail::kLines; ++line) {
        if (!pk::detail::kFirst[line])
            continue;
        const char* family = pk::detail::kKeys[line];
        const size_t n = std::strlen(family);
        if (std::strncmp(key, family, n) == 0 && std::isdigit(static_cast<unsigned char>(key[n])))
            return pk::detail::kMembers[line];
    }
    return 0;
}
}  // namespace

bool usbManagerMayWrite(const char* key, int port, int ports)
{
    if (!key)
        return false;
    const Param* p = paramTable().find(key);
    if (!p || (p->getFlags() & kPortSetting) != kPortSetting)
        return false;
    const int members = familyMembers(key);
    if (members <= 0)
        return false;
    if (port <= 0)
        return true;
    const char* us = std::strrchr(key, '_');
    const int index = us ? std::atoi(us + 1) : 0;
    return index == port || (members > kPortFamilyMembers && index == port + ports);
}

bool formKeyAllowed(HttpRequest* req, const char* key)
{
    // The rights the access check gave the request, not the live `sessKeys`:
    // a form that turns logins on writes its later fields with the rights
    // it came with.
    if (req->userLevel >= LEVEL_ADMIN)
        return true;
    if (req->userLevel < LEVEL_USBMGR)
        return false;
    int port = 0;
    const PageEntry* row = custom ? custom->row(req->pageIndex) : nullptr;
    if (row && (row->flags & PAGE_NUMBERED))
        port = req->pageNumber > 0 ? req->pageNumber : -1;
    if (port < 0)
        return false;
    return usbManagerMayWrite(key, port, product_params.usb_port_count);
}

int HttpRequest::applyFormParams(const char* prefix, uint32_t* mask)
{
    // The prefix up to and with its '_' names the mask's fields.
    size_t prefixLen = 0;
    if (prefix) {
        const char* us = std::strchr(prefix, '_');
        prefixLen = us ? size_t(us - prefix) + 1 : std::strlen(prefix);
    }
    if (mask)
        *mask = 0;
    // The form parsed; a multipart body sets no parameters here.
    if (!formParsed)
        parseForm(this);
    if (method != GET && method != HEAD && boundary)
        return 0;
    // Each field: its bit in the mask, then its parameter.
    PTable& table = paramTable();
    LoginGuard guard(table, "web form");
    int accepted = 0;
    for (const FormField& f : formFields) {
        std::string value = f.value;
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        const char* name = f.name.c_str();
        if (prefix && mask && f.name.size() > prefixLen && std::isupper(static_cast<unsigned char>(name[0])) &&
            std::strncmp(name, prefix, prefixLen) == 0) {
            const int bit = std::atoi(name + prefixLen);
            if (bit >= 0 && bit <= 31)
                *mask |= 1u << bit;
        }
        if (name[0] == '_' && name[1] == '_')
            name += 2;
        if (!std::islower(static_cast<unsigned char>(name[0])))
            continue;
        Param* p = table.find(name);
        if (!p)
            continue;
        const uint32_t flags = p->getFlags();
        // Status values are written by the program itself.
        if (flags & PF_RDONLY)
            continue;
        if (!formKeyAllowed(this, name)) {
            refusedFields.push_back(name);
            continue;
        }
        if (flags & PF_HASHED) {
            if (value == "****")
                continue;
            bool high = false;
            for (unsigned char c : value)
                high = high || c >= 0x80;
            if (high) {
                invalidFields.push_back({p->name, ParamRefusal{Refusal::Characters, 0, 0}});
                continue;
            }
        }
        // A NUL (sent as "%00") would cut the text short: refused, and said.
        if (value.find('\0') != std::string::npos) {
            invalidFields.push_back({p->name, ParamRefusal{Refusal::Characters, 0, 0}});
            continue;
        }
        if (p->setFromString(value.c_str(), int(value.size()))) {
            ++accepted;
            continue;
        }
        // Refused by the parameter (an address it already holds is no
        // refusal): the page names the field and why.
        const ParamRefusal why = paramRefusal(p, value.c_str());
        if (why.why != Refusal::None)
            invalidFields.push_back({p->name, why});
    }
    if (const int undone = guard.settle())
        loginGuarded = undone;
    return accepted;
}
