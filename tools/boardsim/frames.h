#pragma once
// The board's view of the link: frames from the gateway checked as the board checks them,
// and frames for replay from a saved gateway console log or from a console capture.
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "boot.h"

// A frame found in the byte stream from the gateway.
struct ScannedFrame {
    enum Verdict { Good, BadCrc, Cut };  // Cut: its bytes stopped before it was whole
    Verdict verdict;
    PacketBuffer buf;  // the frame from its sync byte, aligned for the CRC
    u16 size;          // bytes held (the whole frame unless Cut)
    u32 crcGot;        // CRC word as received (Good, BadCrc)
    u32 crcWant;       // CRC word computed over the received bytes (Good, BadCrc)
    const BufHeader* header() const { return &buf.header; }
    const u8* bytes() const { return PACKET_FRAME_8(&buf.header); }
    const u8* payload() const { return bytes() + FRAME_HEADER_BYTES; }
};

// Splits the bytes from the gateway into frames: resynchronises on the sync byte 0x55
// followed by 0xFF, takes the frame size from the length byte and checks the CRC word.
// A frame whose bytes stop for longer than `stallSeconds` is given up as Cut.
class FrameScanner {
  public:
    using Sink = std::function<void(const ScannedFrame&)>;
    explicit FrameScanner(double stallSeconds = 0.1) : stall_(stallSeconds) {}

    // Takes `n` bytes read at `now` (seconds, any monotonic origin); hands every frame
    // completed by them to `sink`.
    void feed(const u8* p, size_t n, double now, const Sink& sink);
    // Gives up a partial frame whose bytes stopped; call regularly.
    void poll(double now, const Sink& sink);
    // Forgets a partial frame (the peer went away); counters stay.
    void reset() { pending_.clear(); }

    u64 good = 0;     // frames with a correct CRC word
    u64 bad = 0;      // frames with a wrong CRC word, or cut short
    u64 skipped = 0;  // bytes outside any frame
    u64 bytes = 0;    // every byte taken

  private:
    void scan(const Sink& sink);
    std::vector<u8> pending_;
    double last_ = 0;
    double stall_;
};

// An "R" trace line of a gateway console log: the frame the gateway read from the board.
struct LoggedFrame {
    int line;               // line number in the log, from 1
    double stamp;           // minutes and seconds of the hour, to the hundredth
    std::vector<u8> bytes;  // the frame bytes as traced
    bool cut;               // the trace line ended in " short"
};

// Every "R" trace line of a console log, in order. Other lines, other directions and the
// count groups that heartbeats leave in front of a line are passed over.
std::vector<LoggedFrame> readTraceLog(std::istream& in);
// Seconds from one trace time stamp to the next; the stamps carry no hour, so a later stamp
// that reads smaller lies in the next hour.
double stampGap(double from, double to);

// The sealed frame the board sends for a packet: header, payload, zero fill and CRC word.
std::vector<u8> sealedFrame(const Address& to, const Address& from, const u8* payload, u8 length);

// The first line of a replay file saved by the console's capture.
extern const char* const kReplayMagic;
// Whether `in` starts with that line; reads nothing from it.
bool isReplayFile(std::istream& in);
// The packets of a replay file as frames: after the first line, one line per packet the board
// sent, "MS N TO FROM PAYLOAD" (milliseconds since the first packet, then its response record
// in hex; blanks between the hex digits are free), lines beginning with "#" and empty ones
// passed over. Each frame is rebuilt with its CRC word; its `stamp` is its time in seconds.
// A malformed line ends the reading with false and `error` naming the line.
bool readReplayFile(std::istream& in, std::vector<LoggedFrame>& out, std::string& error);

// The demo board's binary packet of named values (board.example.toml describes it): 0xa5,
// then the temperature in hundredths of a degree Celsius (i16le), the supply in millivolts
// (u16le) and a counter of these packets (u32le).
constexpr u8 kValuesMarker = 0xa5;
constexpr u8 kValuesBytes = 9;
// Fills `out` (kValuesBytes) with those fields.
void valuesPayload(int16_t centiCelsius, u16 millivolts, u32 counter, u8 out[kValuesBytes]);
// The demo's temperature `seconds` after its start: 21.5 °C, a wave of ±3 °C over 60 s, plus
// `noise` (-1 to 1) times 0.05 °C; in hundredths of a degree.
int16_t demoCentiCelsius(double seconds, double noise);
// Its supply: 3300 mV, a wave of ±50 mV over 45 s, plus `noise` (-1 to 1) times 2 mV.
u16 demoMillivolts(double seconds, double noise);
