// MQTT bridge's named values: every packet the values thread decoded goes, as its JSON, on
// "values/FROM" through a bounded queue the publisher empties beside the ring, and with
// QUILLGATE_MQTT_DISCOVERY=homeassistant each field known gets a retained Home Assistant
// discovery config naming it as a sensor of this gateway. The values thread only copies:
// it never waits for the broker.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "figures.h"
#include "immortal.h"
#include "mqttbridge.h"
#include "version.h"

namespace {
constexpr size_t ID_MAX = 10 + MQTT_NAME_MAX + 1 + 8 + 1 + FIELD_NAME_MAX + 1;  // and its end

// The entry of field `name` of source `from`, or null.
Announced* findAnnounced(Bridge& b, const char* from, const char* name) REQUIRES(b.announcedMu) {
    for (int i = 0; i < b.announcedCount; ++i) {
        Announced& a = b.announced[i];
        if (strcmp(a.name, name) == 0 && strcmp(a.from, from) == 0) return &a;
    }
    return nullptr;
}

// Makes the field's entry wait for its config, adding it when new. False when it is new and
// no room is left.
bool note(Bridge& b, const char* from, const char* name, const char* unit, bool text)
    REQUIRES(b.announcedMu) {
    Announced* a = findAnnounced(b, from, name);
    if (a != nullptr && a->text == text && strcmp(a->unit, unit) == 0) return true;
    if (a == nullptr) {
        if (b.announcedCount == MQTT_ANNOUNCED_MAX) return false;
        a = &b.announced[b.announcedCount++];
        snprintf(a->from, sizeof a->from, "%s", from);
        snprintf(a->name, sizeof a->name, "%s", name);
    }
    snprintf(a->unit, sizeof a->unit, "%s", unit);
    a->text = text;
    a->pending = true;
    b.announcing = true;
    return true;
}

// Has the publisher see `announcing`.
void wakePublisher(Bridge& b) {
    {
        MutexLock lock(b.ringMu);
    }
    b.ringCv.notify_one();
}

// A field first seen (a text kind's pair), or seen to carry text, gets its config.
void noteFields(Bridge& b, const ValuesMessage& m) {
    const char* lost = nullptr;
    bool announcing;
    {
        MutexLock lock(b.announcedMu);
        for (int i = 0; i < m.count; ++i) {
            const ValuesMessage::Value& v = m.values[i];
            if (!note(b, m.from, v.name, v.isText ? "" : v.unit, v.isText) && !b.full) {
                b.full = true;
                lost = v.name;
            }
        }
        announcing = b.announcing.load();
    }
    if (lost != nullptr)
        consoleLine("MQTT discovery: more than %d fields, %s of %s and later ones have no config",
                    MQTT_ANNOUNCED_MAX, lost, m.from);
    if (announcing) wakePublisher(b);
}

// The bridge as a sink of the named values: a copy of each packet's JSON joins the queue,
// whose oldest message goes when it is full, while the broker is away too.
class BridgeValues : public ValueSink {
  public:
    void publishValues(const ValuesMessage& m) override {
        Bridge& b = *mqttBridge.load();
        if (b.discovery) noteFields(b, m);
        const size_t n = valuesJson(m, json, sizeof json);
        if (n + 1 >= sizeof json) {  // cut: no JSON
            b.valuesDropped.fetch_add(1);
            return;
        }
        bool overflow = false;
        {
            MutexLock lock(b.ringMu);
            if (b.valuesUsed == MQTT_VALUES_QUEUE) {
                b.valuesHead = (b.valuesHead + 1) % MQTT_VALUES_QUEUE;
                --b.valuesUsed;
                overflow = true;
            }
            ValuesEntry& e = b.valuesQueue[(b.valuesHead + b.valuesUsed) % MQTT_VALUES_QUEUE];
            snprintf(e.from, sizeof e.from, "%s", m.from);
            memcpy(e.json, json, n);
            e.len = static_cast<u16>(n);
            ++b.valuesUsed;
        }
        if (overflow) b.valuesDropped.fetch_add(1);
        b.ringCv.notify_one();
    }

    void descriptionChanged() override {
        Bridge& b = *mqttBridge.load();
        if (!b.discovery) return;
        {
            // Fields of the old description are forgotten (their configs stay at the broker).
            MutexLock lock(b.announcedMu);
            b.announcedCount = 0;
            b.full = false;
        }
        announceAll(b);
        wakePublisher(b);
    }

