// The certificate pages on a private root: openssl makes every fixture at
// test time (a CA with an intermediate, a chain of three, PKCS#12 files,
// a CA whose subject carries markup) and checks what the pages produce.
#include "cert.h"
#include "cert_pages.h"
#include "cert_template.h"
#include "hostile_strings.h"
#include "pages_fixture.h"
#include "sdslot.h"
#include "shell.h"
#include "tls.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using pages::var;

// Every failed installation below must show this whole text.
const char* const kFailed =
    "The certificate could not be installed. The cause is unknown.<br>It may have an incorrect format. Make sure "
    "that it is encoded in Base64.";

class WebCert : public pages::PagesTest {
protected:
    void SetUp() override
    {
        // Starts with empty certificate, work and card-slot directories, including both 802.1x
        // subdirectories. The process state is CERT_IDLE, no Cert object is loaded and the card is
        // removed. wdav_bupauto is off and sw_features is 0, so no test inherits card copies or a
        // running generation.
        PagesTest::SetUp();
        certs_ = pages::rootPath("/etc/certs");
        work_ = pages::rootPath("/tmp/certwork");
        th::sh("rm -rf " + certs_ + " " + work_ + " " + pages::rootPath("/var/slot1") + " && mkdir -p " + certs_ +
               "/802.1x " + work_ + " " + pages::rootPath("/var/slot1/802.1x"));
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
        SdCard::slots.state = SD_REMOVED;
        paramSet(pk::wdav_bupauto, "off");
        paramSet(pk::sw_features, "0");
    }
    void TearDown() override
    {
        // A generation left running in the background could write into directories the next SetUp
        // deletes, so TearDown waits for it first.
        waitIdle();
        Cert::release();
        SdCard::slots.state = SD_REMOVED;
    }
    // Polls the state every 20 ms until it is neither ACCEPTED nor GENERATING. It returns false
    // once the deadline (120 s by default) has passed, so a stuck generation fails an assertion
    // instead of hanging the run.
    static bool waitIdle(int seconds = 120)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const int s = Cert::certProcessState.load();
            if (s != CERT_ACCEPTED && s != CERT_GENERATING)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // run executes in the work directory, discards all output and gives the exit status. out keeps
    // stdout and stderr together for searching.
    int run(const std::string& cmd) const { return th::sh("cd " + work_ + " && ( " + cmd + " ) >/dev/null 2>&1"); }
    std::string out(const std::string& cmd) const { return th::out("cd " + work_ + " && ( " + cmd + " ) 2>&1"); }
    std::string w(const std::string& name) const { return work_ + "/" + name; }
    std::string at(const std::string& name) const { return certs_ + "/" + name; }
    // lstat rather than stat, so a symbolic link counts as existing even when its target is gone.
    static bool exists(const std::string& path)
    {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0;
    }
    // A self-signed CA x.pem/x.key.
    bool ca(const std::string& x, const std::string& subj) const
    {
        // -nodes leaves the key unencrypted, so later openssl calls need no password. -utf8 takes
        // the subject as UTF-8.
        return run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + x + ".key -out " + x +
                   ".pem -days 30 -utf8 -subj " + th::shQuote(subj) +
                   " -addext basicConstraints=critical,CA:TRUE") == 0;
    }
    // x.pem signed by the CA ca.
    bool signedBy(const std::string& x, const std::string& subj, const std::string& ca,
                  const std::string& ext = "basicConstraints=CA:FALSE") const
    {
        // The extension text is written to x.ext and applied while signing; by default it marks
        // the certificate as not a CA. -CAcreateserial makes the serial file on first use of a CA.
        return run("openssl req -new -newkey rsa:2048 -nodes -keyout " + x + ".key -out " + x + ".csr -utf8 -subj " +
                   th::shQuote(subj) + " && printf '" + ext + "\\n' > " + x + ".ext && openssl x509 -req -in " + x +
                   ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 30 -extfile " + x +
                   ".ext -out " + x + ".pem") == 0;
    }
    std::string hashOf(const std::string& pem) const
    {
        // The trailing line ends are stripped so the hash can be used directly in "<hash>.0" file
        // names.
        std::string h = out("openssl x509 -noout -hash -in " + pem);
        while (!h.empty() && (h.back() == '\n' || h.back() == '\r'))
            h.pop_back();
        return h;
    }
    // The root CA, an intermediate and a leaf: "chain.pem" holds all three.
    void makeChain()
    {
        ASSERT_TRUE(ca("root", "/CN=Test Root/O=Test"));
        ASSERT_TRUE(signedBy("inter", "/CN=Test Inter/O=Test", "root", "basicConstraints=critical,CA:TRUE"));
        ASSERT_TRUE(signedBy("leaf", "/CN=box.example/O=Test/C=DE", "inter"));
        // chain.pem is ordered leaf, intermediate, root.
        ASSERT_EQ(run("cat leaf.pem inter.pem root.pem > chain.pem"), 0);
    }
    // A request for path with a form body.
    std::unique_ptr<HttpRequest> post(const std::string& path, const std::string& form)
    {
        // form_ lives in the fixture because formStart and formEnd point into its buffer. A
        // request built here is only valid until the next post call overwrites form_.
        form_ = form;
        std::unique_ptr<HttpRequest> r = pages::request(path, nullptr, HttpRequest::POST);
        r->formStart = &form_[0];
        r->formEnd = r->formStart + form_.size();
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        r->userLevel = 4;
        return r;
    }
    std::unique_ptr<HttpRequest> get(const std::string& uri)
    {
        std::unique_ptr<HttpRequest> r = pages::request(uri);
        // The page is looked up by the part before '?'. formStart then points at the query inside
        // the request's own uri, so a GET carries its parameters as form fields.
        const std::string path = uri.substr(0, uri.find('?'));
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        r->userLevel = 4;
        if (uri.find('?') != std::string::npos)
            r->formStart = r->uri + uri.find('?') + 1;
        return r;
    }
    // An upload request: the stored part data is bytes.
    std::unique_ptr<HttpRequest> upload(const std::string& path, const std::string& bytes)
    {
        std::unique_ptr<HttpRequest> r = pages::request(path, nullptr, HttpRequest::POST);
        // The boundary "--b" matches the separator the PKCS#12 cases put before their password
        // part.
        r->boundary = strdup("--b");
        char name[] = "/tmp/certupload.XXXXXX";
        int fd = mkstemp(name);
        // Unlinking right after mkstemp leaves the file reachable only through the descriptor,
        // which the handler takes over.
        unlink(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        lseek(fd, 0, SEEK_SET);
        r->uploadFd = fd;
        return r;
    }
    // The handler's answer: a page pipe is closed; the result.
    static int answer(int result)
    {
        // A result above 255 carries a descriptor in the bits above the low byte: 0x0701 closes
        // descriptor 7. The result is returned unchanged, and 1 or -1 pass straight through.
        if (result > 255)
            close(result >> 8);
        return result;
    }
    static std::string attr(const char* key)
    {
        // Reads an attribute of the Cert object currently loaded. "<absent>" keeps "no object"
        // apart from an empty attribute.
        Cert* c = Cert::object();
        return c ? c->attribute(Cert::attribIndex(key)) : std::string("<absent>");
    }
    // A recursive listing with modes and link targets, minus the "total" lines. It is compared
    // before and after a request to show that nothing in the directory changed.
    std::string listing() const { return th::out("cd " + certs_ + " && ls -lAR | grep -v '^total'"); }

    std::string certs_, work_, form_;
};

