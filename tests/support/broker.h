#pragma once
// A real MQTT broker and client for tests and benchmarks: Debian's mosquitto started on a free
// loopback port with a configuration of its own (no system service, nothing stored), and a
// libmosquitto client that keeps every message it receives. A test may add configuration
// (users, an ACL, TLS listeners) and log the client in.
#include <mosquitto.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class Broker {
  public:
    // Starts the broker on a free port of 127.0.0.1 and waits until it accepts connections.
    // `extra` holds further configuration lines after that listener's: a setting given again
    // wins ("allow_anonymous false"), and "listener PORT 127.0.0.1" begins another listener,
    // whose own lines (certfile, keyfile) follow it. The broker runs as the user who starts
    // it, so it can read the files those lines name.
    explicit Broker(const std::string& extra = "");
    ~Broker();  // stops it and removes its configuration
    bool running() const { return pid_ > 0; }
    unsigned short port() const { return port_; }
    // The broker's process while it runs, -1 otherwise: for what it costs (/proc/PID).
    int pid() const { return pid_; }
    // "127.0.0.1:PORT", the value of QUILLGATE_MQTT.
    std::string address() const;
    // Ends the broker as its service would be stopped (SIGTERM) and waits for it.
    void stop();
    // Starts it again on the same port; whether it accepts connections within 10 s.
    bool start();
    // Makes it read its password and ACL files again (SIGHUP), as its service's reload does.
    void reload();

  private:
    std::string dir_;
    unsigned short port_ = 0;
    int pid_ = -1;
};

// One MQTT client on 127.0.0.1:`port` subscribed to `pattern` (wildcards allowed) at QoS
// `qos`, with its own network thread, logged in as `user` when one is given. Every message is
// kept with its arrival time on the monotonic clock.
class MqttClient {
  public:
    struct Message {
        std::string topic, payload;
        bool retained;
        double at;  // nowSeconds() on arrival
    };
    MqttClient(unsigned short port, const std::string& pattern, const std::string& user = "",
               const std::string& password = "", int qos = 0);
    ~MqttClient();
    // Whether the subscription was granted within 10 s of construction.
    bool subscribed() const { return subscribed_; }
    // Waits until at least `n` messages arrived, at most `seconds`; the number that did.
    size_t waitCount(size_t n, double seconds);
    // Waits for a message on `topic` holding `payload`, at most `seconds`.
    bool waitMessage(const std::string& topic, const std::string& payload, double seconds);
    std::vector<Message> messages();
    // Forgets what arrived so far.
    void clear();
    // QoS 1; whether the broker took it.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);

  private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void onSubscribe(mosquitto*, void* self, int, int, const int*);
    static void onPublish(mosquitto*, void* self, int mid);
    mosquitto* mosq_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    std::vector<int> published_;
    bool subscribed_ = false;
};
