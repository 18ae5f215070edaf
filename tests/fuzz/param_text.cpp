// setFromString of every value class: the first two bytes pick the
// parameter among all of them, the rest is the text a user (web form,
// command line, SNMP text) sets. What is accepted is shown, served and
// printed; the old value comes back before the next input.
// fuzz-libs: platform
#include "param.h"
#include "paramdefs.h"
#include "ptable.h"
#include "fuzz_support.h"
#include "quiet_effects.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static th::QuietEffects quiet;
    static PTable* table = [] {
        fuzz::tempRoot();
        return buildParamTable(&quiet);
    }();
    if (size < 2)
        return 0;
    int count = 0;
    Param* const* items = table->items(&count);
    if (count == 0)
        return 0;
    Param* p = items[(size_t(data[0]) << 8 | data[1]) % size_t(count)];
    std::string before = p->stored();
    // Not NUL-terminated: the length alone bounds the text.
    std::vector<char> raw(data + 2, data + size);
    int bits = p->setFromString(raw.data(), int(raw.size()));
    // And once as the NUL-terminated text the web and the CLI hand over.
    std::string t = fuzz::text(data + 2, size - 2);
    bits |= p->setFromString(t.c_str());
    if (bits) {
        char buf[1024];
        p->toString(buf, sizeof buf, false);
        p->toString(buf, sizeof buf, true);
        p->toString(buf, 1, true);
        p->getText(0, buf, sizeof buf);
        uint8_t snmp[1024];
        size_t len = 0;
        p->getBySnmp(snmp, sizeof snmp, &len);
        (void)p->stored();
        p->set(before.c_str(), -1);
        p->setChanged(false);
    }
    return 0;
}