// ---- Generation ----

std::string subjectFields(const std::string& cn)
{
    // A complete, valid subject whose common name is cn; callers append the button and any extra
    // fields.
    return "self_cn=" + cn + "&self_on=Test+Org&self_ln=Town&self_ctry=DE&self_syear=2024&self_smon=01&self_sday=01"
           "&self_eyear=2034&self_smon=01&self_emon=12&self_eday=31";
}

TEST_F(WebCert, GenerationKeySizesAndRequest)
{
    // check is text that must appear in openssl's dump of the produced file, e.g. "(2048 bit)"
    // when no RSAbits is sent.
    const struct {
        const char* what;
        const char* path;
        std::string extra;
        const char* file;
        const char* check;  // in the openssl text
    } cases[] = {
        {"self-signed, default key size", "/security/certgen.cgi", "&sub_cert=1", "cert_srv.pem", "(2048 bit)"},
        {"self-signed, 3072 bits", "/security/certgen.cgi", "&sub_cert=1&RSAbits=3072", "cert_srv.pem",
         "(3072 bit)"},
        {"request", "/security/certreq.cgi", "&sub_req=1", "cert_req.pem", "(2048 bit)"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HttpRequest> r = post(c.path, subjectFields("gen.example") + c.extra);
        EXPECT_GT(answer(certgen_page(r.get(), custom->row(r->pageIndex))), 255) << c.what;
        EXPECT_EQ(var(*r, "DisplayMsg"), "Starting to generate a new certificate.") << c.what;
        // A second request while the first one runs.
        if (Cert::certProcessState.load() == CERT_ACCEPTED || Cert::certProcessState.load() == CERT_GENERATING) {
            // The busy answer is only checked if the first generation is still accepted or
            // running; one that already finished skips it.
            std::unique_ptr<HttpRequest> again = post(c.path, subjectFields("other") + c.extra);
            answer(certgen_page(again.get(), custom->row(again->pageIndex)));
            EXPECT_EQ(var(*again, "DisplayMsg"), "The certificate is being generated.") << c.what;
        }
        ASSERT_TRUE(waitIdle()) << c.what;
        EXPECT_EQ(Cert::certProcessState.load(), CERT_GENERATED) << c.what;
        // A request is dumped with openssl req and -verify, which checks its self-signature. A
        // certificate is dumped with openssl x509.
        const bool request = std::strcmp(c.file, "cert_req.pem") == 0;
        const std::string text = out(std::string("openssl ") + (request ? "req" : "x509") + " -noout -text -in " +
                                     at(c.file) + (request ? " -verify" : ""));
        EXPECT_NE(text.find(c.check), std::string::npos) << c.what << text;
        EXPECT_NE(text.find("gen.example"), std::string::npos) << c.what;
        if (request) {
            EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        }
        // Neither button: the row's display page.
        std::unique_ptr<HttpRequest> show = post(c.path, "");
        // A post with neither sub_cert nor sub_req shows the row's display page. That loads the
        // new file, so attr("cn") reads the generated name.
        EXPECT_GT(answer(certgen_page(show.get(), custom->row(show->pageIndex))), 255) << c.what;
        EXPECT_EQ(attr("cn"), "gen.example") << c.what;
        // The state is left at CERT_GENERATED after success; resetting it lets the next case start
        // a new generation.
        Cert::certProcessState.store(CERT_IDLE);
    }
}

TEST_F(WebCert, GenerationWithoutRequiredFieldsReturnsToTheForm)
{
    // self_cn is missing: the handler answers with the message, points back to the certificate
    // form and never leaves CERT_IDLE.
    std::unique_ptr<HttpRequest> r =
        post("/security/certgen.cgi", "self_on=Org&self_ln=Town&self_ctry=DE&sub_cert=1");
    answer(certgen_page(r.get(), custom->row(r->pageIndex)));
    EXPECT_EQ(var(*r, "DisplayMsg"),
              "One ore more required fields have not been completed or have been completed incorrectly.");
    EXPECT_STREQ(r->refreshPath, "/security/sscert.html");
    EXPECT_EQ(Cert::certProcessState.load(), CERT_IDLE);
    // While a generation is accepted or runs, both rows and both display
    // pages wait for it.
    for (int state : {CERT_ACCEPTED, CERT_GENERATING}) {
        // The state is set directly and no generation runs, so the busy answer comes from the
        // state alone.
        Cert::certProcessState.store(state);
        for (const char* path : {"/security/certgen.cgi", "/security/certreq.cgi"}) {
            std::unique_ptr<HttpRequest> busy = post(path, subjectFields("x") + "&sub_cert=1");
            answer(certgen_page(busy.get(), custom->row(busy->pageIndex)));
            EXPECT_EQ(var(*busy, "DisplayMsg"), "The certificate is being generated.") << path;
        }
        std::unique_ptr<HttpRequest> show = get("/security/showcert.html");
        answer(showcert_page(show.get(), nullptr));
        EXPECT_EQ(var(*show, "DisplayMsg"), "The certificate is being generated.");
        EXPECT_STREQ(show->refreshPath, "/security/showcert.html");
    }
    Cert::certProcessState.store(CERT_IDLE);
    // An incomplete request form returns to the request form, not the certificate form.
    std::unique_ptr<HttpRequest> q = post("/security/certreq.cgi", "self_cn=x&sub_req=1");
    answer(certgen_page(q.get(), custom->row(q->pageIndex)));
    EXPECT_STREQ(q->refreshPath, "/security/rqcert.html");
}

// ---- Installation ----

TEST_F(WebCert, Pkcs12Import)
{
    makeChain();
    // The modern file also carries the intermediate. The legacy one uses openssl's -legacy
    // algorithms. Both use the password s3cret.
    ASSERT_EQ(run("openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile inter.pem -passout pass:s3cret "
                  "-out modern.p12"),
              0);
    ASSERT_EQ(run("openssl pkcs12 -export -legacy -inkey leaf.key -in leaf.pem -passout pass:s3cret -out "
                  "legacy.p12"),
              0);
    const struct {
        const char* what;
        const char* file;
        const char* password;
        bool ok;
    } cases[] = {
        {"modern, right password", "modern.p12", "s3cret", true},
        {"legacy, right password", "legacy.p12", "s3cret", true},
        {"wrong password", "modern.p12", "wrong", false},
        {"no password", "modern.p12", "", false},
        {"not PKCS#12", "leaf.pem", "s3cret", false},
    };
    for (const auto& c : cases) {
        th::sh("rm -f " + at("cert_fpkey.pem") + " " + at("cert_fsrv.pem"));
        // The upload is the file's bytes followed by a second part named "password"; the "no
        // password" case sends that part empty.
        const std::string bytes = pages::readFile(w(c.file)) +
                                  "\r\n--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + c.password;
        std::unique_ptr<HttpRequest> r = upload("/security/certpstore.cgi", bytes);
        const int result = answer(certpstore_page(r.get(), nullptr));
        // The handler takes the descriptor and sets uploadFd to -1 in every case, failures
        // included.
        EXPECT_EQ(r->uploadFd, -1) << c.what << ": the import owns the upload";
        if (c.ok) {
            EXPECT_GT(result, 255) << c.what;
            EXPECT_EQ(var(*r, "CIdx"), "1") << c.what;
            // tlsCheckPair confirms that the imported key and certificate belong together.
            EXPECT_TRUE(tlsCheckPair(TLS_PAIR_IMPORTED)) << c.what;
            EXPECT_EQ(attr("cn"), "box.example") << c.what;
        } else {
            EXPECT_EQ(var(*r, "DisplayMsg"), kFailed) << c.what;
            EXPECT_STREQ(r->refreshPath, "/security/certificate.html");
            // A failed import leaves neither half of the pair behind.
            EXPECT_FALSE(exists(at("cert_fpkey.pem"))) << c.what;
            EXPECT_FALSE(exists(at("cert_fsrv.pem"))) << c.what;
        }
    }
}

TEST_F(WebCert, CaAndMailCertificates)
{
    makeChain();
    ASSERT_TRUE(signedBy("mail", "/CN=Mail Recipient/emailAddress=r@example.org", "root"));
    // The CA is stored under its subject hash with ".0" appended, and the page reports that hash.
    const std::string hash = hashOf(w("root.pem"));
    std::unique_ptr<HttpRequest> r = upload("/security/certcastore.cgi", pages::readFile(w("root.pem")));
    EXPECT_GT(answer(certcastore_page(r.get(), nullptr)), 255);
    EXPECT_TRUE(exists(at(hash + ".0")));
    EXPECT_EQ(var(*r, "CaCertiNo"), "CA certificate");
    EXPECT_EQ(var(*r, "CAcertOHash"), hash);

    std::unique_ptr<HttpRequest> m = upload("/security/certmstore.cgi", pages::readFile(w("mail.pem")));
    EXPECT_GT(answer(certmstore_page(m.get(), nullptr)), 255);
    EXPECT_EQ(attr("cn"), "Mail Recipient");
    EXPECT_TRUE(exists(at("cert_mime.pem")));

    for (const char* path : {"/security/certcastore.cgi", "/security/certmstore.cgi", "/security/certdstore.cgi"}) {
        // Each upload page is given a PEM header followed by garbage and must show kFailed.
        std::unique_ptr<HttpRequest> bad = upload(path, "-----BEGIN CERTIFICATE-----\nnonsense\n");
        answer(path[14] == 'a' ? certcastore_page(bad.get(), nullptr)
                               : path[14] == 'm' ? certmstore_page(bad.get(), nullptr)
                                                 : certdstore_page(bad.get(), nullptr));
        EXPECT_EQ(var(*bad, "DisplayMsg"), kFailed) << path;
        // A POST that carries no upload at all also ends in kFailed.
        std::unique_ptr<HttpRequest> none = pages::request(path, nullptr, HttpRequest::POST);
        answer(certcastore_page(none.get(), nullptr));
        EXPECT_EQ(var(*none, "DisplayMsg"), kFailed) << path;
    }
}

TEST_F(WebCert, CertificateIssuedForTheRequest)
{
    // The request pair is made in the certificate directory, where the generator leaves it.
    // issued.pem is the request signed by the intermediate.
    makeChain();
    // The appliance's request pair, as the generator leaves it.
    ASSERT_EQ(run("openssl req -new -newkey rsa:2048 -nodes -keyout " + at("cert_rpriv.pem") + " -out " +
                  at("cert_req.pem") + " -subj /CN=req.example && openssl x509 -req -in " + at("cert_req.pem") +
                  " -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -out issued.pem"),
              0);
    // A certificate for another key is refused and deleted.
    std::unique_ptr<HttpRequest> other = upload("/security/certdstore.cgi", pages::readFile(w("leaf.pem")));
    // leaf.pem belongs to a different key than cert_rpriv.pem, so it is refused and nothing is
    // stored under either name.
    answer(certdstore_page(other.get(), nullptr));
    EXPECT_EQ(var(*other, "DisplayMsg"), kFailed);
    EXPECT_FALSE(exists(at("cert_rcert.pem")));
    EXPECT_FALSE(exists(at("cert_fsrv.pem")));

    // With the card writable and these settings, the install also copies cert_fsrv.pem to the card
    // slot, which the last check looks for.
    SdCard::slots.state = SD_WRITABLE;
    paramSet(pk::sw_features, "2097152");
    paramSet(pk::autoSync, "on");
    std::unique_ptr<HttpRequest> r = upload("/security/certdstore.cgi", pages::readFile(w("issued.pem")));
    EXPECT_GT(answer(certdstore_page(r.get(), nullptr)), 255);
    EXPECT_EQ(var(*r, "CIdx"), "1");
    EXPECT_EQ(attr("cn"), "req.example");
    EXPECT_FALSE(exists(at("cert_rcert.pem")));
    // After acceptance the issued certificate becomes cert_fsrv.pem, the request's key becomes
    // cert_fpkey.pem, and cert_rcert.pem is not left over.
    EXPECT_EQ(pages::readFile(at("cert_fsrv.pem")), pages::readFile(w("issued.pem")));
    EXPECT_EQ(pages::readFile(at("cert_fpkey.pem")), pages::readFile(at("cert_rpriv.pem")));
    EXPECT_TRUE(tlsCheckPair(TLS_PAIR_IMPORTED));
    EXPECT_TRUE(exists(pages::rootPath("/var/slot1/cert_fsrv.pem")));
}

// ---- The certificate list ----

TEST_F(WebCert, CertificateListChainAndCaRows)
{
    makeChain();
    const std::string root = hashOf(w("root.pem"));
    const std::string inter = hashOf(w("inter.pem"));
    // The chain is the imported certificate, root and intermediate are CA files, and one ".0" file
    // holds text that is no certificate.
    th::sh("cp " + w("chain.pem") + " " + at("cert_fsrv.pem") + " && cp " + w("root.pem") + " " +
           at(root + ".0") + " && cp " + w("inter.pem") + " " + at(inter + ".0") + " && echo broken > " +
           at("0badc0de.0"));
    std::unique_ptr<HttpRequest> r = get("/security/certificate.html");
    EXPECT_EQ(certificate_page(r.get(), nullptr), 1);
    // FChain entries run from leaf to root. Each holds the subject's components joined by "&#10;",
    // e.g. "CN=Test Inter&#10;O=Test".
    EXPECT_EQ(var(*r, "FChain#"), "3");
    EXPECT_EQ(var(*r, "FChain_1"), "CN=box.example&#10;O=Test&#10;C=DE");
    EXPECT_EQ(var(*r, "FChain_2"), "CN=Test Inter&#10;O=Test");
    EXPECT_EQ(var(*r, "FChain_3"), "CN=Test Root&#10;O=Test");
    EXPECT_FALSE(exists(at("0badc0de.0"))) << "a CA file that does not parse is removed";
    EXPECT_EQ(var(*r, "CAcerts#"), "2");
    // The CA rows come in no fixed order, so each row is identified by its hash. Both have the
    // root as issuer, and only the root row carries "&radic;".
    for (int n : {1, 2}) {
        const std::string hash = var(*r, ("CAcertOHash_" + std::to_string(n)).c_str());
        const bool isRoot = hash == root;
        EXPECT_TRUE(isRoot || hash == inter) << hash;
        EXPECT_EQ(var(*r, ("CAcertCN_" + std::to_string(n)).c_str()), isRoot ? "Test Root" : "Test Inter");
        EXPECT_EQ(var(*r, ("CAcertIss_" + std::to_string(n)).c_str()), "Test Root");
        EXPECT_EQ(var(*r, ("CAcertIHash_" + std::to_string(n)).c_str()), root);
        EXPECT_EQ(var(*r, ("CAcertRoot_" + std::to_string(n)).c_str()), isRoot ? "&radic;" : "(unset)");
    }
}

// A self-signed CA certificate (PEM) whose common name is cn, however long:
// openssl req refuses one above 64 characters, a certificate made elsewhere
// need not keep to that.
bool longNamedCa(const std::string& path, const std::string& cn)
{
    // Builds the certificate with the OpenSSL API, because the openssl command refuses such a long
    // name. Version value 2 is X.509 v3.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    X509_EXTENSION* ca =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    // The calls are chained with &&, so the first failure stops the rest and leaves ok false.
    bool ok = key && x && name && ca && X509_set_version(x, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) &&
        // A plain UTF8String: no upper bound is applied to it.
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   int(cn.size()), -1, 0) == 1 &&
        X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1 &&
        X509_set_pubkey(x, key) == 1 && X509_add_ext(x, ca, -1) == 1 &&
        X509_sign(x, key, EVP_sha256()) > 0;
    // The file is opened only when the certificate was built. fclose's result is folded into ok,
    // so a failed final write is reported too.
    FILE* f = ok ? std::fopen(path.c_str(), "w") : nullptr;
    ok = f && PEM_write_X509(f, x) == 1;
    if (f)
        ok = std::fclose(f) == 0 && ok;
    // The OpenSSL free functions accept null pointers, so cleanup runs the same after any failure.
    X509_EXTENSION_free(ca);
    X509_NAME_free(name);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(WebCert, LongCaNamesAreShownWhole)
{
    // Escaped, this name is longer than 1 KiB.
    std::string cn = "Test Root";
    // Each append adds 11 characters: 9 + 36 × 11 = 405 is the first length not below 400.
    while (cn.size() < 400)
        cn += " \"A&B\" <CA>";
    ASSERT_TRUE(longNamedCa(w("long.pem"), cn));
    const std::string hash = hashOf(w("long.pem"));
    // The page only reads files named by eight characters plus ".0", so the name is checked before
    // copying.
    ASSERT_EQ(hash.size(), 8u) << hash;
    th::sh("cp " + w("long.pem") + " " + at(hash + ".0"));
    std::unique_ptr<HttpRequest> r = get("/security/certificate.html");
    EXPECT_EQ(certificate_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "CAcerts#"), "1");
    // The whole name must come back escaped, not cut short.
    EXPECT_EQ(var(*r, "CAcertCN_1"), htmlAttrEscaped(cn));
    EXPECT_EQ(var(*r, "CAcertIss_1"), htmlAttrEscaped(cn));
}

