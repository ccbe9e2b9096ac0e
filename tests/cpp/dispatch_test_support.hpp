// Fake plugins, a road's scratch state and a log capture for the dispatcher, chain and metrics tests.
#pragma once
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/observability/log.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/timestamp_converter/types.hpp"
#include "registry.hpp"

namespace ql::dispatch_test {

using core::output::Token;
using core::plugin_dispatcher::CompressOutcome;
using core::plugin_dispatcher::CompressResult;
using core::plugin_dispatcher::Detection;
using core::plugin_dispatcher::ExecutionError;
using core::plugin_dispatcher::Plugin;
using core::plugin_dispatcher::PluginDispatcher;
using core::plugin_dispatcher::PluginList;
using core::text_slicer::Slice;

// Shared, thread-safe journal of plugin calls ("name:detect", "name:compress").
class CallLog {
 public:
  // Taken by value and moved in, so the only copy made is the one the caller makes.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out a copy made under the lock, so a caller can walk the result while plugin calls are
  // still being added.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The names of the plugins whose compress ran, in call order.
  std::vector<std::string> compressed() const {
    std::vector<std::string> out;
    // Walks the copy that entries() returns. The lock is not held here, and must not be: entries()
    // takes it itself and std::mutex cannot be locked twice by one thread.
    for (const auto& e : entries()) {
      // Splits at the first colon: "a:compress" yields "a", while "a:detect" is passed over. A
      // plugin name that itself holds a colon would therefore be missed.
      auto colon = e.find(':');
      if (e.substr(colon + 1) == "compress") out.push_back(e.substr(0, colon));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A plugin whose every operation is a replaceable function; by default it claims nothing and its
// compress turns the slice into one text token "<name>(<text>)".
struct FakeSpec {
  // Tests fill the fields with designated initializers, which must follow the order of
  // declaration, so a new field belongs where existing uses still compile.
  std::string name;
  uint8_t priority = 100;
  std::function<Detection(const Slice&)> detect;
  std::function<CompressOutcome(const Slice&)> compress;
  // Views only: the names must outlive the plugin, unlike the tags below, which are owned.
  std::vector<std::string_view> next;
  // Left empty, it also makes may_unwrap() answer false.
  std::function<std::optional<std::string>(std::string_view)> unwrap;
  std::vector<std::string> tags;  // record tags
};

// Counts and journals a call before running the function from the spec, so that calls which fail
// or throw are recorded too.
class FakePlugin final : public Plugin {
 public:
  FakePlugin(FakeSpec spec, CallLog* log) : spec_(std::move(spec)), log_(log) {}
  std::string_view name() const override { return spec_.name; }
  uint8_t priority() const override { return spec_.priority; }
  // The views point into the spec's own strings and hold as long as the plugin lives.
  std::vector<std::string_view> record_tags() const override { return {spec_.tags.begin(), spec_.tags.end()}; }
  Detection detect(const Slice& slice) const override {
    detect_calls++;
    if (log_) log_->add(spec_.name + ":detect");
    return spec_.detect ? spec_.detect(slice) : Detection{};
  }
  CompressOutcome compress(const Slice& slice, core::dictionary_engine::DictionaryEngine&,
                           core::dedup_engine::DedupEngine&, core::utils::Arena&) const override {
    compress_calls++;
    {
      // The lock covers just this block, so the replaceable function below runs without it. The
      // text is copied because the slice may only borrow it.
      std::lock_guard lock(seen_mutex_);
      seen_.emplace_back(slice.view());
    }
    if (log_) log_->add(spec_.name + ":compress");
    if (spec_.compress) return spec_.compress(slice);
    std::vector<Token> tokens;
    tokens.push_back(Token::text(spec_.name + "(" + std::string(slice.view()) + ")"));
    return CompressResult::of(std::move(tokens), name());
  }
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  std::vector<std::string_view> next_plugins() const override { return spec_.next; }
  std::optional<std::string> unwrap(std::string_view text) const override {
    return spec_.unwrap ? spec_.unwrap(text) : std::nullopt;
  }
  // Follows from whether an unwrap function was given, so the two answers cannot disagree.
  bool may_unwrap() const override { return static_cast<bool>(spec_.unwrap); }
  // Texts of the slices compress received, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  // Atomic and mutable, because detect and compress are const and may be called from several
  // threads.
  mutable std::atomic<int> detect_calls{0};
  mutable std::atomic<int> compress_calls{0};

 private:
  FakeSpec spec_;
  // Not owned and may be null; when given, it must outlive the plugin.
  CallLog* log_;
  mutable std::mutex seen_mutex_;
  mutable std::vector<std::string> seen_;
};

// Says yes to whatever slice it gets, with the given confidence, which may also be NaN or negative
// for threshold tests.
inline std::function<Detection(const Slice&)> claims(float confidence) {
  return [confidence](const Slice&) { return Detection{true, confidence}; };
}

// Builds a new error from the captured detail on each call, so a plugin can fail any number of
// times.
inline std::function<CompressOutcome(const Slice&)> fails_with(std::string detail) {
  return [detail](const Slice&) -> CompressOutcome { return ExecutionError::other(detail); };
}

// A dispatcher over fake plugins, with pointers to them for inspection.
struct FakeSet {
  std::unique_ptr<PluginDispatcher> dispatcher;
  // In the order of the specs. The plugins belong to the dispatcher, so these pointers are valid
  // only while it lives.
  std::vector<FakePlugin*> fakes;
  FakePlugin& operator[](size_t i) const { return *fakes[i]; }
};

inline FakeSet make_dispatcher(std::vector<FakeSpec> specs, CallLog* log = nullptr, bool catch_panics = true) {
  FakeSet set;
  PluginList plugins;
  for (auto& spec : specs) {
    auto plugin = std::make_unique<FakePlugin>(std::move(spec), log);
    // The raw pointer has to be taken before the next line moves ownership away and leaves
    // `plugin` null.
    set.fakes.push_back(plugin.get());
    plugins.push_back(std::move(plugin));
  }
  core::error_isolation::SafeExecutor executor;
  executor.catch_panics = catch_panics;
  // Moving the list moves the owning pointers and not the plugins, so the addresses in `fakes`
  // stay valid. The 1000 is the time budget in milliseconds.
  set.dispatcher = std::make_unique<PluginDispatcher>(std::move(plugins), 1000, executor);
  return set;
}

// The slice borrows the text, so the caller must keep it alive while the slice is used. The other
// fields get distinct values that a test can recognise in a copy.
inline Slice slice_of(std::string_view text, uint64_t id = 7) {
  Slice s;
  s.text = core::utils::CowText::borrowed(text);
  s.id = id;
  s.offset = 40;
  s.start_line = 3;
  s.end_line = 5;
  s.has_path = true;
  s.slice_type = core::text_slicer::SliceType::LogBlock;
  return s;
}

// One road's scratch state.
struct Road {
  core::utils::Arena arena;
  // A view of a plugin name, carried from one dispatch to the next; its text must live as long as
  // it is used.
  std::optional<std::string_view> sticky;
  core::dictionary_engine::DictionaryEngine dict_engine;
  core::dedup_engine::DedupEngine dedup_engine;
  core::timestamp_converter::TimestampConverter timestamps;

  core::dictionary_engine::DictionaryEngine& dict() { return dict_engine; }
  core::dedup_engine::DedupEngine& dedup() { return dedup_engine; }
  core::timestamp_converter::TimestampConverter& converter() { return timestamps; }

  CompressResult dispatch(const PluginDispatcher& d, const Slice& slice,
                          std::vector<std::string_view> preferred = {}) {
    // `sticky` goes in by reference: the dispatcher reads it and may replace it after a success.
    return d.dispatch_slice_sticky(slice, preferred, dict(), dedup(), arena, converter(), sticky);
  }
  // Runs the chain from a plugin the caller picks, with no ranking and without touching `sticky`.
  std::optional<CompressResult> run(const PluginDispatcher& d, const Plugin& plugin, const Slice& slice,
                                    size_t depth = 0) {
    return d.execute_plugin_chain_fast(plugin, slice, dict(), dedup(), arena, converter(), depth);
  }
};

// Captures every log line (level and text) of the library's logger while it lives; then restores it.
class LogCapture {
 public:
  LogCapture() : previous_level_(ql::core::observability::logger().level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Gives lines such as "warning|duplicate plugin name registered: dup".
    sink_->set_pattern("%l|%v");
    auto& log = ql::core::observability::logger();
    log.sinks().push_back(sink_);
    log.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& log = ql::core::observability::logger();
    auto& sinks = log.sinks();
    // Removes this capture's own sink and leaves the others. It has to go before the members are
    // destroyed, as it writes to stream_.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log.set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Splits at newlines, so a message that holds one comes back as several entries.
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  spdlog::level::level_enum previous_level_;
  // Set in the constructor's body because it refers to stream_, which is declared after it and so
  // is built later.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::ostringstream stream_;
};

inline std::vector<std::string> token_texts(const CompressResult& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tokens) out.emplace_back(t.value());
  return out;
}

inline std::string meta(const CompressResult& r, const std::string& key) {
  if (!r.metadata) return "<none>";
  auto it = r.metadata->find(key);
  return it == r.metadata->end() ? "<absent>" : it->second;
}

// The plugin whose result the dispatcher over every registered plugin gives for `text` alone (a road of its
// own, nothing sticky); empty when it passed through.
inline std::string registry_result_plugin(std::string_view text) {
  // Built once, on the first call, and shared by later ones. The road below is new each time, so
  // no sticky name carries over, but failure counts stay with the dispatcher.
  static const std::unique_ptr<PluginDispatcher> dispatcher =
      std::make_unique<PluginDispatcher>(ql::registry::get_plugins(), 1000, core::error_isolation::SafeExecutor{});
  Road road;
  const CompressResult result = road.dispatch(*dispatcher, slice_of(text));
  return std::string(result.plugin_name.value_or(""));
}

}  // namespace ql::dispatch_test
