// The optional signature trailer of update files.
//
// While the key file kUpdateKeyFile exists, the read pass feeds the header
// and the payload into the verifier; the trailer that follows the payload
// ("SIG1", big-endian length 1..1024, the signature, nothing after) must
// then verify. A key file that does not load refuses every file.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

constexpr uint32_t kSignatureMaxLength = 1024;

class UpdateSignature {
public:
    enum Need { None, Required, Unusable };

    UpdateSignature() = default;
    ~UpdateSignature();
    UpdateSignature(const UpdateSignature&) = delete;
    UpdateSignature& operator=(const UpdateSignature&) = delete;

    // Looks for the key file (appliance path) and loads it.
    Need begin(const char* keyFile);
    // The signed bytes, in file order (header first).
    void update(const void* data, size_t size);
    // Reads the trailer from fd's position to its end; true when it is
    // well-formed, alone and verifies (Required only).
    bool verifyTrailer(int fd);

private:
    Need need_ = None;
    EVP_PKEY* key_ = nullptr;
    EVP_MD_CTX* ctx_ = nullptr;
};