TEST_F(WebCert, EapMarksAndHostileNames)
{
    makeChain();
    const std::string root = hashOf(w("root.pem"));
    // params.keep sits outside the certificate directory, so a path that escapes it would show up
    // as this file vanishing.
    th::sh("cp " + w("root.pem") + " " + at(root + ".0") + " && echo keep > " + pages::rootPath("/etc/params.keep"));
    const std::string eap = at("802.1x/" + root + ".0");
    // 0EAP_1 names the CA and 1EAP_1 is its check box. Marking creates a relative link in 802.1x
    // that points to "../<hash>.0".
    std::unique_ptr<HttpRequest> mark = post("/security/certificate.html", "action=set&0EAP_1=" + root + "&1EAP_1=1");
    EXPECT_EQ(certificate_page(mark.get(), nullptr), 1);
    char link[64] = {};
    // readlink writes no terminator; the zeroed buffer and the size minus one keep the result a C
    // string.
    ASSERT_GT(readlink(eap.c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), "../" + root + ".0");
    EXPECT_EQ(var(*mark, "CAcertEAP_1"), "1");
    // The same form without the check box removes the mark.
    std::unique_ptr<HttpRequest> unmark = post("/security/certificate.html", "action=set&0EAP_1=" + root);
    certificate_page(unmark.get(), nullptr);
    EXPECT_FALSE(exists(eap));

    // Names that are not eight lower-case hex digits touch nothing.
    const std::string before = listing();
    // Climbing paths, an encoded slash, upper-case hex, and seven or nine digits are each refused
    // for both marking and deletion. The listing stays identical.
    for (const char* name : {"../params", "..%2Fparams", "0A1B2C3D", "1234567", "123456789", "../802.1x/x"}) {
        std::unique_ptr<HttpRequest> r = post("/security/certificate.html",
                                              std::string("action=set&0EAP_1=") + name + "&1EAP_1=1&delete_ca=" +
                                                  name);
        certificate_page(r.get(), nullptr);
        EXPECT_EQ(listing(), before) << name;
        EXPECT_TRUE(exists(pages::rootPath("/etc/params.keep"))) << name;
    }
    // A valid name deletes its CA.
    std::unique_ptr<HttpRequest> del = post("/security/certificate.html", "action=set&delete_ca=" + root);
    certificate_page(del.get(), nullptr);
    EXPECT_FALSE(exists(at(root + ".0")));
}

