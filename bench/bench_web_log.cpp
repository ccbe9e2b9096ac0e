// Throughput of the web access-log plugin on one core: per-line compression of an Apache combined log and
// its restore, the restore of a text without web-log records, and the summarised compression of an nginx
// log (both candidates built for every slice).
//
//   bench_web_log [repeats]
//
// Slices are runs of 400 lines, about the size the paragraph slicer hands over.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugins/web_log_plugin/types.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wl = ql::plugins::web_log_plugin;
using namespace ql::core;

const char* kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "curl/8.4.0", "kube-probe/1.28"};
// Entries are printf formats and may hold at most one %d. A literal percent sign would have to be
// doubled. The nine entries are matched by the literal 9 in build_log.
const char* kPaths[] = {"/", "/index.html", "/products/%d", "/api/v1/users/%d", "/static/css/site.css",
                        "/static/js/app.bundle.js", "/img/logo.png", "/search?q=shoes&page=%d", "/healthz"};

// Combined lines; `redirects` per thousand get a 301 (which keeps the slice out of the summary).
std::string build_log(size_t size, unsigned redirects, bool tail, uint32_t seed) {
  // A local generator with the caller's seed gives the same log on each run of the same build.
  std::mt19937 rng(seed);
  std::string s;
  // The loop stops at the first line that reaches size and a line is shorter than 512 bytes, so
  // the string never has to grow beyond this.
  s.reserve(size + 512);
  char path[96], line[512];
  for (unsigned i = 0; s.size() < size; ++i) {
    // The number is passed for every path; formats without %d ignore the extra argument.
    std::snprintf(path, sizeof path, kPaths[rng() % 9], static_cast<int>(rng() % 99999));
    // With redirects at 30 about 3 lines in 100 get a 301, and with 0 none do. The remaining lines
    // draw again, and one in twenty becomes a 404.
    const char* status = rng() % 1000 < redirects ? "301" : (rng() % 20 == 0 ? "404" : "200");
    int n = std::snprintf(line, sizeof line,
                          "10.%u.%u.%u - - [15/Jan/2024:10:%02u:%02u +0000] \"GET %s HTTP/1.1\" %s %u \"-\" \"%s\"%s\n",
                          rng() % 4, rng() % 8, rng() % 250 + 1, i / 60 % 60, i % 60, path, status,
                          rng() % 60000 + 100, kAgents[rng() % 5], tail ? " 0.012" : "");
    s.append(line, static_cast<size_t>(n));
  }
  return s;
}

// Cuts the text after every lines_per_slice newlines and puts what is left in a shorter last
// slice: 1000 lines at 400 give 400, 400 and 200. Joined in order, the slices equal the text. They
// are views, so the text must outlive them; an empty text gives no slices.
std::vector<std::string_view> slices_of(const std::string& text, size_t lines_per_slice) {
  std::vector<std::string_view> out;
  size_t start = 0, lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && ++lines == lines_per_slice) {
      out.emplace_back(text.data() + start, i + 1 - start);
      start = i + 1;
      lines = 0;
    }
  }
  if (start < text.size()) out.emplace_back(text.data() + start, text.size() - start);
  return out;
}

// Uses decimal megabytes, while the logs are sized in binary ones: 4 MiB counts as about 4.19 MB,
// so 0.1 s gives 41.9 MB/s.
double mb_per_s(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Keeps the shortest run, since interruptions by other work only add time. It needs at least one
// repeat; otherwise fn never runs and the result stays at the maximum duration.
template <class Fn>
Clock::duration best_of(int repeats, Fn fn) {
  Clock::duration best = Clock::duration::max();
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, Clock::now() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t size = size_t{4} << 20;
  wl::WebLogPlugin plugin;

  // At 30 per thousand a slice of 400 lines holds about 12 redirects, so a slice without any is
  // very unlikely.
  const std::string apache = build_log(size, 30, false, 1);
  const auto apache_slices = slices_of(apache, 400);
  std::string apache_doc;
  dictionary_engine::Dictionary apache_dict;
  // Each repeat starts from an empty dictionary that its slices then share. The document is
  // cleared and the snapshot taken in the same run, because the restore below needs a document and
  // a dictionary that belong together.
  auto compress_apache = best_of(repeats, [&] {
    auto manager = dictionary_manager::DictionaryManager::create();
    auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
    apache_doc.clear();
    for (std::string_view s : apache_slices) apache_doc += plugin.compress_text(s, dict);
    apache_dict = manager->snapshot();
  });
  std::string restored;
  // Must follow the compression, which fills both arguments. Its rate is reported against the size
  // of the original log, not of the document.
  auto decompress_apache = best_of(repeats, [&] { restored = plugin.decompress(apache_doc, apache_dict); });
  std::printf("apache combined, per-line: compress %.1f MB/s (target 40), decompress %.1f MB/s (target 100), "
              "document %.2f of input, restored %s\n",
              mb_per_s(apache.size(), compress_apache), mb_per_s(apache.size(), decompress_apache),
              static_cast<double>(apache_doc.size()) / static_cast<double>(apache.size()),
              restored == apache ? "exactly" : "with the documented drops");

  std::string prose;
  while (prose.size() < size) prose += "The build finished in 12.3 s; 1024 files checked, none changed.\n";
  // Passes the dictionary of the Apache run and overwrites restored, so the comparison with the
  // Apache log has to be printed before this.
  auto decompress_prose = best_of(repeats, [&] { restored = plugin.decompress(prose, apache_dict); });
  std::printf("text without web-log records: decompress %.1f MB/s (target 200)\n", mb_per_s(prose.size(), decompress_prose));

  const std::string nginx = build_log(size, 0, true, 2);
  const auto nginx_slices = slices_of(nginx, 400);
  size_t out_bytes = 0, summarised = 0;
  auto compress_nginx = best_of(repeats, [&] {
    auto manager = dictionary_manager::DictionaryManager::create();
    auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
    // Reset in every repeat, so the printed counts describe one pass and not the sum of all.
    out_bytes = summarised = 0;
    for (std::string_view s : nginx_slices) {
      std::string out = plugin.compress_text(s, dict);
      // A slice counts as summarised when its output opens with the summary record's tag; any
      // other output adds only its size.
      summarised += out.starts_with("$W|SUMMARY|") ? 1 : 0;
      out_bytes += out.size();
    }
  });
  std::printf("nginx combined, summarised: compress %.1f MB/s (target 20), %zu of %zu slices summarised, "
              "output %.3f of input\n",
              mb_per_s(nginx.size(), compress_nginx), summarised, nginx_slices.size(),
              static_cast<double>(out_bytes) / static_cast<double>(nginx.size()));
  return 0;
}
