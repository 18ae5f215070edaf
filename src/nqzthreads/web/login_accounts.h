// Library: web.
//
// Which accounts the login form offers. With `sessKeyUList` on the form
// lists, as a choice, the accounts that can log in (a name and a password
// set), in the order the login compares them: "UList#" their number and
// per element n from 0 "UList_" + n the escaped name, "UListSel_" + n "1"
// for the one the form sent last. With it off nothing is set and the form
// asks for the name.
//
// Reads parameters under their own locks; any connection thread.
#pragma once

class HttpRequest;

void offerAccounts(HttpRequest* req);
