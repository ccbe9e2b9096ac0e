// The decompression side: turns a CompressionOutput back into text.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/output/types.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/expected.hpp"
#include "core/utils/record_tags.hpp"
#include "core/utils/sharded_map.hpp"

namespace ql::core::rehydration_pipeline {

// Each variant carries the offending token (or, for a resolution that ran over its budget, the key or
// the detail of the failure).
struct RehydrationError {
  enum class Kind : uint8_t { UnknownToken = 0, DictResolutionFailed = 1 };
  Kind kind = Kind::UnknownToken;
  std::string token;

  static RehydrationError unknown_token(std::string token) { return {Kind::UnknownToken, std::move(token)}; }
  static RehydrationError dict_resolution_failed(std::string token) {
    return {Kind::DictResolutionFailed, std::move(token)};
  }
  // "E_REHYDRATION_UNKNOWN_TOKEN:{}" or "E_REHYDRATION_DICT_RESOLUTION_FAILED:{}", the token quoted as
  // its excerpt (utils::excerpt): a document's key may be megabytes long.
  std::string to_string() const;
  friend bool operator==(const RehydrationError&, const RehydrationError&) = default;
};

using PluginList = std::vector<std::unique_ptr<plugin_dispatcher::Plugin>>;
using RehydrateResult = utils::Expected<std::string, RehydrationError>;

// Receives a plugin's name and how long its decompress took, in milliseconds.
using DecompressObserver = std::function<void(std::string_view plugin, double ms)>;

// Budget of one document's restoration (utils/expansion_budget.hpp), shared by dictionary resolution and
// every plugin's decoder and charged for the bytes they produce and the work they do. It is measured on the
// bytes the document holds, never on what the document claims (its original size): kBudgetPerDocumentByte
// units for each stored byte of tokens and dictionary, plus kBudgetConstant; a document whose DictRef
// tokens repeat a key (deduplication writes one per copy of a repeated text) may instead earn room for each
// such value once, up to kMaxRepetitionBudgetBytes; never more than kMaxResolveBudgetBytes. A document
// needing more fails with E_REHYDRATION_DICT_RESOLUTION_FAILED, having built no text larger than the budget.
inline constexpr uint64_t kBudgetPerDocumentByte = 64;
inline constexpr uint64_t kBudgetConstant = uint64_t{4} << 20;
inline constexpr uint64_t kBudgetPerRepeatedByte = 4;
inline constexpr uint64_t kMaxResolveBudgetBytes = uint64_t{4} << 30;
// What repetition alone (the same key named again and again by DictRef tokens) may add beyond the room the
// document's size earns: an honest document of repeated long lines restores, a few bytes of references
// standing for gigabytes do not.
inline constexpr uint64_t kMaxRepetitionBudgetBytes = uint64_t{512} << 20;

class RehydrationPipeline {
 public:
  // Takes the dictionary and the plugins, sorted once by ascending priority (stable: plugins of equal
  // priority keep the order of the list). No observer is attached.
  RehydrationPipeline(dictionary_engine::Dictionary dictionary, PluginList plugins, bool allow_unresolved);

  // rehydrate_with, AI reading mode off.
  RehydrateResult rehydrate(const output::CompressionOutput& output) const;
  // The same for a document nobody reads afterwards: its tokens are let go of once they are joined, and
  // with them `backing`, when given: the buffer they borrow their bytes from (output::read_output_borrowing).
  RehydrateResult rehydrate(output::CompressionOutput&& output, std::string* backing = nullptr) const;
  // Tokens to text, every plugin's decompress, whole-text resolution, "[Pipeline]" tags, fuzzy
  // duplicates (when switched on), the AI reading mode's line filter and note, the strict check.
  RehydrateResult rehydrate_with(const output::CompressionOutput& output, bool ai_mode) const;
  // The first step alone: the tokens joined, each DictRef resolved.
  RehydrateResult rehydrate_tokens_with(const std::vector<output::Token>& tokens, bool ai_mode) const;

  // Metrics hook: called after each plugin's decompress. A call made while the observer is already
  // running (a re-entrant rehydration) is skipped.
  void set_decompress_observer(DecompressObserver observer) { observer_ = std::move(observer); }
  // Expansion of "// [FUZZY_DUP]" lines. Off by default: no part of compression writes them, so a
  // document from `compress` that holds one holds it as the user's own text.
  void set_expand_fuzzy_duplicates(bool on) { expand_fuzzy_duplicates_ = on; }
  // A fixed budget (in the units of utils/expansion_budget.hpp) in place of the one derived from the
  // document's size.
  void set_max_output_bytes(uint64_t max_bytes) { max_output_bytes_ = max_bytes; }

  const PluginList& plugins() const { return plugins_; }
  const dictionary_engine::Dictionary& dictionary() const { return dictionary_; }
  bool allow_unresolved() const { return allow_unresolved_; }

 private:
  // What dictionary keys and DictRef tokens resolved to in this run.
  // Keyed by views into the document's tokens and dictionary, which outlive the run.
  using Resolved = std::unordered_map<std::string_view, std::string, utils::TextHash, std::equal_to<>>;

