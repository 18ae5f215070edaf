// Every difference between the OpenSSL versions the store is built with
// (1.1.1 on the target, 3.0 on Debian) lives behind these calls.
#pragma once
#include <openssl/types.h>
#include <openssl/x509.h>

// Once per process, before the first PKCS#12 read: the algorithms of
// files written by older exporters (RC2-40) are available.
void osslLoadPkcs12Algorithms();
// The CA list of a parsed PKCS#12 file in the order it stands in the file
// (the list is reordered in place).
void osslCaInFileOrder(STACK_OF(X509)* ca);
// A new RSA key of bits with the exponent 65537; null on failure.
EVP_PKEY* osslRsaKeygen(int bits);
// Writes the key unencrypted in the traditional "RSA PRIVATE KEY" form.
bool osslWriteRsaKey(BIO* out, EVP_PKEY* key);
// Size in bits of a key.
int osslKeyBits(const EVP_PKEY* key);
