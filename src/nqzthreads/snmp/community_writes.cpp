#include "community_writes.h"

#include "param.h"
#include "paramdefs.h"
#include "ptable.h"

#include <cstdlib>

namespace {
bool isScalar(PTable& t, const Param* p, const ScalarKey& key)
{
    return t.ref(key) == p;
}

bool inFamily(PTable& t, const Param* p, const FamilyKey& family)
{
    for (int i = family.first; i <= family.last; ++i)
        if (t.ref(family, i) == p)
            return true;
    return false;
}
}  // namespace

bool communityMayWrite(PTable& t, const Param* p)
{
    if (!p)
        return true;
    if (p->getFlags() & (PF_SECRET | PF_HASHED))
        return false;
    const ScalarKey* scalars[] = {&pk::snmpv1_ronly, &pk::protection, &pk::protection_level,
                                  &pk::protection_test};
    for (const ScalarKey* k : scalars)
        if (isScalar(t, p, *k))
            return false;
    const FamilyKey* families[] = {&pk::ip_filter_on_, &pk::ip_filter_,   &pk::hw_filter_on_,
                                   &pk::hw_filter_,    &pk::dsv_accctrl_, &pk::dsv_vendprodIDs_};
    for (const FamilyKey* f : families)
        if (inFamily(t, p, *f))
            return false;
    return true;
}

bool authenticatedRequest(const netsnmp_agent_request_info* reqinfo)
{
    const netsnmp_pdu* pdu = reqinfo && reqinfo->asp ? reqinfo->asp->pdu : nullptr;
    return pdu && pdu->version == SNMP_VERSION_3 && pdu->securityModel == SNMP_SEC_MODEL_USM &&
        pdu->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV;
}

const char* requestVersionText(const netsnmp_agent_request_info* reqinfo)
{
    const netsnmp_pdu* pdu = reqinfo && reqinfo->asp ? reqinfo->asp->pdu : nullptr;
    if (!pdu)
        return "SNMP";
    switch (pdu->version) {
    case SNMP_VERSION_1:
        return "SNMPv1";
    case SNMP_VERSION_2c:
        return "SNMPv2c";
    case SNMP_VERSION_3:
        return "SNMPv3";
    default:
        return "SNMP";
    }
}

std::string requestSender(const netsnmp_agent_request_info* reqinfo)
{
    const netsnmp_agent_session* asp = reqinfo ? reqinfo->asp : nullptr;
    if (!asp || !asp->pdu || !asp->session)
        return "?";
    netsnmp_transport* transport = snmp_sess_transport(snmp_sess_pointer(asp->session));
    if (!transport)
        return "?";
    char* text = netsnmp_transport_peer_string(transport, asp->pdu->transport_data,
                                               asp->pdu->transport_data_length);
    std::string out = text ? text : "?";
    std::free(text);
    return out;
}