TEST_F(WebCert, DeletionsByField)
{
    // Each delete field removes only its own files; the kept list names files that must survive.
    const struct {
        const char* field;
        std::vector<const char*> gone;
        std::vector<const char*> kept;
    } cases[] = {
        {"delCer", {"cert_srv.pem", "cert_pkey.pem"}, {"cert_fsrv.pem", "cert_fpkey.pem", "cert_req.pem"}},
        {"delFor", {"cert_fsrv.pem", "cert_fpkey.pem"}, {"cert_srv.pem", "cert_req.pem"}},
        {"delMim", {"cert_mime.pem"}, {"cert_srv.pem", "cert_fsrv.pem"}},
        {"delReq", {"cert_req.pem"}, {"cert_fpkey.pem", "cert_fsrv.pem"}},
    };
    for (const auto& c : cases) {
        // All six files are recreated before each case, so every case starts from the full set.
        for (const char* f : {"cert_srv.pem", "cert_pkey.pem", "cert_fsrv.pem", "cert_fpkey.pem", "cert_mime.pem",
                              "cert_req.pem"})
            pages::writeFile(at(f), "x\n");
        std::unique_ptr<HttpRequest> r = post("/security/certificate.html", std::string("action=set&") + c.field + "=1");
        EXPECT_EQ(certificate_page(r.get(), nullptr), 1) << c.field;
        for (const char* f : c.gone)
            EXPECT_FALSE(exists(at(f))) << c.field << " " << f;
        for (const char* f : c.kept)
            EXPECT_TRUE(exists(at(f))) << c.field << " " << f;
    }
    // Without an imported certificate the request takes the imported key.
    pages::writeFile(at("cert_req.pem"), "x\n");
    // With cert_fsrv.pem empty, delReq also removes cert_fpkey.pem.
    pages::writeFile(at("cert_fpkey.pem"), "x\n");
    pages::writeFile(at("cert_fsrv.pem"), "");
    std::unique_ptr<HttpRequest> r = post("/security/certificate.html", "action=set&delReq=1");
    certificate_page(r.get(), nullptr);
    EXPECT_FALSE(exists(at("cert_fpkey.pem")));
}

