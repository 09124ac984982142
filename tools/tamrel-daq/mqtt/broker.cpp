/*
 * Wraps one libmosquitto client for the length of one connection. open() configures the client and
 * starts connecting, then repeated service() calls do the network work. The callbacks that run
 * inside them store the broker's answer and the acknowledgements in the BrokerLink, where
 * accepted() and takeAcknowledgements() find them. Failures come back as short sentences made from
 * the library's error, errno or the MQTT reason code.
 */
#include "broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tamrel::mqtt {
namespace {

// Given to libmosquitto as the keep-alive: an otherwise idle connection is probed at about this
// interval, so a silent broker is noticed.
constexpr int kKeepAliveS = 10;

// The library must be initialised before a client is made; call_once keeps this to one time per
// process, however many links are constructed.
void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// `self` is the pointer given to mosquitto_new() in open(), here and in onPublish().
void onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *)
{
    static_cast<BrokerLink *>(self)->connackArrived(rc);
}

void onPublish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *)
{
    static_cast<BrokerLink *>(self)->publishDone(mid, reason);
}

}  // namespace

// savedErrno counts only for MOSQ_ERR_ERRNO; the other codes explain themselves.
std::string linkError(int mosqError, int savedErrno)
{
    switch (mosqError) {
    case MOSQ_ERR_ERRNO:
        if (savedErrno == ECONNREFUSED)
            return "connection refused";
        if (savedErrno == ETIMEDOUT || savedErrno == EHOSTUNREACH || savedErrno == ENETUNREACH)
            return "no answer";
        // Zero means that the system reported no error of its own: open() and service() clear
        // errno before their calls so that an old value is not read here.
        if (savedErrno == ECONNRESET || savedErrno == EPIPE || savedErrno == 0)
            return "the connection closed without an MQTT answer: not an MQTT port?";
        return std::strerror(savedErrno);
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP: return "host not found";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return "TLS verification failed";
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET: return "the connection closed without an MQTT answer: not an MQTT port?";
    case MOSQ_ERR_KEEPALIVE: return "no answer";
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED: return "not authorised";
    default: return mosquitto_strerror(mosqError);
    }
}

std::string publishRefusal(int reason)
{
    // The header spells the code out so that its users need no libmosquitto include; this keeps
    // the two equal.
    static_assert(kReasonNotAuthorised == MQTT_RC_NOT_AUTHORIZED);
    if (reason == kReasonNotAuthorised)
        return "not authorised";
    std::string text = mosquitto_reason_string(reason);
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The longest text, with eight hex digits, takes 20 characters and the terminator, so 24 is
    // enough.
    char code[24];
    std::snprintf(code, sizeof code, " (reason 0x%02x)", static_cast<unsigned>(reason));
    return text + code;
}

// Keeps a reference, not a copy: the settings must outlive the link.
BrokerLink::BrokerLink(const LinkSettings &given) : settings(given)
{
    initialiseOnce();
}

// Destroying the client sends no DISCONNECT. Unless close() ran first, the broker treats the link
// as broken and publishes the last will.
BrokerLink::~BrokerLink()
{
    if (client)
        mosquitto_destroy(client);
}

// Call it once per object. The will, login and TLS settings must be in place before the connect
// call, and the first step that fails skips those after it through rc.
bool BrokerLink::open(std::string &why)
{
    // A fresh client for every connection: what one did not get acknowledged
    // goes again from the spool, never also from libmosquitto's own queue.
    client = mosquitto_new(settings.clientId.c_str(), true, this);
    if (!client) {
        why = std::strerror(errno);
        return false;
    }
    // MQTT 5 is what lets the broker give a reason in its acknowledgements, which publishDone()
    // records.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client, onConnect);
    mosquitto_publish_v5_callback_set(client, onPublish);
    int rc = mosquitto_will_set(client, settings.willTopic.c_str(), static_cast<int>(settings.willPayload.size()),
                                settings.willPayload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings.url.user.empty())
        rc = mosquitto_username_pw_set(client, settings.url.user.c_str(),
                                       settings.password ? settings.password->c_str() : nullptr);
    if (rc == MOSQ_ERR_SUCCESS && settings.url.tls) {
        // Null tells libmosquitto that a file is not given; an empty string would count as a file
        // name.
        const auto orNull = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        if (settings.caFile.empty())
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_set(client, orNull(settings.caFile), nullptr, orNull(settings.certFile),
                                   orNull(settings.keyFile), nullptr);
        // Verification of the broker's certificate and name stays on.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("cannot use the TLS files: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // Without waiting for the connection: a host that never answers is
        // given up after the time allowed for the broker's answer, not after
        // the system's minutes, and the publisher goes on taking batches.
        errno = 0;
        rc = mosquitto_connect_async(client, settings.url.host.c_str(), settings.url.port, kKeepAliveS);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = linkError(rc, errno);
        return false;
    }
    return true;
}

std::string BrokerLink::refusal() const
{
    switch (connackCode) {
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED: return "not authorised (wrong user name or password, or not allowed)";
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY: return "the broker is unavailable";
    default: return std::string("refused by the broker: ") + mosquitto_reason_string(connackCode);
    }
}

bool BrokerLink::service(int timeoutMs, std::string &why)
{
    errno = 0;
    const int rc = mosquitto_loop(client, timeoutMs, 1);
    // Checked before rc, because a broker that refuses us usually closes the connection too, and
    // its refusal says more than the lost connection.
    if (connackSeen && connackCode != 0) {
        why = refusal();
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // Once accepted, a broker that goes away is no longer "not an MQTT port".
        const bool gone = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL ||
                          (rc == MOSQ_ERR_ERRNO && (errno == ECONNRESET || errno == EPIPE || errno == 0));
        // A reset before acceptance is worded as a wrong port, after it as a lost connection.
        // Errors outside `gone`, such as a time-out, go through linkError() in both cases.
        why = accepted() && gone ? "the connection was lost" : linkError(rc, errno);
        return false;
    }
    return true;
}

bool BrokerLink::publish(const std::string &topic, std::string_view payload, int qos, bool retain, int &mid,
                         std::string &why)
{
    const int rc = mosquitto_publish_v5(client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = linkError(rc, errno);
        return false;
    }
    return true;
}

std::vector<BrokerLink::Acknowledgement> BrokerLink::takeAcknowledgements()
{
    std::vector<Acknowledgement> taken;
    // The swap leaves the member empty, so each acknowledgement is handed out once.
    taken.swap(acks);
    return taken;
}

void BrokerLink::close()
{
    if (client && accepted()) {
        // At most ten rounds of 10 ms, so about 0.1 s of waiting; the loop ends sooner once the
        // library reports the connection gone.
        mosquitto_disconnect(client);
        // Sends the DISCONNECT packet.
        for (int i = 0; i < 10 && mosquitto_loop(client, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
}

}  // namespace tamrel::mqtt
