// The certificate pages: generation, installation, display, the list with
// its deletions and 802.1X marks, the CA view and the clean-up.
#include "applog.h"
#include "cert_pages.h"
#include "answer.h"
#include "catalogue.h"
#include "cert.h"
#include "cert_altnames.h"
#include "custom.h"
#include "encode.h"
#include "fileutil.h"
#include "form_labels.h"
#include "form_pages.h"
#include "http_request.h"
#include "paths.h"
#include "supportinfo.h"
#include "tcp.h"
#include "tls.h"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cerrno>

namespace {

constexpr int kRequestMode = 6;

bool present(HttpRequest* req, const char* field)
{
    return req->formValue(field) != nullptr;
}

// The appliance path of a CA certificate name ("%08lx"), in the 802.1X
// directory on request.
std::string caPath(const char* hash, bool eap)
{
    return sysPath(std::string(certDir) + (eap ? "/802.1x/" : "/") + hash + ".0");
}

int installFailed(HttpRequest* req)
{
    req->refreshPath = "/security/certificate.html";
    req->refreshDelay = 4;
    return wait_page(custom, req,
                     getmuText("The certificate could not be installed. The cause is unknown.<br>It may have an "
                               "incorrect format. Make sure that it is encoded in Base64."));
}

// While a generation is accepted or running the display of its result
// waits for it.
bool generating()
{
    const int s = Cert::certProcessState.load();
    return s == CERT_ACCEPTED || s == CERT_GENERATING;
}

int beingGenerated(HttpRequest* req, const char* target)
{
    req->refreshPath = target;
    req->refreshDelay = 2;
    return wait_page(custom, req, getmuText("The certificate is being generated."));
}

// A generation that failed is told once, on the display page of its kind,
// instead of the file it left as it was; the answer leads to the form.
bool generationFailed(HttpRequest* req, bool request, int* result)
{
    if (!Cert::takeGenerationFailure(request))
        return false;
    req->refreshPath = request ? "/security/rqcert.html" : "/security/sscert.html";
    req->refreshDelay = 4;
    *result =
        wait_page(custom, req,
                  getmuText("The certificate could not be generated. Nothing has been changed."));
    return true;
}

// The key sizes the form offers; 0 for any other text.
int offeredKeySize(const char* text)
{
    for (int bits : {2048, 3072, 4096}) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "%d", bits);
        if (std::strcmp(text, shown) == 0)
            return bits;
    }
    return 0;
}

// Parses which (file index and position) and answers with the template;
// -1 (500) when the file does not parse.
int display(HttpRequest* req, int which, const char* tpl)
{
    if (!Cert::parse(which))
        return -1;
    return show_page(custom, req, tpl);
}

int showForged(HttpRequest* req, int number)
{
    req->setVarf("CIdx", "%d", number);
    return display(req, 4 | (number << 8), "/security/showforgN.html");
}

int showRequest(HttpRequest* req)
{
    if (generating())
        return beingGenerated(req, "/security/showrequ.html");
    int failed = 0;
    if (generationFailed(req, true, &failed))
        return failed;
    if (!Cert::parse(6))
        return -1;
    Cert::instance()->loadRequestText();
    return show_page(custom, req, "/security/showrequ.html");
}

int showSelfSigned(HttpRequest* req)
{
    if (generating())
        return beingGenerated(req, "/security/showcert.html");
    int failed = 0;
    if (generationFailed(req, false, &failed))
        return failed;
    return display(req, 3, "/security/showcert.html");
}

// Takes the upload over (the request no longer closes it).
int takeUpload(HttpRequest* req)
{
    const int fd = req->uploadFd;
    req->uploadFd = -1;
    return fd;
}

bool nonEmptyFile(const char* appliancePath)
{
    struct stat st{};
    return stat(sysPath(appliancePath).c_str(), &st) == 0 && st.st_size > 0;
}

