// mqtt_publisher.h - the run's events, availability and health on an MQTT
// broker (libmosquitto), without losing what arrives while the broker is away.
//
// Topics under PREFIX/CAMERA/:
//   events     one message per frame with events (QoS --mqtt-qos, not retained):
//              {"camera":NAME,"frame":N,"time_ns":T,"events":[...]}, each
//              element the JSON Lines object of that event
//   available  retained "online" on every connect, "offline" at a normal end;
//              the same retained "offline" is the Last Will
//   stats      the run's health record with the publisher's counts
//
// Messages wait in order in a bounded queue while the broker is unreachable
// and go out on reconnect; at the bound the oldest are dropped and counted.
// The session is persistent (clean session off) under a client id that is
// the same for every run of one input on one host (mqtt_client_id()), so the
// broker keeps one session per camera, not one per run, and two inputs that
// give one camera name do not share an id.
#ifndef PELMORA_TOOLS_MQTT_PUBLISHER_H
#define PELMORA_TOOLS_MQTT_PUBLISHER_H

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;

namespace pelmora_tool {

struct MqttUrl {
    bool tls = false;
    std::string user; // "" for none
    std::string host;
    int port = 1883;
    std::string prefix = "pelmora";
};

// Parses mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://... ("" when good,
// else the reason). A password in the URL is refused: ps shows a command
// line's, and messages show URLs; `from_config` says where the URL came from.
std::string parse_mqtt_url(const std::string& url, MqttUrl& out, bool from_config = false);

// "" when `name` can be one level of a topic (the camera), or a topic prefix
// when `levels` (then it may hold '/' between non-empty levels); else why not.
std::string topic_name_problem(std::string_view what, std::string_view name, bool levels);

// "1 message", "2 messages".
std::string messages(long long n);

// The camera name an input gives when --camera is not: a file's stem, a
// URL's host and path, reduced to letters, digits, '-' and '_'.
std::string camera_from_input(const std::string& input);

// pelmora-track/PREFIX/CAMERA/HOST-HASH, HASH 8 hex digits of the input's
// absolute path (a URL: without its user and query). The broker closes a
// client's connection when another connects with its id.
std::string mqtt_client_id(std::string_view prefix, std::string_view camera, std::string_view host,
                           const std::string& input);

struct MqttSettings {
    MqttUrl url;
    std::string camera;
    std::string client_id;
    int qos = 1;
    std::size_t queue_bytes = 64u << 20;
    bool has_password = false;
    std::string password;
    std::string cafile, certfile, keyfile;
    bool insecure = false; // no check of the broker's certificate
    // Called once, on the network thread, when another client has taken the
    // client id (see gave_up()).
    std::function<void()> on_taken_over;
};

struct MqttCounts {
    long long queued = 0;  // waiting or in flight now
    long long sent = 0;    // acknowledged by the broker (written, for QoS 0)
    long long dropped = 0; // dropped at the queue's bound, or QoS 0 lost with a connection
};

// The --mqtt options as given.
struct MqttOptions {
    std::string url, camera, password_file, cafile, certfile, keyfile;
    int qos = 1;
    double queue_mb = 64;
    double flush_timeout = 10;
    bool insecure = false;
    bool camera_given = false;
    bool url_from_config = false; // --mqtt came from a --config file
};

// Checks the options and makes the settings; `input` names the camera when
// --camera does not (the demo's is "demo"), `env_password` is
// PELMORA_MQTT_PASSWORD (nullptr when unset). Returns kExitOk, or the exit
// status with `error`: kExitUsage for bad usage (names, URL, options that do
// not fit), kExitFailed for a file that cannot be read. `warnings` gets what
// the user should know.
int make_mqtt_settings(const MqttOptions& options, const std::string& input, const char* env_password,
                       MqttSettings& settings, std::string& error, std::vector<std::string>& warnings);

class MqttPublisher {
public:
    MqttPublisher() = default;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;
    ~MqttPublisher();

    // Sets up the client and starts connecting in the background; the run
    // goes on whether the broker answers or not. 0 with `error` when the
    // client cannot be set up (TLS files that libmosquitto refuses, no
    // memory); make_mqtt_settings() has checked that they can be read.
    int start(const MqttSettings& settings, std::string& error);

    // One frame's events, given as the JSON objects joined by ','.
    void publish_events(long long frame, std::int64_t time_ns, std::string_view events);
    // A health record (one JSON object); the sender adds counts() to it.
    void publish_stats(std::string record);
    MqttCounts counts() const;
    // True once the broker closed two accepted connections in a row, as it
    // does when another client connects with the same id: no more connects,
    // and what is queued stays undelivered.
    bool gave_up() const;

    // Waits up to `timeout_s` for the queue to drain, publishes "offline"
    // and disconnects (at most 2 s more). Returns the number of messages not
    // delivered (dropped before, or still queued). When `cut_short` says so
    // (polled every 50 ms), it leaves at once, `was_cut` true, without a
    // DISCONNECT: the broker sends the Last Will, "offline".
    long long finish(double timeout_s, const std::function<bool()>& cut_short, bool& was_cut);

    // Callbacks of libmosquitto's network thread.
    void on_connect(int rc);
    void on_disconnect(int rc);
    void on_publish(int mid);
    void on_log(int level, const char* text);

private:
    struct Message {
        std::string topic, payload;
        int qos;
        bool retain;
    };
    void enqueue(std::string topic, std::string payload);
    void pump(); // hands waiting messages to libmosquitto; needs mutex_
    void network_loop();
    void say(const std::string& line);
    std::string broker() const;

    MqttSettings settings_;
    std::string events_topic_, available_topic_, stats_topic_, camera_json_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> waiting_;
    std::unordered_map<int, Message> in_flight_; // by message id
    std::size_t bytes_ = 0;                      // of waiting_ and in_flight_
    MqttCounts counts_;
    bool connected_ = false, stop_ = false, finishing_ = false;
    bool gave_up_ = false;
    std::chrono::steady_clock::time_point accepted_at_{};
    bool link_up_ = false;   // the current connection was accepted
    bool resending_ = false; // messages of a dropped connection go again
    std::chrono::steady_clock::time_point resend_since_{};
    int offline_mid_ = -1;
    bool offline_sent_ = false;
    // Reporting: one line per new reason, not one per retry.
    std::vector<std::string> said_; // reasons told in this outage
    bool explained_ = false;        // one of them came from TLS or the broker
    std::string failure_reason_;    // what TLS or the broker said about the last attempt
    bool outage_reported_ = false, drop_reported_ = false;
    long long dropped_at_outage_ = 0;
};

// How a run that published ends: the queue drains for `flush_timeout`
// seconds; what could not go out is told, and makes a run that succeeded
// otherwise exit with kExitUndelivered. A stop signal after the run's end
// (a second one, after the one that ended a run) ends it at once:
// `stops` counts the stop signals. A live run whose client id was taken
// exits with kExitUsage, so that a restart takes it back.
struct MqttEnd {
    const MqttSettings* settings = nullptr;
    double flush_timeout = 10;
    bool quiet = false;
    bool live = false;
    const volatile std::sig_atomic_t* stops = nullptr;
    // The stop signals that ended the run (0 when it ended by itself).
    int stops_before = 0;
};
int finish_mqtt(MqttPublisher& mqtt, const MqttEnd& end, int status);

} // namespace pelmora_tool

#endif
