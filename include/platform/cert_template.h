// Library: platform.
//
// The certificate texts of the page templates ("certself_cn", ...): the
// certificate store's page value of an attribute name for a kind (3 the
// server certificate, 4 the imported one, 1 the imported key, 7 the mail
// certificate, 9 a CA, 6 the request). Writes at most size bytes into buf
// (terminated when it fits); the length, or -1 when there is no such text.
#pragma once
#include <cstddef>

int certTemplateValue(int kind, const char* name, char* buf, size_t size);
