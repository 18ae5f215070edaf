// Library: notify.
// Reading a WebDAV server's reply: the status line and header lines, the
// body's framing (Content-Length, chunked, or up to the close) and the
// running number in the index file the monitoring upload reads back.
//
// Pure functions and a small state machine over bytes; no sockets, no
// locks. The client (webdav.h) feeds them what it reads.
#pragma once
#include <string>

// The head of one reply.
struct DavReplyHead {
    int status = -1;          // -1: the status line is not "HTTP/%d.%d %d "
    long contentLength = -1;  // -1: no (usable) Content-Length header
    bool chunked = false;     // Transfer-Encoding names chunked
    bool close = false;       // "Connection: close" (any case)
};

// Length of the head up to and including its empty line, 0 while the
// bytes hold no complete head.
int davHeadEnd(const char* data, int length);

// Parses a complete head (status line and header lines).
DavReplyHead davParseHead(const char* data, int length);

// The body of one reply, fed in pieces as they arrive. Keeps at most
// `keep` bytes of the decoded body and drops the rest.
class DavBody {
public:
    // hasBody: false for replies that carry none (1xx, 204, 304).
    DavBody(const DavReplyHead& head, bool hasBody, int keep);

    // Takes up to length bytes; returns how many belong to this body (the
    // rest would be the start of something the server was not asked for).
    int feed(const char* data, int length);
    // The body ended by its framing.
    bool complete() const { return state_ == Done; }
    // Broken framing (a bad chunk size line): the connection is unusable.
    bool broken() const { return state_ == Broken; }
    // The body ends only with the connection.
    bool untilClose() const { return state_ == ToClose; }
    const std::string& kept() const { return kept_; }

private:
    enum State { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, ToClose, Done, Broken };
    void keep(const char* data, int length);

    State state_;
    long left_ = 0;     // bytes still due (Length, ChunkData)
    std::string line_;  // a chunk size or trailer line being collected
    int keepMax_;
    std::string kept_;
};

// The running number named in the index file's last ">>" line: after the
// last ">>" followed by more than 8 characters, the first ":", then the
// first "_" after it and the decimal number right after that. -1 when
// the body holds 128 bytes or less, or any of these is missing.
int davIndexNumber(const char* body, int length);

// The file number of the next upload: the number found plus one when it
// lies in 0..98, else current.
int davNextFileNumber(const char* body, int length, int current);
