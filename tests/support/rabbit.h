#pragma once
// A real two-node RabbitMQ cluster with its MQTT plugin, for tests of a bridge that fails over
// between brokers: Debian's rabbitmq-server run as the current user, never its system service.
// Each node has its own name (qgA-PID@localhost, qgB-PID@localhost), folder, configuration
// and ports, all on 127.0.0.1 and picked free; the nodes find each other through an epmd of
// their own on a free port, so nothing clashes with a RabbitMQ service of the machine or
// another test's cluster. MQTT logins are anonymous (as guest). Node 0 is A, node 1 is B,
// which joined A when it first started.
#include <sys/types.h>

#include <string>
#include <vector>

class RabbitCluster {
  public:
    // Starts epmd, node A, then node B, which joins A; each node gets 60 s to accept MQTT
    // connections. On failure everything started is stopped again and skipReason() says why.
    // `extra` holds further rabbitmq.conf lines for both nodes, after their own (a key given
    // again wins), e.g. "mqtt.durable_queue_type = quorum".
    explicit RabbitCluster(const std::string& extra = "");
    // Stops whatever still runs (the nodes by SIGKILL, with the programs they started) and removes
    // the folders. A node is also killed when the thread that started it ends first, so a
    // test that dies leaves no node behind.
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster&) = delete;
    RabbitCluster& operator=(const RabbitCluster&) = delete;

    // Whether both nodes started and formed one cluster.
    bool running() const { return skip_.empty(); }
    // One line for GTEST_SKIP when running() is false: rabbitmq-server not installed, or
    // which node did not start and the end of its log.
    const std::string& skipReason() const { return skip_; }
    // Whether node `node` (0 or 1) runs now: started, neither stopped nor ended by itself.
    bool nodeRunning(int node) const;
    // "127.0.0.1:PORT" of the node's MQTT listener; the port stays across stop and start.
    std::string mqttAddress(int node) const;
    // Both, A first, comma-separated: a broker list to fail over along.
    std::string mqttAddresses() const;
    unsigned short mqttPort(int node) const;
    // The node's Erlang name, e.g. "qgA-1234@localhost".
    const std::string& nodeName(int node) const;

    // The node goes away at once (SIGKILL): its clients see their connections end. Before
    // that, while the other node runs, it leaves the MQTT plugin's client-id group, whose
    // two-member Raft quorum would otherwise stall the node's next start for 100 s.
    void stopNode(int node);
    // Starts a stopped node again with its data; whether it accepts MQTT connections within
    // 60 s. A node stopped while the other ran needs that other one running to start.
    bool startNode(int node);
    // Runs rabbitmqctl against `node` with `args`, at most `seconds`; its exit status (-1 on
    // time-out) and its output in `out`. For checks a test wants beyond the above.
    int ctl(int node, const std::vector<std::string>& args, std::string& out,
            double seconds = 30) const;

  private:
    struct Node {
        std::string name, dir;
        unsigned short amqp = 0, dist = 0, mqtt = 0;
        pid_t pid = -1;
    };
    // ctl, tried again while the node cannot be reached, for at most `seconds` in all.
    int ctlReaching(int node, const std::vector<std::string>& args, std::string& out,
                    double seconds) const;
    bool launch(int node);
    void kill(int node);
    std::string logTail(int node) const;
    std::string dir_;
    unsigned short epmdPort_ = 0;
    pid_t epmd_ = -1;
    Node nodes_[2];
    std::string skip_;
};
