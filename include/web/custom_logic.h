// Library: web.
//
// The product's page logic behind the engine's seam (page_logic.h): it
// routes each request through the global `custom` (custom.h). admit runs
// the routing, the origin rule and the access check of a POST before any
// body byte; dispatch routes a GET or HEAD and serves it; serve answers.
// The object is the listener's; deleting it ends `custom` (Custom::end),
// which stays allocated for connections that still run.
#pragma once
#include "page_logic.h"

class CustomLogic : public PageLogic {
public:
    CustomLogic() = default;
    ~CustomLogic() override;
    bool admit(HttpRequest* req) override;
    bool dispatch(HttpRequest* req) override;
    bool serve(HttpRequest* req) override;
};

// The directory every page file lies under ("/romfs/templates").
extern const char* const kTemplateRoot;
