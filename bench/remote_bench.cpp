// Throughput of one large invoke reply over loopback against plain TCP, and
// the client's peak memory for that reply.
//
//   remote_bench            both throughput benchmarks and their ratio
//   remote_bench --memory   peak resident memory of the client for one
//                           reply, as a multiple of the array size (the
//                           server runs in a child process so that only the
//                           client is measured)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "remote/connection.h"
#include "remote/interpreter.h"
#include "remote/transport.h"

using namespace morvex;

namespace {

constexpr size_t kArrayBytes = size_t{256} << 20;

// The reply to a GetFile-like invoke: HRESULT 0 and one byte array.
TDataBlockPtr MakeFileReply() {
  // The reply is made without a client: this request stands in for one that asked for a result.
  // The second bound is the last index, not a count, hence the minus one.
  InvokeRequest request;
  request.wantResult = true;
  SafeArray bytes(varByte, {{0, static_cast<int32_t>(kArrayBytes) - 1}});
  std::memset(bytes.Data(), 0x5A, kArrayBytes);
  return TDataBlockInterpreter::MakeInvokeReply(request, S_OK, {},
                                                Variant::Array(std::move(bytes)));
}

// Answers every invoke with reply until the client goes away.
void ServeReplies(ListenSocket& listener, const TDataBlockPtr& reply) {
  // If no client connects in time the stream is not open and the function returns, so the thread
  // or child running it can end. One connection is served per call.
  BlockStream stream(listener.Accept(10000));
  if (!stream.Open()) return;
  try {
    for (;;) {
      const TDataBlockPtr request = stream.Read(true);
      if (!request) return;
      stream.Write(*reply);
    }
  } catch (const std::exception&) {
    // The client closed.
  }
}

// Performs one invoke and returns the byte count of the array received. ServeReplies sends the
// same block whatever is asked, so the member number 2 and the file name only give the request a
// realistic shape. The result is released on return, so each call has to receive into a new array.
size_t InvokeOnce(IDispatch& server) {
  DispParams params;
  params.args = {Variant::FromUtf8("big.bin")};
  Variant result;
  if (server.Invoke(2, Guid{}, 0, DISPATCH_METHOD, params, &result, nullptr, nullptr) != S_OK) {
    throw Exception("invoke failed");
  }
  return result.Array().ByteCount();
}

// The baseline: one byte from the client asks for one transfer of 256 MiB, so request and reply
// alternate as they do for an invoke.
void BM_RawLoopbackTcp(benchmark::State& state) {
  ListenSocket listener = ListenSocket::Listen("127.0.0.1", 0);
  std::thread sender([&] {
    Socket s = listener.Accept(10000);
    std::vector<uint8_t> data(kArrayBytes, 0x5A);
    uint8_t go;
    // Closing the client ends this loop, because Recv then no longer returns 1; that is what lets
    // the join below finish.
    while (s.Valid() && s.WaitReadable(10000) && s.Recv(&go, 1) == 1) {
      s.SendAll(data.data(), data.size());
    }
  });
  Socket client = Socket::Connect("127.0.0.1", listener.Port());
  std::vector<uint8_t> sink(kArrayBytes);
  for (auto _ : state) {
    const uint8_t go = 1;
    client.SendAll(&go, 1);
    // TCP may deliver the data in pieces of any size, so the loop adds them up until the whole
    // array has arrived.
    size_t got = 0;
    while (got < kArrayBytes) got += client.Recv(sink.data() + got, kArrayBytes - got);
    benchmark::DoNotOptimize(sink.data());
  }
  client.Close();
  sender.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArrayBytes));
}

void BM_InvokeByteArrayReply(benchmark::State& state) {
  const TDataBlockPtr reply = MakeFileReply();
  ListenSocket listener = ListenSocket::Listen("127.0.0.1", 0);
  std::thread server([&] { ServeReplies(listener, reply); });
  {
    // The inner block destroys the dispatch object and then the connection before server.join().
    // ServeReplies leaves its loop only when the client is gone, so joining with the connection
    // still open would wait forever.
    TSocketConnection connection;
    connection.SetAddress("127.0.0.1");
    connection.Port = listener.Port();
    connection.SetConnected(true);
    TDataDispatch object(&connection.Interpreter(), 0);
    for (auto _ : state) {
      if (InvokeOnce(object) != kArrayBytes) state.SkipWithError("short reply");
    }
  }
  server.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArrayBytes));
}

// Wall-clock time is used because much of the work runs in another thread. UseRealTime and
// MinTime(2) also add "/min_time:2.000/real_time" to the reported names, which main looks up;
// change them together.
BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_InvokeByteArrayReply)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Prints as the console reporter does and also keeps each run's bytes_per_second by benchmark
// name, so that main can divide two rates after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// ru_maxrss is the highest resident size so far, in KiB on Linux. It never falls, so a difference
// of two readings shows only growth beyond the earlier peak.
long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int MeasureMemory() {
  ListenSocket listener = ListenSocket::Listen("127.0.0.1", 0);
  // Forking before the reply is built keeps its 256 MiB out of the parent's peak; only the child
  // calls MakeFileReply.
  const pid_t child = fork();
  if (child == 0) {
    ServeReplies(listener, MakeFileReply());
    // _exit skips the exit handlers and buffered output the child inherited from the parent.
    _exit(0);
  }
  listener.Close();
  TSocketConnection connection;
  connection.SetAddress("127.0.0.1");
  connection.Port = listener.Port();
  connection.SetConnected(true);
  TDataDispatch object(&connection.Interpreter(), 0);
  // Read after connecting, so the cost of the connection is not charged to the reply. Growth of
  // 524,288 KiB, for example, is 512 MiB and prints as 2.00 times the array.
  const long before = MaxRssKiB();
  const size_t got = InvokeOnce(object);
  const long after = MaxRssKiB();
  // Disconnecting first lets the child's ServeReplies return; waitpid would otherwise block on a
  // child still waiting for a request.
  connection.SetConnected(false);
  int status = 0;
  waitpid(child, &status, 0);
  const double peak = static_cast<double>(after - before) * 1024.0;
  std::printf(
      "reply of %zu MiB received: client peak memory %.1f MiB = %.2f x the array size "
      "(goal <= 2.2)\n",
      got >> 20, peak / (1 << 20), peak / static_cast<double>(kArrayBytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before benchmark::Initialize, so the memory figure is taken in a process that has run
  // no benchmark.
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return MeasureMemory();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.rates.find("BM_RawLoopbackTcp/min_time:2.000/real_time");
  const auto invoke = reporter.rates.find("BM_InvokeByteArrayReply/min_time:2.000/real_time");
  if (raw != reporter.rates.end() && invoke != reporter.rates.end() && raw->second > 0) {
    std::printf("invoke reply throughput / raw loopback TCP = %.2f (goal >= 0.7)\n",
                invoke->second / raw->second);
  } else {
    // Reached when one of the two rates is absent, for instance when a filter selected a single
    // benchmark; the rates that were collected are printed instead.
    for (const auto& [name, rate] : reporter.rates)
      std::printf("%s: %.0f B/s\n", name.c_str(), rate);
  }
  benchmark::Shutdown();
  return 0;
}
