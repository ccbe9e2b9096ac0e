/*
 * Tests the monitor settings, the probes that print timing lines, the reading of available memory,
 * the profiler's counts and the logger. Parsers and line formatters are called directly with
 * strings, while probes run inside a capture of stderr, because a probe writes its end line when
 * it goes out of scope. The settings, the profile map and the logger belong to the whole process,
 * so tests that change the settings or the logger undo it, and profiler tests measure differences
 * from a snapshot taken first.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/observability/log.hpp"
#include "core/observability/types.hpp"
#include "core/stream_reader/types.hpp"

using namespace ql::core::observability;

namespace {

// Sets the process-wide probe setting for one test and puts the environment's back afterwards.
class ProbeOutput : public testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test body early, so an override cannot reach the
  // next test.
  void TearDown() override { set_monitor_config(std::nullopt); }

  // A probe has to be created and destroyed inside body: an end line written after the capture is
  // read would be missing from the result.
  static std::vector<std::string> stderr_lines_of(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
      // Takes the rest as the last line when the line feed is missing. pos then moves past the end
      // and the loop stops, with the failure already recorded.
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
};

// Keeps an environment variable's value and restores it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer hold the old value after
    // setenv. An empty optional means the variable was not set, which differs from set but empty.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The pointer is kept and not the text, so the name must outlive the guard. The tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Stops before the elapsed time, which differs from run to run. Tests match this prefix and check
// the rest of the line apart.
const std::string kEndPrefix = "[QL_MON] event=end scope=test action=probe elapsed_ms=";

}  // namespace

// On means "1" or "true" in any letter case and nothing else. Blanks are not trimmed, so " true"
// and "1 " are off.
TEST(MonitorSettings, VerboseSwitch) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"TRUE", true}, {"True", true},  {"tRuE", true},   {"1", true},     {"true", true},
      {nullptr, false}, {"yes", false}, {"2", false},   {"01", false},   {" true", false},
      {"true ", false}, {"", false},    {"tru", false}, {"truee", false}, {"1 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_monitor_verbose(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// Text that is not a plain number gives the default of 200. One leading plus is allowed, and the
// value is read in 128 bits and then capped: 2^64 becomes UINT64_MAX, while 2^128 does not fit and
// falls back to 200.
TEST(MonitorSettings, MinimumMilliseconds) {
  struct Case {
    const char* value;
    uint64_t min;
  } cases[] = {
      {nullptr, 200},
      {"", 200},
      {"abc", 200},
      {"-5", 200},
      {"1.5", 200},
      {"+", 200},
      {" 5", 200},
      {"5 ", 200},
      {"++5", 200},
      {"+50", 50},
      {"50", 50},
      {"0", 0},
      {"007", 7},
      {"18446744073709551616", UINT64_MAX},                     // 2^64: beyond any elapsed time
      {"340282366920938463463374607431768211455", UINT64_MAX},  // 2^128 - 1 still fits 128 bits
      {"340282366920938463463374607431768211456", 200},         // 2^128 overflows
      {"99999999999999999999999999999999999999999", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_monitor_min_ms(c.value), c.min) << (c.value ? c.value : "(unset)");
  }
}

TEST(MonitorSettings, ReadFromTheEnvironment) {
  // Both guards are made before the first change, so they hold the values the process started with
  // and put them back however the test ends.
  EnvGuard verbose("QL_MON_VERBOSE");
  EnvGuard min_ms("QL_MON_MIN_MS");
  verbose.set("TRUE");
  min_ms.set("+75");
  EXPECT_EQ(monitor_config_from_env(), (MonitorConfig{true, 75}));
  verbose.set(nullptr);
  min_ms.set(nullptr);
  EXPECT_EQ(monitor_config_from_env(), (MonitorConfig{false, 200}));
  verbose.set("\xff");  // not UTF-8: as if unset
  min_ms.set("1\xff");
  EXPECT_EQ(monitor_config_from_env(), (MonitorConfig{false, 200}));
}

TEST(MonitorSettings, OverrideAndEndLineRule) {
  set_monitor_config(MonitorConfig{true, 5});
  EXPECT_EQ(monitor_config(), (MonitorConfig{true, 5}));
  EXPECT_TRUE(monitor_verbose());
  set_monitor_config(std::nullopt);
  EXPECT_EQ(monitor_config(), monitor_config());  // stable once read

  // An end line is due when verbose is on or the elapsed time has reached the minimum. The limit
  // is inclusive: 199 of 200 is not due and 200 is.
  EXPECT_FALSE(probe_end_due({false, 200}, 199));
  EXPECT_TRUE(probe_end_due({false, 200}, 200));
  EXPECT_TRUE(probe_end_due({false, 0}, 0));
  EXPECT_TRUE(probe_end_due({true, 200}, 0));
  EXPECT_FALSE(probe_end_due({false, UINT64_MAX}, 1000000));
}

TEST(ProbeLines, Format) {
  EXPECT_EQ(probe_start_line("stream_reader", "iter_lines"), "[QL_MON] event=start scope=stream_reader action=iter_lines");
  EXPECT_EQ(probe_end_line("stream_reader", "from_str_owned", 250, -4096, {{"input_bytes", "1048576"}}),
            "[QL_MON] event=end scope=stream_reader action=from_str_owned elapsed_ms=250 "
            "mem_avail_delta_bytes=-4096 input_bytes=1048576");
  // Without fields the line still ends in the blank that follows the delta. Anything that parses
  // these lines has to expect it.
  EXPECT_EQ(probe_end_line("s", "a", 0, 0, {}), "[QL_MON] event=end scope=s action=a elapsed_ms=0 mem_avail_delta_bytes=0 ");
  EXPECT_EQ(probe_end_line("s", "a", 1, 8192, {{"a", "1"}, {"b", "2"}}),
            "[QL_MON] event=end scope=s action=a elapsed_ms=1 mem_avail_delta_bytes=8192 a=1 b=2");
  // (2^64 - 1) * 1000 + 7 needs more than 64 bits, and its last digits 007 would show zeros lost
  // between groups of digits.
  const u128 big = static_cast<u128>(UINT64_MAX) * 1000 + 7;
  EXPECT_EQ(u128_to_string(big), "18446744073709551615007");
  EXPECT_EQ(i128_to_string(-static_cast<i128>(big)), "-18446744073709551615007");
  // The bit pattern of 2^127 is the lowest signed 128-bit value. Its positive counterpart does not
  // fit the signed type, so it cannot be printed by simply negating it.
  EXPECT_EQ(i128_to_string(static_cast<i128>(static_cast<u128>(1) << 127)), "-170141183460469231731687303715884105728");
}

TEST_F(ProbeOutput, VerbosePrintsStartAndEndLines) {
  // With the minimum this high, the end line can appear only because verbose is on.
  set_monitor_config(MonitorConfig{true, UINT64_MAX});
  auto lines = stderr_lines_of([] {
    ScopeProbe probe("test", "probe");
    probe.add_field("a", 1).add_field("b", 2);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[QL_MON] event=start scope=test action=probe");
  EXPECT_EQ(lines[1].rfind(kEndPrefix, 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" mem_avail_delta_bytes="), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 8), " a=1 b=2");
}

TEST_F(ProbeOutput, QuietPrintsOnlyEndLinesAtOrAboveTheMinimum) {
  // A minimum of 0 makes every end line due, however short the scope, and with verbose off no
  // start line comes before it.
  set_monitor_config(MonitorConfig{false, 0});
  auto lines = stderr_lines_of([] { ScopeProbe probe("test", "probe"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kEndPrefix, 0), 0u);
  EXPECT_EQ(lines[0].back(), ' ');  // no fields: the line ends after the delta

  set_monitor_config(MonitorConfig{false, UINT64_MAX});
  EXPECT_TRUE(stderr_lines_of([] { ScopeProbe probe("test", "probe"); }).empty());
}

TEST_F(ProbeOutput, EndsOnceWhenEndedEarly) {
  set_monitor_config(MonitorConfig{false, 0});
  auto lines = stderr_lines_of([] {
    // The probe gets three chances to write its end line, two calls of end() and its destructor,
    // and only the first may print.
    ScopeProbe probe("test", "probe");
    probe.end();
    probe.end();
  });
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ProbeOutput, StreamReaderProbes) {
  set_monitor_config(MonitorConfig{true, 200});
  auto lines = stderr_lines_of([] {
    auto reader = ql::core::stream_reader::StreamReader::from_str_owned("hello\nworld\n");
    (void)reader.iter_lines();
  });
  // Two probes of two lines each, one after the other: the first has ended before iter_lines
  // starts. Both sizes are the 12 bytes of "hello\nworld\n".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[QL_MON] event=start scope=stream_reader action=from_str_owned");
  EXPECT_NE(lines[1].find("action=from_str_owned elapsed_ms="), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 15), " input_bytes=12");
  EXPECT_EQ(lines[2], "[QL_MON] event=start scope=stream_reader action=iter_lines");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 15), " source_size=12");

  // Neither call on such a short text should come near 200 ms, so quiet mode prints nothing.
  set_monitor_config(MonitorConfig{false, 200});
  EXPECT_TRUE(stderr_lines_of([] {
                auto reader = ql::core::stream_reader::StreamReader::from_str_owned("quiet\n");
                (void)reader.iter_lines();
              }).empty());
}

// MemAvailable wins where it is present. Otherwise the sum is 100 + 10 + 50 + 5 - 15 = 150 kB.
// SwapCached must not be taken for Cached, which would change that result.
TEST(AvailableMemory, FromMeminfo) {
  EXPECT_EQ(available_memory_from_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable:   500 kB\n"),
            500u * 1024);
  // Without MemAvailable: free + buffers + cached + reclaimable slab - shared.
  EXPECT_EQ(available_memory_from_meminfo(
                "MemFree: 100 kB\nBuffers: 10 kB\nCached: 50 kB\nSReclaimable: 5 kB\nShmem: 15 kB\nSwapCached: 7 kB\n"),
            150u * 1024);
  // Shared memory is larger than the rest here, 1 - 15, and the result stops at 0 instead of
  // wrapping to a huge unsigned number.
  EXPECT_EQ(available_memory_from_meminfo("MemFree: 1 kB\nShmem: 15 kB\n"), 0u);
  EXPECT_EQ(available_memory_from_meminfo(""), 0u);
  EXPECT_EQ(available_memory_from_meminfo("garbage"), 0u);
  EXPECT_GT(available_memory_bytes(), 0u);
}

// The map lives for the whole process, so the tests compare against what was there before.
TEST(Profiler, AccumulatesPerStep) {
  // Indexing the map gives a fresh entry when the step has not been recorded yet, so the
  // differences below hold on a first run and on a repeated one.
  const ProfileEntry before = profile_snapshot()["test_step_a"];
  record_profile("test_step_a", 3);
  record_profile("test_step_a", 4);
  auto snap = profile_snapshot();
  ASSERT_TRUE(snap.count("test_step_a"));
  EXPECT_EQ(snap["test_step_a"].count - before.count, 2u);
  EXPECT_TRUE(snap["test_step_a"].total_ms - before.total_ms == 7);
}

TEST(Profiler, ConcurrentSamplesAreAllCounted) {
  const ProfileEntry before = profile_snapshot()["test_step_threads"];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) record_profile("test_step_threads", 2);
    });
  }
  // All threads are joined before the snapshot, so the totals are exact: 8 * 1000 samples of 2 ms
  // make 8000 and 16000.
  for (auto& th : threads) th.join();
  auto entry = profile_snapshot()["test_step_threads"];
  EXPECT_EQ(entry.count - before.count, 8000u);
  EXPECT_TRUE(entry.total_ms - before.total_ms == 16000);
}

// A program that keeps starting threads: every ended thread's samples stay counted, and its part goes.
TEST(Profiler, EndedThreadsKeepTheirSamplesAndLeaveNoPart) {
  record_profile("test_step_ended", 0);  // this thread's own part exists before counting
  const ProfileEntry before = profile_snapshot()["test_step_ended"];
  const size_t parts_before = profile_thread_parts();
  for (int t = 0; t < 200; ++t) {
    // Joined at once, so the threads follow one another. Each adds 1 + 4 = 5 samples and 3 + 8 =
    // 11 ms, which gives the factors in the checks below.
    std::thread([] {
      record_profile("test_step_ended", 3);
      record_profile_samples("test_step_ended", 4, 8);
    }).join();
  }
  // The number of parts is back where it was although 200 threads recorded samples: a part must go
  // with its thread, and its samples must be kept elsewhere.
  EXPECT_EQ(profile_thread_parts(), parts_before);
  auto entry = profile_snapshot()["test_step_ended"];
  EXPECT_EQ(entry.count - before.count, 200u * 5);
  EXPECT_TRUE(entry.total_ms - before.total_ms == 200 * 11);
}

namespace {
// Keeps the bare message of each record, without the time or level a pattern would add, so tests
// can compare whole lines. The base class holds its mutex while sink_it_ runs.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Copied, because the payload is only a view of memory that the log call owns.
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};
}  // namespace

TEST(Logger, SilentUntilEnabled) {
  auto& log = logger();
  EXPECT_EQ(&log, spdlog::get("quenchlet").get());
  EXPECT_TRUE(log.sinks().empty());
  EXPECT_EQ(log.level(), spdlog::level::off);
  // The logger is registered under its own name but is not spdlog's default, so a host program's
  // default logger and this one do not affect each other.
  EXPECT_NE(&log, spdlog::default_logger_raw());

  auto sink = std::make_shared<CollectingSink>();
  enable_logging(sink, spdlog::level::debug);
  // Not verbose and with the highest minimum, so nothing may reach stderr, and what the sink
  // collects comes from logging alone.
  set_monitor_config(MonitorConfig{false, UINT64_MAX});
  {
    testing::internal::CaptureStderr();
    { ScopeProbe probe("test", "logged"); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  set_monitor_config(std::nullopt);
  // The logger is silenced before the ASSERT below, which would leave the test early and keep the
  // sink attached for later tests. The messages can still be read because the test holds its own
  // pointer to the sink.
  log.sinks().clear();
  log.set_level(spdlog::level::off);
  ASSERT_EQ(sink->messages.size(), 1u);  // the start line at debug level; the end line was below the minimum
  EXPECT_EQ(sink->messages[0], "[QL_MON] event=start scope=test action=logged");
}
