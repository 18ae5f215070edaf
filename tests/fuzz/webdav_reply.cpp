// A WebDAV server's reply as the client reads it: the head (status line,
// Connection, Content-Length, Transfer-Encoding), the body by its framing
// fed in pieces whose sizes the input chooses, and the running number read
// back from the body as from the index file. The kept body never exceeds
// what the reader was allowed to keep, and the bytes taken never exceed
// the bytes given.
// fuzz-libs: notify
// fuzz-include: src/nqzthreads/notify
#include "webdav_reply.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the piece size, the rest is the reply.
    const int piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const int length = int(size - 1);

    const int headLen = davHeadEnd(bytes, length);
    if (headLen <= 0) {
        (void)davParseHead(bytes, length);
        return 0;
    }
    const DavReplyHead head = davParseHead(bytes, headLen);
    const int keep = 512;
    DavBody body(head, head.status >= 200 && head.status != 204 && head.status != 304, keep);
    for (int at = headLen; at < length && !body.complete() && !body.broken();) {
        const int n = length - at < piece ? length - at : piece;
        const int used = body.feed(bytes + at, n);
        if (used < 0 || used > n)
            std::abort();
        if (used < n)
            break;
        at += used;
    }
    if (int(body.kept().size()) > keep)
        std::abort();
    const std::string& b = body.kept();
    const int next = davNextFileNumber(b.data(), int(b.size()), 7);
    if (next != 7 && (next < 1 || next > 99))
        std::abort();
    return 0;
}
