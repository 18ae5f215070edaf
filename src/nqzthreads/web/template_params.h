// The parameter texts of the templates (custom.cpp), with "not found" told
// apart: Custom::paramText's text, or -1 when the parameter does not exist.
#pragma once

int templateParamText(const char* name, int index, char* buffer, int size);