// "FChain_n": the subjects of the imported certificate file, each part
// escaped, the parts joined by "&#10;".
void setChainVars(HttpRequest* req)
{
    int count = 0;
    FILE* f = std::fopen(sysPath(certFile[4]).c_str(), "r");
    while (f) {
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (!x)
            break;
        char line[1024];
        X509_NAME_oneline(X509_get_subject_name(x), line, sizeof line);
        X509_free(x);
        std::string joined;
        const char* p = line[0] == '/' ? line + 1 : line;
        for (;;) {
            const char* slash = std::strchr(p, '/');
            joined += htmlEscaped(std::string(p, slash ? size_t(slash - p) : std::strlen(p)));
            if (!slash)
                break;
            joined += "&#10;";
            p = slash + 1;
        }
        if (joined.size() > 254) {
            // Cut, but never inside an entity.
            joined.resize(254);
            const size_t amp = joined.rfind('&');
            if (amp != std::string::npos && joined.find(';', amp) == std::string::npos)
                joined.resize(amp);
        }
        req->setVarN("FChain_", ++count, joined.c_str());
    }
    if (f)
        std::fclose(f);
    req->setVarf("FChain#", "%d", count);
}

// The 802.1X marks: "0EAP_i" names a CA, "1EAP_i" (a check box) is sent
// when it is marked.
void applyEapMarks(HttpRequest* req)
{
    int entries = 0;
    if (DIR* d = opendir(sysPath(certDir).c_str())) {
        while (readdir(d))
            ++entries;
        closedir(d);
    }
    for (int i = 1; i <= entries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0EAP_%d", i);
        const char* hash = req->formValue(name);
        if (!caHashName(hash))
            continue;
        name[0] = '1';
        const std::string entry = caPath(hash, true);
        struct stat st{};
        const bool exists = lstat(entry.c_str(), &st) == 0;
        if (present(req, name)) {
            if (!exists && symlink(("../" + std::string(hash) + ".0").c_str(), entry.c_str()) != 0)
                LOGF_ERROR("jvd", kLogStderr, "certificate: 802.1X mark: %s", std::strerror(errno));
        } else if (exists) {
            unlink(entry.c_str());
        }
    }
}

// The CA certificates of "/etc/certs", in name order; one that does not
// parse is removed.
void setCaListVars(HttpRequest* req)
{
    dirent** names = nullptr;
    const std::string dir = sysPath(certDir);
    const int n = scandir(
        dir.c_str(), &names,
        [](const dirent* e) { return int(std::strlen(e->d_name) == 10 && std::strcmp(e->d_name + 8, ".0") == 0); },
        alphasort);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const std::string path = dir + "/" + names[i]->d_name;
        std::free(names[i]);
        struct stat st{};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!Cert::parse(kCertCaIndex, path.c_str())) {
            unlink(path.c_str());
            continue;
        }
        Cert* c = Cert::object();
        if (!c)
            continue;
        ++count;
        const unsigned long oh = Cert::oHash.load();
        const unsigned long ih = Cert::iHash.load();
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08lx", oh);
        req->setVarN("CAcertCN_", count, htmlEscaped(c->attribute(0)).c_str());
        req->setVarN("CAcertOHash_", count, hash);
        req->setVarNf("CAcertIHash_", count, "%08lx", ih);
        req->setVarN("CAcertIss_", count, htmlEscaped(c->attribute(22)).c_str());
        req->setVarN("CAcertExp_", count,
                     htmlEscaped(c->attribute(14) + "/" + c->attribute(15) + "/" + c->attribute(16))
                         .c_str());
        if (oh == ih) {
            req->setVarN("CAcertRoot_", count, "&radic;");
            struct stat eap{};
            if (lstat(caPath(hash, true).c_str(), &eap) == 0)
                req->setVarN("CAcertEAP_", count, "1");
        }
    }
    std::free(names);
    req->setVarf("CAcerts#", "%d", count);
}

}  // namespace

