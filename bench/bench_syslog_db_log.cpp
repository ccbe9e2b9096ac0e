// Throughput of the syslog and database-log plugins on 4 MiB generated logs, one core.
//
//   bench_syslog_db_log [repeats] [plugins]
//
// "plugin" rows time the plugin's own compress or decompress on the whole text; "pipeline" rows time the
// module's sequential road (parallel split off) and its decompress of the written document.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/output/json.hpp"
#include "plugins/db_log_plugin/types.hpp"
#include "plugins/syslog_plugin/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;
void row(const char* what, size_t bytes, double seconds, double target) {
  ql::bench::throughput_row(what, bytes, seconds, target);
}

using namespace ql;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t{4} << 20;

// Draws a process and a message by the same index and puts them behind a syslog header whose clock
// moves forward by 0 to 29 seconds per line.
std::string syslog_text(uint32_t seed) {
  std::mt19937 rng(seed);
  // Entry k here belongs to entry k of msgs, for example the session message to systemd[1]. Both
  // arrays need six entries to match rng() % 6.
  const char* procs[] = {"sshd[%u]", "systemd[1]", "kernel", "CRON[%u]", "systemd-logind[996]", "amazon-ssm-agent[402]"};
  const char* msgs[] = {"Accepted publickey for deploy from 10.0.%u.%u port 52314 ssh2",
                        "Started Session %u of User deploy.",
                        "[ %u.%06u] EXT4-fs (nvme0n1p1): mounted filesystem with ordered data mode.",
                        "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 %u) %u",
                        "New session %u of user deploy; pid %u.",
                        "INFO [HealthCheck] HealthCheck reporting agent health %u.%u"};
  std::string s;
  s.reserve(kSize + 512);
  unsigned t = 0;
  char proc[64], msg[256], line[512];
  while (s.size() < kSize) {
    t += rng() % 30;
    const unsigned k = rng() % 6;
    // The number is passed for every process; formats without %u, such as kernel, ignore it. The
    // draw takes place either way, so each line consumes the same count of random values.
    std::snprintf(proc, sizeof proc, procs[k], 300 + rng() % 9000);
    std::snprintf(msg, sizeof msg, msgs[k], rng() % 250, rng() % 99999);
    // Splits the running second count into day and time. For t = 90061 the day is 1 + 90061 /
    // 86400 % 28 = 2 and the time 01:01:01. %2u pads a single-digit day with a blank, as syslog
    // does.
    std::snprintf(line, sizeof line, "Jan %2u %02u:%02u:%02u ip-172-31-5-17 %s: %s\n", 1 + t / 86400 % 28,
                  t / 3600 % 24, t / 60 % 60, t % 60, proc, msg);
    s += line;
  }
  return s;
}

// Four kinds of record follow a common head of timestamp and process id. The date is fixed and the
// hour stays between 10 and 19: t = 3725 gives 11:02:05.
std::string postgres_text(uint32_t seed) {
  std::mt19937 rng(seed);
  const char* tables[] = {"users", "orders", "items", "payments"};
  std::string s;
  s.reserve(kSize + 512);
  unsigned t = 0;
  char head[96], line[512];
  while (s.size() < kSize) {
    // Steps of 0 to 2 seconds let neighbouring records share a second. The milliseconds are drawn
    // separately, so within one second they need not rise.
    t += rng() % 3;
    std::snprintf(head, sizeof head, "2024-01-15 %02u:%02u:%02u.%03u UTC [%u] ", 10 + t / 3600 % 10, t / 60 % 60,
                  t % 60, rng() % 1000, 12000 + rng() % 8);
    const char* table = tables[rng() % 4];
    switch (rng() % 5) {
      // Falls through on purpose: statements with a duration take two of the five draws, the other
      // kinds one each.
      case 0:
      case 1:
        std::snprintf(line, sizeof line, "%sLOG:  duration: %u.%03u ms  statement: SELECT * FROM %s WHERE id = %u\n",
                      head, rng() % 400, rng() % 1000, table, rng() % 99999);
        break;
      case 2:
        std::snprintf(line, sizeof line, "%sLOG:  connection authorized: user=app database=shop host=10.0.0.%u\n", head,
                      rng() % 250);
        break;
      case 3:
        std::snprintf(line, sizeof line, "%sLOG:  checkpoint complete: wrote %u buffers (%u.%u%%)\n", head,
                      rng() % 9999, rng() % 10, rng() % 10);
        break;
      default:
        // One draw yields three lines, ERROR, DETAIL and STATEMENT. All repeat the same head, so
        // they carry one timestamp and process id, as lines of a single event.
        std::snprintf(line, sizeof line,
                      "%sERROR:  duplicate key value violates unique constraint \"%s_pkey\"\n%sDETAIL:  Key (id)=(%u) "
                      "already exists.\n%sSTATEMENT:  INSERT INTO %s (id) VALUES (%u)\n",
                      head, table, head, rng() % 99999, head, table, rng() % 99999);
    }
    s += line;
  }
  return s;
}

