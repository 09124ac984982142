// The --mqtt options of 'tamrel-daq stream': checked as they come, and
// against each other once all are known.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "numbers.h"
#include "stream.h"
#ifdef TAMREL_DAQ_HAVE_MQTT
#include "mqtt/url.h"
#endif

namespace tamrel::cli {
#ifdef TAMREL_DAQ_HAVE_MQTT
namespace {

// The password: the first line of the file, without its line end.
std::string readPassword(const tools::OptionRule &rule, std::string_view path)
{
    // The braces matter: with parentheses the line would declare a function instead of opening the
    // file.
    std::ifstream file{std::string(path)};
    std::string password;
    // An empty file fails here, while a blank first line reads well and gives an empty password.
    if (!file || !std::getline(file, password))
        streamUsage().badValue(rule, path, std::string("a readable file with the password on its first line (") +
                                               std::strerror(errno ? errno : EINVAL) + ")");
    // getline drops only the newline, so a file with CRLF line ends leaves a carriage return:
    // "abc\r\n" gives "abc".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

// The password's user, and the TLS options' URL.
void checkUrlAndPassword(MqttOptions &m)
{
    const tools::Usage &usage = streamUsage();
    std::string expected;
    // Dereferenced below without a test: takeMqttOption stores a URL only after this same parse
    // accepted it.
    const auto url = mqtt::parseBrokerUrl(m.url, expected);
    // The environment is a fallback: a password file wins, and a URL without a user ignores the
    // variable, so setting it cannot trigger the next error.
    if (!m.password && !url->user.empty()) {
        if (const char *env = std::getenv("TAMREL_DAQ_MQTT_PASSWORD"))
            m.password = env;
    }
    if (m.password && url->user.empty())
        usage.fail("a password needs a user name: give it in the URL, mqtt://USER@HOST/PREFIX");
    if (!url->tls && (!m.caFile.empty() || !m.certFile.empty() || !m.keyFile.empty()))
        usage.fail("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// URL");
    if (m.certFile.empty() != m.keyFile.empty())
        usage.fail("--mqtt-cert and --mqtt-key go together");
}

}  // namespace
#endif

void takeMqttOption(MqttOptions &m, const tools::OptionRule &rule, std::string_view text)
{
#ifdef TAMREL_DAQ_HAVE_MQTT
    const tools::Usage &usage = streamUsage();
    if (rule.is("mqtt")) {
        std::string expected;
        // A refused URL is echoed through hidePassword, because a user may have typed a password
        // into it.
        if (!mqtt::parseBrokerUrl(text, expected))
            usage.badValue(rule, mqtt::hidePassword(text), expected);
        m.url = std::string(text);
    } else if (rule.is("mqtt-format")) {
        if (text != "json" && text != "influx")
            usage.badValue(rule, text);
        m.influx = text == "influx";
    } else if (rule.is("mqtt-qos")) {
        if (text != "0" && text != "1" && text != "2")
            usage.badValue(rule, text);
        // The exact comparison above leaves one digit, so "2" becomes 2.
        m.qos = text[0] - '0';
    } else if (rule.is("mqtt-spool-memory") || rule.is("mqtt-spool-file")) {
        const auto size = parseSize(text);
        if (!size)
            usage.badValue(rule, text);
        (rule.is("mqtt-spool-memory") ? m.spoolMemory : m.spoolFile) = *size;
    } else if (rule.is("mqtt-drain-timeout")) {
        const auto seconds = tools::parseNumber(text);
        // Zero is accepted. The negated comparisons would refuse a NaN too.
        if (!seconds || !(*seconds >= 0) || !(*seconds < 1e9))
            usage.badValue(rule, text);
        m.drainTimeoutS = *seconds;
    } else if (text.empty()) {
        // The file and directory options share this refusal. checkUrlAndPassword reads an empty
        // name as an option not given, so an empty value must not be stored.
        usage.badValue(rule, text);
    } else if (rule.is("mqtt-spool-dir")) {
        m.spoolDir = std::string(text);
    } else if (rule.is("mqtt-password-file")) {
        m.password = readPassword(rule, text);
    } else {
        (rule.is("mqtt-ca") ? m.caFile : rule.is("mqtt-cert") ? m.certFile : m.keyFile) = std::string(text);
    }
#else
    (void)m;
    (void)rule;
    (void)text;
    std::fprintf(stderr, "%s: %s\n", kProgram, kNoMqtt);
    std::exit(kExitUsage);
#endif
}

void checkMqttOptions(MqttOptions &m, bool extras)
{
    if (m.url.empty()) {
        // Without the MQTT library this cannot be reached with extras set, as takeMqttOption has
        // already ended the program.
        if (extras)
            streamUsage().fail("the --mqtt-... options need --mqtt URL");
        return;
    }
#ifdef TAMREL_DAQ_HAVE_MQTT
    checkUrlAndPassword(m);
#endif
}

}  // namespace tamrel::cli