// ---- CA view, display pages, escaping ----

TEST_F(WebCert, CaView)
{
    makeChain();
    const std::string root = hashOf(w("root.pem"));
    const std::string inter = hashOf(w("inter.pem"));
    // 0000abcd.0 holds only the first 80 bytes of a PEM, so it cannot be parsed.
    th::sh("cp " + w("root.pem") + " " + at(root + ".0") + " && cp " + w("inter.pem") + " " + at(inter + ".0") +
           " && head -c 80 " + w("root.pem") + " > " + at("0000abcd.0"));
    // no is the number put in the title, and the root adds "(root certificate)". eap=1 changes the
    // title and sets EAP. A missing name, a missing or zero no, an unparsable file, or a name
    // carrying path or markup all give "Unable to open certificate".
    const struct {
        std::string query;
        const char* title;  // null: "Unable to open certificate"
        const char* eap;
    } cases[] = {
        {"name=" + root + "&no=2", "CA certificate 2 (root certificate)", "(unset)"},
        {"name=" + root + "&no=2&eap=1", "EAP 802.1x certificate 2", "1"},
        {"name=" + inter + "&no=3", "CA certificate 3", "(unset)"},
        {"name=" + root, nullptr, nullptr},
        {"name=" + root + "&no=0", nullptr, nullptr},
        {"no=2", nullptr, nullptr},
        {"name=0000abcd&no=1", nullptr, nullptr},
        {"name=../cert_srv.pem%00&no=1", nullptr, nullptr},
        {"name=..%2F..%2Fetc%2Fparams&no=1", nullptr, nullptr},
        {"name=" + std::string("%22%3E%3Cimg%3E") + "&no=1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HttpRequest> r = get("/security/showca.html?" + c.query);
        const int result = answer(showca_page(r.get(), nullptr));
        if (c.title) {
            EXPECT_EQ(result, 1) << c.query;
            EXPECT_EQ(var(*r, "CaCertiNo"), c.title) << c.query;
            EXPECT_EQ(var(*r, "EAP"), c.eap) << c.query;
        } else {
            EXPECT_EQ(var(*r, "DisplayMsg"), "Unable to open certificate") << c.query;
        }
    }
}

TEST_F(WebCert, DisplayPagesAndTheirTexts)
{
    makeChain();
    th::sh("cp " + w("chain.pem") + " " + at("cert_fsrv.pem") + " && cp " + w("leaf.key") + " " +
           at("cert_fpkey.pem"));
    std::unique_ptr<HttpRequest> r = get("/security/showforg2.html");
    // The page number taken from showforg2.html is 2, which selects the second chain entry, the
    // intermediate.
    ASSERT_EQ(r->pageNumber, 2);
    EXPECT_GT(answer(showforg_page(r.get(), nullptr)), 255);
    EXPECT_EQ(var(*r, "CIdx"), "2");
    char buf[256];
    // The template's state does not disturb the values the page parsed.
    EXPECT_GT(certTemplateValue(4, "state", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ISSUED");
    EXPECT_GT(certTemplateValue(4, "cn", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Test Inter");
    EXPECT_GT(certTemplateValue(4, "i_cn", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Test Root");
    // Missing files answer 500.
    for (auto* handler : {showmime_page, showcert_page, showrequ_page}) {
        // Each of the three handlers returns -1 when its file is absent; all three are given the
        // same request path.
        std::unique_ptr<HttpRequest> m = get("/security/showmime.html");
        EXPECT_EQ(handler(m.get(), nullptr), -1);
    }
    // After those calls, slot 7 reports MISSING.
    certTemplateValue(7, "state", buf, sizeof buf);
    EXPECT_STREQ(buf, "MISSING");
}

TEST_F(WebCert, HostileSubjectsAreEscaped)
{
    int n = 0;
    for (const std::string& h : hostileStrings()) {
        // Only strings of at most 60 characters without '/' are used.
        if (h.size() > 60 || h.find('/') != std::string::npos)
            continue;  // a subject value is at most 64 characters; '/' splits the -subj text
        ++n;
        // CA files and links are cleared each round, so the page lists exactly one CA.
        th::sh("rm -f " + at("*.0") + " " + at("802.1x/*"));
        ASSERT_TRUE(ca("evil", "/CN=" + h + "/O=Test")) << h;
        const std::string hash = hashOf(w("evil.pem"));
        // The same certificate is stored as a CA file, linked as an EAP CA and installed as the
        // imported certificate, so all three views show the name.
        th::sh("cp " + w("evil.pem") + " " + at(hash + ".0") + " && ln -s ../" + hash + ".0 " + at("802.1x/" + hash + ".0") +
               " && cp " + w("evil.pem") + " " + at("cert_fsrv.pem"));
        std::unique_ptr<HttpRequest> r = get("/security/certificate.html");
        certificate_page(r.get(), nullptr);
        EXPECT_EQ(var(*r, "CAcertCN_1"), htmlAttrEscaped(h)) << h;
        EXPECT_EQ(var(*r, "CAcertIss_1"), htmlAttrEscaped(h)) << h;
        EXPECT_EQ(var(*r, "FChain_1"), "CN=" + htmlAttrEscaped(h) + "&#10;O=Test") << h;
        std::unique_ptr<HttpRequest> a = get("/security/authentication.html");
        // setCaCertVars fills the same CA variables for another page, which must escape the name
        // alike.
        Custom::setCaCertVars(a.get());
        EXPECT_EQ(var(*a, "CAcertCN_1"), htmlAttrEscaped(h)) << h;
        EXPECT_EQ(var(*a, "CAcerts#"), "1") << h;
    }
    // At least three strings must pass the filter, so the loop cannot silently test nothing.
    EXPECT_GE(n, 3);
}

// ---- Clean-up ----

TEST_F(WebCert, CleanUpRemovesTheNineFilesAndTheirCardCopies)
{
    SdCard::slots.state = SD_WRITABLE;
    paramSet(pk::sw_features, "2097152");
    paramSet(pk::autoSync, "on");
    for (int i = 0; i < CertsNumber; ++i) {
        // Each certFile entry, less its first 11 characters, names the file written both under the
        // certificate directory and in the card slot.
        const std::string name = std::string(certFile[i]).substr(11);
        pages::writeFile(at(name), "x\n");
        pages::writeFile(pages::rootPath("/var/slot1/" + name), "x\n");
    }
    // A CA file that the clean-up must leave alone.
    pages::writeFile(at("0000abcd.0"), "ca\n");
    std::unique_ptr<HttpRequest> r = post("/info/cleancerts", "action=set");
    EXPECT_GT(answer(cleancerts_page(r.get(), nullptr)), 255);
    for (int i = 0; i < CertsNumber; ++i) {
        const std::string name = std::string(certFile[i]).substr(11);
        EXPECT_FALSE(exists(at(name))) << name;
        EXPECT_FALSE(exists(pages::rootPath("/var/slot1/" + name))) << name;
    }
    EXPECT_TRUE(exists(at("0000abcd.0"))) << "CA certificates stay";
}

// ---- What the generation form may ask for ----

// The fields of the generation forms in the page's order
// (inc/cert_subject.inc), then the button.
std::string pageForm(const std::string& san, const char* bits, const char* button)
{
    // The fields follow the page's order, with the optional ones sent empty.
    std::string f = "action=set&self_cn=box.example&self_on=Test+Org&self_ou=&self_ln=Town&self_sn="
                    "&self_ctry=DE"
                    "&self_mail=&self_san=" +
        san;
    // RSAbits is sent only when bits is not null; "" therefore sends an empty value rather than no
    // field.
    if (bits)
        f += std::string("&RSAbits=") + bits;
    return f + "&" + button + "=1";
}

// (the fixture's templates have no certificate form: the field is named by
// its key)
const char* const kRefused = "The certificate has not been generated: RSAbits must be 2048, 3072 or 4096.";

class WebCertKeySizeChecked : public WebCert {};

TEST_F(WebCertKeySizeChecked, OnlyTheOfferedSizesAndTheCurrentPairStays)
{
    pages::writeFile(at("cert_srv.pem"), "current certificate");
    pages::writeFile(at("cert_req.pem"), "current request");
    // None of these values is exactly 2048, 3072 or 4096: too large, too small, zero, negative,
    // trailing text or space, empty, or hexadecimal.
    const char* const hostile[] = {"99999999", "16384",   "1024",  "512", "0",
                                   "-2048",    "2048abc", "4096 ", "",    "0x800"};
    for (const char* bits : hostile) {
        // Both forms are tried with each value, and each must return to its own page.
        for (const auto& form : {std::make_pair("/security/certgen.cgi", "sub_cert"),
                                 std::make_pair("/security/certreq.cgi", "sub_req")}) {
            std::unique_ptr<HttpRequest> r = post(form.first, pageForm("", bits, form.second));
            answer(certgen_page(r.get(), custom->row(r->pageIndex)));
            EXPECT_EQ(var(*r, "DisplayMsg"), kRefused) << bits << " " << form.first;
            EXPECT_STREQ(r->refreshPath,
                         std::strcmp(form.second, "sub_cert") == 0 ? "/security/sscert.html"
                                                                   : "/security/rqcert.html")
                << bits;
            EXPECT_EQ(Cert::certProcessState.load(), CERT_IDLE) << bits;
        }
    }
    // The existing certificate and request are untouched by all the refusals.
    EXPECT_EQ(pages::readFile(at("cert_srv.pem")), "current certificate");
    EXPECT_EQ(pages::readFile(at("cert_req.pem")), "current request");
    // The refusals left nothing running: an offered size generates at once.
    std::unique_ptr<HttpRequest> r =
        post("/security/certgen.cgi", pageForm("", "2048", "sub_cert"));
    // An offered size then starts at once, showing that no refusal left the state away from
    // CERT_IDLE.
    answer(certgen_page(r.get(), custom->row(r->pageIndex)));
    EXPECT_EQ(var(*r, "DisplayMsg"), "Starting to generate a new certificate.");
    ASSERT_TRUE(waitIdle());
    EXPECT_NE(out("openssl x509 -noout -text -in " + at("cert_srv.pem")).find("(2048 bit)"),
              std::string::npos);
}

class WebCertSelfSignedAltNames : public WebCert {};

TEST_F(WebCertSelfSignedAltNames, BareAddressesAndNamesTakenOthersRefused)
{
    // shown is the text expected in openssl's dump. IPv6 appears expanded and upper-case, and both
    // commas and spaces separate entries. Email and URI types, stray characters, an incomplete
    // IPv4 address, IP: with a name, and a trailing ";" are all refused.
    const struct {
        const char* typed;
        const char* shown;  // in openssl's text; null: refused
    } cases[] = {
        {"198.18.0.2", "IP Address:198.18.0.2"},
        {"box.example, 198.18.0.2 2001:db8::2",
         "DNS:box.example, IP Address:198.18.0.2, IP Address:2001:DB8:0:0:0:0:0:2"},
        {"IP:198.18.0.2,DNS:*.box.example", "IP Address:198.18.0.2, DNS:*.box.example"},
        {"email:admin@box.example", nullptr},
        {"URI:http://box.example/", nullptr},
        {"box example!", nullptr},
        {"198.18.0", nullptr},
        {"IP:box.example", nullptr},
        {"DNS:198.18.0.2 ;", nullptr},
    };
    for (const auto& c : cases) {
        pages::writeFile(at("cert_srv.pem"), "current certificate");
        std::string san;
        // Every character is percent-encoded, e.g. ',' as "%2C", so the handler must decode the
        // whole value.
        for (const char* p = c.typed; *p; ++p) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(*p));
            san += hex;
        }
        std::unique_ptr<HttpRequest> r =
            post("/security/certgen.cgi", pageForm(san, "2048", "sub_cert"));
        answer(certgen_page(r.get(), custom->row(r->pageIndex)));
        // A refused name keeps the state at CERT_IDLE and the current certificate untouched.
        if (!c.shown) {
            EXPECT_EQ(var(*r, "DisplayMsg"),
                      "Alternative names: only IP addresses and DNS names, separated by commas.")
                << c.typed;
            EXPECT_STREQ(r->refreshPath, "/security/sscert.html") << c.typed;
            EXPECT_EQ(Cert::certProcessState.load(), CERT_IDLE) << c.typed;
            EXPECT_EQ(pages::readFile(at("cert_srv.pem")), "current certificate") << c.typed;
            continue;
        }
        EXPECT_EQ(var(*r, "DisplayMsg"), "Starting to generate a new certificate.") << c.typed;
        ASSERT_TRUE(waitIdle()) << c.typed;
        const std::string text = out("openssl x509 -noout -text -in " + at("cert_srv.pem"));
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.typed << text;
        // The display page shows the new certificate.
        std::unique_ptr<HttpRequest> show = get("/security/showcert.html");
        EXPECT_GT(answer(showcert_page(show.get(), nullptr)), 255) << c.typed;
        // A successful display leaves DisplayMsg unset.
        EXPECT_EQ(var(*show, "DisplayMsg"), "(unset)") << c.typed;
        EXPECT_EQ(attr("cn"), "box.example");
        Cert::certProcessState.store(CERT_IDLE);
    }
}

TEST_F(WebCertSelfSignedAltNames, AFailedGenerationIsToldOnceNeverShownAsIssued)
{
    for (const auto& form :
         {std::make_pair("sub_cert", "cert_srv.pem"), std::make_pair("sub_req", "cert_req.pem")}) {
        const bool request = std::strcmp(form.first, "sub_req") == 0;
        // The output cannot replace a directory of its name: the generation
        // fails after the key was made.
        ASSERT_EQ(mkdir(at(form.second).c_str(), 0755), 0);
        // The generation is accepted at first, because the failure only comes later while writing.
        std::unique_ptr<HttpRequest> r =
            post(request ? "/security/certreq.cgi" : "/security/certgen.cgi",
                 pageForm("198.18.0.2", "2048", form.first));
        answer(certgen_page(r.get(), custom->row(r->pageIndex)));
        EXPECT_EQ(var(*r, "DisplayMsg"), "Starting to generate a new certificate.");
        ASSERT_TRUE(waitIdle());
        const char* shows = request ? "/security/showrequ.html" : "/security/showcert.html";
        std::unique_ptr<HttpRequest> show = get(shows);
        answer(request ? showrequ_page(show.get(), nullptr) : showcert_page(show.get(), nullptr));
        // The first display after the failure reports it and points back to that form's page.
        EXPECT_EQ(var(*show, "DisplayMsg"),
                  "The certificate could not be generated. Nothing has been changed.")
            << shows;
        EXPECT_STREQ(show->refreshPath,
                     request ? "/security/rqcert.html" : "/security/sscert.html");
        // Told once: then the page is what the file gives (none here).
        std::unique_ptr<HttpRequest> again = get(shows);
        // The second display no longer carries the message; with no file the handler returns -1,
        // and no key was left behind either.
        EXPECT_EQ(answer(request ? showrequ_page(again.get(), nullptr)
                                 : showcert_page(again.get(), nullptr)),
                  -1);
        EXPECT_FALSE(exists(at(request ? "cert_rpriv.pem" : "cert_pkey.pem")))
            << "no key without its file";
        // The directory is removed and the state reset, so the request form starts clean.
        rmdir(at(form.second).c_str());
        Cert::certProcessState.store(CERT_IDLE);
    }
}

}  // namespace
