#pragma once
// The board's named values: packets are copied off the reader's path into a bounded queue,
// decoded once on the values thread by the board description (QUILLGATE_BOARD), and kept
// as the last value of each field and a history of the last hour at up to one value a
// second. What is decoded is handed on to value sinks (the live view, the MQTT bridge) and
// read by copy by the pages (/values, /metrics). No allocation after start-up; no lock is
// held while a reader writes to a peer.
#include "decode.h"
#include "lifecycle.h"

constexpr int VALUES_FIELDS_MAX = 64;         // fields kept (source and name), over all sources
constexpr int VALUES_HISTORY_SECONDS = 3600;  // history of each field: one point a second
constexpr int VALUES_QUEUE_PACKETS = 256;     // packets waiting for the values thread
// The longest valuesJson or liveValuesMessage: VALUES_PER_PACKET_MAX members, each name,
// value and unit at their longest escaped, fit with room to spare.
constexpr size_t VALUES_MESSAGE_MAX = 8192;

// One packet's values as the values thread hands them on: names and units terminated.
struct ValuesMessage {
    char from[ADDRESS_TEXT];  // the packet's source ("01.02.10.05"), as values are filed under
    bool toBoard;
    double t;  // seconds since the epoch, with milliseconds
    int count;
    struct Value {
        char name[FIELD_NAME_MAX + 1];
        char unit[FIELD_UNIT_MAX + 1];
        bool isText;
        double number;
        char text[FIELD_TEXT_MAX + 1];
    } values[VALUES_PER_PACKET_MAX];
};

// A consumer of every decoded packet. Called on the values thread: takes a copy, never
// blocks on a peer.
class ValueSink {
  public:
    virtual ~ValueSink() = default;
    virtual void publishValues(const ValuesMessage& m) = 0;
    // The description was read again: fields may have come or gone (discovery configs).
    virtual void descriptionChanged() {}
};

// Registers `sink`; at start-up, from one thread (the values thread may already run). At most 4.
void addValueSink(ValueSink* sink);

// QUILLGATE_BOARD: reads the description, registers the values as a sink of the board link
// and starts the values thread and the figures. Without the setting, does nothing and
// returns Start::Ok. BadSetting (one line naming the file, the line and the reason) for a
// file that cannot be used. Before the board link starts.
Start startValues();
// Whether a description is in use.
bool valuesOn();
// SIGHUP: reads the description file again. A file that cannot be used keeps the old
// description, with a line saying so. The stored values and history start again empty.
void reloadValues();

// The message form the live view and MQTT carry:
// `{"t":1765843200.123,"temperature":21.5,...}` (numbers as %.10g, text as JSON strings).
// Returns its length; cut (but terminated) when `room` is too small.
size_t valuesJson(const ValuesMessage& m, char* out, size_t room);
// The live view's text message: `{"values":"01.02.10.05","t":...,"fields":{...},
// "units":{"temperature":"°C",...}}` (units only of fields that have one).
size_t liveValuesMessage(const ValuesMessage& m, char* out, size_t room);

// A field as the store keeps it.
struct FieldKey {
    char from[ADDRESS_TEXT];
    char name[FIELD_NAME_MAX + 1];
    char unit[FIELD_UNIT_MAX + 1];
};
// The fields the description names for packets from the board (kinds with `from`), with
// their sources, at most `room`, into `out`; the pairs of a text kind appear only once seen.
int describedFields(FieldKey* out, int room);
struct LastValue {
    FieldKey key;
    double t;  // when it was seen, seconds since the epoch
    bool isText;
    double number;
    char text[FIELD_TEXT_MAX + 1];
};
// Copies the last value of every field seen (at most `room`) into `out`, grouped by source
// in the order first seen. Returns how many.
int copyLastValues(LastValue* out, int room);

struct HistoryPoint {
    u32 second;  // seconds since the epoch
    float value;
};
// Copies the history of field `name` of source `from` (oldest first, at most `room` points)
// into `out` and its key into `key`. Returns the points, or -1 for a field never seen.
int copyHistory(const char* from, const char* name, HistoryPoint* out, int room, FieldKey& key);

struct FigureText;
// GET "/values": `{"01.02.10.05":{"t":1765843200.123,"temperature":21.5,...},...}`.
void writeLastValuesJson(FigureText& t);
// GET "/values/history": `{"fields":[{"from":"01.02.10.05","field":"temperature",
// "unit":"°C"},...]}`, the numeric fields kept.
void writeFieldListJson(FigureText& t);
// A number as the JSON forms write it: %.10g, null for what JSON cannot hold (NaN, infinity).
int jsonNumber(double v, char* out, size_t room);
