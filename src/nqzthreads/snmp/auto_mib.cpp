// The parameter MIB: the rows of parammib.def registered as one variable
// table below the enterprise root. Reads go through the parameter's
// getBySnmp, every SET phase through its setBySnmp; the store holds every
// rule on values, ranges, secrets and saving.
#include "agent.h"
#include "applog.h"
#include "param.h"
#include "param_mib.h"
#include "paramdefs.h"
#include "ptable.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {
constexpr bool kAccessRO = true;
constexpr bool kAccessRW = false;
#define MIB_NAME(...) {__VA_ARGS__}
const ParamMibRow kRows[] = {
#define MIB_PARAM(item, access, key, length, name) {item, kAccess##access, key, 0, length, MIB_NAME name},
#define MIB_INDEX(item, access, value, length, name) {item, kAccess##access, nullptr, value, length, MIB_NAME name},
#include "parammib.def"
#undef MIB_PARAM
#undef MIB_INDEX
};
#undef MIB_NAME
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// One object: its row and, for a parameter row, the parameter.
struct Entry {
    const ParamMibRow* row = nullptr;
    Param* param = nullptr;
};
// [item][last sub-identifier]: resolved once at registration, so that a
// request needs no search by name.
std::vector<std::vector<Entry>> g_byItem;
struct variable7* g_vars = nullptr;

u_char g_value[1100];
long g_int;

const Entry* entryFor(int item, const oid* name, size_t length)
{
    // name is the instance: the object's name followed by .0.
    if (item < 1 || item > kParamMibItems || length < 2)
        return nullptr;
    const std::vector<Entry>& v = g_byItem[size_t(item)];
    oid last = name[length - 2];
    if (last >= v.size() || !v[last].row)
        return nullptr;
    return &v[last];
}

template <int Item>
int writeItem(int action, u_char* value, u_char type, size_t length, u_char*, oid* name, size_t nameLength)
{
    const Entry* e = entryFor(Item, name, nameLength);
    if (!e || !e->param)
        return SNMP_ERR_NOTWRITABLE;
    LOGF_DEBUG("snmp", kLogConsole, "call wrapper %s", e->param->name);
    return e->param->setBySnmp(action, value, type, length);
}

template <size_t... I>
constexpr auto writeTable(std::index_sequence<I...>)
{
    return std::array<WriteMethod*, sizeof...(I)>{{writeItem<int(I)>...}};
}
const auto kWriters = writeTable(std::make_index_sequence<kParamMibItems + 1>());

u_char* var_vyrAutoMib(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                       WriteMethod** writeMethod)
{
    if (header_generic(vp, name, length, exact, varLen, writeMethod) == MATCH_FAILED)
        return nullptr;
    const Entry* e = entryFor(vp->magic, name, *length);
    if (!e)
        return nullptr;
    if (!e->param) {
        g_int = e->row->value;
        *varLen = sizeof g_int;
        return reinterpret_cast<u_char*>(&g_int);
    }
    size_t n = 0;
    if (!e->param->getBySnmp(g_value, sizeof g_value, &n))
        return nullptr;
    if (vp->type == ASN_INTEGER) {
        int32_t v = 0;
        std::memcpy(&v, g_value, n < sizeof v ? n : sizeof v);
        g_int = v;
        *varLen = sizeof g_int;
        if (!e->row->readOnly)
            *writeMethod = kWriters[vp->magic];
        return reinterpret_cast<u_char*>(&g_int);
    }
    *varLen = n;
    if (!e->row->readOnly)
        *writeMethod = kWriters[vp->magic];
    return g_value;
}
}  // namespace

const ParamMibRow* paramMibRows(size_t* count)
{
    *count = kRowCount;
    return kRows;
}

int paramMibType(Param* p)
{
    if (dynamic_cast<PIpAddr*>(p) || dynamic_cast<PIp6Addr*>(p))
        return ASN_OCTET_STR;
    if (dynamic_cast<PIp4Addr*>(p))
        return ASN_IPADDRESS;
    if (dynamic_cast<P3List*>(p))
        return (p->getFlags() & PF_KEYTEXT) ? ASN_OCTET_STR : ASN_INTEGER;
    if (dynamic_cast<PInt*>(p))
        return ASN_INTEGER;
    return ASN_OCTET_STR;
}

void init_vyrAutoMib()
{
    LOGF_INFO("snmp", kLogConsole, "Register VYR AUTO MIB.");
    PTable& table = paramTable();
    g_byItem.assign(kParamMibItems + 1, {});
    delete[] g_vars;
    g_vars = new struct variable7[kRowCount];
    for (size_t i = 0; i < kRowCount; ++i) {
        const ParamMibRow& r = kRows[i];
        Entry e{&r, r.key ? table.ref(r.key) : nullptr};
        std::vector<Entry>& v = g_byItem[r.item];
        unsigned long last = r.name[r.length - 1];
        if (v.size() <= last)
            v.resize(last + 1);
        v[last] = e;
        struct variable7& var = g_vars[i];
        var.magic = r.item;
        var.type = u_char(e.param ? paramMibType(e.param) : ASN_INTEGER);
        var.acl = r.readOnly ? NETSNMP_OLDAPI_RONLY : NETSNMP_OLDAPI_RWRITE;
        var.findVar = var_vyrAutoMib;
        var.namelen = r.length;
        std::memcpy(var.name, r.name, sizeof var.name);
    }
    register_mib("VYR-AUTOSystem", reinterpret_cast<struct variable*>(g_vars), sizeof(struct variable7), kRowCount,
                 const_cast<oid*>(kVyrRoot), 7);
}
