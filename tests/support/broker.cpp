/*
 * Runs a private mosquitto process and talks to it through libmosquitto. A Broker writes its
 * configuration into a temporary directory and forks the program; a positive pid_ is its record
 * that the process runs. An MqttClient has the library's network thread call static callbacks,
 * which store what they get under mu_ and notify cv_, while the test's thread waits on cv_ for a
 * condition over that data. The broker has to accept connections before a client is constructed,
 * because the constructor gives up when its first connect fails.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "loopback.h"
#include "process.h"

namespace {
const char* const kMosquitto = "/usr/sbin/mosquitto";

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};
}  // namespace

Broker::Broker(const std::string& extra) {
    char tmpl[] = "/tmp/qg-broker-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. On failure dir_ stays empty,
    // which makes start() return false and the destructor delete nothing.
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = freeLoopbackPort();
    // Started as root, mosquitto would become the user "mosquitto", who cannot read the
    // files a test made.
    const passwd* self = getpwuid(geteuid());
    const std::string user = self != nullptr ? "user " + std::string(self->pw_name) + "\n" : "";
    std::ofstream(dir_ + "/mosquitto.conf") << user << "listener " << port_ << " 127.0.0.1\n"
                                            << "allow_anonymous true\n"
                                            << "persistence false\n"
                                            << "log_dest none\n"
                                            << "set_tcp_nodelay true\n"
                                            << extra;
    start();
}

Broker::~Broker() {
    stop();
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
}

std::string Broker::address() const { return "127.0.0.1:" + std::to_string(port_); }

void Broker::stop() {
    // Besides making a second stop() harmless, this keeps -1 away from kill(), where it would
    // signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaping the child leaves no zombie, and its listening port is closed before start() uses it
    // again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Broker::reload() {
    if (pid_ > 0) kill(pid_, SIGHUP);
}

bool Broker::start() {
    if (dir_.empty() || pid_ > 0) return pid_ > 0;
    pid_ = fork();
    if (pid_ == 0) {
        const std::string conf = dir_ + "/mosquitto.conf";
        // What it says before its log is set up (that it runs as root, for one) stays here.
        const int log = open((dir_ + "/mosquitto.err").c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) dup2(log, 2);
        execl(kMosquitto, kMosquitto, "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // Tries every 10 ms for at most 10 s. A child that exits ends the wait early, as WNOHANG
    // yields 0 while it still runs.
    for (const double end = nowSeconds() + 10; nowSeconds() < end; usleep(10000)) {
        if (loopbackListening(port_, 0)) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // it could not start
    }
    stop();
    return false;
}

MqttClient::MqttClient(unsigned short port, const std::string& pattern, const std::string& user,
                       const std::string& password, int qos) {
    // A function-local static is initialised once, even when several threads construct their first
    // client together.
    static LibraryInit init;
    // With no id given the session must be a clean one, and the library makes up an id. `this`
    // comes back as `self` in the callbacks.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) return;
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    // The callbacks are in place before the network thread starts, so no early answer is missed.
    mosquitto_message_callback_set(mosq_, onMessage);
    mosquitto_subscribe_callback_set(mosq_, onSubscribe);
    mosquitto_publish_callback_set(mosq_, onPublish);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return;
    mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

MqttClient::~MqttClient() {
    if (mosq_ == nullptr) return;
    // The order matters: the disconnect lets the network thread finish, loop_stop joins it, and
    // only then is the handle freed. No callback can then reach a destroyed object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(self);
    // Taken before the lock, so that time spent waiting for mu_ does not count as delay of the
    // message.
    const double at = nowSeconds();
    std::lock_guard<std::mutex> lock(c->mu_);
    // The payload is copied by length, since it may hold zero bytes and the library frees the
    // message after the callback.
    c->messages_.push_back({m->topic,
                            std::string(static_cast<const char*>(m->payload), m->payloadlen),
                            m->retain, at});
    c->cv_.notify_all();
}

void MqttClient::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mu_);
    c->subscribed_ = true;
    c->cv_.notify_all();
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mu_);
    c->published_.push_back(mid);
    c->cv_.notify_all();
}

size_t MqttClient::waitCount(size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [&] { return messages_.size() >= n; });
    // Can exceed `n` when more arrived meanwhile, or fall short of it after a time-out.
    return messages_.size();
}

bool MqttClient::waitMessage(const std::string& topic, const std::string& payload, double seconds) {
    // Runs with mu_ held and searches from the start, so a message that came before the call
    // counts too, unless clear() removed it.
    const auto seen = [&] {
        for (const Message& m : messages_)
            if (m.topic == topic && m.payload == payload) return true;
        return false;
    };
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), seen);
}

std::vector<MqttClient::Message> MqttClient::messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

void MqttClient::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mu_);
    // QoS 1 makes onPublish report `mid` once the broker acknowledges it. An acknowledgement that
    // came before this wait is already in published_, so it is found at once.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (int m : published_)
            if (m == mid) return true;
        return false;
    });
}
