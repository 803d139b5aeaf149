// The live view's and the bridge's figures, read without holding up either.
#include "fanoutfigures.h"

#include "figures.h"
#include "mqtt.h"
#include "push.h"

namespace {
void liveJson(FigureText& t) {
    t.add("\"live\":{\"subscribers\":%d,\"dropped\":%llu},", pushSubscribers(),
          static_cast<unsigned long long>(pushDropped()));
}

void livePrometheus(FigureText& t) {
    metricHead(t, "live_subscribers", "gauge", "Live-view subscribers.");
    t.add("quillgate_live_subscribers %d\n", pushSubscribers());
    metricHead(t, "live_dropped_total", "counter",
               "Records live-view subscribers lost for want of room.");
    t.add("quillgate_live_dropped_total %llu\n", static_cast<unsigned long long>(pushDropped()));
}

void bridgeJson(FigureText& t) {
    MqttFigures f;
    mqttFigures(f);
    if (!f.on) {
        t.add("\"bridge\":{\"state\":\"off\"},");
        return;
    }
    char broker[sizeof f.broker * 2];
    jsonText(f.broker, broker, sizeof broker);
    t.add(
        "\"bridge\":{\"state\":\"%s\",\"broker\":\"%s\",\"rx_dropped\":%llu,"
        "\"tx_dropped\":%llu},",
        f.connected ? "connected" : "disconnected", broker,
        static_cast<unsigned long long>(f.rxDropped),
        static_cast<unsigned long long>(f.txDropped));
}

void bridgePrometheus(FigureText& t) {
    MqttFigures f;
    mqttFigures(f);
    metricHead(t, "bridge_enabled", "gauge", "1 when the MQTT bridge is configured.");
    t.add("quillgate_bridge_enabled %d\n", f.on ? 1 : 0);
    metricHead(t, "bridge_connected", "gauge",
               "1 while the MQTT bridge is connected to its broker.");
    t.add("quillgate_bridge_connected %d\n", f.connected ? 1 : 0);
    metricHead(t, "bridge_dropped_total", "counter",
               "Packets (rx) and records (tx) the bridge lost.");
    t.add("quillgate_bridge_dropped_total{topic=\"rx\"} %llu\n",
          static_cast<unsigned long long>(f.rxDropped));
    t.add("quillgate_bridge_dropped_total{topic=\"tx\"} %llu\n",
          static_cast<unsigned long long>(f.txDropped));
}

const FiguresProvider live = {"live", 30, liveJson, livePrometheus};
const FiguresProvider bridge = {"bridge", 40, bridgeJson, bridgePrometheus};
}  // namespace

void registerLiveFigures() { registerFigures(live); }

void registerBridgeFigures() { registerFigures(bridge); }
