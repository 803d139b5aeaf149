// The two-node RabbitMQ cluster that failover tests of the MQTT bridge run against: real nodes
// of Debian's rabbitmq-server on loopback, driven by libmosquitto clients. Skipped, with the
// reason, where rabbitmq-server is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "broker.h"
#include "loopback.h"
#include "rabbit.h"

namespace {
constexpr int kMessages = 1000;

// The first place where `got` differs from the payloads "0".."n-1" in order, as a message.
std::string firstGap(const std::vector<MqttClient::Message>& got, int n) {
    for (int i = 0; i < n && i < static_cast<int>(got.size()); ++i)
        if (got[i].payload != std::to_string(i))
            return "message " + std::to_string(i) + " is \"" + got[i].payload + "\"";
    return got.size() == static_cast<size_t>(n) ? "" : std::to_string(got.size()) + " messages";
}
}  // namespace

// One cluster for the whole story, since each start costs seconds: QoS 1 messages published
// on A reach a subscriber on B complete and in order; with A gone, B still takes clients and
// carries messages; A started again rejoins and receives what is published on B.
TEST(RabbitCluster, CarriesQos1AcrossNodesAndOutlivesANode) {
    const double begin = nowSeconds();
    RabbitCluster cluster;
    if (!cluster.running()) GTEST_SKIP() << cluster.skipReason();
    const double started = nowSeconds();

    MqttClient onB(cluster.mqttPort(1), "qg/seq", "", "", 1);
    ASSERT_TRUE(onB.subscribed());
    {
        MqttClient onA(cluster.mqttPort(0), "qg/unused", "", "", 1);
        ASSERT_TRUE(onA.subscribed());
        for (int i = 0; i < kMessages; ++i)
            ASSERT_TRUE(onA.publish("qg/seq", std::to_string(i))) << "message " << i;
        ASSERT_EQ(onB.waitCount(kMessages, 30), static_cast<size_t>(kMessages));
        // A late duplicate would come now.
        onB.waitCount(kMessages + 1, 0.5);
        EXPECT_EQ(firstGap(onB.messages(), kMessages), "");
    }
    const double carried = nowSeconds();

    cluster.stopNode(0);
    EXPECT_FALSE(cluster.nodeRunning(0));
    EXPECT_FALSE(loopbackListening(cluster.mqttPort(0), 0));
    const double stopped = nowSeconds();
    MqttClient newOnB(cluster.mqttPort(1), "qg/after", "", "", 1);
    ASSERT_TRUE(newOnB.subscribed());
    ASSERT_TRUE(onB.publish("qg/after", "A is gone"));
    EXPECT_TRUE(newOnB.waitMessage("qg/after", "A is gone", 10));

    const double restart = nowSeconds();
    ASSERT_TRUE(cluster.startNode(0));
    const double restarted = nowSeconds();
    MqttClient backOnA(cluster.mqttPort(0), "qg/back", "", "", 1);
    ASSERT_TRUE(backOnA.subscribed());
    ASSERT_TRUE(newOnB.publish("qg/back", "A is back"));
    EXPECT_TRUE(backOnA.waitMessage("qg/back", "A is back", 10));

    std::printf("cluster start %.1f s, %d messages %.1f s, stopNode %.1f s, startNode %.1f s\n",
                started - begin, kMessages, carried - started, stopped - carried,
                restarted - restart);
}