bool caHashName(const char* text)
{
    if (!text || std::strlen(text) != 8)
        return false;
    for (int i = 0; i < 8; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

int certgen_page(HttpRequest* req, PageEntry* page)
{
    const bool requestRow = page && page->path && std::strstr(page->path, "certreq") != nullptr;
    // The result of a generation is shown by the display page of its kind:
    // a refresh cannot come back here (a GET of this row is refused).
    if (generating())
        return beingGenerated(req, requestRow ? "/security/showrequ.html" : "/security/showcert.html");
    const bool self = present(req, "sub_cert");
    const bool request = present(req, "sub_req");
    if (!self && !request)
        return requestRow ? showRequest(req) : showSelfSigned(req);
    Cert* c = Cert::instance();
    // Only what the form typed in: values of an earlier parse are not part
    // of the new certificate.
    c->clearValues();
    for (int i = 0; i < Cert::kAttribs; ++i) {
        const std::string field = std::string("self_") + Cert::attribs[i];
        if (const char* v = req->formValue(field.c_str()))
            c->setAttribute(i, v);
    }
    // The self-signed certificate's page has no date fields: without any,
    // it is valid from today for the period of the device's own one.
    if (self) {
        static const char* const kDateFields[] = {"self_syear", "self_smon", "self_sday",
                                                  "self_eyear", "self_emon", "self_eday"};
        bool dated = false;
        for (const char* f : kDateFields)
            dated = dated || present(req, f);
        if (!dated)
            setDeviceCertValidity(c);
    }
    const int mode = self ? 0 : kRequestMode;
    const char* target = self ? "/security/showcert.html" : "/security/showrequ.html";
    req->refreshDelay = 2;
    req->refreshPath = self ? "/security/sscert.html" : "/security/rqcert.html";
    // Only the sizes the form offers: any other would take the generator
    // for hours (or for ever) and slow every later handshake.
    const char* bitsField = req->formValue("RSAbits");
    const int bits = bitsField ? offeredKeySize(bitsField) : 2048;
    // Bare addresses and names get their "IP:" or "DNS:"; what is neither
    // is refused here, before OpenSSL would refuse it in the generator.
    // Names too long for the values' pool are refused the same way.
    std::string san;
    if (!certAltNames(c->attribute(Cert::attribIndex("san")), &san) ||
        !c->setAttribute("san", san.c_str())) {
        LOGF_INFO("jvd", kLogConsole, "certificate: alternative names refused");
        return wait_page(
            custom, req,
            getmuText("Alternative names: only IP addresses and DNS names, separated by commas."));
    }
    if (!bits) {
        LOGF_INFO("jvd", kLogConsole, "certificate: key size refused");
        // Named as the form page labels the field.
        std::string field = pageFieldLabel(req->refreshPath, "RSAbits");
        if (field.empty())
            field = fieldName(req, "RSAbits");
        char text[256];
        std::snprintf(text, sizeof text,
                      getmuText("The certificate has not been generated: %s must be 2048, 3072 or 4096."),
                      field.c_str());
        return wait_page(custom, req, text);
    }
    if (c->accept(mode, bits)) {
        startCertGenerator();
        req->refreshPath = target;
        return wait_page(custom, req, getmuText("Starting to generate a new certificate."));
    }
    return wait_page(custom, req,
                     getmuText("One ore more required fields have not been completed or have been completed "
                               "incorrectly."));
}

int certpstore_page(HttpRequest* req, PageEntry*)
{
    int fd = takeUpload(req);
    if (fd < 0)
        return installFailed(req);
    // The password field follows the file field: its value is the last
    // line of the stored upload.
    char password[65];
    if (!lastLine(fd, password, sizeof password))
        password[0] = 0;
    const bool imported = importPkcs12(fd, password);  // closes fd
    std::memset(password, 0, sizeof password);
    if (imported && tlsCheckPair(TLS_PAIR_IMPORTED) && Cert::parse(4))
        return showForged(req, 1);
    certDelete(1);
    certDelete(4);
    return installFailed(req);
}

int certcastore_page(HttpRequest* req, PageEntry*)
{
    if (req->uploadFd < 0 || !CertRdWrite(kCertCaIndex, req->uploadFd))
        return installFailed(req);
    req->setVar("CaCertiNo", getmuText("CA certificate"));
    req->setVarf("CAcertOHash", "%08lx", Cert::oHash.load());
    if (Cert::oHash.load() == Cert::iHash.load())
        req->setVar("CaCertRoot", "1");
    return show_page(custom, req, "/security/showca.html");
}

int certmstore_page(HttpRequest* req, PageEntry*)
{
    if (req->uploadFd < 0 || !CertRdWrite(7, req->uploadFd))
        return installFailed(req);
    return display(req, 7, "/security/showmime.html");
}

int certdstore_page(HttpRequest* req, PageEntry*)
{
    if (req->uploadFd < 0 || !CertRdWrite(5, req->uploadFd))
        return installFailed(req);
    if (!tlsCheckPair(TLS_PAIR_REQUEST) || !Cert::parse(5)) {
        certDelete(5);
        return installFailed(req);
    }
    // The request's pair becomes the imported pair.
    if (copyFile(sysPath(certFile[2]).c_str(), sysPath(certFile[1]).c_str(), true, nullptr) &&
        rename(sysPath(certFile[5]).c_str(), sysPath(certFile[4]).c_str()) == 0) {
        sdCardBUp(certFile[1]);
        sdCardBUp(certFile[4]);
    }
    return showForged(req, 1);
}

int showcert_page(HttpRequest* req, PageEntry*)
{
    return showSelfSigned(req);
}

int showforg_page(HttpRequest* req, PageEntry*)
{
    // A number that names no certificate of the imported chain names no
    // page (the position must also fit above the file index).
    const int number = req->pageNumber < 0 ? 0 : req->pageNumber;
    if (number > 0xffff || !Cert::parse(4 | (number << 8)))
        return PAGE_ABSENT;
    return showForged(req, number);
}

int showmime_page(HttpRequest* req, PageEntry*)
{
    return display(req, 7, "/security/showmime.html");
}

int showrequ_page(HttpRequest* req, PageEntry*)
{
    return showRequest(req);
}

int cleancerts_page(HttpRequest* req, PageEntry*)
{
    for (int i = 0; i < CertsNumber; ++i)
        certDelete(i);
    return show_page(custom, req, "/info/index.html");
}

int certificate_page(HttpRequest* req, PageEntry*)
{
    if (present(req, "delCer")) {
        // Never the pair that serves this very connection: the page says
        // why instead.
        if (req->isTls() && tlsServesPair(req->client->ssl, TLS_PAIR_DEVICE)) {
            LOGF_INFO("jvd", kLogConsole, "certificate: self-signed pair in use, not deleted");
            req->setVar("ErrMsg",
                        getmuText("The self-signed certificate is in use by this connection and "
                                  "has not been deleted. Delete it over HTTP or while an imported "
                                  "certificate is in use."));
        } else {
            certDelete(3);
            certDelete(0);
        }
    }
    if (present(req, "delFor")) {
        certDelete(4);
        certDelete(1);
    }
    if (present(req, "delMim"))
        certDelete(7);
    const char* ca = req->formValue("delete_ca");
    if (caHashName(ca))
        certDelete(kCertCaIndex, (std::string(ca) + ".0").c_str());
    if (present(req, "delReq")) {
        certDelete(6);
        if (!nonEmptyFile(certFile[4]))
            certDelete(1);
    }
    setChainVars(req);
    applyEapMarks(req);
    setCaListVars(req);
    return 1;
}

int authentication_page(HttpRequest* req, PageEntry* page)
{
    const int result = param_form_page(req, page);
    if (result == 1)
        Custom::setCaCertVars(req);
    return result;
}

int showca_page(HttpRequest* req, PageEntry*)
{
    const char* name = req->formValue("name");
    const char* noText = req->formValue("no");
    const int no = noText ? std::atoi(noText) : -1;
    const bool eap = present(req, "eap");
    struct stat st{};
    if (caHashName(name) && no > 0 && stat(caPath(name, false).c_str(), &st) == 0 && st.st_size > 99 &&
        Cert::parse(kCertCaIndex, caPath(name, false).c_str())) {
        req->setVar("CAcertOHash", name);
        char text[256];
        if (Cert::oHash.load() == Cert::iHash.load()) {
            req->setVar("CaCertRoot", "1");
            std::snprintf(text, sizeof text,
                          eap ? getmuText("EAP 802.1x certificate %d") : getmuText("CA certificate %d (root certificate)"),
                          no);
        } else {
            std::snprintf(text, sizeof text, getmuText("CA certificate %d"), no);
        }
        req->setVar("CaCertiNo", text);
        if (eap)
            req->setVar("EAP", "1");
        return 1;
    }
    req->refreshPath = "/security/certificate.html";
    return wait_page(custom, req, getmuText("Unable to open certificate"));
}
