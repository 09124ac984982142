// The recording published to an MQTT broker as it goes (stream --mqtt):
// batches of samples on PREFIX/SERIAL/samples, the run's status (retained)
// on PREFIX/SERIAL/status, its statistics every second on .../stats. The
// broker is reached in prepare(), before anything is recorded; from then on
// a broker that goes away costs nothing while the spool holds.
#pragma once

#include <memory>
#include <string>

#include "mqtt/payload.h"
#include "mqtt/publisher.h"
#include "sink.h"
#include "mqtt/options.h"

namespace tamrel::cli {

class MqttSink final : public Sink {
public:
    // Opens the spool file when there is one; null after saying why on
    // standard error.
    static std::unique_ptr<MqttSink> create(const MqttOptions &options);
    ~MqttSink() override;

    const std::string &name() const override { return url; }
    bool prepare(const RunInfo &run, std::string &why) override;
    bool begin(const RunInfo &run) override;
    bool write(std::span<const TamrelDaqSample> block) override;
    void outage(const Outage &o) override;
    void progress(const Progress &p) override;
    bool end(const RunEnd &end) override;
    void discard() noexcept override;

private:
    MqttSink(const MqttOptions &options, int spoolFd);
    void flush();
    std::string onlineStatus(const RunInfo &run, bool withStart) const;
    bool report(const mqtt::PublisherCounts &counts, bool drained);

    MqttOptions options;
    int spoolFd = -1;  // until the publisher takes it
    std::string url;
    std::unique_ptr<mqtt::Publisher> publisher;
    mqtt::Batch batch;
    std::uint64_t handed = 0;  // samples of the batches handed over
    std::string serial;
    std::string finalStatus;
};

}  // namespace tamrel::cli
