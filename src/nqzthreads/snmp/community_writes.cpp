/*
 * Decides whether a SET that came over a community may change something, and reports the ones it
 * refuses. communityMayWrite looks only at a parameter definition's own flags.
 * authenticatedRequest looks only at the version and USM security level of the current request's
 * PDU. A handler that refuses a write calls logCommunityRefusal, which names the version and the
 * sender, but only while the access monitor is on.
 */
#include "community_writes.h"

#include "applog.h"
#include "moni.h"
#include "param.h"

#include <cstdlib>

namespace {
const netsnmp_pdu* pduOf(const netsnmp_agent_session* asp)
{
    // A null session gives a null PDU, and each caller treats that as an unknown request.
    return asp ? asp->pdu : nullptr;
}

const char* versionText(const netsnmp_agent_session* asp)
{
    const netsnmp_pdu* pdu = pduOf(asp);
    if (!pdu)
        return "SNMP";
    // A missing PDU and any other version both log as "SNMP", so the message always names some
    // version.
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

std::string senderText(const netsnmp_agent_session* asp)
{
    if (!asp || !asp->pdu || !asp->session)
        return "?";
    netsnmp_transport* transport = snmp_sess_transport(snmp_sess_pointer(asp->session));
    if (!transport)
        return "?";
    char* text = netsnmp_transport_peer_string(transport, asp->pdu->transport_data,
                                               asp->pdu->transport_data_length);
    // The library allocates the peer text, so it is copied and freed here; a null result becomes
    // "?".
    std::string out = text ? text : "?";
    std::free(text);
    return out;
}
}  // namespace

bool communityMayWrite(const Param* p)
{
    // A null parameter counts as writable; a parameter is refused only when its definition has one
    // of the three flags.
    return !p || !(p->getFlags() & (PF_SECRET | PF_HASHED | PF_ACCESS));
}

bool authenticatedRequest(const netsnmp_agent_session* asp)
{
    const netsnmp_pdu* pdu = pduOf(asp);
    // The library numbers noAuthNoPriv below authNoPriv below authPriv, so both authenticated
    // levels pass this test.
    return pdu && pdu->version == SNMP_VERSION_3 && pdu->securityModel == SNMP_SEC_MODEL_USM &&
        pdu->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV;
}

void logCommunityRefusal(const char* what, const netsnmp_agent_session* asp)
{
    // Checked first so that the peer text is not built while the monitor is off.
    if (!moniEnabled(MONI_ACC))
        return;
    LOGF_WARNING("snmp", kLogMoni | MONI_ACC,
                 "SNMP: %s write of %s refused (%s), it takes SNMPv3 with authentication",
                 versionText(asp), what ? what : "?", senderText(asp).c_str());
}