  // The DictRef tokens of a document, each named by the index of its key among the document's distinct
  // keys (in order of first mention): joining looks a key up once, not once for each mention.
  struct References {
    std::vector<uint32_t> ids;            // one for each DictRef token, in order
    std::vector<std::string_view> keys;  // the distinct keys, views into the tokens
  };
  // The budget of a document; `joined_size` receives the size of its tokens joined with every DictRef
  // resolved one level (a hint: nested values make the text longer), `refs` its references.
  uint64_t resolve_budget(const std::vector<output::Token>& tokens, uint64_t& joined_size, References& refs) const;
  // What a restoration may let go of once the tokens are joined: the tokens, and the buffer they borrow from.
  struct Spent {
    std::vector<output::Token>* tokens = nullptr;
    std::string* backing = nullptr;
  };
  // restore with the document's budget installed; a refusal of the budget becomes the error.
  RehydrateResult restore_within_budget(const output::CompressionOutput& output, bool ai_mode, Spent spent) const;
  // The restoration itself, run with the document's budget installed. What `spent` names is emptied (its
  // memory returned) once the tokens are joined.
  RehydrateResult restore(const output::CompressionOutput& output, bool ai_mode, uint64_t joined_size,
                          References& refs, Spent spent) const;
  utils::Expected<std::string, RehydrationError> resolve_text(std::string_view text, bool ai_mode,
                                                              std::string_view key) const;
  // The same, nothing when no token of the text resolved.
  utils::Expected<std::optional<std::string>, RehydrationError> resolve_text_if_changed(std::string_view text,
                                                                                        bool ai_mode,
                                                                                        std::string_view key) const;
  std::optional<RehydrationError> check_dictionary_expansion(Resolved& resolved) const;
  RehydrateResult join_tokens(const std::vector<output::Token>& tokens, bool ai_mode, Resolved& resolved,
                              uint64_t size_hint, const References& refs) const;
  // What the DictRef token naming `key`, distinct key `id` of `refs`, resolves to: looked up on the
  // key's first mention only (`values` keeps what each key found), charged to the budget for every one.
  // `held_keys`, when given, keeps a copy of each key entered into `resolved` (whose own view of it may
  // be overwritten), else the entry keeps the token's view.
  utils::Expected<const std::string*, RehydrationError> reference_value(std::string_view key, uint32_t id,
                                                                       std::vector<const std::string*>& values,
                                                                       Resolved& resolved,
                                                                       std::deque<std::string>* held_keys) const;
  // join_tokens, written over `backing` (the reader's copy of the document, which the tokens borrow from
  // in order) and handed back in it; nothing when the tokens borrow otherwise or the AI reading mode meets
  // a reference. `size_hint`: the joined text's expected size.
  std::optional<RehydrateResult> join_in_place(const std::vector<output::Token>& tokens, std::string& backing,
                                               bool ai_mode, Resolved& resolved, uint64_t size_hint,
                                               const References& refs) const;
  // Runs every decoder that may change the text; whether the text it leaves holds a '$', when that was
  // looked for after the last change.
  std::optional<bool> run_plugins(std::string& text) const;
  RehydrateResult expand_fuzzy_duplicates(std::string_view text, bool ai_mode) const;

  // How far each plugin's decoder reaches (in the sorted order of plugins_); the tags of a tagged-lines
  // decoder as indices into line_tags.
  struct Decoder {
    plugin_dispatcher::DecoderReach reach;
    std::vector<size_t> tags;
  };
  // What a pipeline makes of its plugins' priorities, decoder reaches and record tags (their order, the
  // decoders, the tag tables). Plugins answering alike get the same layout: it is built once for them
  // and shared by the pipelines that follow (see layout_of).
  struct Layout {
    std::string tag_bytes;      // every record tag, once for each plugin naming it: what the tables view
    std::vector<size_t> order;  // plugins_[i] is plugin order[i] of the list given
    std::vector<Decoder> decoders;
    utils::LineStartTags line_tags;
    std::vector<size_t> tag_last_decoder;  // for each of line_tags, the last decoder (in plugins_) to read it
    utils::RecordTags record_tags;
    bool restores_runner_stamps = false;  // the record tags hold the runner stamps' short-form tags
  };
  static std::shared_ptr<const Layout> layout_of(const PluginList& plugins);
  // The layout of `plugins`, kept while the next list's plugins have the same priorities, reaches and tags.
  static std::shared_ptr<const Layout> layout_by_traits(const PluginList& plugins);

  dictionary_engine::Dictionary dictionary_;
  PluginList plugins_;
  std::shared_ptr<const Layout> layout_;
  bool allow_unresolved_ = true;
  bool expand_fuzzy_duplicates_ = false;
  std::optional<uint64_t> max_output_bytes_;
  DecompressObserver observer_;
  mutable bool observer_in_use_ = false;
};

// The first token in the text that still looks like an unresolved dictionary token ("$P12", "$PK3",
// "$M4", "$C7", "$D9"; directory tokens do not count in the AI reading mode).
std::optional<std::string> find_unresolved_dict_token(std::string_view text, bool ai_mode);

// The AI reading mode's line filter: alert lines with their neighbours and notable lines kept, each run
// of other lines replaced by one "Skipped" line.
std::string filter_for_ai(std::string_view text);

}  // namespace ql::core::rehydration_pipeline
