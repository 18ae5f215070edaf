// Library: platform.
// The fixed certificate files of the certificate store.
#pragma once

constexpr int CertsNumber = 9;

// Indexed 0 to 8: server key, imported key, request key, server
// certificate, imported certificate (with its chain), certificate issued
// for the request, request, S/MIME recipient certificate, temporary file.
inline constexpr const char* certFile[CertsNumber] = {
    "/etc/certs/cert_pkey.pem",
    "/etc/certs/cert_fpkey.pem",
    "/etc/certs/cert_rpriv.pem",
    "/etc/certs/cert_srv.pem",
    "/etc/certs/cert_fsrv.pem",
    "/etc/certs/cert_rcert.pem",
    "/etc/certs/cert_req.pem",
    "/etc/certs/cert_mime.pem",
    "/etc/certs/cert.tmp",
};

// Directory of the certificates; CA certificates are "%s/%08lx.0" in it
// and, for 802.1X, in its subdirectory "802.1x".
inline constexpr const char* certDir = "/etc/certs";
