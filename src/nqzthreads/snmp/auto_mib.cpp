// The parameter MIB: the rows of parammib.def below the enterprise root.
// Reads go through the parameter's getBySnmp, every SET phase through its
// setBySnmp; the store holds every rule on values, ranges, secrets and
// saving.
//
// The rows are registered in groups, not one by one: net-snmp keeps a
// registration, handlers and a subtree node for each registered object
// (about 1.8 KB), which for the 965 rows was the largest part of the
// agent's heap. A group is the largest subtree below the root that holds
// rows and none of the objects init_vyr_mib registers there, so the
// groups and those objects keep their own places in the tree. The group's
// handler passes each request on to net-snmp's old-API handler for the
// one row it concerns, with the row's name as that handler's registration
// would have it; a request for no row is answered as net-snmp answers
// where nothing is registered. Every answer, error and SET phase is the
// one a registration per row gives.
#include "agent.h"
#include "applog.h"
#include "community_writes.h"
#include "param.h"
#include "param_mib.h"
#include "paramdefs.h"
#include "ptable.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>

#include <algorithm>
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
// [row]: false for the rows a community may not write (community_writes.h).
std::vector<bool> g_communityWrites;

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

namespace {
constexpr size_t kRootLength = sizeof kVyrRoot / sizeof kVyrRoot[0];
constexpr size_t kMaxName = kRootLength + 7;

// The rows of one subtree: the group's name below the root and its range
// in g_sorted.
struct Group {
    unsigned long name[7];
    size_t length;
    size_t first;
    size_t count;
};
// The row indexes in the order of their names; the groups in that order.
std::vector<uint16_t> g_sorted;
std::vector<Group> g_groups;

bool isPrefix(const unsigned long* a, size_t aLength, const unsigned long* b, size_t bLength)
{
    return aLength <= bLength && std::equal(a, a + aLength, b);
}

bool lessName(const ParamMibRow& a, const ParamMibRow& b)
{
    return std::lexicographical_compare(a.name, a.name + a.length, b.name, b.name + b.length);
}

void makeGroups()
{
    if (!g_groups.empty())
        return;
    g_sorted.resize(kRowCount);
    for (size_t i = 0; i < kRowCount; ++i)
        g_sorted[i] = uint16_t(i);
    std::stable_sort(g_sorted.begin(), g_sorted.end(),
                     [](uint16_t a, uint16_t b) { return lessName(kRows[a], kRows[b]); });
    size_t others = 0;
    const struct variable3* other = vyrSystemObjects(&others);
    for (size_t k = 0; k < kRowCount; ++k) {
        const ParamMibRow& r = kRows[g_sorted[k]];
        // The shortest start of the row's name that no other object's
        // name begins with.
        size_t length = 1;
        for (; length < r.length; ++length) {
            bool taken = false;
            for (size_t o = 0; o < others && !taken; ++o)
                taken = isPrefix(r.name, length, other[o].name, other[o].namelen);
            if (!taken)
                break;
        }
        Group* g = g_groups.empty() ? nullptr : &g_groups.back();
        if (g && g->length == length && std::equal(r.name, r.name + length, g->name)) {
            ++g->count;
            continue;
        }
        Group n{};
        std::copy(r.name, r.name + length, n.name);
        n.length = length;
        n.first = k;
        n.count = 1;
        g_groups.push_back(n);
    }
}

// The full name of row i.
size_t rowName(size_t i, oid* out)
{
    const ParamMibRow& r = kRows[i];
    std::copy(kVyrRoot, kVyrRoot + kRootLength, out);
    std::copy(r.name, r.name + r.length, out + kRootLength);
    return kRootLength + r.length;
}

// The position in g_sorted of the group's first row whose object holds
// name or comes after it.
size_t positionOf(const Group& g, const oid* name, size_t length)
{
    oid full[kMaxName];
    size_t lo = g.first, hi = g.first + g.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (snmp_oid_compare(full, rowName(g_sorted[mid], full), name, length) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A row's name comes before the names of its instances.
    if (lo > g.first && isPrefix(full, rowName(g_sorted[lo - 1], full), name, length))
        --lo;
    return lo;
}

// The row of the group whose object holds name, or -1.
long rowHolding(const Group& g, const oid* name, size_t length)
{
    size_t k = positionOf(g, name, length);
    oid full[kMaxName];
    if (k < g.first + g.count && isPrefix(full, rowName(g_sorted[k], full), name, length))
        return long(g_sorted[k]);
    return -1;
}

// Net-snmp's old-API handler for row i, as the row's own registration
// calls it, on the given requests.
int callRow(size_t i, netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
            netsnmp_request_info* requests)
{
    oid name[kMaxName];
    netsnmp_handler_registration reg = *reginfo;
    reg.rootoid = name;
    reg.rootoid_len = rowName(i, name);
    netsnmp_mib_handler handler{};
    handler.handler_name = const_cast<char*>("old_api");
    handler.access_method = netsnmp_old_api_helper;
    handler.myvoid = &g_vars[i];
    return netsnmp_old_api_helper(&handler, &reg, reqinfo, requests);
}

// GETNEXT (and GETBULK, which arrives as GETNEXT): the first row after the
// request's name that gives a value; nothing when no row of the group
// does, and the agent goes on to the next subtree.
int nextInGroup(const Group& g, netsnmp_handler_registration* reginfo,
                netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request)
{
    const netsnmp_variable_list* vb = request->requestvb;
    size_t k = positionOf(g, vb->name, vb->name_length);
    for (; k < g.first + g.count; ++k) {
        int status = callRow(g_sorted[k], reginfo, reqinfo, request);
        if (status != SNMP_ERR_NOERROR || request->requestvb->type != ASN_NULL)
            return status;
    }
    return SNMP_ERR_NOERROR;
}

// One line in the monitoring log per refused object.
void refuseCommunityWrite(size_t row, netsnmp_agent_request_info* reqinfo)
{
    const Param* p = nullptr;
    if (const Entry* e = entryFor(kRows[row].item, kRows[row].name, size_t(kRows[row].length) + 1))
        p = e->param;
    logCommunityRefusal(p ? p->name : nullptr, reqinfo->asp);
}

int handleGroup(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests)
{
    const Group& g = *static_cast<const Group*>(handler->myvoid);
    std::vector<netsnmp_request_info*> all;
    for (netsnmp_request_info* r = requests; r; r = r->next)
        all.push_back(r);
    int result = SNMP_ERR_NOERROR;
    auto note = [&result](int status) {
        if (result == SNMP_ERR_NOERROR)
            result = status;
    };
    if (reqinfo->mode == MODE_GETNEXT || reqinfo->mode == MODE_GETBULK) {
        for (netsnmp_request_info* r : all) {
            r->next = nullptr;
            note(nextInGroup(g, reginfo, reqinfo, r));
        }
    } else {
        std::vector<long> rows(all.size());
        for (size_t k = 0; k < all.size(); ++k)
            rows[k] = rowHolding(g, all[k]->requestvb->name, all[k]->requestvb->name_length);
        std::vector<bool> done(all.size());
        for (size_t k = 0; k < all.size(); ++k) {
            if (done[k])
                continue;
            done[k] = true;
            long row = rows[k];
            if (row >= 0 && MODE_IS_SET(reqinfo->mode) && !kRows[row].readOnly &&
                !g_communityWrites[size_t(row)] && !authenticatedRequest(reqinfo->asp)) {
                // A secret or an access setting over a community: refused
                // in the first phase, so the SET changes nothing; the
                // later phases (FREE) have nothing to release for it.
                all[k]->next = nullptr;
                if (reqinfo->mode == MODE_SET_RESERVE1) {
                    refuseCommunityWrite(size_t(row), reqinfo);
                    netsnmp_set_request_error(reqinfo, all[k], SNMP_ERR_NOTWRITABLE);
                }
                continue;
            }
            if (row < 0 || (MODE_IS_SET(reqinfo->mode) && kRows[row].readOnly)) {
                // Where nothing is registered, or a read-only row: what
                // net-snmp answers for a registration without the mode.
                all[k]->next = nullptr;
                netsnmp_set_request_error(reqinfo, all[k],
                                          MODE_IS_SET(reqinfo->mode) ? SNMP_ERR_NOTWRITABLE
                                                                     : SNMP_NOSUCHOBJECT);
                continue;
            }
            // The requests for one row in one list, as its registration
            // would get them.
            netsnmp_request_info* last = all[k];
            for (size_t j = k + 1; j < all.size(); ++j) {
                if (rows[j] == row) {
                    done[j] = true;
                    last->next = all[j];
                    last = all[j];
                }
            }
            last->next = nullptr;
            note(callRow(size_t(row), reginfo, reqinfo, all[k]));
        }
    }
    for (size_t k = 0; k + 1 < all.size(); ++k)
        all[k]->next = all[k + 1];
    if (!all.empty())
        all.back()->next = nullptr;
    return result;
}
}  // namespace

void init_vyrAutoMib()
{
    LOGF_INFO("snmp", kLogConsole, "Register VYR AUTO MIB.");
    PTable& table = paramTable();
    g_byItem.assign(kParamMibItems + 1, {});
    delete[] g_vars;
    g_vars = new struct variable7[kRowCount];
    g_communityWrites.assign(kRowCount, true);
    for (size_t i = 0; i < kRowCount; ++i) {
        const ParamMibRow& r = kRows[i];
        Entry e{&r, r.key ? table.ref(r.key) : nullptr};
        std::vector<Entry>& v = g_byItem[r.item];
        unsigned long last = r.name[r.length - 1];
        if (v.size() <= last)
            v.resize(last + 1);
        v[last] = e;
        g_communityWrites[i] = communityMayWrite(e.param);
        struct variable7& var = g_vars[i];
        var.magic = r.item;
        var.type = u_char(e.param ? paramMibType(e.param) : ASN_INTEGER);
        var.acl = r.readOnly ? NETSNMP_OLDAPI_RONLY : NETSNMP_OLDAPI_RWRITE;
        var.findVar = var_vyrAutoMib;
        var.namelen = r.length;
        std::memcpy(var.name, r.name, sizeof var.name);
    }
    makeGroups();
    for (Group& g : g_groups) {
        oid name[kMaxName];
        std::copy(kVyrRoot, kVyrRoot + kRootLength, name);
        std::copy(g.name, g.name + g.length, name + kRootLength);
        netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
            "VYR-AUTOSystem", handleGroup, name, kRootLength + g.length, HANDLER_CAN_RWRITE);
        if (!reg)
            return;
        reg->handler->myvoid = &g;
        reg->priority = DEFAULT_MIB_PRIORITY;
        netsnmp_register_handler(reg);
    }
}