// Uses no random generator, so the text is the same on every run. The sack count still varies from
// line to line: paragraph 1 gives 7919 and paragraph 2 gives 15838 % 10007 = 5831.
std::string prose_text() {
  std::string s;
  s.reserve(kSize + 256);
  for (unsigned i = 0; s.size() < kSize; ++i) {
    s += "Paragraph " + std::to_string(i) + " tells how the river ran past the mill and the miller counted " +
         std::to_string(i * 7919 % 10007) + " sacks.\n";
  }
  return s;
}

// The compress passes must come first, because decompression reads the document the last of them
// left in json. The comparison with the input lies inside the timed lambda and counts towards the
// decompress time.
void pipeline_rows(const char* name, const std::string& text, int repeats, double compress_target) {
  std::string json;
  const double c =
      best_seconds(repeats, [&] { (void)ql::bench::sequential_compress(text, registry::get_plugins(), &json); });
  bool exact = false;
  const double d = best_seconds(repeats, [&] { exact = api::decompress(json).text == text; });
  char label[96];
  std::snprintf(label, sizeof label, "pipeline compress, %s", name);
  row(label, text.size(), c, compress_target);
  std::snprintf(label, sizeof label, "pipeline decompress, %s (exact: %s)", name, exact ? "yes" : "no");
  row(label, text.size(), d, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string syslog = syslog_text(7);
  const std::string postgres = postgres_text(11);
  const std::string prose = prose_text();
  (void)api::compress("warm up: Jan 15 10:30:00 host sshd[1]: x\n");

  plugins::syslog_plugin::SyslogPlugin syslog_plugin;
  plugins::db_log_plugin::DbLogPlugin db_plugin;
  std::string packed_syslog, packed_pg;
  // Declared outside the lambda so that the entries made while compressing are still at hand for
  // the decompress rows.
  core::dictionary_engine::Dictionary dictionary;
  const double cs = best_seconds(repeats, [&] {
    auto manager = core::dictionary_manager::DictionaryManager::create();
    auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
    packed_syslog = plugins::syslog_plugin::SyslogPlugin::compress_text(syslog, engine);
    // Taken after compress_text, when the manager has received the entries of this pass. Text and
    // dictionary are overwritten together in every pass, so the pair left at the end belongs
    // together; mixing passes could break the references.
    dictionary = manager->snapshot();
  });
  // The database plugin's compress_text takes no engine, so this pass involves no dictionary.
  const double cp = best_seconds(repeats, [&] { packed_pg = plugins::db_log_plugin::DbLogPlugin::compress_text(postgres); });
  row("plugin compress, syslog", syslog.size(), cs, 40);
  row("plugin compress, PostgreSQL", postgres.size(), cp, 40);

  std::string restored;
  const double ds = best_seconds(repeats, [&] { restored = syslog_plugin.decompress(packed_syslog, dictionary); });
  // Checks the syslog result before the rows below reuse restored for other texts.
  std::printf("syslog records restore exactly: %s\n", restored == syslog ? "yes" : "NO");
  // The byte count is that of the packed text, so the rate measures input read, not text restored,
  // and is not comparable with the pipeline decompress rows, which count the original size.
  row("plugin decompress, syslog records", packed_syslog.size(), ds, 0);
  row("plugin decompress, PostgreSQL records", packed_pg.size(),
      best_seconds(repeats, [&] { restored = db_plugin.decompress(packed_pg, dictionary); }), 0);
  // The prose was never compressed; this row and the next time how fast each plugin gets through
  // text that holds none of its records.
  row("plugin decompress, syslog, no records", prose.size(),
      best_seconds(repeats, [&] { restored = syslog_plugin.decompress(prose, dictionary); }), 200);
  row("plugin decompress, db_log, no records", prose.size(),
      best_seconds(repeats, [&] { restored = db_plugin.decompress(prose, dictionary); }), 200);

  // The second argument "plugins" ends the run after the plugin rows; without it the slower full
  // road follows for all three texts.
  if (argc > 2 && std::string(argv[2]) == "plugins") return 0;
  pipeline_rows("syslog", syslog, repeats, 40);
  pipeline_rows("PostgreSQL", postgres, repeats, 40);
  pipeline_rows("prose (no records)", prose, repeats, 0);
  return 0;
}
