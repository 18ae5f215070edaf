// A request's form and the head lines of the state-change rule: the first
// three lines of the input are the Host, Origin and Referer lines (an empty
// line: absent), the rest is the form body. Fields are looked up by name
// and the rule is asked whether the form changes state and whether the
// request comes from the device's own pages.
// fuzz-libs: web
// fuzz-include: src/nqzthreads/web
#include "http_request.h"
#include "web_guard.h"

#include <string>

namespace {

char* line(std::string& in, size_t& at)
{
    const size_t end = in.find('\n', at);
    if (end == std::string::npos)
        return nullptr;
    in[end] = 0;
    char* text = &in[at];
    at = end + 1;
    return *text ? text : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HttpRequest* req = new HttpRequest(static_cast<TcpConnection*>(nullptr), false, nullptr);
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    req->hostHeader = line(in, at);
    req->origin = line(in, at);
    req->referer = line(in, at);
    req->method = HttpRequest::POST;
    req->formFields.clear();
    req->formParsed = false;
    req->formStart = &in[0] + (at < in.size() ? at : in.size());
    req->formEnd = &in[0] + in.size();
    for (const char* name : {"action", "name", "pwd", "now", ""})
        (void)req->formValue(name);
    (void)changesState("/network/dns.html", req);
    (void)sameOrigin(req);
    req->hostHeader = req->origin = req->referer = nullptr;
    req->formStart = req->formEnd = nullptr;
    return 0;
}
