// One connection to the broker through libmosquitto. Made, used and dropped
// by one thread (the publisher's): libmosquitto's calls on one client are
// never made from two threads, and its callbacks run inside service().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url.h"

struct mosquitto;

namespace tamrel::mqtt {

// How to reach the broker and who we are to it.
struct LinkSettings {
    BrokerUrl url;
    std::optional<std::string> password;
    std::string caFile;    // empty: the system's certificate authorities
    std::string certFile;  // with keyFile: our certificate for the broker
    std::string keyFile;
    std::string clientId;
    std::string willTopic;  // retained "offline" status, when we vanish
    std::string willPayload;
};

class BrokerLink {
public:
    explicit BrokerLink(const LinkSettings &given);
    ~BrokerLink();
    BrokerLink(const BrokerLink &) = delete;
    BrokerLink &operator=(const BrokerLink &) = delete;

    // Starts the connection, without waiting for it, and queues the request
    // to connect; false with why ("host not found"...). A refusal comes
    // later, from service().
    bool open(std::string &why);
    // Moves messages both ways for up to timeoutMs; false once the
    // connection is lost or the broker refused it, with why.
    bool service(int timeoutMs, std::string &why);
    // The broker accepted the connection.
    bool accepted() const { return connackSeen && connackCode == 0; }

    // Queues a message; false with why. Its message id comes back from
    // takeAcknowledgements() once the broker has it (with QoS 0: once sent).
    bool publish(const std::string &topic, std::string_view payload, int qos, bool retain, int &mid, std::string &why);

    struct Acknowledgement {
        int mid = 0;
        int reason = 0;  // MQTT 5 reason: below 128 taken, else refused
    };
    std::vector<Acknowledgement> takeAcknowledgements();

    // Ends the connection cleanly: the broker drops the last will.
    void close();

    // From libmosquitto's callbacks, inside service().
    void connackArrived(int code)
    {
        connackSeen = true;
        connackCode = code;
    }
    void publishDone(int mid, int reason) { acks.push_back({mid, reason}); }

private:
    std::string refusal() const;

    const LinkSettings &settings;
    mosquitto *client = nullptr;
    bool connackSeen = false;
    int connackCode = 0;
    std::vector<Acknowledgement> acks;
};

// The sentence for a libmosquitto error: "connection refused", "host not
// found", "TLS verification failed"...
std::string linkError(int mosqError, int savedErrno);

// The reason in an acknowledgement when the ACL keeps us from the topic.
inline constexpr int kReasonNotAuthorised = 0x87;

// Why the broker refused a message, from its acknowledgement's reason:
// "not authorised", or the reason's own words and code.
std::string publishRefusal(int reason);

}  // namespace tamrel::mqtt
