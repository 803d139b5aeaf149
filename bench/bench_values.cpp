// The decoder's cost per packet: in process, no I/O, so the figure is the decoder's alone.
#include "bench_values.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "decode.h"
#include "demoboard.h"

namespace {


// One packet to decode. The pointer only borrows its four address bytes, which lie in the
// constants below and live as long as the program; the payload carries its own length, so zero
// bytes survive in it.
struct Sample {
    const u8* from;
    std::string payload;
};

const u8 kSensor[4] = {0x01, 0x02, 0x10, 0x05};
const u8 kTicker[4] = {0x01, 0x01, 0x74, 0x01};
const u8 kWeb[4] = {0x09, 0x09, 0x09, 0x09};

// Nanoseconds per packet over `n` packets taken in turn from `samples`.
double nsPerPacket(const BoardDescription& d, const std::vector<Sample>& samples, int n) {
    // Reused for every packet, so the loop does not time its construction.
    DecodedPacket out;
    double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const Sample& s = samples[i % samples.size()];
        decodePacket(d, s.from, kWeb, false, reinterpret_cast<const u8*>(s.payload.data()),
                     static_cast<u8>(s.payload.size()), out);
        // Uses a result of each decode; a packet that yields no value has no last element to read
        // and adds 0.
        sink += out.count ? out.values[out.count - 1].number : 0;
    }
    const auto end = std::chrono::steady_clock::now();
    volatile double keep = sink;  // the loop must not be optimized away
    (void)keep;
    return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

// The median of `runs` runs.
double medianNs(const BoardDescription& d, const std::vector<Sample>& samples, int n, int runs) {
    std::vector<double> r;
    for (int i = 0; i < runs; ++i) r.push_back(nsPerPacket(d, samples, n));
    std::sort(r.begin(), r.end());
    // With 5 runs this is r[2], the third fastest, so a single slow run does not set the figure.
    // There must be at least one run.
    return r[r.size() / 2];
}

}  // namespace

void figureValuesDecode(std::vector<Row>& table) {
    progress("values: decode per packet");
    const char* figure = "values: decode per packet";
    BoardDescription d;
    char error[256];
    if (!parseBoardDescription(kDemoBoardDescription, strlen(kDemoBoardDescription), "demo.toml", d,
                               error, sizeof error)) {
        table.push_back({figure, std::string("n/a: ") + error, "< 2000 ns", "—"});
        return;
    }
    // The explicit length 9 is needed because both payloads hold zero bytes: built from the bare
    // literal, the first would end after 8 bytes and the second after 7.
    const std::string binary[] = {
        std::string("\xa5\x15\x09\xe4\x0c\x03\x02\x01\x00", 9),
        std::string("\xa5\xf0\xfe\x10\x0d\xff\xff\x00\x00", 9),
    };
    const std::string text[] = {
        "tick 31 up 31.2s rx 30",
        "temp=21.5 humidity=41\r\n",
    };
    std::vector<Sample> bin, txt, mix;
    for (const std::string& b : binary) bin.push_back({kSensor, b});
    for (const std::string& t : text) txt.push_back({kTicker, t});
    // Alternates binary and text by index, so both lists must have the same length.
    for (size_t i = 0; i < bin.size(); ++i) {
        mix.push_back(bin[i]);
        mix.push_back(txt[i]);
    }
    const int n = 1000000, runs = 5;
    nsPerPacket(d, mix, n / 10);  // warm the caches
    const double all = medianNs(d, mix, n, runs), b = medianNs(d, bin, n, runs),
                 t = medianNs(d, txt, n, runs);
    // Only the mixed run is judged: 500 ns would read "0.250 (met)", and exactly 2000 ns counts as
    // missed.
    table.push_back({figure,
                     format("%.0f ns (binary %.0f ns, text %.0f ns; median of %d runs of 10⁶)", all,
                            b, t, runs),
                     "< 2000 ns", verdict(all / 2000, all < 2000, 3)});
}
