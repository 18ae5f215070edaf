// Helpers of the product page tests: requests carrying a form as the
// routing leaves them, and a system clock that records instead of setting.
#pragma once
#include "custom.h"
#include "http_request.h"
#include "pages_fixture.h"
#include "system_clock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace product_test {

// Keeps the form text of the requests it makes alive.
class FormRequest {
public:
    // A POST of form to path, with the page row resolved and the rights
    // of a session.
    std::unique_ptr<HttpRequest> make(const std::string& path, const std::string& form, int rights = 4)
    {
        std::unique_ptr<HttpRequest> r = pages::request(path, nullptr, HttpRequest::POST);
        attach(r.get(), path, form, rights);
        return r;
    }
    void attach(HttpRequest* r, const std::string& path, const std::string& form, int rights = 4)
    {
        forms_.push_back(std::unique_ptr<std::string>(new std::string(form)));
        std::string& f = *forms_.back();
        r->formStart = &f[0];
        r->formEnd = r->formStart + f.size();
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        r->userLevel = rights;
    }

private:
    std::vector<std::unique_ptr<std::string>> forms_;
};

// Records every setting; the machine's clock is never touched.
class RecordingClock : public SystemClock {
public:
    int setTime(int64_t seconds, long) override
    {
        sets.push_back(seconds);
        return result;
    }
    std::vector<int64_t> sets;
    int result = 0;
};

}  // namespace product_test
