// STAND-IN until the POP3 client exists: no mailbox is ever read.
// Replaced by the POP3 client and command mails (the notify library's
// Mail::pop3Session); delete this file then.
#include "mail.h"

bool Mail::pop3Session() { return false; }
