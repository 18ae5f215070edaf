// Library: platform.
// Product and version texts for the template variables "prodpa_",
// "softpa_" and "firmpa_" plus a key. Unknown keys give " -- 2Do --".
#pragma once
#include <cstddef>

int prodParamText(const char* key, char* buf, size_t size);
int softParamText(const char* key, char* buf, size_t size);
int firmParamText(const char* key, char* buf, size_t size);
