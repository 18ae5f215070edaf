// Library: jvd.
//
// The certificate pages: generating a self-signed certificate or a
// request, installing uploaded certificates and PKCS#12 files, showing
// them, the certificate list with its deletions and 802.1X marks, the CA
// view and the removal of every certificate. Handlers run in the
// connection's thread; every parse goes through the certificate store
// (cert.h), whose values the templates show through the "cert" names.
//
// Outside texts (subjects, issuers, names) reach page variables escaped. A
// CA certificate named by a form field is used only when the name is
// exactly eight lower-case hex digits; any other name touches no file.
#pragma once

class HttpRequest;
struct PageEntry;

// Whether text is a CA certificate's hash name: eight lower-case hex digits.
bool caHashName(const char* text);

// "/security/certgen.cgi" (self-signed) and "/security/certreq.cgi"
// (request): the "self_<attr>" fields, "sub_cert" or "sub_req", "RSAbits".
int certgen_page(HttpRequest* req, PageEntry* page);
// Uploads: PKCS#12 (password on the upload's last line), CA certificate,
// mail recipient certificate, the certificate issued for the request.
int certpstore_page(HttpRequest* req, PageEntry* page);
int certcastore_page(HttpRequest* req, PageEntry* page);
int certmstore_page(HttpRequest* req, PageEntry* page);
int certdstore_page(HttpRequest* req, PageEntry* page);
// Display pages: the file parsed into the store's values, else 500.
int showcert_page(HttpRequest* req, PageEntry* page);
int showforg_page(HttpRequest* req, PageEntry* page);
int showmime_page(HttpRequest* req, PageEntry* page);
int showrequ_page(HttpRequest* req, PageEntry* page);
// "/info/cleancerts": the nine fixed files deleted, the information index.
int cleancerts_page(HttpRequest* req, PageEntry* page);
// "/security/certificate.html": deletions, the imported chain, the 802.1X
// marks and the CA list.
int certificate_page(HttpRequest* req, PageEntry* page);
// "/security/authentication.html": the generic form, then the 802.1X CAs.
int authentication_page(HttpRequest* req, PageEntry* page);
// "/security/showca.html": one CA certificate by "name", "no" and "eap".
int showca_page(HttpRequest* req, PageEntry* page);
