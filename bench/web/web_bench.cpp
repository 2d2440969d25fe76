// From an SCPI setting to the web page's event: tavlo-scpid runs with --http on a simulated board, one viewer
// reads /events, one SCPI client sets an analog output; each iteration is one setting and the wait for the
// board event that carries it.
//   SameServer       the setting goes to the server that serves the page (goal: median under 50 ms)
//   ScpiQueryRoundTrip  for scale: one *OPC? round trip
//   median_ms, p90_ms, max_ms   of the setting-to-event times
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>


#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// tavlo-scpid on a private simulated bus; its two ports from what it writes to standard error.
class Server {
public:
    explicit Server(const std::string &korvan_port = "sim:slot=5", bool http = true) {
        int err[2];
        if (pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            setenv("KORVAN_PORT", korvan_port.c_str(), 1);
            if (http)
                execl(TAVLO_SCPID, TAVLO_SCPID, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", (char *)nullptr);
            else
                execl(TAVLO_SCPID, TAVLO_SCPID, "--listen", "127.0.0.1:0", (char *)nullptr);
            _exit(127);
        }
        close(err[1]);
        log_ = fdopen(err[0], "r");
        std::regex scpi("listening on 127\\.0\\.0\\.1:(\\d+)"), web("web page on http://127\\.0\\.0\\.1:(\\d+)/");
        char line[512];
        while ((!scpi_port || (http && !http_port)) && fgets(line, sizeof line, log_)) {
            std::cmatch m;
            if (std::regex_search(line, m, scpi)) scpi_port = std::stoi(m[1]);
            if (std::regex_search(line, m, web)) http_port = std::stoi(m[1]);
        }
        if (!scpi_port || (http && !http_port)) throw std::runtime_error("tavlo-scpid did not start");
    }
    ~Server() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fclose(log_);
    }

    int scpi_port = 0;
    int http_port = 0;

private:
    pid_t pid_ = -1;
    FILE *log_ = nullptr;
};

tcp::socket connect(asio::io_context &io, int port) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s.set_option(tcp::no_delay(true));
    return s;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * double(v.size() - 1) + 0.5)];
}

// Sets analog output 1 through scpi_port, alternating two values, and times each until the viewer of
// http_port has the board event with it.
void setting_to_event(benchmark::State &state, int http_port, int scpi_port) {
    asio::io_context io;
    tcp::socket viewer = connect(io, http_port);
    asio::write(viewer, asio::buffer("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 41));
    asio::streambuf events;
    asio::read_until(viewer, events, "event: history");  // the first board event and the plots' history came
    tcp::socket scpi = connect(io, scpi_port);

    std::vector<double> times;
    int i = 0;
    // A random pause of 0..200 ms before each setting (not timed), so settings fall anywhere within the polling
    // period (40 ms) instead of in step with it, as changes by people and programs do.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 200000);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        const char *value = (i++ % 2) ? "2.5" : "1.25";
        std::string command = std::string("ANAL:VOLT ") + value + ",(@1)\n";
        std::string expect = std::string("\"analog\":[{\"channel\":1,\"volt\":") + value + ",";
        auto start = Clock::now();
        asio::write(scpi, asio::buffer(command));
        for (;;) {
            size_t n = asio::read_until(viewer, events, "\n\n");
            std::string block(asio::buffers_begin(events.data()), asio::buffers_begin(events.data()) + n);
            events.consume(n);
            if (block.rfind("event: board\n", 0) == 0 && block.find(expect) != std::string::npos) break;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e3);
    }
    state.counters["median_ms"] = percentile(times, 0.5);
    state.counters["p90_ms"] = percentile(times, 0.9);
    state.counters["max_ms"] = percentile(times, 1.0);
}

void BM_SettingToViewerEvent_SameServer(benchmark::State &state) {
    Server server;
    setting_to_event(state, server.http_port, server.scpi_port);
}
BENCHMARK(BM_SettingToViewerEvent_SameServer)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ScpiQueryRoundTrip(benchmark::State &state) {
    Server server;
    asio::io_context io;
    tcp::socket scpi = connect(io, server.scpi_port);
    asio::streambuf replies;
    for (auto _ : state) {
        asio::write(scpi, asio::buffer("*OPC?\n", 6));
        size_t n = asio::read_until(scpi, replies, '\n');
        replies.consume(n);
    }
}
BENCHMARK(BM_ScpiQueryRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