  private:
    char json[MQTT_VALUES_JSON_MAX];  // the values thread's alone
};
Immortal<BridgeValues> bridgeValues;  // the values thread may still hand on while exit() runs

// `text` with every byte that may not stand in an object id made '_', appended at `out`.
char* idPart(char* out, const char* text) {
    for (; *text != 0; ++text) {
        const char c = *text;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        *out++ = keep ? c : '_';
    }
    *out = 0;
    return out;
}

// "quillgate_NAME_01021005_FIELD", or "quillgate_NAME" without a field.
void objectId(const Bridge& b, const Announced* a, char* out) {
    char* at = idPart(out + snprintf(out, ID_MAX, "quillgate_"), b.name);
    if (a == nullptr) return;
    *at++ = '_';
    for (const char* p = a->from; *p != 0; ++p)
        if (*p != '.') *at++ = *p;
    *at++ = '_';
    idPart(at, a->name);
}

// Whether `name` reads as itself after "value_json.": a template name, not one of a dict's.
bool plainName(const char* name) {
    static const char* const dictMembers[] = {"items", "keys", "values", "get", "pop",
                                              "update", "copy", "clear", "setdefault"};
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (const char* m : dictMembers)
        if (strcmp(name, m) == 0) return false;
    return true;
}

// Whether `name` holds only letters, digits and '_', as a template's item may.
bool templateSafe(const char* name) {
    for (const char* p = name; *p != 0; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return name[0] != 0;
}

// The config of `a` into `payload` (MQTT_VALUES_JSON_MAX bytes); its length, -1 when it
// does not fit.
int configJson(const Bridge& b, const Announced& a, const char* id, char* payload) {
    char state[MQTT_TOPIC_MAX + ADDRESS_TEXT], stateJson[MQTT_TOPIC_MAX * 6],
        statusJson[MQTT_TOPIC_MAX * 6];
    char device[ID_MAX], nameJson[MQTT_NAME_MAX * 6], unitJson[FIELD_UNIT_MAX * 6 + 1];
    snprintf(state, sizeof state, "%s%s", b.valuesRoot, a.from);
    jsonText(state, stateJson, sizeof stateJson);
    jsonText(b.status, statusJson, sizeof statusJson);
    jsonText(b.name, nameJson, sizeof nameJson);
    jsonText(a.unit, unitJson, sizeof unitJson);
    objectId(b, nullptr, device);
    char value[FIELD_NAME_MAX + 32];
    snprintf(value, sizeof value,
             plainName(a.name) ? "{{ value_json.%s }}" : "{{ value_json['%s'] }}", a.name);
    char numeric[FIELD_UNIT_MAX * 6 + 64] = "";
    if (!a.text)  // text has no unit and no state class: Home Assistant keeps it as text
        snprintf(numeric, sizeof numeric, "%s%s%s\"state_class\":\"measurement\",",
                 a.unit[0] != 0 ? "\"unit_of_measurement\":\"" : "", unitJson,
                 a.unit[0] != 0 ? "\"," : "");
    const int n = snprintf(
        payload, MQTT_VALUES_JSON_MAX,
        "{\"name\":\"%s\",\"unique_id\":\"%s\",\"state_topic\":\"%s\",\"value_template\":\"%s\","
        "%s\"availability_topic\":\"%s\",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":[\"%s\"],"
        "\"name\":\"quillgate %s\",\"manufacturer\":\"quillgate\",\"model\":\"gateway\","
        "\"sw_version\":\"%d\"}}",
        a.name, id, stateJson, value, numeric, statusJson, device, nameJson, N_CURRENT_VERSION);
    return n > 0 && static_cast<size_t>(n) < MQTT_VALUES_JSON_MAX ? n : -1;
}

// Merges the described fields into the set, every entry waiting for its config again.
void readDescribed(Bridge& b) {
    static FieldKey keys[MQTT_ANNOUNCED_MAX];  // the publisher's alone
    const int n = describedFields(keys, MQTT_ANNOUNCED_MAX);
    MutexLock lock(b.announcedMu);
    for (int i = 0; i < b.announcedCount; ++i) b.announced[i].pending = true;
    for (int i = 0; i < n; ++i) {
        const Announced* a = findAnnounced(b, keys[i].from, keys[i].name);
        note(b, keys[i].from, keys[i].name, keys[i].unit, a != nullptr && a->text);
    }
}
}  // namespace

void addBridgeValueSink() { addValueSink(bridgeValues.get()); }

bool takeValues(Bridge& b, ValuesOut& out) {
    if (b.valuesUsed == 0) return false;
    const ValuesEntry& e = b.valuesQueue[b.valuesHead];
    snprintf(out.topic, sizeof out.topic, "%s%s", b.valuesRoot, e.from);
    memcpy(out.payload, e.json, e.len);
    out.len = e.len;
    b.valuesHead = (b.valuesHead + 1) % MQTT_VALUES_QUEUE;
    --b.valuesUsed;
    return true;
}

void announceAll(Bridge& b) {
    MutexLock lock(b.announcedMu);
    b.refresh = true;
    b.announcing = true;
}

int nextConfig(Bridge& b, char* topic, size_t room, char* payload) {
    bool refresh;
    {
        MutexLock lock(b.announcedMu);
        refresh = b.refresh;
        b.refresh = false;
    }
    if (refresh) readDescribed(b);
    for (;;) {
        Announced a;
        {
            MutexLock lock(b.announcedMu);
            int i = 0;
            while (i < b.announcedCount && !b.announced[i].pending) ++i;
            if (i == b.announcedCount) {
                if (!b.refresh) b.announcing = false;  // else the publisher comes again
                return -1;
            }
            b.announced[i].pending = false;
            a = b.announced[i];
        }
        char id[ID_MAX];
        objectId(b, &a, id);
        snprintf(topic, room, "homeassistant/sensor/%s/config", id);
        const int n = templateSafe(a.name) ? configJson(b, a, id, payload) : -1;
        if (n >= 0) return n;
        consoleLine("MQTT discovery: no config for %s of %s, whose name or config is too long "
                    "or not letters, digits and _", a.name, a.from);
    }
}
