// A page logic for the web engine's tests: serves, by path,
//   /raw/<name>      the file <name> of the fixture directory (FILE_READ)
//   /pipe?<n>        n bytes (default 1000) of a pattern, written into a
//                    pipe by a thread of its own (PIPE_READ)
//   /rawpipe         a pipe that writes its own head (PIPE_READRAW)
//   /tpl/<name>      the file <name> through the template reader
//   /form            the form fields, one "name=value" a line (short answer)
//   /upload          "<size> <sha256 hex>" of the upload, or "no file"
//   /short           its own short answer "short" (result 16)
//   /refuse, /moved  a POST to them is answered at admission (403, 302)
//   /fail            a handler failure (500)
// and 404 for anything else. Counters say what it saw.
#pragma once
#include "page_logic.h"
#include <atomic>
#include <string>

class TestRouter : public PageLogic {
public:
    bool admit(HttpRequest* req) override;
    bool dispatch(HttpRequest* req) override;
    bool serve(HttpRequest* req) override;

    static PageLogic* make();
    // The fixture directory of /raw and /tpl.
    static std::string root;
    static std::atomic<int> admitted, served, made, deleted;
    // What the last served request carried (head fields by name: "cookie",
    // "userAgent", "host", "hostHeader", "origin", "secFetchSite", "upload").
    static std::string seen(const std::string& field);

    ~TestRouter() override { ++deleted; }
};

// The pattern byte at offset i of a /pipe body.
inline char pipeByte(long i)
{
    return char('a' + i % 26);
}
