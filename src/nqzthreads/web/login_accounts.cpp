/*
 * Builds the login form's account list from the three account parameter pairs and sets it on the
 * request as numbered template variables, only while the list option is on.
 */
#include "login_accounts.h"
#include "encode.h"
#include "http_request.h"
#include "param_access.h"

#include <string>

void offerAccounts(HttpRequest* req)
{
    if (!paramOn(pk::sessKeyUList))
        return;
    struct Account {
        const ParamKey<PCharP>& name;
        const ParamKey<PCharP>& pwd;
    };
    static const Account kAccounts[] = {{pk::admin_name, pk::admin_pwd},
                                        {pk::usbMg_name, pk::usbMg_pwd},
                                        {pk::any_name, pk::any_pwd}};
    const char* sent = req->formValue("name");
    int count = 0;
    for (const Account& a : kAccounts) {
        const std::string name = paramText(a.name);
        if (name.empty() || paramText(a.pwd).empty())
            continue;
        req->setVarN("UList_", count, htmlEscaped(name).c_str());
        // The sent name is compared unescaped, and count rises only for accounts that are shown,
        // so the numbers have no gaps: with the USB Manager unset, the user account gets number 1.
        if (sent && name == sent)
            req->setVarN("UListSel_", count, "1");
        ++count;
    }
    req->setVarf("UList#", "%d", count);
}
