// Page variables of a request: entries "name\0value\0" appended to the
// request's variable buffer, which grows in 1024-byte steps. A newline in
// a name or value is stored as "<br>" and the newline.
#include "http_request.h"
#include "catalogue.h"
#include "cert_template.h"
#include "custom.h"
#include "page_var_index.h"
#include "param.h"
#include "paramdefs.h"
#include "product.h"
#include "product_features.h"
#include "producttext.h"
#include "ptable.h"
#include "strutil.h"
#include "tcp.h"
#include "template_params.h"
#include "wallclock.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Raises stat to value if value is larger; a failed compare_exchange reloads seen, and the loop
// stops once seen is at least value.
void raiseTo(std::atomic<int>& stat, int value)
{
    int seen = stat.load(std::memory_order_relaxed);
    while (value > seen && !stat.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

int newlines(const char* text, size_t n)
{
    int c = 0;
    const char* end = text + n;
    while (const char* nl = static_cast<const char*>(std::memchr(text, '\n', size_t(end - text)))) {
        ++c;
        text = nl + 1;
    }
    return c;
}

// Writes text with each newline replaced by "<br>\n", which is 4 bytes more per newline, then a
// NUL, and returns the byte after that NUL: "a\nb" takes 8 bytes.
char* copyWithBreaks(char* out, const char* text, size_t n)
{
    const char* end = text + n;
    while (text < end) {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', size_t(end - text)));
        const size_t run = size_t((nl ? nl : end) - text);
        std::memcpy(out, text, run);
        out += run;
        text += run;
        if (!nl)
            break;
        std::memcpy(out, "<br>\n", 5);
        out += 5;
        ++text;
    }
    *out++ = 0;
    return out;
}

}  // namespace

// A len of 0 means value is NUL-terminated; the last argument is unused, and the result is 0
// whether or not the entry was stored.
int HttpRequest::setVar(const char* name, const char* value, int len, int)
{
    if (!name || !value || len < 0)
        return 0;
    const size_t nameLen = std::strlen(name);
    const size_t valueLen = len == 0 ? std::strlen(value) : size_t(len);
    // Both texts, their two NULs and 4 more bytes per newline: name "x" with value "a\nb" needs 1
    // + 3 + 2 + 4 = 10 bytes.
    const size_t needed = nameLen + valueLen + 2 + 4 * size_t(newlines(name, nameLen) + newlines(value, valueLen));
    const size_t used = variables ? size_t(variablesEnd - variables) : 0;
    if (!variables || size_t(variablesSize) - used < needed) {
        // Rounds to a multiple of 1024 with at least one spare step: for 4080 bytes used and texts
        // of 20 bytes, (4080 + 20 + 1026) / 1024 * 1024 = 5120; the next line covers the extra
        // bytes for newlines.
        size_t size = (used + nameLen + valueLen + 1026) / 1024 * 1024;
        if (size < used + needed)
            size = (used + needed + 1023) / 1024 * 1024;
        // On a failed allocation the old buffer is kept as it was and the entry is not added.
        char* grown = static_cast<char*>(std::calloc(1, size));
        if (!grown)
            return 0;
        if (variables && used)
            std::memcpy(grown, variables, used);
        std::free(variables);
        variables = grown;
        variablesSize = int(size);
        variablesEnd = grown + used;
        raiseTo(MAX_VBUFFER_SIZE, int(size));
    }
    char* p = copyWithBreaks(variablesEnd, name, nameLen);
    variablesEnd = copyWithBreaks(p, value, valueLen);
    // The largest use and the page it happened on are recorded only when this request passes the
    // previous largest use.
    const int inUse = int(variablesEnd - variables);
    if (inUse > MAX_VBUFFER_USED.load(std::memory_order_relaxed)) {
        // The starting buffer counts too, not only grown ones: the
        // largest size is never below the largest use.
        raiseTo(MAX_VBUFFER_SIZE, variablesSize);
        raiseTo(MAX_VBUFFER_USED, inUse);
        MAX_VBUFFER_PAGE.store(pageIndex, std::memory_order_relaxed);
    }
    return 0;
}

// Walks the whole buffer and returns the first entry whose name matches exactly; an entry set
// again later is not seen while an earlier one exists.
const char* HttpRequest::varText(const char* name) const
{
    if (!name || !variables)
        return nullptr;
    for (const char* p = variables; p < variablesEnd;) {
        const char* value = p + std::strlen(p) + 1;
        if (std::strcmp(p, name) == 0)
            return value;
        p = value + std::strlen(value) + 1;
    }
    return nullptr;
}

// ---- the template engine's operations ----

std::atomic<int> HttpRequest::MAX_VBUFFER_SIZE{0};
std::atomic<int> HttpRequest::MAX_VBUFFER_USED{0};
std::atomic<int> HttpRequest::MAX_VBUFFER_PAGE{0};

namespace {

uint32_t productId()
{
    return product_params.hw_project;
}

const char* productNameText()
{
    return custom ? custom->productName() : product_params.product_name;
}

struct CertKind {
    const char* prefix;
    int kind;
};
const CertKind kCertKinds[] = {
    {"self_", 3}, {"ClPub_", 4}, {"ClPrv_", 1}, {"mime_", 7}, {"ca_", 9}, {"requ_", 6},
};

// The language tag (BCP 47) of a catalogue key for the html lang
// attribute: the keys of the Japanese, the two Chinese and the Korean
// catalogues are not language codes.
const char* languageTag(const char* key)
{
    // Other catalogue keys are returned unchanged as the tag.
    static const char* const kTags[][2] = {
        {"jp", "ja"}, {"cn", "zh-Hans"}, {"zh", "zh-Hant"}, {"kr", "ko"}};
    for (const auto& t : kTags)
        if (std::strcmp(key, t[0]) == 0)
            return t[1];
    return key;
}

}  // namespace

int HttpRequest::setVarN(const char* name, int index, const char* value)
{
    if (!name)
        return 0;
    char key[64];
    // If keyWithIndex reports a failure, the name and index are joined here instead, cut to 63
    // characters.
    if (keyWithIndex(key, sizeof key, name, std::strlen(name), index) < 0)
        std::snprintf(key, sizeof key, "%s%d", name, index);  // cut as ever
    return setVar(key, value);
}

int HttpRequest::setVarNf(const char* name, int index, const char* format, ...)
{
    if (!format)
        return 0;
    char value[256];
    va_list ap;
    va_start(ap, format);
    // Formatted values are cut to 255 characters.
    std::vsnprintf(value, sizeof value, format, ap);
    va_end(ap);
    return setVarN(name, index, value);
}

int HttpRequest::setVarf(const char* name, const char* format, ...)
{
    if (!format)
        return 0;
    char value[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(value, sizeof value, format, ap);
    va_end(ap);
    return setVar(name, value);
}

int HttpRequest::setNowVar()
{
    const time_t now = wallNow();
    struct tm t{};
    localtime_r(&now, &t);
    // Local time as year-month-day hour:minute:second, with every field at least two digits wide.
    return setVarf("Now", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec);
}

int HttpRequest::varCount(const char* name)
{
    if (!name)
        return -1;
    char key[256];
    // The count of a list is stored as the variable named name followed by "#"; a missing variable
    // gives -1, and text that is not a number gives 0.
    std::snprintf(key, sizeof key, "%s#", name);
    const char* v = varText(key);
    if (!v)
        return -1;
    const long n = std::strtol(v, nullptr, 10);
    // Clamps to the int range so a long value never wraps.
    return n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : int(n);
}

void HttpRequest::clearVars()
{
    std::free(variables);
    // With variables null, the next setVar allocates a new buffer.
    variables = variablesEnd = nullptr;
    variablesSize = 0;
}

int HttpRequest::metaRefresh(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    // Buffers under 128 bytes, or a request with no refresh path, give an empty string.
    if (size < 128 || !refreshPath)
        return 0;
    // The leading slash is dropped and a .html or .cgi ending is kept apart, so the language can
    // go in between: "/status.html" with lang "de" becomes "status_de.html".
    const char* stem = refreshPath[0] == '/' ? refreshPath + 1 : refreshPath;
    int stemLength = int(std::strlen(stem));
    const char* suffix = "";
    for (const char* ending : {".html", ".cgi"}) {
        const int n = int(std::strlen(ending));
        if (stemLength >= n && std::strcmp(stem + stemLength - n, ending) == 0) {
            suffix = stem + stemLength - n;
            stemLength -= n;
            break;
        }
    }
    bool https = isTls();
    int port = 0;
    // A negative delay asks for https on port 443; the member is made positive in place, so a
    // later call sees a positive delay.
    if (refreshDelay < 0) {
        refreshDelay = -refreshDelay;
        https = true;
        port = 443;
    } else if (client) {
        port = ntohs(client->local.port);
    }
    char portText[16] = "";
    // The port appears only when it is not the default for the scheme.
    if (!((https && port == 443) || (!https && port == 80)))
        std::snprintf(portText, sizeof portText, ":%d", port);
    int n = std::snprintf(buffer, size_t(size), "<meta http-equiv=\"refresh\" content=\"%d; url=http%s://",
                          refreshDelay, https ? "s" : "");
    if (n < 0 || n >= size)
        return copyTruncated("", buffer, size);
    const char* hostText = host;
    // With no Host text, the connection's local address stands in for the host.
    if (!hostText)
        hostText = client && client->local.isSet() ? client->local.text(client->local.family == AF_INET6) : "";
    const int m = std::snprintf(buffer + n, size_t(size - n), "%s%s/%.*s%s%s%s\"/>\n", hostText, portText,
                                stemLength, stem, lang[0] ? "_" : "", lang, suffix);
    if (m < 0 || m >= size - n)
        return copyTruncated("", buffer, size);  // never a cut element
    return n + m;
}

int HttpRequest::varValue(const char* name, int elementIndex, char* buffer, int size, bool* outside,
                          PageVarIndex* index)
{
    if (outside)
        *outside = false;
    if (!name || !buffer || size <= 0)
        return -1;
    // The built-in names (only names with these first letters are looked at).
    const char c0 = name[0];
    // Names that start with any other letter skip all the built-in comparisons below.
    if (c0 == 'l' || c0 == 'L' || c0 == 'R' || c0 == 'M' || c0 == 'C' || c0 == 'N') {
        const uint32_t id = productId();
        if (std::strcmp(name, "lang") == 0)
            return copyTruncated(lang, buffer, size);
        if (std::strcmp(name, "LangTag") == 0)
            return copyTruncated(languageTag(lang), buffer, size);
        if (std::strcmp(name, "RTC") == 0)
            return copyTruncated(modelHas(id, ModelFeature::RealTimeClock) ? "y" : "", buffer, size);
        if (std::strcmp(name, "MyColor") == 0) {
            const bool blue = modelHas(id, ModelFeature::BlueColour);
            return copyTruncated(blue ? "blue" : "orange", buffer, size);
        }
        // Buffers of 128 bytes or less skip this name, so it falls through to the page variables
        // and then to the empty answer for capitalised names.
        if (size > 128 && std::strcmp(name, "MetaAutoRefresh") == 0)
            return refreshPath ? metaRefresh(buffer, size) : copyTruncated("", buffer, size);
        const bool choPro = std::strcmp(name, "ChoPro") == 0;
        if (size > 32 && (choPro || std::strcmp(name, "ChopProd") == 0)) {
            if (id == 317)
                return copyTruncated("dsvserver", buffer, size);
            if (id == 287)
                return copyTruncated(choPro ? "ZEK" : getmuText("ZEK server"), buffer, size);
            const char* product = productNameText();
            // The product name is cut at its first '-' or space; ChoPro also drops a leading "my"
            // when more than two characters remain, so "myBox-2" gives "Box", and ChopProd gives
            // "myBox".
            size_t n = std::strcspn(product, "- ");
            if (choPro && n > 2 && startsWith(product, "my")) {
                product += 2;
                n -= 2;
            }
            if (outside)
                *outside = true;
            const std::string part(product, n);
            return copyTruncated(part.c_str(), buffer, size);
        }
        if (size >= 2 && startsWith(name, "NQZ_CFG_"))
            return copyTruncated(hasFeature(name + 8) ? "1" : "", buffer, size);
    }
    // Page variables.
    if (variables && index) {
        // The index is rebuilt whenever the buffer moved or grew since it was built, because both
        // ends are compared.
        if (!index->builtFrom(variables, variablesEnd))
            index->build(variables, variablesEnd);
        // Only the low 16 bits of elementIndex give the element number.
        const char* value = elementIndex < 0 ? index->find(name) : index->findElement(name, elementIndex & 0xffff);
        if (value)
            return copyTruncated(value, buffer, size);
    } else if (variables) {
        // Without an index the buffer is walked in order with the same rules, so both paths return
        // the same entry.
        const size_t nameLength = std::strlen(name);
        const int wanted = elementIndex & 0xffff;
        for (const char* p = variables; p < variablesEnd;) {
            const char* value = p + std::strlen(p) + 1;
            if (elementIndex < 0) {
                if (std::strcmp(p, name) == 0)
                    return copyTruncated(value, buffer, size);
            } else if (std::strncmp(p, name, nameLength) == 0 && std::isalnum((unsigned char)p[nameLength]) &&
                       std::strtol(p + nameLength, nullptr, 10) == wanted) {
                return copyTruncated(value, buffer, size);
            }
            p = value + std::strlen(value) + 1;
        }
    }
    // Any other name that begins with a capital is empty.
    if (std::isupper((unsigned char)name[0]))
        return copyTruncated("", buffer, size);
    if (outside)
        *outside = true;
    // The visible parameters that are neither status nor hidden from SNMP.
    const bool paramsName = std::strcmp(name, "paramsname_") == 0;
    if (paramsName || std::strcmp(name, "paramsvalue_") == 0) {
        // These two names exist only as elements; without an element index they give -1.
        if (elementIndex < 0)
            return -1;
        Param* p = paramTable().nthVisible(elementIndex & 0xffff, 3);
        if (!p)
            return -1;
        if (paramsName) {
            // A parameter name that does not fit the buffer gives an empty string rather than a
            // cut one.
            if (int(std::strlen(p->name)) >= size)
                return copyTruncated("", buffer, size);
            return copyTruncated(p->name, buffer, size);
        }
        return p->toString(buffer, size_t(size), false);
    }
    // Identity texts.
    if (startsWith(name, "prodpa_"))
        return prodParamText(name + 7, buffer, size_t(size));
    if (startsWith(name, "softpa_"))
        return softParamText(name + 7, buffer, size_t(size));
    if (startsWith(name, "firmpa_"))
        return firmParamText(name + 7, buffer, size_t(size));
    // Certificate texts.
    if (startsWith(name, "cert")) {
        // After "cert", the prefix chooses the kind, and the rest of the name goes to
        // certTemplateValue.
        for (const CertKind& k : kCertKinds) {
            if (startsWith(name + 4, k.prefix))
                return certTemplateValue(k.kind, name + 4 + std::strlen(k.prefix), buffer, size_t(size));
        }
    }
    // A parameter.
    return templateParamText(name, elementIndex, buffer, size);
}
