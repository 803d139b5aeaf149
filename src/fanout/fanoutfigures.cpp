// The live view's and the bridge's figures, read without holding up either.
#include "fanoutfigures.h"

#include "figures.h"
#include "mqtt.h"
#include "push.h"

namespace {
// One table feeds both the JSON and the Prometheus writer, and each lambda reads its figure when
// called. The row count 2 passed below must change with the table.
const Figure liveRows[] = {
    {{"live", "subscribers"}, "live_subscribers", "gauge", "Live-view subscribers.",
     [] { return static_cast<unsigned long long>(pushSubscribers()); }},
    {{"live", "dropped"}, "live_dropped_total", "counter",
     "Records live-view subscribers lost for want of room.",
     [] { return static_cast<unsigned long long>(pushDropped()); }},
};

void liveJson(FigureText& t) { writeFigureRowsJson(t, liveRows, 2); }

void livePrometheus(FigureText& t) { writeFigureRowsPrometheus(t, liveRows, 2); }

// Adds a fragment, not a whole object: either branch ends in a comma, so another member must
// follow it.
void bridgeJson(FigureText& t) {
    MqttFigures f;
    mqttFigures(f);
    // With no bridge, mqttFigures sets `on` and returns, so no other field is used here.
    if (!f.on) {
        t.add("\"bridge\":{\"state\":\"off\"},");
        return;
    }
    // Twice the size, since a quote or backslash takes two bytes once escaped.
    char broker[sizeof f.broker * 2];
    jsonText(f.broker, broker, sizeof broker);
    t.add(
        "\"bridge\":{\"state\":\"%s\",\"broker\":\"%s\",\"rx_dropped\":%llu,"
        "\"tx_dropped\":%llu,\"values_dropped\":%llu,\"qos\":%d,"
        "\"outbox\":{\"packets\":%u,\"bytes\":%u,\"size\":%u}},",
        f.connected ? "connected" : "disconnected", broker,
        static_cast<unsigned long long>(f.rxDropped),
        static_cast<unsigned long long>(f.txDropped),
        static_cast<unsigned long long>(f.valuesDropped), f.qos, f.outboxPackets,
        f.outboxBytes, f.outboxSize);
}

// Unlike bridgeJson, writes the same series whether the bridge is on or off.
void bridgePrometheus(FigureText& t) {
    MqttFigures f;
    mqttFigures(f);
    metricValue(t, "bridge_enabled", "gauge", "1 when the MQTT bridge is configured.", f.on);
    metricValue(t, "bridge_connected", "gauge",
                "1 while the MQTT bridge is connected to its broker.", f.connected);
    // The three samples share one head, as the text format wants a metric's type and help given
    // once.
    metricHead(t, "bridge_dropped_total", "counter",
               "Packets (rx), records (tx) and values messages the bridge lost.");
    // Sums the drops of this absence and earlier ones, so onConnect's emptying of the first count
    // does not restart the total.
    t.add("quillgate_bridge_dropped_total{topic=\"rx\"} %llu\n",
          static_cast<unsigned long long>(f.rxDropped));
    t.add("quillgate_bridge_dropped_total{topic=\"tx\"} %llu\n",
          static_cast<unsigned long long>(f.txDropped));
    t.add("quillgate_bridge_dropped_total{topic=\"values\"} %llu\n",
          static_cast<unsigned long long>(f.valuesDropped));
    // Packets and bytes were copied under one hold of the ring's lock, so they describe the same
    // moment.
    metricValue(t, "bridge_outbox_packets", "gauge",
                "Packets waiting in the bridge's outbox for the broker.", f.outboxPackets);
    metricValue(t, "bridge_outbox_bytes", "gauge",
                "Bytes of records waiting in the bridge's outbox for the broker.", f.outboxBytes);
}

const FiguresProvider live = {"live", 30, liveJson, livePrometheus};
const FiguresProvider bridge = {"bridge", 40, bridgeJson, bridgePrometheus};
}  // namespace

void registerLiveFigures() { registerFigures(live); }

// startMqtt calls this before it looks at QUILLGATE_MQTT, which is how the "off" state gets
// reported.
void registerBridgeFigures() { registerFigures(bridge); }
