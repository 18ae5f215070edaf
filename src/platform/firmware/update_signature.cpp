#include "update_signature.h"
#include "fileutil.h"
#include "flash_device.h"
#include "paths.h"
#include "update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

UpdateSignature::~UpdateSignature()
{
    EVP_MD_CTX_free(ctx_);
    EVP_PKEY_free(key_);
}

UpdateSignature::Need UpdateSignature::begin(const char* keyFile)
{
    const std::string path = sysPath(keyFile);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        need_ = None;
        return need_;
    }
    // An installed key always asks for checking: if it does not load,
    // nothing can be accepted.
    need_ = Unusable;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return need_;
    key_ = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key_)
        return need_;
    ctx_ = EVP_MD_CTX_new();
    if (!ctx_ || EVP_DigestVerifyInit(ctx_, nullptr, EVP_sha256(), nullptr, key_) != 1)
        return need_;
    need_ = Required;
    return need_;
}

void UpdateSignature::update(const void* data, size_t size)
{
    if (need_ == Required && EVP_DigestVerifyUpdate(ctx_, data, size) != 1)
        need_ = Unusable;
}

bool UpdateSignature::verifyTrailer(int fd)
{
    if (need_ != Required)
        return false;
    uint8_t head[8];
    if (!readFull(fd, head, sizeof head) || std::memcmp(head, "SIG1", 4) != 0)
        return false;
    const uint32_t length = readBe32(head + 4);
    if (length < 1 || length > kSignatureMaxLength)
        return false;
    uint8_t sig[kSignatureMaxLength];
    if (!readFull(fd, sig, length))
        return false;
    uint8_t extra;
    if (readFull(fd, &extra, 1))
        return false;  // bytes after the trailer
    return EVP_DigestVerifyFinal(ctx_, sig, length) == 1;
}
